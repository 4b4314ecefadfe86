// The supervisor's two periodic activities, threads of the framework that the state chart runs
// while it holds them (activities "TelemSampler" and "StatePublisher", Operational in the shipped
// chart):
//
//   ActivityTelemSampler "TelemSampler", every cycle: publishes VORN_STATUS (when publish/subscribe
//     is connected); then in local simulation generates samples (UpdateRandomPerformanceData, with
//     the DEBUG line "Updating with random performance data" on "vornsup.ActivityTelemSampler"),
//     otherwise updates the telemetry objects from their topics in the order wavefront, fs_in,
//     fs_out, hesp_in, hesp_out, m4_registration, the two tuning tools, vorn_performance, vorn_state
//     (each read ends after a wait of about 1 ms that brings nothing), and drains "zarn_telem": up
//     to 50 records, each awaited at most 10 ms, each handed to the object of its stream and
//     written (records of a stream without an object are dropped and still counted). When no
//     stream record came for kStreamStaleAfter (streamTelemWatch.hpp), the point
//     "performance/interfaces/stale" is written true and WARN "Stream telemetry: no record on
//     zarn_telem for <n> ms; the points under performance/interfaces/ are stale" is logged (a
//     repeating condition); the next record writes it false (INFO "Stream telemetry: records on
//     zarn_telem again (...)" ends the spell: with the first record ten seconds or more after the point
//     turned true, else ten seconds after it turned true). Each new reader (an Enable) writes false.
//     Then reads the service's loop record on "zarn_loop" (the last one written) and hands it to the
//     data context's ServiceLoop (serviceLoop.hpp), from which it writes "performance/loop/stalled"
//     (the loop stalled: a unit the service found stalled, or no progress for 5 s), the share of the
//     field-stabilization bridge's cycles without a fresh answer
//     ("performance/field_stabilization/answerless_share", each record) and, while the loop is
//     stalled, "performance/interfaces/stale" true as well: the stream points are stale then too.
//   ActivityStateVariablePublisher "StatePublisher", every cycle: when publish/subscribe is
//     connected, publishes VORN_STATUS and the performance samples; then writes the heartbeat and
//     calls its cycle hook (the action manager's: the watch of the launched service).
//
// The cycle: a cycle starts every 100 ms on the monotonic clock, measured from its own start; a
// cycle whose work overruns is followed at once by the next, with no catch-up. A stop takes effect
// before the next cycle and ends a pause at once. The first exception out of a cycle ends the
// activity with an ERROR line: "WYV exception: <text>. Exiting <id> activity." for the
// middleware's, "std::exception: <text>. Exiting <id> activity." for other standard ones, "Unknown
// exception. Exiting <id> activity." else; it runs again when the chart restarts it.
//
// Threads: Run on the activity's own thread; everything is reached through the data context, whose
// members and samples guard themselves.
#pragma once

#include "vornsup/dataContext.hpp"
#include "vornsup/streamTelemWatch.hpp"

#include "sek/threadActivity.hpp"
#include "skolt/repeatingCondition.hpp"

#include <log4cplus/logger.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn::app {

class Activity : public sek::ConfigurableActivity {
 public:
  static constexpr std::chrono::milliseconds kPeriod{100};

  ~Activity() override;

  void Run() override;
  void Initialize() override;
  void Configure(const std::vector<std::string>& parameters) override;

  // The work of one cycle.
  virtual void Work() = 0;

 protected:
  // logger: "vornsup." followed by the class name.
  Activity(const std::string& id, DataContext& dc, const std::string& logger, const char* cycleText);

  DataContext& m_dc;
  log4cplus::Logger m_logger;

 private:
  const char* m_cycleText;  // the TRACE line that opens each cycle
};

class ActivityTelemSampler : public Activity {
 public:
  static constexpr int kMaxStreamRecords = 50;
  static constexpr std::chrono::microseconds kStreamReceiveLimit{10000};
  // Five periods of the service's default publish period.
  static constexpr std::chrono::milliseconds kStreamStaleAfter{5000};

  // `staleAfter`: how long without a stream record makes the stream telemetry stale (tests shorten it).
  ActivityTelemSampler(const std::string& id, DataContext& dc, std::chrono::milliseconds staleAfter = kStreamStaleAfter);

  void Work() override;

 private:
  void DrainStreamStatistics();
  // Logs what changed of the stream telemetry's staleness.
  void ShowStreams(StreamTelemWatch::Change change);
  // The service's loop record, and the points that follow from it and from the streams.
  void ReadLoop();
  void WriteStalePoints(bool loopStalled);

  StreamTelemWatch m_streamWatch;
  std::optional<bool> m_streamsStaleShown;          // "performance/interfaces/stale" as last written
  std::optional<bool> m_loopStalledShown;           // "performance/loop/stalled" as last written
  std::weak_ptr<StreamSubscriber> m_watchedReader;  // the reader the watch started with
  common::RepeatingCondition m_staleLines;          // the spells of stale stream telemetry
};

class ActivityStateVariablePublisher : public Activity {
 public:
  ActivityStateVariablePublisher(const std::string& id, DataContext& dc);

  // Called at the end of every cycle, on the activity's thread (set before the chart runs it).
  void SetCycleHook(std::function<void()> hook) { m_cycleHook = std::move(hook); }

  void Work() override;

 private:
  std::function<void()> m_cycleHook;
};

}  // namespace vorn::app
