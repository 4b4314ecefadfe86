// What the tests of the field-stabilization chain watch, and how they tell a loaded host's doing
// from the chain's (fieldStabilizationBridges_test.cpp, clockSteps_test.cpp):
//  - ChainWaits: how long the threads of a chain (units of this process, controllers in others)
//    waited to run, by the kernel's account, within a window or one after another;
//  - HandOnWatcher: each write of an output bridge's waitable slot as a consumer on a thread of its
//    own sees it (HandOn), and how long a thread woken by the same write had waited to run;
//  - SkipWindow, ExcuseSkips: the instants a bridge skipped that the host's account excuses, window
//    by window (the stall witness's lateness, the chain's waits);
//  - SteadyAt: the steady clock's time of a TAI time, for the stall witness's windows;
//  - the fixtures the output's tests play the controller and the mirrors with: Answer (an answer as
//    the test controller gives it), NowNs, MemoryFolder (the controller's log folder in memory) and
//    MirrorPeers (the M5, main-structure and pointing peers on 127.0.0.1).
// Threads: ChainWaits, HandOnWatcher and MirrorPeers each run threads of their own, ended and joined
// by their destructors; their accessors may be called from any thread.
#pragma once

#include "bridgeTestSupport.hpp"

#include "hirlo/hirlo.hpp"
#include "shmif/fieldStabilizationTopics.hpp"
#include "vorn/common/waitSynchronizer.hpp"
#include "vorn/defs/sampleTypes.hpp"
#include "vorn/defs/telescopeStreamTypes.hpp"
#include "vorn/testing/stallWitness.hpp"
#include "vorn/testing/testSupport.hpp"
#include "vorn/testing/threadState.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace bridgetest {

using namespace std::chrono_literals;

// How long the threads of a chain waited to run (the kernel's account, /proc/<pid>/task/<tid>/schedstat):
// the threads of this process added (by id) and every thread of the given other processes, read every
// 5 ms on a thread of its own and whenever a thread of the chain asks (Sample: a watcher at each
// hand-on it takes, at the moment that matters, when the sampler itself may be waiting for a CPU). A
// reading is one pread of each thread's file, kept open, under the mutex: a thread of the chain that
// reads is held up by a few microseconds, not by opening files.
// What a loaded host took from the chain over a window is the longest that one of its threads waited
// within it, as two readings show: what the thread waited between them, less what it may have
// waited outside the window (a reading before the window's start, or after its end, may take in a
// wait up to that much longer; a wait outside the window never counts).
class ChainWaits {
 public:
  explicit ChainWaits(std::vector<pid_t> processes) : m_processes(std::move(processes)) {
    m_readings.reserve(8192);
    AddTasksOfProcesses();
    m_thread = std::thread([this] { Run(); });
  }
  void Add(const std::set<pid_t>& threads) {
    std::lock_guard lock(m_mutex);
    for (const pid_t id : threads) Open("/proc/self/task/" + std::to_string(id));
  }
  // Every thread of this process now, by id, whatever its name (the units name theirs).
  static std::set<pid_t> ThreadsOfThisProcess() {
    std::set<pid_t> ids;
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
      ids.insert(static_cast<pid_t>(std::stol(task.path().filename().string())));
    }
    return ids;
  }
  // Adds the threads of this process made since `before` (ThreadsOfThisProcess): those of the units
  // and peers that a test made in between.
  void AddMadeSince(const std::set<pid_t>& before) {
    std::set<pid_t> made;
    for (const pid_t id : ThreadsOfThisProcess()) {
      if (before.count(id) == 0) made.insert(id);
    }
    Add(made);
  }
  ~ChainWaits() {
    m_running = false;
    m_thread.join();
    for (const Task& t : m_tasks) ::close(t.fd);
  }
  // Reads the threads' waits now, on the calling thread.
  void Sample() {
    std::lock_guard lock(m_mutex);
    Reading reading{std::chrono::steady_clock::now(), std::vector<std::int64_t>(m_tasks.size(), -1), {}};
    for (std::size_t i = 0; i < m_tasks.size(); ++i) {
      char text[96];
      const ssize_t n = ::pread(m_tasks[i].fd, text, sizeof text - 1, 0);
      if (n <= 0) continue;
      text[n] = '\0';
      long long running = 0, waiting = 0;
      if (std::sscanf(text, "%lld %lld", &running, &waiting) == 2) reading.waited[i] = waiting;
    }
    reading.readTo = std::chrono::steady_clock::now();
    m_readings.push_back(std::move(reading));
  }
  // The longest that one thread waited within [from, to], by the readings nearest its ends: for the
  // start, the last one begun at or before it and the first one begun after it; for the end, the
  // first one done at or after it and the last one done before it. A thread waits at most as long
  // as the time passes, so a reading's distance outside the window is taken off what it shows.
  std::chrono::nanoseconds Within(std::chrono::steady_clock::time_point from,
                                  std::chrono::steady_clock::time_point to) const {
    std::lock_guard lock(m_mutex);
    return WithinLocked(from, to);
  }
  // How long, at least, some thread of the chain waited to run within [from, to], one thread after
  // another: the span cut at every reading within it, and for each piece the longest that one thread
  // waited in it (as Within takes it), added up. A chain's threads that wait in turn (the input
  // bridge for a CPU, then the controller, then the output bridge) each show a part of what the host
  // took, which the longest wait of one thread over the whole span leaves out. Pieces meet at a
  // reading, whose own duration is taken off once, so that no wait is counted in two pieces.
  std::chrono::nanoseconds InTurn(std::chrono::steady_clock::time_point from,
                                  std::chrono::steady_clock::time_point to) const {
    using Clock = std::chrono::steady_clock;
    std::vector<const Reading*> within;
    {
      std::lock_guard lock(m_mutex);
      const Reading* before = nullptr;  // the last begun at or before `from`
      const Reading* after = nullptr;   // the first done at or after `to`
      for (const Reading& r : m_readings) {
        if (r.readFrom <= from) {
          if (before == nullptr || r.readFrom > before->readFrom) before = &r;
        } else if (r.readTo >= to) {
          if (after == nullptr || r.readTo < after->readTo) after = &r;
        } else {
          within.push_back(&r);
        }
      }
      if (before != nullptr) within.push_back(before);
      if (after != nullptr) within.push_back(after);
      std::sort(within.begin(), within.end(), [](const Reading* a, const Reading* b) { return a->readFrom < b->readFrom; });
      Clock::duration total{0};
      for (std::size_t k = 1; k < within.size(); ++k) {
        const Reading& a = *within[k - 1];
        const Reading& b = *within[k];
        if (b.readFrom < a.readTo) continue;  // two readers at once: the next piece takes it
        std::int64_t longest = 0;
        for (std::size_t i = 0; i < std::min(a.waited.size(), b.waited.size()); ++i) {
          if (a.waited[i] >= 0 && b.waited[i] >= 0) longest = std::max(longest, b.waited[i] - a.waited[i]);
        }
        auto piece = Clock::duration(std::chrono::nanoseconds(longest));
        piece -= std::max(Clock::duration::zero(), from - a.readFrom) + std::max(Clock::duration::zero(), b.readTo - to);
        if (k + 1 < within.size()) piece -= b.readTo - b.readFrom;  // b begins the next piece too
        total += std::max(Clock::duration::zero(), piece);
      }
      return std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(total), WithinLocked(from, to));
    }
  }
  // The longest that one of the given threads of this process (by id) waited to run within any span
  // of `span` between from and to: how long the host held one of them at a stretch.
  std::chrono::nanoseconds LongestHeld(const std::set<pid_t>& threads, std::chrono::steady_clock::time_point from,
                                       std::chrono::steady_clock::time_point to,
                                       std::chrono::steady_clock::duration span) const {
    std::lock_guard lock(m_mutex);
    std::chrono::nanoseconds longest{0};
    for (const pid_t id : threads) {
      const auto found = m_indexOf.find("/proc/self/task/" + std::to_string(id));
      if (found == m_indexOf.end()) continue;
      const std::size_t index = found->second;
      // The thread's readings within [from, to], in the order taken.
      std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::nanoseconds>> waits;
      for (const Reading& r : m_readings) {
        if (r.readFrom < from || r.readFrom > to || index >= r.waited.size() || r.waited[index] < 0) continue;
        waits.emplace_back(r.readFrom, std::chrono::nanoseconds(r.waited[index]));
      }
      std::sort(waits.begin(), waits.end());
      for (std::size_t i = 0, j = 0; i < waits.size(); ++i) {
        j = std::max(j, i);
        while (j + 1 < waits.size() && waits[j + 1].first - waits[i].first <= span) ++j;
        longest = std::max(longest, waits[j].second - waits[i].second);
      }
    }
    return longest;
  }

 private:
  // Within, under m_mutex.
  std::chrono::nanoseconds WithinLocked(std::chrono::steady_clock::time_point from,
                                        std::chrono::steady_clock::time_point to) const {
    using Clock = std::chrono::steady_clock;
    const Reading* starts[2] = {nullptr, nullptr};  // begun at or before `from`, after it
    const Reading* ends[2] = {nullptr, nullptr};    // done at or after `to`, before it
    for (const Reading& r : m_readings) {
      if (r.readFrom <= from) {
        if (starts[0] == nullptr || r.readFrom > starts[0]->readFrom) starts[0] = &r;
      } else if (r.readFrom <= to && (starts[1] == nullptr || r.readFrom < starts[1]->readFrom)) {
        starts[1] = &r;
      }
      if (r.readTo >= to) {
        if (ends[0] == nullptr || r.readTo < ends[0]->readTo) ends[0] = &r;
      } else if (r.readTo >= from && (ends[1] == nullptr || r.readTo > ends[1]->readTo)) {
        ends[1] = &r;
      }
    }
    std::chrono::nanoseconds longest{0};
    for (const Reading* first : starts) {
      for (const Reading* last : ends) {
        if (first == nullptr || last == nullptr || last->readTo <= first->readFrom) continue;
        const auto outside = std::max(Clock::duration::zero(), from - first->readFrom) +
                             std::max(Clock::duration::zero(), last->readTo - to);
        for (std::size_t i = 0; i < std::min(first->waited.size(), last->waited.size()); ++i) {
          if (first->waited[i] < 0 || last->waited[i] < 0) continue;
          longest = std::max(longest, std::chrono::nanoseconds(last->waited[i] - first->waited[i]) - outside);
        }
      }
    }
    return longest;
  }
  struct Task {
    std::string path;  // /proc/<pid>/task/<tid>
    int fd;            // its schedstat, open
  };
  // The threads' waits as read between two moments, by index in m_tasks (-1: not read), each
  // thread's account read once in between.
  struct Reading {
    std::chrono::steady_clock::time_point readFrom;
    std::vector<std::int64_t> waited;
    std::chrono::steady_clock::time_point readTo;
  };
  // Under m_mutex: the thread's file opened once.
  void Open(const std::string& path) {
    if (m_indexOf.count(path) != 0) return;
    const int fd = ::open((path + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    m_indexOf.emplace(path, m_tasks.size());
    m_tasks.push_back({path, fd});
  }
  // The threads of the other processes, those they made since included.
  void AddTasksOfProcesses() {
    std::vector<std::string> paths;
    for (const pid_t process : m_processes) {
      std::error_code ignored;
      const std::string tasks = "/proc/" + std::to_string(process) + "/task";
      for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) paths.push_back(task.path().string());
    }
    std::lock_guard lock(m_mutex);
    for (const std::string& path : paths) Open(path);
  }
  void Run() {
    while (m_running) {
      AddTasksOfProcesses();
      Sample();
      std::this_thread::sleep_for(5ms);
    }
  }

  std::vector<pid_t> m_processes;
  mutable std::mutex m_mutex;  // guards m_tasks, m_indexOf, m_readings
  std::vector<Task> m_tasks;   // only added to: a reading's index stays the thread's
  std::map<std::string, std::size_t> m_indexOf;
  std::vector<Reading> m_readings;  // in the order stored, which two readers may interleave
  std::atomic<bool> m_running{true};
  std::thread m_thread;  // started once the members above exist
};

// One write of a waitable slot of the output bridge as a consumer on a thread of its own (the M5
// output, the AO tasks) sees it: its sample id, time and value, and when the consumer woke for it
// (TAI ns), and the slot's writes so far that replaced one the watcher had not taken. With a thread
// followed (another consumer woken by the same write), how long that thread had waited to run in all
// by the kernel's account, read once the write was taken, and when (TAI ns); -1 without. `onTaken`
// runs on the watcher's thread after each write taken (a reading of the chain's waits at that moment).
struct HandOn {
  std::uint32_t id = 0;
  std::int64_t time = 0;
  vorn::defs::FloatVectorTT value{};
  std::int64_t seen = 0;
  std::uint64_t missed = 0;
  std::int64_t followedWaited = -1;
  std::int64_t followedAt = 0;
};

template <class Slot>
class HandOnWatcher {
 public:
  // `followed`: a thread of this process whose waits to run are read at each write taken (-1: none).
  explicit HandOnWatcher(std::shared_ptr<Slot> slot, pid_t followed = -1, std::function<void()> onTaken = {})
      : m_slot(std::move(slot)), m_followed(followed), m_onTaken(std::move(onTaken)), m_thread([this] { Run(); }) {}
  ~HandOnWatcher() {
    m_running = 0;
    m_thread.join();
  }
  std::vector<HandOn> Seen() const {
    std::lock_guard lock(m_mutex);
    return m_seen;
  }
  // Waits until n writes were seen in all, without the watcher's mutex: a test thread held up by the
  // host while it holds it would hold up the watcher.
  bool WaitSeen(std::size_t n, std::chrono::milliseconds timeout = 5s) const {
    return vorn::testing::WaitFor([&] { return m_count.load() >= n; }, timeout);
  }

 private:
  void Run() {
    while (m_running.load() != 0) {
      if (!m_slot->GetSynchronizer()->WaitUntil(hirlo::Hirlo::now() + 20ms, m_running)) continue;
      HandOn h;
      h.seen = hirlo::Hirlo::now().time_since_epoch().count();
      vorn::defs::sample_id_t id = 0;
      hirlo::Hirlo::time_point time{};
      if (!m_slot->TakeData(h.value, id, time)) continue;
      h.id = id;
      h.time = time.time_since_epoch().count();
      h.missed = m_slot->GetAttribute().OverwrittenUnread();
      if (const auto waited = m_followed > 0 ? vorn::testing::ThreadWaitedToRun(m_followed) : std::nullopt) {
        h.followedWaited = waited->count();
        h.followedAt = hirlo::Hirlo::now().time_since_epoch().count();
      }
      if (m_onTaken) m_onTaken();
      std::lock_guard lock(m_mutex);
      m_seen.push_back(h);
      m_count = m_seen.size();
    }
  }

  std::shared_ptr<Slot> m_slot;
  pid_t m_followed;
  std::function<void()> m_onTaken;
  vorn::common::RunFlag m_running{1};
  mutable std::mutex m_mutex;  // guards m_seen
  std::vector<HandOn> m_seen;
  std::atomic<std::size_t> m_count{0};  // m_seen's size
  std::thread m_thread;  // last: it runs once the members above exist
};

// An answer as the test controller gives it (float field i = id * 100 + i), to the record of the
// given id and instant, stamped at the given time.
inline vorn::common::shmif::FieldStablizationTopicOut Answer(std::uint32_t id, std::int64_t recordInstant, std::int64_t stamp) {
  vorn::common::shmif::FieldStablizationTopicIn record{};
  record.sample_id = id;
  record.timestamp = recordInstant;
  return FsAnswer(record, stamp);
}

inline std::int64_t NowNs() { return hirlo::Hirlo::now().time_since_epoch().count(); }

// The steady clock's time of a TAI time (ns), for the stall witness's windows.
inline std::chrono::steady_clock::time_point SteadyAt(std::int64_t taiNs) {
  const auto steadyMinusTai = std::chrono::steady_clock::now().time_since_epoch() - hirlo::Hirlo::now().time_since_epoch();
  return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::nanoseconds(taiNs) + steadyMinusTai));
}

// A span of a bridge's run without a hand-on seen, and the instants within it that went without one.
struct SkipWindow {
  std::int64_t from;     // TAI ns
  std::int64_t to;
  std::int64_t missing;  // instants within it not seen handed on
};
// What the host's account excuses of the instants skipped in the windows, and a text per window.
struct SkipExcuse {
  std::int64_t excused = 0;
  std::vector<std::string> texts;
};
// A window excuses as many skipped instants as it has missing, up to one per interval of the time
// the host held the chain's threads or the stall witness within it, and one more (the instant a
// hold ends in). A stall of the bridge's own on an idle host is excused nowhere. `startTai`: the
// run's start, from which the texts count.
inline SkipExcuse ExcuseSkips(const std::vector<SkipWindow>& windows, std::chrono::nanoseconds interval,
                              std::int64_t startTai, const vorn::testing::StallWitness& witness,
                              const ChainWaits& chainWaits) {
  SkipExcuse e;
  for (const SkipWindow& w : windows) {
    if (w.missing <= 0) continue;
    const auto steadyFrom = SteadyAt(w.from);
    const auto steadyTo = SteadyAt(w.to);
    // The threads' waits are sampled every 5 ms: the samples just outside the window take in a wait
    // that began or ended within it.
    const std::chrono::nanoseconds held = std::max<std::chrono::nanoseconds>(
        witness.Within(steadyFrom, steadyTo).total, chainWaits.Within(steadyFrom - 5ms, steadyTo + 5ms));
    const std::int64_t allowed = std::min<std::int64_t>(w.missing, held / interval + 1);
    e.excused += allowed;
    e.texts.push_back(fmt::format("{} instants missing in {} ms from {} ms into the run, the host held {} ms",
                                  w.missing, (w.to - w.from) / 1'000'000, (w.from - startTai) / 1'000'000,
                                  vorn::testing::Ms(held)));
  }
  return e;
}

// A folder of the test's own in /dev/shm (memory), removed with the object: the test controller's
// log files, so that its writes, made between reading a record and answering it, never wait for a
// disk that the host shares with other work (seen: 22 ms between the controller's read of a record
// and its answer on a host writing gigabytes, with no thread waiting for a CPU).
class MemoryFolder {
 public:
  MemoryFolder() : m_path("/dev/shm/" + vorn::testing::UniquePrefix() + "controller_log") {
    std::filesystem::create_directory(m_path);
  }
  ~MemoryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  MemoryFolder(const MemoryFolder&) = delete;
  MemoryFolder& operator=(const MemoryFolder&) = delete;
  std::string Path() const { return m_path.string(); }

 private:
  std::filesystem::path m_path;
};

// What the M5, main-structure and pointing peers received from their outputs: each sample's id and
// command values (M5: tip, tilt; main structure: altitude, azimuth; PFS: right ascension and
// declination of guide probes 1 to 3), in order, one listener each.
class MirrorPeers {
 public:
  static constexpr int kM5 = 0, kMs = 1, kPfs = 2;
  static constexpr const char* kNames[] = {"M5", "MS", "PFS"};
  struct Sample {
    std::uint32_t id = 0;
    std::vector<double> values;
  };

  MirrorPeers() : m_threads{std::thread([this] { Run<vorn::defs::M5Command>(m_m5, kM5); }),
                            std::thread([this] { Run<vorn::defs::MsCorrection>(m_ms, kMs); }),
                            std::thread([this] { Run<vorn::defs::PfsCorrection>(m_pfs, kPfs); })} {}
  ~MirrorPeers() {
    m_running = false;
    for (auto& t : m_threads) t.join();
  }
  std::string Keys(int peer) const {
    const auto& l = peer == kM5 ? m_m5 : peer == kMs ? m_ms : m_pfs;
    return "  ip_dest: 127.0.0.1\n  udp_dest: " + std::to_string(l.socket.LocalPort()) + "\n";
  }
  // The first sample the peer received with an id in [from, below).
  std::optional<Sample> FirstIn(int peer, std::uint32_t from, std::uint32_t below) const {
    std::lock_guard lock(m_mutex);
    for (const Sample& s : m_samples[peer]) {
      if (s.id >= from && s.id < below) return s;
    }
    return std::nullopt;
  }
  bool ReceivedByAny(std::uint32_t id) const {
    std::lock_guard lock(m_mutex);
    for (const auto& samples : m_samples) {
      for (const Sample& s : samples) {
        if (s.id == id) return true;
      }
    }
    return false;
  }
  std::size_t Count(int peer) const {
    std::lock_guard lock(m_mutex);
    return m_samples[peer].size();
  }

 private:
  static std::vector<double> Values(const vorn::defs::M5Command& m) { return {m.tip, m.tilt}; }
  static std::vector<double> Values(const vorn::defs::MsCorrection& m) { return {m.first.value(), m.second.value()}; }
  static std::vector<double> Values(const vorn::defs::PfsCorrection& m) {
    std::vector<double> v;
    for (const auto& gp : m.gp) {
      v.push_back(gp.first.value());
      v.push_back(gp.second.value());
    }
    return v;
  }

  template <class Message>
  void Run(QuilpListener& listener, int peer) {
    Message message{};
    while (m_running) {
      auto [ec, packet] = listener.receiver.ReceiveSample(std::as_writable_bytes(std::span(&message, 1)), 20ms);
      if (ec || !packet) continue;
      Sample s{packet->SampleId(), Values(message)};
      std::lock_guard lock(m_mutex);
      m_samples[peer].push_back(std::move(s));
    }
  }

  QuilpListener m_m5, m_ms, m_pfs;
  std::atomic<bool> m_running{true};
  mutable std::mutex m_mutex;
  std::vector<Sample> m_samples[3];
  std::thread m_threads[3];  // last: they run once the members above exist
};

}  // namespace bridgetest
