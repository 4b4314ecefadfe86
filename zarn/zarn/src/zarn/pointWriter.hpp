// The thread that writes the actions' online-database points, so that no command waits on the
// database: an action whose effect the library took hands the writing of its points to it (Post)
// and answers at once; the points follow when the database takes them.
//
// Jobs are keyed (by the command): a job posted while one of the same key still waits replaces it,
// in its place in the queue (the points hold the last value anyway), so at most one job per key
// waits, however many commands come while the database is slow. Jobs run one at a time, in the
// order their keys were queued. A job answers whether it is done: one that is not (the database
// failed) is tried again after the retry pause, unless a newer job of its key replaced it
// meanwhile. A job handles its own failures; one that throws is logged at ERROR and dropped.
//
// Threads: Post and Drain from any thread; the jobs run on the writer's own thread. Lifetime: the
// destructor runs each job that still waits once more, then joins the thread (each job is bounded
// by the database's deadline).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zarn {

class PointWriter {
 public:
  using Job = std::function<bool()>;  // true: done

  explicit PointWriter(std::chrono::milliseconds retryPause = std::chrono::milliseconds(1000));
  ~PointWriter();
  PointWriter(const PointWriter&) = delete;
  PointWriter& operator=(const PointWriter&) = delete;

  void Post(const std::string& key, Job job);
  // Waits until every job posted before the call is done; false when one still waits or runs after
  // `timeout`.
  bool Drain(std::chrono::milliseconds timeout);

 private:
  struct Waiting {
    std::string key;
    Job job;
    std::chrono::steady_clock::time_point due;  // not run before
  };
  void Run();

  const std::chrono::milliseconds m_retryPause;
  std::mutex m_mutex;              // guards the members below
  std::condition_variable m_wake;  // a job posted, or the end
  std::condition_variable m_idle;  // nothing waits nor runs
  std::deque<Waiting> m_jobs;      // in order
  bool m_busy = false;             // a job runs
  bool m_stop = false;
  std::thread m_thread;  // last: starts once the members above are made
};

}  // namespace zarn
