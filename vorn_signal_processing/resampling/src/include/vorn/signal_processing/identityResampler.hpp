// IdentityResampler: passes the latest input through once, unchanged (timestamp, sample id and
// payload). Two inputs before one GetSample deliver only the second. GetSample before any input is
// empty; called again without a new input it returns the same record again.
// Construction fails only on a negative stop interval (see resampler.hpp).
// Threads, hot path: see resampler.hpp (one mutex, constant time, one record held).
#pragma once

#include "vorn/signal_processing/dataAccessor.hpp"
#include "vorn/signal_processing/resampler.hpp"

#include <mutex>

namespace vorn::signal_processing {

template <class DataType, class DataTypeAccessor, class Clock = hirlo::Hirlo>
class IdentityResampler : public StopIntervalResampler<DataType, DataTypeAccessor, Clock> {
  using Base = StopIntervalResampler<DataType, DataTypeAccessor, Clock>;

 public:
  explicit IdentityResampler(hirlo::Hirlo::duration stopInterval) : Base(stopInterval) {}

  bool HasSamples() override {
    std::lock_guard lock(m_mutex);
    return m_new && !this->IsStale(m_held.timestamp);
  }

  void AddSample(const DataType& sample) override {
    std::lock_guard lock(m_mutex);
    m_held = sample;
    m_new = true;
    m_hasInput = true;
  }

  std::optional<DataType> GetSample() override {
    std::lock_guard lock(m_mutex);
    if (!m_hasInput) return std::nullopt;
    if (this->IsStale(m_held.timestamp)) return std::nullopt;
    m_new = false;
    return m_held;
  }

 private:
  std::mutex m_mutex;        // guards everything below
  DataType m_held{};         // the latest input
  bool m_hasInput = false;   // set by the first input
  bool m_new = false;        // the held input has not been taken yet
};

}  // namespace vorn::signal_processing
