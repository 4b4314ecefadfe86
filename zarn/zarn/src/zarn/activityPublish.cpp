/*
 * Runs a periodic loop that takes copies of the library's monitoring data and hands them to
 * shared-memory writers, the telegraf dispatcher and the online database. The constructor opens
 * each topic and compares its size with the record type, because Send later passes bare pointers.
 * Run sleeps and calls PublishOnce, which wraps its work in Step so that one failure does not cost
 * the rest of the cycle. State flows from one cycle to the next: JudgeControllers stores its
 * verdicts in members after the streams are read, and PublishLoop reads them at the start of the
 * following cycle.
 */
#include "zarn/activityPublish.hpp"

#include "skolt/logger.hpp"
#include "zarnlib/runtimeMonitor.hpp"
#include "zarnlib/streamState.hpp"

#include <fmt/format.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <thread>

namespace zarn {

namespace {

using vorn::common::shmif::ShmRole;
using vorn::common::shmif::ShmType;
using vorn::zarn::RuntimeMonitor;

// "2025-03-01 12:00:00.000000123 TAI" for a TAI time in nanoseconds.
std::string TaiText(std::int64_t ns) {
  // The count is split into calendar fields without any leap-second correction, so a TAI count
  // stays TAI. For example, 1'500'000'000 gives "1970-01-01 00:00:01.500000000 TAI".
  const std::time_t seconds = static_cast<std::time_t>(ns / 1'000'000'000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof(text), "%F %T", &tm);
  return fmt::format("{}.{:09d} TAI", std::string_view(text, length), ns % 1'000'000'000);
}

}  // namespace

ActivityPublish::ActivityPublish(const std::string& name, sek::SMAdapter& adapter, DataContext& dataContext)
    : sek::ThreadActivity(name),
      m_logger(log4cplus::Logger::getInstance(vorn::common::GetDefaultLoggerName() + ".ActivityPublish")),
      m_adapter(adapter),
      m_dataContext(dataContext) {
  VORN_TRACE_ENTRY();
  struct Topic {
    const char* name;
    PublisherType* slot;
    std::size_t recordSize;
  };
  // Each row ties a topic to its slot and to the record type that PublishOnce or PublishLoop sends
  // through it. A changed record type has to be changed here too.
  const Topic topics[] = {{"vorn_performance", &m_performance, sizeof(vorn::common::shmif::VornControlTelemetry)},
                          {"wavefront", &m_wavefront, sizeof(vorn::common::shmif::WavefrontMetric)},
                          {"zarn_telem", &m_streams, sizeof(vorn::common::shmif::InterfaceMetric)},
                          {"vorn_state", &m_state, sizeof(vorn::common::shmif::VornControlState)},
                          {"zarn_loop", &m_loop, sizeof(vorn::common::shmif::ZarnLoopMetric)}};
  for (const Topic& topic : topics) {
    if (!ShmCreatorWrapper(topic.name, *topic.slot)) {
      throw std::runtime_error(fmt::format("Cannot open the shared-memory topic {}", topic.name));
    }
    const std::size_t size = topic.slot->queue ? topic.slot->queue->MessageSize() : topic.slot->segment->DataSize();
    // Send gives the writer no length, so the topic's size must equal the record's: a larger topic
    // would make the writer read past the end of the record.
    if (size != topic.recordSize) {
      throw std::runtime_error(fmt::format("The shared-memory topic {} carries {} bytes, its record has {}",
                                           topic.name, size, topic.recordSize));
    }
  }

  using vorn::common::telegraf::TelemSender;
  const std::string host = TelemSender::m_default_telegraph_host_ip_addr;
  const std::int32_t port = TelemSender::m_default_telegraph_port;
  // Without a host or a port the dispatcher is never set up, and the descriptor test in
  // PublishOnce then skips the telegraf step.
  if (!host.empty() && port > 0) {
    m_dispatcher.Setup(host, port, "", "", "");
    VORN_LOG_AT(m_logger, log4cplus::INFO_LOG_LEVEL, "TelemUDPDispatcher is ready to send telegraf messages");
    if (m_dispatcher.SocketDescriptor() <= 0) throw std::runtime_error("Error setting up TelemUDPDispatcher");
  }

  auto& config = m_dataContext.GetConfig();
  if (config.HasParam("cfg/publish_period_ms")) m_periodMs = config.GetParam<std::uint32_t>("cfg/publish_period_ms");
}

ActivityPublish::~ActivityPublish() { VORN_TRACE_ENTRY(); }

// Leaves exactly one of the two writers in the slot and records the kind in its type, which Send
// uses to pick the pointer to follow. The other pointer is reset, so type and writer must change
// together.
bool ActivityPublish::ShmCreatorWrapper(const std::string& topic, PublisherType& slot) {
  VORN_TRACE_ENTRY();
  slot.type = m_registry.GetQueueType(topic);
  slot.topic = topic;
  switch (slot.type) {
    case vorn::common::shmif::SHM_QUEUE:
      slot.segment.reset();
      slot.queue = std::make_unique<vorn::common::shmif::ShmWriterBoost>(m_registry, topic, ShmRole::kCreator);
      return slot.queue->IsValid();
    case vorn::common::shmif::SHM_RT:
      slot.queue.reset();
      slot.segment = std::make_unique<vorn::common::shmif::ShmWriterRT>(m_registry, topic, ShmRole::kCreator);
      return slot.segment->IsValid();
  }
  throw std::runtime_error("Unknown Shmif queue type");
}

// The sleep comes first, so the first records appear one period after the start. A stop is looked
// at only between cycles: with a period of 1000 ms, a request made just after the test takes
// effect after about a second plus one full cycle. The thread name has 15 characters, the longest
// that Linux accepts.
void ActivityPublish::Run() {
  VORN_TRACE_ENTRY();
  // Named as ps, top and a debugger show it: the one thread that watches the library's loop.
  ::pthread_setname_np(::pthread_self(), "ActivityPublish");
  while (!IsStopRequested()) {
    if (m_periodMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_periodMs));
    PublishOnce();
  }
}

template <class F>
void ActivityPublish::Step(const char* what, F&& step) {
  using Line = vorn::common::RepeatingCondition::Line;
  // The entry is made at the step's first run and kept for the life of the publisher. All streams
  // share the key "streams", so they count as one condition.
  auto& failing = m_failingSteps[what];
  std::string error;
  try {
    step();
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    // An unknown exception brings no text of its own, so the step's name is put in to tell where
    // it came from.
    error = fmt::format("{}: unknown exception", what);
  }
  if (!error.empty()) {
    // A step that fails every period (a queue or a database that stays broken, and the 21 stream
    // records of a period each) writes its line when it starts failing and then once a minute.
    if (const auto r = failing.Seen(); r.line != Line::kNone) {
      VORN_LOG_AT(m_logger, log4cplus::ERROR_LOG_LEVEL, "{}{}", error, vorn::common::RepeatNote(r));
    }
  } else if (const auto r = failing.Cleared(); r.line == Line::kEnded) {
    VORN_LOG_AT(m_logger, log4cplus::INFO_LOG_LEVEL, "Publishing {} works again (failed: {})", what,
                vorn::common::EndNote(r));
  }
}

void ActivityPublish::PublishOnce() {
  const auto start = std::chrono::steady_clock::now();
  // Compares start with start, so the gap contains the previous cycle's work as well as the sleep.
  // The default time point marks the first cycle, which has no predecessor and is not late. The
  // steady clock keeps changes of the system time out of this.
  m_cycleLate = m_lastCycle != std::chrono::steady_clock::time_point{} &&
                start - m_lastCycle > std::chrono::milliseconds(m_periodMs) + vorn::zarn::StreamState::kSilentAtLeast;
  m_lastCycle = start;
  // The loop first: its look takes no lock that a unit takes, so a unit held inside one of those
  // (its stream's record, the performance data: held for a copy's length) holds this publisher only
  // after the period's record of the loop is out, and the supervisor names the records that stop.
  Step("loop", [&] { PublishLoop(); });
  // The getter's result is a local copy, so the record cannot change while it is being sent.
  Step("performance", [&] {
    const auto record = RuntimeMonitor::GetPerformanceData()->GetDataTopic();
    VORN_LOG_AT(m_logger, log4cplus::TRACE_LOG_LEVEL, "Performance data GP Time: {}", record.gp1_cmd_time);
    Send(m_performance, &record);
  });
  Step("state", [&] {
    const auto record = RuntimeMonitor::GetStateData()->GetTopicData();
    Send(m_state, &record);
  });
  Step("wavefront", [&] {
    const auto record = RuntimeMonitor::GetPerformanceData()->GetWavefrontMetricData();
    VORN_LOG_AT(m_logger, log4cplus::TRACE_LOG_LEVEL, "Wavefront Metric Time: {}", TaiText(record.timestamp));
    Send(m_wavefront, &record);
  });
  // These stay all zero when their stream is absent from the list or its record throws.
  // JudgeControllers then sees stale 0 and valid 0: the controller is not reported silent, but it
  // does not count as answering either.
  vorn::common::shmif::InterfaceMetric fsAnswers{};
  vorn::common::shmif::InterfaceMetric hespAnswers{};
  // The list as it stands now, its states held: a set-up of the library meanwhile (CreateInstance)
  // makes new ones, which the next cycle publishes.
  for (const auto& stream : RuntimeMonitor::GetStreamStates()) {
    // Each stream gets a Step of its own, so an exception in one does not keep the following ones
    // from being published.
    Step("streams", [&] {
      // The stream's record, and its going stale or fresh again in the log (streamState.hpp).
      const auto record = stream->PublishRecord();
      // The copies are taken before the send, so the controllers are judged even on a record that
      // the topic refuses.
      if (record.stream_id == vorn::common::shmif::DataStreamIdentifier::FS_CONTROLLER_INBOUND) fsAnswers = record;
      if (record.stream_id == vorn::common::shmif::DataStreamIdentifier::HESP_CONTROLLER_INBOUND) hespAnswers = record;
      VORN_LOG_AT(m_logger, log4cplus::TRACE_LOG_LEVEL,
                  " StreamId {}: Enabled {}, SampleCount {}, ErrorCount {}, MaxPeriod {}, MinPeriod {}, Period {}, "
                  "Stale {}",
                  static_cast<std::uint32_t>(record.stream_id), record.enabled, record.sample_count,
                  record.error_count, record.max_period, record.min_period, record.period, record.stale);
      Send(m_streams, &record);
    });
  }
  Step("controllers", [&] { JudgeControllers(fsAnswers, hespAnswers); });
  Step("telegraf", [&] {
    if (m_dispatcher.SocketDescriptor() > 0) m_dispatcher.Dispatch();
  });
  // Since Step catches the failures of the steps before it, the heartbeat shows that the thread is
  // cycling, not that the records went out.
  Step("heartbeat", [&] {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Seconds with a fraction: 1'500'000'000 ns becomes 1.5. At present-day values a double
    // resolves about a quarter of a microsecond.
    const double seconds = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) / 1e9;
    m_dataContext.GetPeskInterface().SetValue("mon/heartbeat", seconds);
  });
}

void ActivityPublish::JudgeControllers(const vorn::common::shmif::InterfaceMetric& fsAnswers,
                                       const vorn::common::shmif::InterfaceMetric& hespAnswers) {
  // A late cycle keeps only the two silence flags. The share below is still judged, with the
  // counters as they are now.
  if (!m_cycleLate) {
    m_fsControllerSilent = fsAnswers.stale != 0;
    m_hespControllerSilent = hespAnswers.stale != 0;
  }
  // The controller answers while its stream has a pace (two answers or more) and is not stale.
  const auto fs = RuntimeMonitor::GetPerformanceData()->GetFSTelemetryData();
  m_fsAnswerlessShare =
      m_answerShare.Judge(fs.output_count, fs.output_flag_counter, fsAnswers.valid != 0 && fsAnswers.stale == 0);
}

void ActivityPublish::PublishLoop() {
  using vorn::common::shmif::kZarnLoopUnits;
  // Fits a span into the record's unsigned 32-bit field: fractions are cut off (1'999'999 ns gives
  // 1), negative spans become 0, and anything beyond 4'294'967'295 ms, about 49.7 days, stays at
  // that limit.
  const auto milliseconds = [](std::chrono::nanoseconds span) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, std::numeric_limits<std::uint32_t>::max()));
  };
  vorn::common::shmif::ZarnLoopMetric record{};
  {
    // A look made before a stop of the threads never sets its note after it (the stop clears it).
    const std::lock_guard lock(m_dataContext.LoopNoteMutex());
    const auto watch = RuntimeMonitor::GetLoopWatch();
    const vorn::zarn::LoopWatch::Sight sight =
        watch ? watch->Judge(vorn::zarn::LoopWatch::Clock::now(), std::chrono::milliseconds(m_periodMs))
              : vorn::zarn::LoopWatch::Sight{};
    record.timestamp = hirlo::Hirlo::now().time_since_epoch().count();
    record.valid = 1;
    // Counted before the send and whether or not the topic takes the record, so the first record
    // carries 1 and a refused one leaves a gap in the numbers a reader sees.
    record.records = ++m_loopRecords;
    record.running = sight.watching ? 1 : 0;
    // The flag is reported only while the loop is watched; a silence judged earlier does not show
    // once the threads are stopped.
    record.fs_controller_silent = sight.watching && m_fsControllerSilent ? 1 : 0;
    record.hesp_controller_silent = sight.watching && m_hespControllerSilent ? 1 : 0;
    // This is the full number of units, while the loop below fills at most kZarnLoopUnits entries,
    // so a reader must limit its own loop to the array.
    record.unit_count = static_cast<std::uint32_t>(sight.units.size());
    record.units_stalled = static_cast<std::uint32_t>(sight.stalled);
    for (std::size_t i = 0; i < sight.units.size() && i < kZarnLoopUnits; ++i) {
      const auto& unit = sight.units[i];
      auto& entry = record.units[i];
      // The copy writes no terminator. It leaves the last byte alone, and the zeroed record
      // supplies the end of the string, even for a name that is cut.
      unit.name.copy(entry.name, std::min(unit.name.size(), sizeof(entry.name) - 1));
      entry.passes = unit.passes;
      entry.without_pass_ms = milliseconds(unit.withoutPass);
      entry.bound_ms = milliseconds(unit.bound);
      entry.stalled = unit.stalled ? 1 : 0;
      entry.ended = unit.ended ? 1 : 0;
    }
    // A negative value means that there is no share to report, which keeps it apart from a true
    // share of 0.
    record.fs_answerless_share = sight.watching ? m_fsAnswerlessShare : -1.0f;

    std::string note;
    // Puts the separator before every note but the first: a stalled unit and a silent HESP
    // controller give "ZarnLoopStalled;HespControllerSilent".
    const auto add = [&note](bool shown, const char* text) {
      if (shown) note += (note.empty() ? "" : ";") + std::string(text);
    };
    add(sight.stalled != 0, kLoopStalledNote);
    add(record.fs_controller_silent != 0, kFsControllerSilentNote);
    add(record.hesp_controller_silent != 0, kHespControllerSilentNote);
    // Set in every cycle, with an empty text when nothing is wrong, and still under the mutex so
    // that it belongs to the look made above.
    m_adapter.SetStatusNote(std::move(note));
  }
  // Sent after the mutex is released, so an action that stops the threads waits for the look and
  // the note, not for the topic.
  Send(m_loop, &record);
}

// Makes one attempt without waiting; the segment's timeout is zero. A refusal is logged here and
// not thrown, so Step takes it as success and the record is not tried again. The record must have
// the type whose size the constructor checked for this slot.
void ActivityPublish::Send(PublisherType& slot, const void* record) {
  const bool sent = slot.type == vorn::common::shmif::SHM_QUEUE ? slot.queue->TrySend(record)
                                                                 : slot.segment->TimedSend(record, std::chrono::microseconds(0));
  using Line = vorn::common::RepeatingCondition::Line;
  if (!sent) {
    if (const auto r = slot.refused.Seen(); r.line != Line::kNone) {
      VORN_LOG_AT(m_logger, log4cplus::WARN_LOG_LEVEL, "ShmIf::Send() failed for topic: {}{}", slot.topic,
                  vorn::common::RepeatNote(r));
    }
  } else if (const auto r = slot.refused.Cleared(); r.line == Line::kEnded) {
    VORN_LOG_AT(m_logger, log4cplus::INFO_LOG_LEVEL, "{}: records are taken again (refused: {})", slot.topic,
                vorn::common::EndNote(r));
  }
}

}  // namespace zarn
