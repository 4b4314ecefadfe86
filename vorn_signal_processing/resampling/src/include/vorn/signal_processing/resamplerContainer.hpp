// ResamplerContainer: a chain of resampler stages that is itself one Resampler. The producer's
// records enter stage 0, the consumer's come out of the last stage.
//
// Pull along the chain (inside every operation, under the chain's lock): for i = 1 .. n-1, while
// stage i has nothing ready and stage i-1 has, move stage i-1's output into stage i. A ready output
// is never overtaken from upstream, what cannot move on waits in the stage before under that
// stage's own rules, and one call can carry a record through every stage. HasSamples therefore moves
// records forward. A stale stage answers HasSamples false and passes nothing on.
//
// Construction fails with "ResamplerContainer: resampler is a nullptr" (ERROR log,
// std::runtime_error) at the first null stage; the stages taken over are destroyed. A chain without
// stages never has samples, drops what it is given and returns empty.
// Threads: the chain's lock is always taken before a stage's; the stages are private to the chain.
// Hot path: no allocation; a call moves at most as many records as the stages have ready.
#pragma once

#include "vorn/signal_processing/resampler.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace vorn::signal_processing {

template <class DataType>
class ResamplerContainer : public Resampler<DataType> {
 public:
  using Stages = std::vector<std::unique_ptr<Resampler<DataType>>>;

  explicit ResamplerContainer(Stages&& stages) : m_stages(std::move(stages)) {
    for (const auto& stage : m_stages) {
      if (!stage) detail::LogAndThrow("ResamplerContainer: resampler is a nullptr");
    }
  }

  // Destroys the stages first to last.
  ~ResamplerContainer() override {
    for (auto& stage : m_stages) stage.reset();
  }

  bool HasSamples() override {
    std::lock_guard lock(m_mutex);
    if (m_stages.empty()) return false;
    PullPushSamples();
    return m_stages.back()->HasSamples();
  }

  void AddSample(const DataType& sample) override {
    std::lock_guard lock(m_mutex);
    if (m_stages.empty()) return;
    m_stages.front()->AddSample(sample);
    PullPushSamples();
  }

  std::optional<DataType> GetSample() override {
    std::lock_guard lock(m_mutex);
    if (m_stages.empty()) return std::nullopt;
    PullPushSamples();
    return m_stages.back()->GetSample();
  }

  std::size_t GetStageCount() const noexcept { return m_stages.size(); }

 private:
  void PullPushSamples() {
    for (std::size_t i = 1; i < m_stages.size(); ++i) {
      Resampler<DataType>& upstream = *m_stages[i - 1];
      Resampler<DataType>& downstream = *m_stages[i];
      while (!downstream.HasSamples() && upstream.HasSamples()) {
        std::optional<DataType> record = upstream.GetSample();
        if (record) {
          downstream.AddSample(*record);
        } else {
          break;  // went stale between the two calls; it answers false from now on
        }
      }
    }
  }

  Stages m_stages;     // flow order, fixed after construction, never null
  std::mutex m_mutex;  // held for the whole of each operation
};

}  // namespace vorn::signal_processing
