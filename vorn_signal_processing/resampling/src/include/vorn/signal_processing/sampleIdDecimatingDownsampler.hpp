// SampleIdDecimatingDownsampler: lowers the rate by a whole factor m = input rate / output rate.
//
// An input is passed when it is the first, when m inputs have come since the last pass, or earlier
// when its sample id has reached the last passed id + m (inputs were lost on the way). The id test
// is wrap-aware: ids are compared by their signed 32-bit distance, so the stream keeps its rate
// across the 2^32 wrap of the producer's counter. The held record is always the latest input (a
// later input replaces a passed one nobody took); outputs carry its timestamp and payload with the
// decimator's own sample id (1, 2, ...; wraps at 2^32).
// HasSamples: a passed input is waiting and not stale. GetSample before any input: empty; called
// again without a new passed input it returns the same record with the next id.
//
// Construction fails (ERROR log, std::runtime_error) after the base check with
// "SampleIdDecimatingDownsampler: output rate is greater than input rate",
// "SampleIdDecimatingDownsampler: output rate is 0" or
// "SampleIdDecimatingDownsampler: input rate is not divisible by output rate".
// Threads, hot path: see resampler.hpp (one mutex, constant time, one record held).
#pragma once

#include "vorn/signal_processing/dataAccessor.hpp"
#include "vorn/signal_processing/resampler.hpp"

#include <mutex>

namespace vorn::signal_processing {

template <class DataType, class DataTypeAccessor, class Clock = hirlo::Hirlo>
class SampleIdDecimatingDownsampler : public StopIntervalResampler<DataType, DataTypeAccessor, Clock> {
  using Base = StopIntervalResampler<DataType, DataTypeAccessor, Clock>;

 public:
  SampleIdDecimatingDownsampler(std::size_t inputRate, std::size_t outputRate, hirlo::Hirlo::duration stopInterval)
      : Base(stopInterval), m_ratio(CheckedRatio(inputRate, outputRate)) {}

  bool HasSamples() override {
    std::lock_guard lock(m_mutex);
    return m_ready && !this->IsStale(m_held.timestamp);
  }

  void AddSample(const DataType& sample) override {
    std::lock_guard lock(m_mutex);
    ++m_count;
    const auto advance = static_cast<std::int32_t>(sample.sample_id - m_nextId);
    if (!m_hasInput || m_count >= static_cast<std::int64_t>(m_ratio) || advance >= 0) {
      m_count = 0;
      m_nextId = sample.sample_id + static_cast<std::uint32_t>(m_ratio);
      m_ready = true;
    }
    m_held = sample;
    m_hasInput = true;
  }

  std::optional<DataType> GetSample() override {
    std::lock_guard lock(m_mutex);
    if (!m_hasInput) return std::nullopt;
    if (this->IsStale(m_held.timestamp)) return std::nullopt;
    m_ready = false;
    m_held.sample_id = ++m_idCounter;
    return m_held;
  }

  std::size_t GetRatio() const noexcept { return m_ratio; }

 private:
  static std::size_t CheckedRatio(std::size_t inputRate, std::size_t outputRate) {
    if (inputRate < outputRate) {
      detail::LogAndThrow("SampleIdDecimatingDownsampler: output rate is greater than input rate");
    }
    if (outputRate == 0) detail::LogAndThrow("SampleIdDecimatingDownsampler: output rate is 0");
    if (inputRate % outputRate != 0) {
      detail::LogAndThrow("SampleIdDecimatingDownsampler: input rate is not divisible by output rate");
    }
    return inputRate / outputRate;
  }

  const std::size_t m_ratio;     // m = input rate / output rate, >= 1
  std::mutex m_mutex;            // guards everything below
  DataType m_held{};             // the latest input (sample id overwritten when taken)
  bool m_hasInput = false;       // set by the first input; the first input is always passed
  bool m_ready = false;          // a passed input waits to be taken
  std::uint32_t m_idCounter = 0;  // id of the last output; wraps at 2^32
  std::uint32_t m_nextId = 0;    // last passed id + m, modulo 2^32
  std::int64_t m_count = 0;      // inputs since the last pass
};

}  // namespace vorn::signal_processing
