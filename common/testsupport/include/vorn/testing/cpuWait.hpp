// What the kernel counts of the time a process's threads were ready to run and waited for a CPU
// (/proc/<pid>/task/<tid>/schedstat, its second field): the share of a host loaded beyond its CPUs
// that a busy thread did not get. A witness that sleeps (stallWitness.hpp) hardly sees it, as the
// scheduler wakes sleepers first; a thread that computes (a server parsing requests) is the one kept
// waiting.
//
// CpuWaits: the counts at one moment. Two of them give the longest wait of one thread between them
// (LongestSince) and what the threads ran (RanSince): for a check whose window is what they were
// read around.
//
// WaitTimeline: the waits of chosen threads placed in time, for a check of one answer's time: how
// long, at least, one or more of those threads waited for a CPU within the answer's own span, a
// moment at which several of them waited counted once (Within), and how much of an overrun that
// covers, never more than the overrun itself (Excuse). The kernel adds a wait to a thread's count
// only when it ends (the thread gets a CPU), so a count read before and after a span holds waits
// that began before it; and the waits of several threads at one moment delayed the answer once, not
// once per thread. A thread of its own reads the counts every kPeriod; what a thread waited between
// two readings ended between them and is placed only as far as the readings allow (see Within), so
// a wait outside the span, or a second thread's wait at the same moments, never adds to the span's.
// A fault that makes a thread under test busier lengthens its waits on a loaded host too, but the
// time it runs is no wait: an answer is excused only when the waits within its span cover all of
// its overrun.
//
// Threads: CpuWaits any, each call reads /proc. WaitTimeline: construction starts its reader,
// destruction stops and joins it; Within and Excuse from any thread (they take a reading of their
// own first). Lifetime: a timeline keeps its readings for two minutes. Where /proc gives no
// schedstat, every wait is 0 (nothing is excused by it).
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace vorn::testing {

class CpuWaits {
 public:
  // The waits of the threads of `pid` now; with a name, only those whose name begins with it (their
  // comm, as pthread_setname_np gives it: "rr-io" for a request/reply server's I/O thread, "ZMQbg" for
  // ZeroMQ's own threads).
  static CpuWaits Of(pid_t pid, const std::string& name = {}) {
    CpuWaits waits;
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      if (!name.empty()) {
        std::ifstream comm(task.path() / "comm");
        std::string threadName;
        if (!std::getline(comm, threadName) || threadName.rfind(name, 0) != 0) continue;
      }
      std::ifstream stat(task.path() / "schedstat");
      std::uint64_t ran = 0, waited = 0;
      if (!(stat >> ran >> waited)) continue;
      const std::string tid = task.path().filename().string();
      waits.m_waitedNs[tid] = waited;
      waits.m_ranNs[tid] = ran;
    }
    return waits;
  }

  // The waits of the calling thread alone (a test's thread that sends a request and waits for its
  // reply: once the reply came, it too may wait for a CPU before it sees it).
  static CpuWaits OfThisThread() {
    CpuWaits waits;
    std::ifstream stat("/proc/thread-self/schedstat");
    std::uint64_t ran = 0, waited = 0;
    if (stat >> ran >> waited) {
      waits.m_waitedNs["self"] = waited;
      waits.m_ranNs["self"] = ran;
    }
    return waits;
  }

  // The longest that one thread waited for a CPU between `before` and this (threads made since count
  // all they waited).
  std::chrono::milliseconds LongestSince(const CpuWaits& before) const {
    std::uint64_t longest = 0;
    for (const auto& [tid, waited] : m_waitedNs) {
      const auto it = before.m_waitedNs.find(tid);
      const std::uint64_t was = it == before.m_waitedNs.end() ? 0 : it->second;
      if (waited > was) longest = std::max(longest, waited - was);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(longest));
  }

  // How long the threads ran on a CPU between `before` and this, in all (threads made since count all
  // they ran): with the waits, what a thread of a server did in a window that was not the host's.
  std::chrono::milliseconds RanSince(const CpuWaits& before) const {
    std::uint64_t ran = 0;
    for (const auto& [tid, ns] : m_ranNs) {
      const auto it = before.m_ranNs.find(tid);
      const std::uint64_t was = it == before.m_ranNs.end() ? 0 : it->second;
      if (ns > was) ran += ns - was;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(ran));
  }

 private:
  std::map<std::string, std::uint64_t> m_waitedNs;
  std::map<std::string, std::uint64_t> m_ranNs;
};


class WaitTimeline {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kPeriod{2};

  // A group of threads the timeline reads: those of `pid` whose names begin with `name` (every one
  // when empty), looked for again every 100 ms (a thread made later counts from its first reading);
  // or, with `tid`, that one thread of `pid`. `label` names the group in texts.
  struct Group {
    std::string label;
    pid_t pid = 0;
    std::string name;
    pid_t tid = 0;
  };
  // The calling thread, as a group.
  static Group ThisThread(std::string label) {
    return {std::move(label), ::getpid(), {}, static_cast<pid_t>(::syscall(SYS_gettid))};
  }

  explicit WaitTimeline(std::vector<Group> groups) : m_groups(std::move(groups)) {
    FindThreads();
    Sample();
    m_thread = std::thread([this] { Run(); });
  }
  ~WaitTimeline() {
    m_running = false;
    m_thread.join();
    for (const Task& t : m_tasks) ::close(t.fd);
  }
  WaitTimeline(const WaitTimeline&) = delete;
  WaitTimeline& operator=(const WaitTimeline&) = delete;

  // How long, at least, one or more threads of the groups (all of them, or the one at index `group`)
  // waited for a CPU within [from, to], a moment at which several waited counted once.
  //
  // What a thread waited between two readings (d) ended after the first reading began (a) and before
  // the second ended (b): it lies within [a - d, b] and covers at least [b - d, a]. Within a part of
  // the span, a thread's waits count as far as they must lie inside it (d less the part of
  // [a - d, b] outside it), and the threads' waits together as much as the one thread's that counts
  // most there, or the moments that some thread surely waited, whichever is more; the parts are
  // added up. The span is cut into parts of several lengths in turn (the whole span, 100, 50, 20, 10
  // and 5 ms) and the most any cutting shows is taken: threads that wait one after another count in
  // turn where the parts tell them apart, never twice for one moment.
  Clock::duration Within(Clock::time_point from, Clock::time_point to, int group = -1) {
    Sample();  // the waits that ended by now
    std::lock_guard lock(m_mutex);
    if (to <= from) return Clock::duration::zero();
    std::vector<ReadWaits> waits;
    for (std::size_t k = 0; k + 1 < m_readings.size(); ++k) {
      const Reading& first = m_readings[k];
      const Reading& next = m_readings[k + 1];
      for (std::size_t i = 0; i < std::min(first.waited.size(), next.waited.size()); ++i) {
        if (group >= 0 && m_tasks[i].group != static_cast<std::size_t>(group)) continue;
        if (first.waited[i] < 0 || next.waited[i] <= first.waited[i]) continue;
        const Clock::duration d = std::chrono::nanoseconds(next.waited[i] - first.waited[i]);
        const ReadWaits w{i, d, first.readFrom - d, next.readTo, next.readTo - d, first.readFrom};
        if (w.mayTo > from && w.mayFrom < to) waits.push_back(w);
      }
    }
    Clock::duration most{0};
    for (const Clock::duration length : {to - from, Clock::duration(std::chrono::milliseconds(100)),
                                         Clock::duration(std::chrono::milliseconds(50)),
                                         Clock::duration(std::chrono::milliseconds(20)),
                                         Clock::duration(std::chrono::milliseconds(10)),
                                         Clock::duration(std::chrono::milliseconds(5))}) {
      // Each part with the waits that may lie in it.
      const auto parts = static_cast<std::size_t>((to - from + length - Clock::duration(1)) / length);
      std::vector<std::vector<const ReadWaits*>> in(parts);
      for (const ReadWaits& w : waits) {
        const auto first = static_cast<std::size_t>(std::max(Clock::duration::zero(), w.mayFrom - from) / length);
        const auto last = std::min(parts - 1, static_cast<std::size_t>((std::min(w.mayTo, to) - from - Clock::duration(1)) / length));
        for (std::size_t j = first; j <= last; ++j) in[j].push_back(&w);
      }
      Clock::duration total{0};
      for (std::size_t j = 0; j < parts; ++j) {
        const Clock::time_point start = from + static_cast<Clock::rep>(j) * length;
        total += WithinPart(in[j], start, std::min(to, start + length));
      }
      most = std::max(most, total);
    }
    return most;
  }

  // What the waits within an answer's span make of its overrun: an answer that took `took` from
  // `from` against its `bound`.
  struct Excuse {
    Clock::duration overrun{0};
    Clock::duration waited{0};  // within the span, overlapping waits once
    // The waits cover the whole overrun: without them the answer would have been within its bound.
    bool Covers() const { return waited >= overrun; }
    // As much of the overrun as the waits cover, never more.
    Clock::duration Excused() const { return std::min(waited, overrun); }
  };
  Excuse Of(Clock::time_point from, Clock::duration took, Clock::duration bound, int group = -1) {
    return {took - bound, Within(from, from + took, group)};
  }
  // The waits within an answer's span, each group's and together, and what they excuse, for a test's
  // output: "within those 412 ms vornsup's request/reply thread waited 96 ms for a CPU, the asking
  // thread 3 ms; together (a moment at which several waited counted once) 97 ms, which covers 97 of
  // the 312 ms over the bound". Without the excuse, the waits alone.
  std::string Describe(Clock::time_point from, Clock::duration took) {
    std::string text = fmt::format("within those {} ms", Ms(took));
    for (std::size_t g = 0; g < m_groups.size(); ++g) {
      const auto waited = Ms(Within(from, from + took, static_cast<int>(g)));
      text += g == 0 ? fmt::format(" {} waited {} ms for a CPU", m_groups[g].label, waited)
                     : fmt::format(", {} {} ms", m_groups[g].label, waited);
    }
    return text + fmt::format("; together (a moment at which several waited counted once) {} ms",
                              Ms(Within(from, from + took)));
  }
  std::string Describe(Clock::time_point from, Clock::duration took, const Excuse& excuse) {
    return Describe(from, took) +
           fmt::format(", which covers {} of the {} ms over the bound", Ms(excuse.Excused()), Ms(excuse.overrun));
  }

 private:
  struct Task {
    std::size_t group;
    std::string path;  // /proc/<pid>/task/<tid>
    int fd;            // its schedstat, open
  };
  // A thread's waits between two readings, with where they may and where they must lie.
  struct ReadWaits {
    std::size_t task;
    Clock::duration waited;
    Clock::time_point mayFrom, mayTo, mustFrom, mustTo;
  };
  // Every thread's count (ns; -1: not read), all read between readFrom and readTo.
  struct Reading {
    Clock::time_point readFrom;
    std::vector<std::int64_t> waited;
    Clock::time_point readTo;
  };

  static long long Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }
  // At least how long the threads waited within [start, end], of the waits that may lie there.
  static Clock::duration WithinPart(const std::vector<const ReadWaits*>& waits, Clock::time_point start,
                                    Clock::time_point end) {
    const auto overlap = [](Clock::time_point a, Clock::time_point b, Clock::time_point c, Clock::time_point d) {
      return std::max(Clock::duration::zero(), std::min(b, d) - std::max(a, c));
    };
    std::map<std::size_t, Clock::duration> byTask;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> sure;
    for (const ReadWaits* w : waits) {
      const auto inside = overlap(w->mayFrom, w->mayTo, start, end);
      const auto mustLie = w->waited - ((w->mayTo - w->mayFrom) - inside);
      const auto surely = w->mustFrom < w->mustTo ? overlap(w->mustFrom, w->mustTo, start, end) : Clock::duration::zero();
      byTask[w->task] += std::max({Clock::duration::zero(), mustLie, surely});
      if (surely > Clock::duration::zero()) sure.emplace_back(std::max(w->mustFrom, start), std::min(w->mustTo, end));
    }
    Clock::duration best{0};
    for (const auto& [task, waited] : byTask) best = std::max(best, waited);
    std::sort(sure.begin(), sure.end());
    Clock::duration covered{0};
    Clock::time_point reached = start;
    for (const auto& [a, b] : sure) {
      if (b <= reached) continue;
      covered += b - std::max(a, reached);
      reached = b;
    }
    return std::min(end - start, std::max(best, covered));
  }

  // Opens the schedstat of the groups' threads not open yet.
  void FindThreads() {
    std::vector<std::pair<std::size_t, std::string>> found;
    for (std::size_t g = 0; g < m_groups.size(); ++g) {
      const Group& group = m_groups[g];
      const std::string tasks = "/proc/" + std::to_string(group.pid) + "/task";
      if (group.tid != 0) {
        found.emplace_back(g, tasks + "/" + std::to_string(group.tid));
        continue;
      }
      std::error_code ec;
      for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        if (!group.name.empty()) {
          std::ifstream comm(task.path() / "comm");
          std::string threadName;
          if (!std::getline(comm, threadName) || threadName.rfind(group.name, 0) != 0) continue;
        }
        found.emplace_back(g, task.path().string());
      }
    }
    std::lock_guard lock(m_mutex);
    for (const auto& [g, path] : found) {
      if (m_open.count(path) != 0) continue;
      const int fd = ::open((path + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      m_open.insert({path, m_tasks.size()});
      m_tasks.push_back({g, path, fd});
    }
  }
  // Reads every thread's count now, under the lock: readings never interleave.
  void Sample() {
    std::lock_guard lock(m_mutex);
    Reading r{Clock::now(), std::vector<std::int64_t>(m_tasks.size(), -1), {}};
    for (std::size_t i = 0; i < m_tasks.size(); ++i) {
      char text[96];
      const ssize_t n = ::pread(m_tasks[i].fd, text, sizeof text - 1, 0);
      if (n <= 0) continue;
      text[n] = '\0';
      long long ran = 0, waited = 0;
      if (std::sscanf(text, "%lld %lld", &ran, &waited) == 2) r.waited[i] = waited;
    }
    r.readTo = Clock::now();
    m_readings.push_back(std::move(r));
    while (m_readings.size() > 2 && m_readings.back().readTo - m_readings.front().readTo > std::chrono::minutes(2)) {
      m_readings.pop_front();
    }
  }
  void Run() {
    // Readings on time however loaded the host: the reader takes a CPU as soon as it wakes (a
    // real-time thread of the lowest priority, where the host allows it), for a few microseconds
    // every kPeriod. Late readings would only place the waits less closely.
    sched_param lowest{};
    lowest.sched_priority = ::sched_get_priority_min(SCHED_FIFO);
    (void)::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &lowest);
    auto lookedFor = Clock::now();
    while (m_running) {
      std::this_thread::sleep_for(kPeriod);
      if (Clock::now() - lookedFor >= std::chrono::milliseconds(100)) {
        FindThreads();
        lookedFor = Clock::now();
      }
      Sample();
    }
  }

  const std::vector<Group> m_groups;
  std::mutex m_mutex;                          // guards m_tasks, m_open, m_readings
  std::vector<Task> m_tasks;                   // only added to: an index stays its thread's
  std::map<std::string, std::size_t> m_open;   // path -> index in m_tasks
  std::deque<Reading> m_readings;              // in the order read
  std::atomic<bool> m_running{true};
  std::thread m_thread;  // last: starts once the members above are made
};

}  // namespace vorn::testing
