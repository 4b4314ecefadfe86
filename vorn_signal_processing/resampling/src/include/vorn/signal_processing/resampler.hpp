// The resampler interface and its abstract bases.
//
// A resampler turns one timed sample stream into another: a producer thread hands it records with
// AddSample at one rate, a consumer thread asks HasSamples and takes records with GetSample at its
// own rate. A record (DataType) begins with a hirlo::Hirlo::time_point timestamp (TAI ns) and a
// vorn::defs::sample_id_t sample id; resamplers read these two fields, copy whole records and touch
// the payload only through their data accessor (dataAccessor.hpp).
//
// Consumer pattern: HasSamples, then GetSample only when it answered true. An empty GetSample means
// "no valid data at this instant" (the held data went stale).
//
// Stale rule, applied by every stage in HasSamples and GetSample under its lock: with a stop
// interval of zero nothing is stale and the clock is not read; otherwise the held data is stale when
// (held timestamp + stop interval) <= Clock::now(), equality counting as stale. A stale GetSample
// returns empty and changes nothing.
//
// Construction: each constructor check logs its text at ERROR (with the caller's source location)
// and throws std::runtime_error with the same text; base checks run before the derived ones.
// Threads: one producer and any number of consumers may call a stage concurrently; every concrete
// stage holds one std::mutex for the whole of each operation and calls nothing but the clock inside.
// Hot path: no allocation, no logging; the clock is read only when a stop interval is set.
// Clock: a type with a static now() returning hirlo::Hirlo::time_point; hirlo::Hirlo in the system,
// a hand-set clock in tests.
#pragma once

#include "hirlo/hirlo.hpp"
#include "skolt/logger.hpp"
#include "vorn/defs/sampleTypes.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace vorn::signal_processing {

namespace detail {

// Logs the text at ERROR with the caller's location, then throws it as std::runtime_error.
[[noreturn]] inline void LogAndThrow(const std::string& text,
                                     const std::source_location where = std::source_location::current()) {
  const log4cplus::Logger logger = vorn::common::GetLogger();
  if (logger.isEnabledFor(log4cplus::ERROR_LOG_LEVEL)) {
    logger.forcedLog(log4cplus::ERROR_LOG_LEVEL, text, where.file_name(), static_cast<int>(where.line()),
                     where.function_name());
  }
  throw std::runtime_error(text);
}

// t + d in two's-complement arithmetic: no undefined behaviour for timestamps from the network that
// lie at the ends of the range; equal to the plain sum for every realistic time.
inline hirlo::Hirlo::time_point WrappingAdd(hirlo::Hirlo::time_point t, std::int64_t d) noexcept {
  const auto sum = static_cast<std::uint64_t>(t.time_since_epoch().count()) + static_cast<std::uint64_t>(d);
  return hirlo::Hirlo::time_point(hirlo::Hirlo::duration(static_cast<std::int64_t>(sum)));
}

}  // namespace detail

// The common base of every resampler, the type under which the registry keeps them.
class ResamplerBase {
 public:
  virtual ~ResamplerBase() = default;

 protected:
  ResamplerBase() = default;
  ResamplerBase(const ResamplerBase&) = delete;
  ResamplerBase& operator=(const ResamplerBase&) = delete;
};

template <class DataType>
class Resampler : public ResamplerBase {
 public:
  using data_type = DataType;

  ~Resampler() override = default;
  // True when a GetSample now would deliver a record the consumer has not had yet. A chain moves
  // records forward while answering; single stages only read.
  virtual bool HasSamples() = 0;
  // Hands one input record to the resampler.
  virtual void AddSample(const DataType& sample) = 0;
  // The next output record, or empty when the held data is stale (or nothing was ever added).
  virtual std::optional<DataType> GetSample() = 0;
};

// Holds the stop interval and applies the stale rule.
template <class DataType, class DataTypeAccessor, class Clock = hirlo::Hirlo>
class StopIntervalResampler : public Resampler<DataType> {
 public:
  hirlo::Hirlo::duration GetStopInterval() const noexcept { return m_stopInterval; }

 protected:
  // Fails with "StopIntervalResampler: stop interval must not be negative".
  explicit StopIntervalResampler(hirlo::Hirlo::duration stopInterval) : m_stopInterval(stopInterval) {
    if (stopInterval.count() < 0) detail::LogAndThrow("StopIntervalResampler: stop interval must not be negative");
  }

  // Whether data stamped heldTimestamp has outlived the stop interval. Call under the stage's lock.
  bool IsStale(hirlo::Hirlo::time_point heldTimestamp) const noexcept {
    if (m_stopInterval.count() == 0) return false;
    std::int64_t expiry = 0;
    if (__builtin_add_overflow(heldTimestamp.time_since_epoch().count(), m_stopInterval.count(), &expiry)) {
      return false;  // expires beyond the end of time
    }
    return expiry <= Clock::now().time_since_epoch().count();
  }

 private:
  const hirlo::Hirlo::duration m_stopInterval;  // >= 0; 0 means never stale
};

// Adds the output rate and its period.
template <class DataType, class DataTypeAccessor, class Clock = hirlo::Hirlo>
class OutputRateResampler : public StopIntervalResampler<DataType, DataTypeAccessor, Clock> {
 public:
  // Above this rate the output period would truncate to 0 ns.
  static constexpr std::size_t kMaxOutputRate = 1'000'000'000;

  std::size_t GetOutputRate() const noexcept { return m_outputRate; }
  hirlo::Hirlo::duration GetOutputPeriod() const noexcept { return m_outputPeriod; }

 protected:
  // Fails with "OutputRateResampler: output rate must not be 0", or, above kMaxOutputRate,
  // "OutputRateResampler: output rate <n> exceeds 1000000000 samples per second".
  OutputRateResampler(std::size_t outputRate, hirlo::Hirlo::duration stopInterval)
      : StopIntervalResampler<DataType, DataTypeAccessor, Clock>(stopInterval),
        m_outputRate(outputRate),
        m_outputPeriod(CheckedPeriod(outputRate)) {}

 private:
  static hirlo::Hirlo::duration CheckedPeriod(std::size_t outputRate) {
    if (outputRate == 0) detail::LogAndThrow("OutputRateResampler: output rate must not be 0");
    if (outputRate > kMaxOutputRate) {
      detail::LogAndThrow(fmt::format("OutputRateResampler: output rate {} exceeds {} samples per second",
                                      outputRate, kMaxOutputRate));
    }
    return hirlo::Hirlo::duration(static_cast<std::int64_t>(1'000'000'000ULL / outputRate));
  }

  const std::size_t m_outputRate;
  const hirlo::Hirlo::duration m_outputPeriod;  // 1e9 / output rate, truncated; >= 1 ns
};

// Adds the expected input rate and its period.
template <class DataType, class DataTypeAccessor, class Clock = hirlo::Hirlo>
class ExpectedInputRateResampler : public OutputRateResampler<DataType, DataTypeAccessor, Clock> {
 public:
  std::size_t GetExpectedInputRate() const noexcept { return m_inputRate; }
  hirlo::Hirlo::duration GetExpectedInputPeriod() const noexcept { return m_inputPeriod; }

 protected:
  // Fails with "ExpectedInputRateResampler: expected input rate must not be 0".
  ExpectedInputRateResampler(std::size_t expectedInputRate, std::size_t outputRate,
                             hirlo::Hirlo::duration stopInterval)
      : OutputRateResampler<DataType, DataTypeAccessor, Clock>(outputRate, stopInterval),
        m_inputRate(expectedInputRate),
        m_inputPeriod(CheckedPeriod(expectedInputRate)) {}

 private:
  static hirlo::Hirlo::duration CheckedPeriod(std::size_t inputRate) {
    if (inputRate == 0) detail::LogAndThrow("ExpectedInputRateResampler: expected input rate must not be 0");
    return hirlo::Hirlo::duration(static_cast<std::int64_t>(1'000'000'000ULL / inputRate));
  }

  const std::size_t m_inputRate;
  const hirlo::Hirlo::duration m_inputPeriod;  // 1e9 / input rate, truncated (0 above 1e9 per s)
};

}  // namespace vorn::signal_processing
