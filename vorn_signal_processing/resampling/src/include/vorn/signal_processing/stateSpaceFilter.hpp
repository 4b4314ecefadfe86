// StateSpaceFilter: a stage that keeps the rate and passes every channel of each input through the
// same discrete-time linear system, one independent state vector per channel:
//   y = C x + D u   (with the state before this sample),   x <- A x + B u.
// A is N x N row by row, B the input column (N), C the output row (N), D one value; all arithmetic
// in double, the stored output channel narrowed to the channel type. The state starts at zero; with
// initialize_state a first-order filter takes each channel's first input as its state (x = u) before
// the first step. A second-order filter starts from zero whether the flag is set or not.
// Every input makes one output ready, carrying the input's timestamp and sample id with the filtered
// channels; two inputs before one GetSample deliver only the second's output (both advanced the
// state). The filter never goes stale (its stop interval is 0) and GetSample is never empty once an
// input came; before the first input it is empty.
//
// Only for records with channels (DefaultDataAccessor). The spans fix the matrix sizes, so the
// constructor cannot fail; the factory checks the configured shapes.
// Threads, hot path: see resampler.hpp (one mutex; N*N + 2N + 1 multiply-adds per channel).
#pragma once

#include "vorn/signal_processing/dataAccessor.hpp"
#include "vorn/signal_processing/resampler.hpp"

#include <gsl/span>

#include <algorithm>
#include <array>
#include <mutex>

namespace vorn::signal_processing {

template <class DataType, class DataTypeAccessor, std::size_t NStates, std::size_t NInputs = 1,
          std::size_t NOutputs = 1>
class StateSpaceFilter : public StopIntervalResampler<DataType, DataTypeAccessor> {
  static_assert(NStates >= 1, "a state-space filter has at least one state");
  static_assert(NInputs == 1 && NOutputs == 1, "one input and one output per channel");
  static_assert(kHasChannels<DataTypeAccessor>, "the filter needs an accessor with numeric channels");

  using Base = StopIntervalResampler<DataType, DataTypeAccessor>;
  using State = std::array<double, NStates>;

 public:
  StateSpaceFilter(gsl::span<const double, NStates * NStates> a, gsl::span<const double, NStates> b,
                   gsl::span<const double, NStates> c, gsl::span<const double, 1> d, bool initializeState)
      : Base(hirlo::Hirlo::duration::zero()), m_stateInitialized(!initializeState) {
    std::copy(a.begin(), a.end(), m_a.begin());
    std::copy(b.begin(), b.end(), m_b.begin());
    std::copy(c.begin(), c.end(), m_c.begin());
    m_d = d[0];
  }

  bool HasSamples() override {
    std::lock_guard lock(m_mutex);
    return m_ready;
  }

  void AddSample(const DataType& sample) override {
    std::lock_guard lock(m_mutex);
    m_held = sample;
    for (std::size_t ch = 0; ch < DataTypeAccessor::kChannels; ++ch) {
      const double u = static_cast<double>(DataTypeAccessor::Get(sample, ch));
      State& x = m_state[ch];
      if constexpr (NStates == 1) {
        if (!m_stateInitialized) x[0] = u;
      }
      double y = m_d * u;
      for (std::size_t i = 0; i < NStates; ++i) y += m_c[i] * x[i];
      State next{};
      for (std::size_t i = 0; i < NStates; ++i) {
        double v = m_b[i] * u;
        for (std::size_t j = 0; j < NStates; ++j) v += m_a[i * NStates + j] * x[j];
        next[i] = v;
      }
      x = next;
      DataTypeAccessor::Set(m_held, ch, static_cast<typename DataTypeAccessor::value_type>(y));
    }
    m_ready = true;
    m_stateInitialized = true;
    m_hasInput = true;
  }

  std::optional<DataType> GetSample() override {
    std::lock_guard lock(m_mutex);
    if (!m_hasInput) return std::nullopt;
    m_ready = false;
    return m_held;
  }

  // The state vector of one channel (for inspection; takes the lock).
  State GetState(std::size_t channel) {
    std::lock_guard lock(m_mutex);
    return m_state[channel];
  }

 private:
  std::array<double, NStates * NStates> m_a{};  // row by row
  State m_b{};
  State m_c{};
  double m_d = 0.0;
  std::mutex m_mutex;                                      // guards everything below
  std::array<State, DataTypeAccessor::kChannels> m_state{};  // one state per channel, zero at start
  DataType m_held{};                                       // the latest filtered record
  bool m_ready = false;
  bool m_stateInitialized;  // false until the first input when the first-order state is seeded
  bool m_hasInput = false;
};

}  // namespace vorn::signal_processing
