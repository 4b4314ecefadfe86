// Whether the network-interface service still answers, and what it says it is: a thread of its own
// asks the service's "StdCmds" GetStatus every period, on a connection of its own, and keeps how
// long the service has left it unanswered, whether the watch's connection was up when it did, and
// the text of the last status the service gave. The event loop only reads that (Look), so it never
// waits for the service to know whether it answers.
//
// The period, 250 ms, keeps the watch's connection busy: the service's request/reply server closes
// only a connection silent for a second or more for a newcomer when all its places are taken
// (docs/request-reply.md, "Connections and who gives way"), and a client that sends whole requests
// that often and reads its replies is never the one that gives way, whoever else holds the rest.
//
// Unanswered counts from when the first request that got no answer since the service's last answer
// was sent (a request's reply time, kReplyTime, is its wait): a service that answers shows zero (up
// to the time one request takes), a stopped or hung one a time that grows from then on, and one that
// answers again zero at once. Any reply counts as an answer, an error reply too (the service read
// the request); no reply within the reply time, a connection that cannot be made and every other
// failure do not. Linked tells those two apart: whether the watch's connection had its handshake
// done and not ended when the last request went unanswered (true: the service was reached and did
// not answer; false: no connection could be made, the service's endpoint did not take the watch).
// A request is sent every period, and at once after one that got no answer once the period since it
// was sent has passed, so that a service continued after a stop is seen answering within a
// request's time.
//
// Start watches the service at a StdCmds URI, from nothing unanswered and no status: the watch of an
// earlier service ends (a request of it still under way ends within its reply time, its answer not
// counted); Stop ends the watch. Neither waits for the thread. The thread is started by the first
// Start and ends with the object (the destructor waits for the request under way: at most its reply
// time).
//
// Threads: Start, Stop and the queries from any thread (the supervisor's event loop); the requests on
// the watch's own thread.
//
// WatchJudge, below, holds the watch's decisions: what the supervisor shows and does from what the
// watch saw and from what it knows of the service's loop (serviceLoop.hpp).
#pragma once

#include "vornsup/serviceLoop.hpp"

#include "skolt/repeatingCondition.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorn::app {

// The service watch's bounds: the notes on the status, and the end of Operational.
inline constexpr std::chrono::seconds kServiceNotAnsweringAfter{5};
inline constexpr std::chrono::seconds kServiceGivenUpAfter{15};
// The notes on GetStatus's text: the service does not answer on the watch's connection, no
// connection to its endpoint can be made, its loop has stalled, a controller's answers are silent,
// it says it is not Operational.
inline constexpr const char* kServiceNotAnsweringNote = "ZarnNotAnswering";
inline constexpr const char* kServiceEndpointHeldNote = "ZarnEndpointHeld";
inline constexpr const char* kServiceLoopStalledNote = "ZarnLoopStalled";
inline constexpr const char* kFsControllerSilentNote = "FsControllerSilent";
inline constexpr const char* kHespControllerSilentNote = "HespControllerSilent";
inline constexpr const char* kServiceNotOperationalNote = "ZarnNotOperational";

class ServiceWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kPeriod{250};
  static constexpr std::chrono::milliseconds kReplyTime{1000};

  // period: between two requests; replyTime: each request's wait for its answer (tests shorten both).
  explicit ServiceWatch(std::chrono::milliseconds period = kPeriod, std::chrono::milliseconds replyTime = kReplyTime);
  ~ServiceWatch();
  ServiceWatch(const ServiceWatch&) = delete;
  ServiceWatch& operator=(const ServiceWatch&) = delete;

  // Watches the service whose "StdCmds" is at stdCmdsUri (the service's endpoint followed by
  // "StdCmds"), from now on.
  void Start(const std::string& stdCmdsUri);
  void Stop();
  bool IsWatching() const;
  // How long the watched service has left its status unanswered; zero while it answers and without
  // a watch.
  Clock::duration Unanswered() const;
  // The answers the watched service gave since Start.
  std::uint64_t Answers() const;

  // All the watch knows at one instant.
  struct Sight {
    Clock::duration unanswered{};  // as Unanswered
    bool linked = false;           // the watch's connection was up when the last request went unanswered
    std::uint64_t answers = 0;     // as Answers
    std::string status;            // the last status the service gave ("On;Operational"); empty: none yet
  };
  Sight Look() const;

 private:
  void Run();

  const std::chrono::milliseconds m_period;
  const std::chrono::milliseconds m_replyTime;
  mutable std::mutex m_mutex;            // guards the members below
  std::condition_variable m_changed;     // a Start, a Stop or the end
  std::string m_uri;                     // the watched service's StdCmds; empty: no watch
  std::uint64_t m_generation = 0;        // counts Start and Stop: a request of an earlier one is not counted
  bool m_waiting = false;                // a request got no answer since the last answer
  bool m_linked = false;                 // the connection was up when the last request went unanswered
  std::string m_status;                  // the last status the service gave
  Clock::time_point m_waitingSince{};    // when the first such request was sent
  std::uint64_t m_answers = 0;
  bool m_end = false;
  std::thread m_thread;                  // started by the first Start
};

// The watch's decisions, taken each cycle of the state publisher (CheckService) from what the watch
// saw of the service's status (ServiceWatch::Sight) and what the supervisor knows of the service's
// loop (ServiceLoop::Sight; none without a reader of its records, cfg/shmifenabled_zarn_telem 0):
//  - the service's status as it gave it last (for the point "mon/vorn_start/status"), and, when it
//    names NotOperational or Off (a command sent to it directly), the note "ZarnNotOperational" until
//    it says Operational again (a WARN once, an INFO at the end); it is neither stopped nor brought
//    back;
//  - its status unanswered for kServiceNotAnsweringAfter: a WARN and the note "ZarnNotAnswering" (the
//    watch's connection was up) or "ZarnEndpointHeld" (no connection could be made; the WARN says
//    how the endpoint is held), until an answer comes (INFO);
//  - its loop stalled: a unit the service's own watch found stalled in a fresh record, or no progress
//    of its loop (no record, or counts that do not move) for kServiceNotAnsweringAfter: the note
//    "ZarnLoopStalled" while it lasts, a WARN that names the units and how long (a repeating
//    condition: at most a line a minute while it lasts, and an INFO when the loop passes again). The
//    service is not stopped for it while its status is answered;
//  - a controller's answers silent in a fresh record: the note "FsControllerSilent",
//    "HespControllerSilent" (the service's own log names it);
//  - its status unanswered and no progress of its loop, both for kServiceGivenUpAfter (without a
//    reader of the loop's records: the status alone): an ERROR and stop: the Error event, which
//    stops the service. This is the only thing it acts on: no other client of the service's endpoint
//    can make the loop's counts stand still, nor move them.
// The notes are joined with ";" in this order: ZarnNotAnswering or ZarnEndpointHeld, ZarnLoopStalled,
// FsControllerSilent, HespControllerSilent, ZarnNotOperational.
//
// Threads: one thread (the event loop). Hot path: none.
class WatchJudge {
 public:
  using Clock = std::chrono::steady_clock;
  // Progress missing this long is told in the status WARNs (the service publishes every second).
  static constexpr std::chrono::seconds kProgressMissingAfter{2};

  struct Input {
    ServiceWatch::Sight status;
    std::optional<ServiceLoop::Sight> loop;  // none: no reader of the loop's records
    std::string service;                     // "ZARN/GNU Radio (pid <pid>)", "ZARN at <endpoint>"
    std::string endpoint;
    std::function<std::string()> endpointHold;  // how the endpoint is held (EndpointHold), asked for its WARN only
  };
  enum class Level { kInfo, kWarn, kError };
  struct Line {
    Level level;
    std::string text;
  };
  struct Decision {
    std::optional<std::string> status;  // the service's status, when it changed: its point is written
    bool stop = false;                  // leave Operational and stop the service (the note is then empty)
    std::string note;                   // GetStatus's note from now on
    std::vector<Line> lines;
  };

  Decision Judge(const Input& input, Clock::time_point now = Clock::now());
  // The watch ended (the service stopped): nothing is shown, the next Judge starts afresh.
  void Reset();
  // The service's status as last given (empty: none since the last Reset).
  const std::string& ServiceStatus() const noexcept { return m_serviceStatus; }

 private:
  std::string m_serviceStatus;           // the service's status as last given
  bool m_outOfOperational = false;       // the service said it is not Operational
  const char* m_answerNote = nullptr;    // ZarnNotAnswering, ZarnEndpointHeld, or none
  std::uint64_t m_answersWhenShown = 0;  // the watch's answers when that note was put on
  common::RepeatingCondition m_loopLines{common::RepeatingCondition::kDefaultInterval, std::chrono::nanoseconds(0)};
};

}  // namespace vorn::app
