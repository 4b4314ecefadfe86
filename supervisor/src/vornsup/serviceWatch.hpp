// Whether the network-interface service still answers: a thread of its own asks the service's
// "StdCmds" GetStatus every period, on a connection of its own, and keeps how long the service has
// left it unanswered. The event loop only reads that (Unanswered), so it never waits for the
// service to know whether it answers.
//
// Unanswered counts from when the first request that got no answer since the service's last answer
// was sent (a request's reply time, kReplyTime, is its wait): a service that answers shows zero (up
// to the time one request takes), a stopped or hung one a time that grows from then on, and one that
// answers again zero at once. Any reply counts as an answer, an error reply too (the service read
// the request); no reply within the reply time, a connection that cannot be made and every other
// failure do not. A request is sent every period, and at once after one that got no answer once the
// period since it was sent has passed, so that a service continued after a stop is seen answering
// within a request's time.
//
// Start watches the service at a StdCmds URI, from nothing unanswered: the watch of an earlier
// service ends (a request of it still under way ends within its reply time, its answer not counted);
// Stop ends the watch. Neither waits for the thread. The thread is started by the first Start and
// ends with the object (the destructor waits for the request under way: at most its reply time).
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
  static constexpr std::chrono::milliseconds kPeriod{1000};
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

 private:
  void Run();

  const std::chrono::milliseconds m_period;
  const std::chrono::milliseconds m_replyTime;
  mutable std::mutex m_mutex;            // guards the members below
  std::condition_variable m_changed;     // a Start, a Stop or the end
  std::string m_uri;                     // the watched service's StdCmds; empty: no watch
  std::uint64_t m_generation = 0;        // counts Start and Stop: a request of an earlier one is not counted
  bool m_waiting = false;                // a request got no answer since the last answer
  Clock::time_point m_waitingSince{};    // when the first such request was sent
  std::uint64_t m_answers = 0;
  bool m_end = false;
  std::thread m_thread;                  // started by the first Start
};

}  // namespace vorn::app
