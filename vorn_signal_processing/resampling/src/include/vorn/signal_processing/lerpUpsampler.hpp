// LerpUpsampler: raises the rate by a whole factor m = output rate / input rate.
//
// For each input stamped T it offers m outputs stamped T, T + P_out, ..., T + (m-1) P_out, numbered
// by its own counter (1, 2, ...; wraps at 2^32; input ids are not passed on). With a channel
// accessor each channel is extrapolated along the line through the previous and the latest input,
// with the parameter t = 1 + k/m (std::lerp in double, narrowed back); the first output of an input
// reproduces it exactly. Without channels every output carries the latest input's payload.
//
// Output counter k: starts at m (nothing ready). Each input advances it by q = max(dt, P_in) / P_out
// output periods (dt = spacing of the last two inputs; shorter spacing counts as P_in) and then wraps:
// k = max(0, q + k - m) mod m. So a consumer that took j of the previous input's outputs goes on at
// k = j when the input came on time, and the grid skips the periods a late input missed.
// HasSamples: k < m and not stale. GetSample before any input: empty.
//
// Construction fails (ERROR log, std::runtime_error) after the base checks with
// "LerpUpsampler: expected input rate is greater than output rate" or
// "LerpUpsampler: output rate is not divisible by input rate".
// Threads, hot path: see resampler.hpp (one mutex, constant time, two records held).
#pragma once

#include "vorn/signal_processing/dataAccessor.hpp"
#include "vorn/signal_processing/resampler.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

namespace vorn::signal_processing {

template <class DataType, class DataTypeAccessor, class Clock = hirlo::Hirlo>
class LerpUpsampler : public ExpectedInputRateResampler<DataType, DataTypeAccessor, Clock> {
  using Base = ExpectedInputRateResampler<DataType, DataTypeAccessor, Clock>;

 public:
  LerpUpsampler(std::size_t expectedInputRate, std::size_t outputRate, hirlo::Hirlo::duration stopInterval)
      : Base(expectedInputRate, outputRate, stopInterval), m_ratio(CheckedRatio(expectedInputRate, outputRate)) {
    m_k = static_cast<std::int64_t>(m_ratio);
  }

  bool HasSamples() override {
    std::lock_guard lock(m_mutex);
    return m_k < static_cast<std::int64_t>(m_ratio) && !this->IsStale(m_history[m_latest].timestamp);
  }

  void AddSample(const DataType& sample) override {
    std::lock_guard lock(m_mutex);
    if (m_latest == kNoInput) {
      m_history[0] = sample;
      m_latest = 1;
      m_history[1] = sample;
    } else {
      m_latest = 1 - m_latest;
      m_history[m_latest] = sample;
    }
    const std::int64_t dt = Spacing(m_history[1 - m_latest].timestamp, m_history[m_latest].timestamp);
    const std::int64_t periodIn = this->GetExpectedInputPeriod().count();
    const std::int64_t periodOut = this->GetOutputPeriod().count();
    const std::int64_t q = std::max(dt, periodIn) / periodOut;
    m_k = NextK(q, m_k, static_cast<std::int64_t>(m_ratio));
  }

  std::optional<DataType> GetSample() override {
    std::lock_guard lock(m_mutex);
    if (m_latest == kNoInput) return std::nullopt;  // no history to extrapolate from
    const DataType& latest = m_history[m_latest];
    if (this->IsStale(latest.timestamp)) return std::nullopt;
    DataType out = latest;
    out.timestamp = detail::WrappingAdd(latest.timestamp, m_k * this->GetOutputPeriod().count());
    out.sample_id = ++m_idCounter;
    if constexpr (kHasChannels<DataTypeAccessor>) {
      const DataType& previous = m_history[1 - m_latest];
      const double t = 1.0 + static_cast<double>(m_k) / static_cast<double>(m_ratio);
      for (std::size_t c = 0; c < DataTypeAccessor::kChannels; ++c) {
        const double a = static_cast<double>(DataTypeAccessor::Get(previous, c));
        const double b = static_cast<double>(DataTypeAccessor::Get(latest, c));
        DataTypeAccessor::Set(out, c, static_cast<typename DataTypeAccessor::value_type>(std::lerp(a, b, t)));
      }
    }
    ++m_k;
    return out;
  }

  std::size_t GetRatio() const noexcept { return m_ratio; }

 private:
  static constexpr int kNoInput = 2;

  static std::size_t CheckedRatio(std::size_t inputRate, std::size_t outputRate) {
    if (outputRate < inputRate) detail::LogAndThrow("LerpUpsampler: expected input rate is greater than output rate");
    if (outputRate % inputRate != 0) detail::LogAndThrow("LerpUpsampler: output rate is not divisible by input rate");
    return outputRate / inputRate;
  }

  // latest - previous in signed nanoseconds, two's-complement for timestamps at the ends of the range.
  static std::int64_t Spacing(hirlo::Hirlo::time_point previous, hirlo::Hirlo::time_point latest) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(latest.time_since_epoch().count()) -
                                     static_cast<std::uint64_t>(previous.time_since_epoch().count()));
  }

  // max(0, q + k - m) mod m for q >= 0, k >= 0, m >= 1, without overflow for any q and k.
  static std::int64_t NextK(std::int64_t q, std::int64_t k, std::int64_t m) noexcept {
    if (k < m && q < m - k) return 0;
    return (q % m + k % m) % m;
  }

  const std::size_t m_ratio;           // m = output rate / input rate, >= 1
  std::mutex m_mutex;                  // guards everything below
  int m_latest = kNoInput;             // index of the latest input in m_history; kNoInput before the first
  std::array<DataType, 2> m_history{};  // the latest input and the one before it
  std::uint32_t m_idCounter = 0;       // id of the last output; wraps at 2^32
  std::int64_t m_k = 0;                // outputs of the latest input taken; m until the first input
};

}  // namespace vorn::signal_processing
