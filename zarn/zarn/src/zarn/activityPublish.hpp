// The service's publisher: a thread activity ("ActivityPublish") that once per publish period
// copies the library's monitoring records into shared memory for the supervisor, forwards the
// library's telegraf lines to the agent and writes the heartbeat point.
//
// Each cycle, after a sleep of "cfg/publish_period_ms" (default 1000; 0: no pause), in this order:
//  - the library's loop on "zarn_loop" (below): first, since its look takes no lock a unit takes, so
//    that a unit held inside such a lock holds the publisher only after the period's loop record;
//  - "vorn_performance" (VornControlTelemetry), "vorn_state" (VornControlState) and "wavefront"
//    (WavefrontMetric), from RuntimeMonitor's performance and state data;
//  - one InterfaceMetric per stream state of the monitor, in the monitor's order, on "zarn_telem"
//    (StreamState::PublishRecord: a stream that goes stale, an input silent or an output going on
//    with a silent input's last value, is logged at WARN, and at INFO when it is fresh again);
//  - the controllers: whether their answers are silent (their streams' stale marks) and the share of
//    the field-stabilization bridge's cycles since the last period without a fresh answer
//    (answerShareWatch.hpp, with its WARN), for the next period's loop record. A cycle that comes
//    later than its period and StreamState::kSilentAtLeast after the one before (the publisher held,
//    or the whole process stopped) leaves their silence as it was: answers that zarn's own hold kept
//    from coming are no evidence against the controller, and the next cycle judges it afresh;
//  - the lines waiting in "vorn_telemetry_queue" to the telegraf agent over UDP, when the telemetry
//    sender library's default host and port (set by the data context) name one;
//  The loop's record (ZarnLoopMetric): the loop watch's look at every unit thread (loopWatch.hpp: a
//    unit that has not passed its loop within its bound is stalled, logged at WARN and at INFO when
//    it passes again, its streams stale), the controllers as the period before judged them; and the
//    status note that says so, ";" between them, in GetStatus: "ZarnLoopStalled" while a unit is
//    stalled, "FsControllerSilent" and "HespControllerSilent" while a controller's answers are stale
//    (none while the library's threads are stopped: the actions that stop them clear it, under the
//    data context's LoopNoteMutex, which the publisher holds from its look to the note);
//  - "mon/heartbeat": the system time in seconds since 1970, through the online-database interface.
// Each topic is written with the transport its registry kind selects: a single-slot segment gets
// the record only while a reader is attached and has taken the previous one, a queue only while it
// has room; a record refused either way is lost. Refusals are a repeating condition per topic
// (a reader that stopped reading refuses every cycle's record): WARN "ShmIf::Send() failed for
// topic: <topic>" when they start, then at most once a minute with their count, INFO "<topic>:
// records are taken again (...)" when the topic took every record for ten seconds. An exception in
// any step is logged at ERROR and the cycle goes on with the next step; the failures of a step are a
// repeating condition (its ERROR when it starts failing, then at most once a minute with the count,
// INFO "Publishing <step> works again (...)" when it has worked for ten seconds). The thread ends
// only when the activity is stopped (after the sleep and cycle under way).
//
// The publisher is the creator of its five topics (ShmRole::kCreator): a segment or queue found
// damaged is made anew by it (shmRt.hpp, shmBoost.hpp), and the supervisor's readers attach again.
//
// Construction opens or creates the five topics and the telemetry queue (under the registry's
// prefix) and, with a telegraf host and a port above 0, the UDP socket to the agent; a topic that
// cannot be opened, a "publish_period_ms" that is no unsigned 32-bit number, or an agent address
// without socket ("Error setting up TelemUDPDispatcher") throw.
//
// Threads: constructed and destroyed in the main thread; Run in the activity's own thread, which
// alone uses the writers and the dispatcher. The monitor's getters copy each record under the
// monitor's own mutexes; each cycle takes the monitor's objects through them (the stream list and
// the loop watch copied whole), so that a set-up of the library meanwhile (CreateInstance) leaves
// the cycle with the objects of the one set-up or the other, held while it reads them.
#pragma once

#include "zarn/dataContext.hpp"

#include "sek/smAdapter.hpp"
#include "sek/threadActivity.hpp"
#include "shmif/shmBoost.hpp"
#include "shmif/shmIf.hpp"
#include "shmif/shmRt.hpp"
#include "skolt/repeatingCondition.hpp"
#include "telegraf/udpTelemSender.hpp"
#include "zarnlib/answerShareWatch.hpp"

#include <log4cplus/logger.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace zarn {

class ActivityPublish : public sek::ThreadActivity {
 public:
  // One topic's writer: a queue writer or a segment writer, as the registry's kind says.
  struct PublisherType {
    vorn::common::shmif::ShmType type{};
    std::unique_ptr<vorn::common::shmif::ShmWriterBoost> queue;
    std::unique_ptr<vorn::common::shmif::ShmWriterRT> segment;
    std::string topic;
    vorn::common::RepeatingCondition refused;  // records the topic refused
  };

  ActivityPublish(const std::string& name, sek::SMAdapter& adapter, DataContext& dataContext);
  ~ActivityPublish() override;

  void Run() override;

  // Opens the topic's writer into the slot; whether it holds an open queue or a mapped segment.
  // std::runtime_error "Unknown Shmif queue type" for a topic the registry does not know.
  bool ShmCreatorWrapper(const std::string& topic, PublisherType& slot);

  // One publishing cycle (everything Run does between two sleeps).
  void PublishOnce();

  // The status notes of the library's loop (above).
  static constexpr const char* kLoopStalledNote = "ZarnLoopStalled";
  static constexpr const char* kFsControllerSilentNote = "FsControllerSilent";
  static constexpr const char* kHespControllerSilentNote = "HespControllerSilent";

  // The period read from the configuration when the publisher was made, in milliseconds.
  std::uint32_t GetPeriodMs() const noexcept { return m_periodMs; }

 private:
  void Send(PublisherType& slot, const void* record);
  // The loop's record and notes, with the controllers' state of the period before.
  void PublishLoop();
  // The controllers' state, from their answer streams' records of this period and the
  // field-stabilization bridge's counts: for the next period's loop record and notes.
  void JudgeControllers(const vorn::common::shmif::InterfaceMetric& fsAnswers,
                        const vorn::common::shmif::InterfaceMetric& hespAnswers);
  template <class F>
  void Step(const char* what, F&& step);

  vorn::common::shmif::ShmIf m_registry;
  log4cplus::Logger m_logger;
  sek::SMAdapter& m_adapter;
  DataContext& m_dataContext;
  PublisherType m_performance;
  PublisherType m_wavefront;
  PublisherType m_streams;
  PublisherType m_state;
  PublisherType m_loop;
  std::uint32_t m_loopRecords = 0;
  vorn::zarn::AnswerShareWatch m_answerShare;
  bool m_fsControllerSilent = false;    // JudgeControllers's, for the next loop record
  std::chrono::steady_clock::time_point m_lastCycle{};  // the start of the cycle before; none before the first
  bool m_cycleLate = false;  // this cycle began late (above): the controllers' silence is left as it was
  bool m_hespControllerSilent = false;
  float m_fsAnswerlessShare = -1.0f;
  std::map<std::string, vorn::common::RepeatingCondition> m_failingSteps;  // by step
  vorn::common::telegraf::TelemUDPDispatcher m_dispatcher;
  std::uint32_t m_periodMs = 1000;
};

}  // namespace zarn
