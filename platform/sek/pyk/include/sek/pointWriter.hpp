// A program's writer of its online-database points that the database did not take at once: the
// newest value of each point waits, and is tried again each retry pause until the database takes
// it, so that a database that was slow or failed for a while ends with every point holding what
// the program last wrote, without the program's threads waiting on it.
//
// Jobs are keyed (by a point, a group of points or an object whose points they write): a job
// answers whether it is done; one that is not (the database failed) waits and is tried again after
// the retry pause. At most one job per key waits: a newer job of the key takes the place of the one
// that waits, in its place in the queue (a point holds the last value anyway), however many come
// while the database is slow. Jobs of one key never run at the same time, and a newer one never
// before an older one has ended, wherever they run: so an older value never lands after a newer.
//
//   Post(key, job)   the job runs on the writer's own thread (zarn's actions: no command waits on
//                    the database at all);
//   Write(key, job)  the job runs at once in the calling thread, within what the caller may wait
//                    on the database (its own bound, the wait budget of a command), unless a job of
//                    the key waits or runs: then it takes that one's place, as Post. A job not done
//                    waits for the writer's thread. Answers whether it was done here.
//
// The writer's thread runs the waiting jobs one at a time, in the order their keys were queued,
// each when its pause is over. A job handles its own failures; one that throws is logged at ERROR
// ("<key>: the online-database points were not written: <text>") and dropped.
//
// Threads: Post, Write, Drain and Waiting from any thread; the jobs run on the writer's thread or,
// for Write, on the caller's. Lifetime: the destructor runs each job that still waits once more,
// their database operations waiting in all at most `lastPass` (juv::pesk::PykPeskWaitBudget), then
// joins the thread. No Write may run while the writer is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace sek {

class PointWriter {
 public:
  using Job = std::function<bool()>;  // true: done

  explicit PointWriter(std::chrono::milliseconds retryPause = std::chrono::milliseconds(1000),
                       std::chrono::milliseconds lastPass = std::chrono::milliseconds(1000));
  ~PointWriter();
  PointWriter(const PointWriter&) = delete;
  PointWriter& operator=(const PointWriter&) = delete;

  void Post(const std::string& key, Job job);
  bool Write(const std::string& key, Job job);
  // Waits until every job that waits for the writer's thread is done (or dropped); false when one
  // still waits or runs after `timeout`.
  bool Drain(std::chrono::milliseconds timeout);
  // The jobs that wait for the writer's thread, the one it runs included (at most one per key).
  std::size_t Waiting() const;

 private:
  struct Queued {
    std::string key;
    Job job;
    std::chrono::steady_clock::time_point due;  // not run before
  };
  void Run();
  // Under m_mutex: a job of the key waits, or runs on either side.
  bool TakenLocked(const std::string& key) const;
  void PostLocked(const std::string& key, Job job);
  bool QueuedLocked(const std::string& key) const;

  const std::chrono::milliseconds m_retryPause;
  const std::chrono::milliseconds m_lastPass;
  mutable std::mutex m_mutex;      // guards the members below
  std::condition_variable m_wake;  // a job posted, a caller's job ended, or the end
  std::condition_variable m_idle;  // nothing waits nor runs on the writer's thread
  std::deque<Queued> m_jobs;      // in order
  std::set<std::string> m_inCaller;  // keys whose job runs in a caller's thread (Write)
  std::string m_runningKey;          // of the job the writer's thread runs, when m_busy
  bool m_busy = false;
  bool m_stop = false;
  std::thread m_thread;  // last: starts once the members above are made
};

// The writes that an outage of the database left unwritten, counted for a line at the 1st, 10th,
// 100th ... of them (juv::pesk::detail::IsLogCount), as the database's own failures are: a program
// that writes a point group per command says so a few times per outage, not once a command. A
// failure more than the database's relapse window (PykPesk::kRelapseWindow) after the last one,
// with writes gone through since, is a new outage, counted anew; one within it (a database that
// takes some writes and not others), or while nothing went through, goes on with the count.
// Threads: one at a time (the caller's lock).
class UnwrittenCount {
 public:
  using Clock = std::chrono::steady_clock;
  // A write left unwritten at `now`: its number in the outage.
  std::uint64_t Failed(Clock::time_point now = Clock::now());
  // A write went through.
  void Written() noexcept { m_writtenSince = true; }

 private:
  std::uint64_t m_count = 0;
  Clock::time_point m_last{};
  bool m_writtenSince = false;
};

}  // namespace sek
