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
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace vorn::app {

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

}  // namespace vorn::app
