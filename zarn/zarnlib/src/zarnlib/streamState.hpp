// The state of one monitored stream: how many samples it carried and at what intervals.
//
// An input stream counts valid and invalid received samples, an output stream sent samples and
// failed sends; both measure the interval between the two latest samples (invalid ones included) and its extremes.
// GetTopicData turns the state into the stream's "zarn_telem" record (vornTelemetry.hpp).
//
// Threads: the stream's unit records from its own thread while the service's publisher reads;
// every operation takes the state's mutex only while the fields are copied or updated.
// Hot path: recording takes constant time, allocates nothing and logs nothing.
#pragma once

#include "hirlo/hirlo.hpp"
#include "shmif/vornTelemetry.hpp"

#include <cstdint>
#include <limits>
#include <mutex>

namespace vorn::zarn {

class StreamState {
 public:
  explicit StreamState(common::shmif::DataStreamIdentifier id) noexcept : m_streamId(id) {}
  virtual ~StreamState() = default;
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  // The record now: timestamp = current TAI time, valid = an interval is known, enabled = 1,
  // the counts, the latest, largest and smallest interval in seconds, and rate = 1 / period (0
  // while the period is 0: one sample so far, or two at the same time).
  virtual common::shmif::InterfaceMetric GetTopicData() const = 0;
  // Back to the state at creation (no sample, extremes at their starting values).
  virtual void Reset() = 0;

  common::shmif::DataStreamIdentifier StreamId() const noexcept { return m_streamId; }

 protected:
  // What input and output streams measure alike.
  struct Timing {
    bool period_valid = false;
    std::int64_t last_interval = 0;                                         // ns
    std::int64_t max_interval = std::numeric_limits<std::int64_t>::min();  // ns
    std::int64_t min_interval = std::numeric_limits<std::int64_t>::max();  // ns
    std::int64_t last_sample_time = 0;                                      // TAI ns; 0 before the first sample

    // One sample at time t (under the mutex).
    void Record(std::int64_t t) noexcept;
  };

  common::shmif::InterfaceMetric MakeRecord(const Timing& timing, std::uint32_t samples,
                                            std::uint32_t errors) const noexcept;

  mutable std::mutex m_mutex;
  const common::shmif::DataStreamIdentifier m_streamId;
};

class InputStreamState final : public StreamState {
 public:
  using StreamState::StreamState;

  void RecordValidSample(const hirlo::Hirlo::time_point& t);
  // An invalid sample also advances the interval.
  void RecordInvalidSample(const hirlo::Hirlo::time_point& t);

  common::shmif::InterfaceMetric GetTopicData() const override;
  void Reset() override;

 private:
  Timing m_timing;                  // guarded by m_mutex
  std::uint32_t m_sampleCount = 0;  // valid samples
  std::uint32_t m_errorCount = 0;   // invalid samples
};

class OutputStreamState final : public StreamState {
 public:
  using StreamState::StreamState;

  void RecordSentSample(const hirlo::Hirlo::time_point& t);
  // A send that failed: counted as an error; neither the sent count nor the interval changes.
  void RecordSendError() noexcept;

  // error_count: failed sends.
  common::shmif::InterfaceMetric GetTopicData() const override;
  void Reset() override;

 private:
  Timing m_timing;                  // guarded by m_mutex
  std::uint32_t m_sampleCount = 0;  // sent samples
  std::uint32_t m_errorCount = 0;   // failed sends
};

}  // namespace vorn::zarn
