/*
 * Runs two periodic jobs on a shared timed loop: one takes in telemetry, the other publishes state
 * and a heartbeat. The base class paces the loop and turns an escaping exception into a log line
 * and an end of the run, so each job supplies only the work of one cycle. In the sampler, a cycle
 * updates the telemetry objects, then drains the stream records, then reads the loop record. That
 * order matters because the stale points written last combine the drain's verdict on the streams
 * with the loop's own state.
 */
#include "vornsup/activity.hpp"

#include "vornsup/baseTelem.hpp"
#include "vornsup/commsInterfaceTelem.hpp"
#include "vornsup/logger.hpp"
#include "vornsup/names.hpp"

#include "wyv/wyv.hpp"

#include <exception>

namespace vorn::app {

// Keeps the cycleText pointer without copying the text, so it must outlive the activity; both
// derived classes pass string literals.
Activity::Activity(const std::string& id, DataContext& dc, const std::string& logger, const char* cycleText)
    : sek::ConfigurableActivity(id),
      m_dc(dc),
      m_logger(log4cplus::Logger::getInstance(logger)),
      m_cycleText(cycleText) {
  VORNSUP_TRACE_ENTRY();
}

Activity::~Activity() { VORNSUP_TRACE_ENTRY(); }

void Activity::Initialize() { VORNSUP_TRACE_ENTRY(); }

void Activity::Configure(const std::vector<std::string>& /*parameters*/) { VORNSUP_TRACE_ENTRY(); }

void Activity::Run() {
  using Clock = std::chrono::steady_clock;
  VORNSUP_TRACE_ENTRY();
  VORNSUP_LOG_BOUNDED_DEBUG("{} started.", getId());
  try {
    while (!IsStopRequested()) {
      const auto start = Clock::now();
      VORNSUP_LOG_TRACE("{}", m_cycleText);
      Work();
      const auto end = Clock::now();
      VORNSUP_LOG_TRACE("Iteration duration total (ms): {}",
                        std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
      // Measured from the start, not the end, so work time does not stretch the period: 30 ms of
      // work leaves a 70 ms wait, while 130 ms leaves none and the next cycle starts at 130 ms.
      const auto next = start + kPeriod;
      if (next > end) WaitForStop(next - end);
    }
  } catch (const juv::wyv::WyvException& e) {
    VORNSUP_LOG_ERROR("WYV exception: {}. Exiting {} activity.", e.what(), getId());
    return;
  } catch (const std::exception& e) {
    VORNSUP_LOG_ERROR("std::exception: {}. Exiting {} activity.", e.what(), getId());
    return;
  } catch (...) {
    VORNSUP_LOG_ERROR("Unknown exception. Exiting {} activity.", getId());
    return;
  }
  // Reached only through a stop request; each handler above returns after its own line.
  VORNSUP_LOG_BOUNDED_DEBUG("{} has stopped.", getId());
}

ActivityTelemSampler::ActivityTelemSampler(const std::string& id, DataContext& dc, std::chrono::milliseconds staleAfter)
    : Activity(id, dc, std::string(names::kAppName) + ".ActivityTelemSampler", "Sampling telemetry and performance data"),
      m_streamWatch(staleAfter) {}

void ActivityTelemSampler::Work() {
  m_dc.PublishStatus();
  if (m_dc.IsLocalSim()) {
    VORN_LOG_AT(m_logger, log4cplus::DEBUG_LOG_LEVEL, "Updating with random performance data");
    m_dc.UpdateRandomPerformanceData(true);
    return;
  }
  for (std::size_t i = 0; i < kTelemTopicCount; ++i) {
    if (const auto object = m_dc.GetTelemObject(static_cast<TelemTopic>(i))) object->UpdateFromSubscriber();
  }
  DrainStreamStatistics();
  ReadLoop();
}

void ActivityTelemSampler::ReadLoop() {
  using Clock = ServiceLoop::Clock;
  const auto reader = m_dc.GetLoopSubscriber();
  ServiceLoop& loop = m_dc.GetServiceLoop();
  if (!reader) {
    // Without a loop reader the loop counts as not stalled, and staleness rests on the streams
    // alone. With neither reader, both points keep their last written values.
    if (m_dc.GetStreamTelemSubscriber()) WriteStalePoints(false);
    return;
  }
  // The segment holds the last record the service wrote; a wait of 0 takes it when it is new.
  common::shmif::ZarnLoopMetric record;
  bool received = false;
  while (reader->Receive(record, std::chrono::microseconds(0))) received = true;
  const auto now = Clock::now();
  if (received) {
    loop.Received(record, now);
    m_dc.GetPeskInterface().SetValue(names::kPointFsAnswerlessShare, record.fs_answerless_share);
  }
  // Looked at in every cycle, with or without a new record, because a stall can show itself by
  // records that stop coming.
  WriteStalePoints(loop.Look(now).Stalled());
}

void ActivityTelemSampler::WriteStalePoints(bool loopStalled) {
  // The stream points are stale while no stream record comes, and while the loop that makes them
  // has stalled.
  const bool streamsStale = m_streamWatch.Stale() || loopStalled;
  // An empty optional differs from both true and false, so the first pass writes the point; after
  // that only a change does.
  if (m_streamsStaleShown != streamsStale) {
    m_dc.GetPeskInterface().SetValue(names::kPointStreamsStale, streamsStale);
    m_streamsStaleShown = streamsStale;
  }
  if (m_loopStalledShown != loopStalled) {
    m_dc.GetPeskInterface().SetValue(names::kPointLoopStalled, loopStalled);
    m_loopStalledShown = loopStalled;
  }
}

void ActivityTelemSampler::DrainStreamStatistics() {
  using Clock = StreamTelemWatch::Clock;
  const auto reader = m_dc.GetStreamTelemSubscriber();
  if (!reader) return;
  // An expired weak pointer locks to null and so differs from any live reader, even one allocated
  // at the old address.
  if (m_watchedReader.lock() != reader) {
    // A new reader (an Enable): watched afresh, and whatever an earlier one left is not stale.
    m_watchedReader = reader;
    m_streamWatch.Start(Clock::now());
    // Forgetting the shown value makes WriteStalePoints write the point again in this cycle, even
    // if it is unchanged.
    m_streamsStaleShown.reset();
  }
  const auto streams = m_dc.GetStreamTelemMap();
  // The drain is judged at the time it starts, the records it takes included: the time spent
  // writing their points (or a stall of the host) does not make the telemetry read stale at its end.
  const auto drainedAt = Clock::now();
  common::shmif::InterfaceMetric record;
  // The limit bounds the cycle: 50 waits of just under 10 ms come to about half a second, during
  // which Run cannot see a stop request.
  for (int received = 0; received < kMaxStreamRecords; ++received) {
    if (!reader->Receive(record, kStreamReceiveLimit)) break;
    ShowStreams(m_streamWatch.Received(drainedAt));
    const auto it = streams->find(record.stream_id);
    if (it == streams->end() || !it->second) continue;
    it->second->SetSample(record);
    it->second->PublishToGZO(true);
  }
  ShowStreams(m_streamWatch.Check(drainedAt));
  // Asked in every cycle that is not stale, not just on the change, since a spell may end later
  // than the record that broke it.
  if (!m_streamWatch.Stale()) {
    if (const auto r = m_staleLines.Cleared(); r.line == common::RepeatingCondition::Line::kEnded) {
      VORN_LOG_AT(m_logger, log4cplus::INFO_LOG_LEVEL, "Stream telemetry: records on zarn_telem again ({})",
                  common::EndNote(r));
    }
  }
}

void ActivityTelemSampler::ShowStreams(StreamTelemWatch::Change change) {
  if (change != StreamTelemWatch::Change::kStale) return;
  if (const auto r = m_staleLines.Seen(); r.line != common::RepeatingCondition::Line::kNone) {
    VORN_LOG_AT(m_logger, log4cplus::WARN_LOG_LEVEL,
                "Stream telemetry: no record on zarn_telem for {} ms; the points under performance/interfaces/ are "
                "stale{}",
                m_streamWatch.StaleAfter().count(), common::RepeatNote(r));
  }
}

ActivityStateVariablePublisher::ActivityStateVariablePublisher(const std::string& id, DataContext& dc)
    : Activity(id, dc, std::string(names::kAppName) + ".ActivityStateVariablePublisher", "Publishing state variables") {}

void ActivityStateVariablePublisher::Work() {
  if (m_dc.IsPubSubConnected()) {
    m_dc.PublishStatus();
    m_dc.PublishPerformanceData();
  }
  m_dc.UpdateHeartbeat();
  // The hook is optional, and calling an empty std::function would throw. An exception from the
  // hook reaches Run and ends this activity.
  if (m_cycleHook) m_cycleHook();
}

}  // namespace vorn::app
