// The M4 output thread: puts the adaptive mirror's command on the network as "am:setpoint".
//
// The AO tasks write each finished command, with the instant at which it must leave, into
// M4OutputDataSync. The thread wakes, consumes the slot, converts the command to the big-endian
// message (21416 bytes: 5352 float32, then the valid flag as a uint64), waits until the send
// instant and sends the message as one quilp sample of three frames: bytes 0-7135, 7136-14271 and
// 14272-21415, each with the send instant as the sample's time stamp and a user value of 0.
//  - Send instant 0: sent at once; the time it was read counts as its send instant.
//  - More than 50 us late when read (exactly 50 us is still sent): dropped, counted and recorded
//    as a send error of m4.outbound (the commands it refused beside those it sent). Late commands are a repeating condition (common::RepeatingCondition): an ERROR
//    line when they start, then at most one a minute with their count, an INFO line when a command
//    comes in time again.
//  - Holding inf or NaN (the AO tasks refuse such commands; this is the last look before the wire):
//    not sent, recorded as a send error of m4.outbound, counted (NonFiniteCommands) and logged at
//    ERROR the 1st, 10th, 100th ... time.
//  - A send result other than 0 or a refused port ends the sample (its remaining frames are not
//    sent): logged at WARN the 1st, 10th, 100th ... time and counted as a send error of
//    m4.outbound; a failed sample is not counted as sent anywhere.
//  - Replaced in the slot before the thread took it (the thread held past the AO tasks' next
//    write): missed when the command that replaced it is for a later instant of the send grid, its
//    instant went without a command: dropped in m4.outbound, counted (MissedUnread) and a repeating
//    WARN "M4Output: <n> commands replaced in the slot before the unit took them, each by one for a
//    later instant ..."; otherwise superseded, counted only (OverwrittenUnread; UnreadOverwrites,
//    sendFailures.hpp). The AO tasks give each command an instant of its own, after the last.
// A sent sample is recorded as sent on m4.outbound, its instant goes to the M4 round-trip
// statistics (as the sent time, paired with the M4 input's receive times), its first two values to
// the performance data; the interval since the previous send goes to a window whose maximum, mean
// and standard deviation (ms) become the telemetry points "m4_time_since_last_send_max_ms",
// "m4_time_since_last_send_mean_ms" and "m4_time_since_last_send_stddev_ms" at every 500th command
// sent or failed since the start (the first included; counted, not read from the ids), when the
// telemetry defaults are set.
// Steps of the TAI clock (docs/tai-clock.md): a command whose send instant the AO tasks computed
// before a step and that is read after it is judged and sent in the new scale (exactly: the slot
// carries the time base the instant was computed in; an instrument-driven instant, the peer's
// stamp, is taken as it comes), the wait for the instant ends when it was meant to (the frames then
// carry it in the scale of that moment), and the interval across a step is left out of the
// send-interval window.
//
// The constructor publishes the send grid in the slot for the AO tasks: "send_interval" in whole
// milliseconds and "send_offset" in microseconds.
// Configuration (the first entry of "m4" "output"): the thread keys "busy", "cpu",
// "numa_buf_size"; "send_interval" (a whole number of milliseconds, else refused with a text
// naming the key) and "send_offset" (duration texts, default 0); the quilp send keys
// (txEndpoint.hpp) over the preset of 3 frames per sample, the frames of the message (any other
// "num_frames" is refused).
// Preconditions: the runtime monitor has been created; with the telemetry defaults set, the
// shared-memory registry is set up (the telemetry sender opens the line queue).
// Threads: built by the set-up thread; Work runs on the worker, the slot's only reader.
// Hot path: the send buffer is a member; after the wait for the send instant only the sample id is
// set and the three frames are sent.
#pragma once

#include "skolt/repeatingCondition.hpp"
#include "telegraf/telemSender.hpp"
#include "vorn/defs/aoStreamTypes.hpp"
#include "zarnlib/everyNthSample.hpp"
#include "zarnlib/m4DataSync.hpp"
#include "zarnlib/runtimeMonitor.hpp"
#include "zarnlib/sampleChecks.hpp"
#include "zarnlib/sendFailures.hpp"
#include "zarnlib/statistics.hpp"
#include "zarnlib/timeBaseFollower.hpp"
#include "zarnlib/txEndpoint.hpp"
#include "zarnlib/zarnThread.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>

namespace vorn::zarn {

class M4Output final : public TxThread, public TxQuilp {
 public:
  // The frames of "am:setpoint": (byte offset, length).
  struct Frame {
    std::uint64_t offset;
    std::uint64_t length;
  };
  static constexpr std::array<Frame, 3> kFrames{{{0, 7136}, {7136, 7136}, {14272, 7144}}};

  explicit M4Output(const juv::configng::PykConfigInstanceNode& node);
  ~M4Output() override;

  // The lateness limit: 50 us. Reads no key.
  static std::chrono::microseconds Configure(const juv::configng::PykConfigInstanceNode& node);
  // A command read at now is dropped when its send instant lies more than the limit in the past.
  static bool IsTooLate(const hirlo::Hirlo::time_point& now, const hirlo::Hirlo::time_point& sendTime,
                        std::chrono::microseconds limit) noexcept {
    return now - sendTime > limit;
  }

  void Work(std::promise<void>& startPromise) override;

  // Worker thread's counts since construction (readable from any thread).
  std::uint64_t LateCommands() const noexcept { return m_lateCommands.Total(); }
  std::uint64_t SendErrors() const noexcept { return m_sendErrors.load(std::memory_order_relaxed); }
  std::uint64_t NonFiniteCommands() const noexcept { return m_nonFiniteCommands.Total(); }
  // Commands replaced in the slot before the unit took them, superseded or missed; and the missed
  // ones, each by one for a later instant, dropped unsent (UnreadOverwrites).
  std::uint64_t OverwrittenUnread() const noexcept { return m_unread.Total(); }
  std::uint64_t MissedUnread() const noexcept { return m_unread.MissedTotal(); }

 private:
  // Sends the three frames; the first error other than a refused port, or 0.
  std::error_code SendMessage(const hirlo::Hirlo::time_point& sendTime) noexcept;

  std::chrono::microseconds m_latenessLimit;
  std::shared_ptr<M4OutputDataSync> m_slot;
  defs::M4Setpoint::Payload m_sendBuffer{};  // the message of the current command
  // Made and set up only when the telemetry defaults are set: without them nothing opens the queue.
  std::unique_ptr<common::telegraf::SHMTelemSender> m_telemetry;
  StatisticsDuration m_sendIntervals;
  hirlo::Hirlo::time_point m_previousSendTime{};
  EveryNthSample m_publishEvery{500};  // the commands that take the send-interval figures
  std::shared_ptr<OutputStreamState> m_outbound;         // m4.outbound
  std::shared_ptr<StatisticsBuffered> m_roundTrip;       // M4 round trip
  std::shared_ptr<PerformanceData> m_performance;
  common::RepeatingCondition m_lateCommands;     // the worker thread's; its total read anywhere
  std::atomic<std::uint64_t> m_sendErrors{0};    // written by the worker thread only
  RefusalCount m_nonFiniteCommands;
  UnreadOverwrites m_unread{"M4Output", "commands"};
  TimeBaseFollower m_clock;  // the reading of each command
};

}  // namespace vorn::zarn
