// Fixtures of the controller-bridge tests: a shared-memory prefix of the test's own, the test
// controller as a child process (tools/controllerPeer.cpp) with the log of the records it read,
// projection matrices as FITS files, configuration nodes, a reader of a telemetry queue and the
// kernel's account of how long a chain's threads waited to run (ChainWaits).
// Every wait is bounded and says what it saw when it gives up.
#pragma once

#include "controllerPeerAnswers.hpp"

#include "configng/configDocument.hpp"
#include "configng/configNode.hpp"
#include "fenwa/quilp.hpp"
#include "fenwa/udpSocket.hpp"
#include "sek/config.hpp"
#include "shmif/shmBoost.hpp"
#include "shmif/shmIf.hpp"
#include "shmif/shmRt.hpp"
#include "vorn/common/fits.hpp"
#include "vorn/testing/testSupport.hpp"
#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/resamplerManager.hpp"
#include "zarnlib/runtimeMonitor.hpp"
#include "zarnlib/vornTelescopeStateManager.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef VORN_CONTROLLER_PEER
#error "VORN_CONTROLLER_PEER must name the test controller program"
#endif

namespace bridgetest {

using namespace std::chrono_literals;

// A fresh registry prefix, fresh slot and resampler registries and a fresh runtime monitor for one
// test; everything under the prefix is removed afterwards, the process-wide modes put back.
class BridgeEnv {
 public:
  BridgeEnv() : m_prefix(vorn::testing::UniquePrefix()) {
    vorn::common::shmif::ShmIf::Setup(m_prefix);
    sek::Config config("zarn", "ERROR");
    config.CreateDefaultConfig("cfg:\n  resamplers: []\n");
    vorn::zarn::RuntimeMonitor::CreateInstance(config);
    vorn::zarn::ResamplerManager::CreateInstance(config, "resamplers");
    vorn::zarn::DataSyncManager::CreateInstance();
  }
  ~BridgeEnv() {
    vorn::zarn::VornTelescopeStateManager::SetCurrentControlMode(vorn::defs::VornControlMode::TEL_DRIVEN);
    vorn::zarn::VornTelescopeStateManager::SetActiveCameraFS(vorn::defs::Camera::IMG_GP1);
    vorn::zarn::DataSyncManager::CreateInstance();
    vorn::common::shmif::ShmIf::Teardown();
    vorn::testing::RemoveShmUnder(m_prefix);
  }
  const std::string& Prefix() const { return m_prefix; }
  std::string Dir() const { return m_dir.Path().string(); }

 private:
  std::string m_prefix;
  vorn::testing::TempDir m_dir;
};

// The test controller in a child process. Stop ends it cleanly (SIGTERM: its endpoints detach);
// Kill ends it as a crash would (SIGKILL: its reader stays registered).
class Peer {
 public:
  // kind "fs" or "hesp"; options as the program takes them.
  Peer(const BridgeEnv& env, const std::string& kind, const std::string& name, std::vector<std::string> options = {})
      : Peer(env.Prefix(), env.Dir(), kind, name, std::move(options)) {}
  // The controller on the topics of a registry prefix of the caller's (the system test's bare
  // names), its log files in dir.
  Peer(const std::string& prefix, const std::string& dir, const std::string& kind, const std::string& name,
       std::vector<std::string> options = {})
      : m_log(dir + "/" + name + ".log") {
    m_args = {VORN_CONTROLLER_PEER, prefix, kind, m_log};
    m_args.insert(m_args.end(), options.begin(), options.end());
    for (auto& a : m_args) m_argv.push_back(a.data());
    m_argv.push_back(nullptr);
    // The argument list is ready before the fork: the child only calls execv.
    char* const* argv = m_argv.data();
    m_child.emplace([argv] {
      execv(argv[0], argv);
      return 127;
    });
  }
  ~Peer() { Stop(); }

  // Waits until both endpoints are attached; the TAI time of attachment (ns), or empty.
  std::optional<std::int64_t> WaitReady(std::chrono::milliseconds timeout = 5s) const {
    std::optional<std::int64_t> attached;
    vorn::testing::WaitFor(
        [&] {
          std::ifstream f(m_log + ".ready");
          long long t = 0;
          if (f >> t) attached = t;
          return attached.has_value();
        },
        timeout);
    return attached;
  }

  // The records the controller read so far, in order.
  template <class Record>
  std::vector<Record> Records(const std::string& suffix = "") const {
    std::ifstream f(m_log + suffix, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<Record> records(bytes.size() / sizeof(Record));
    if (!records.empty()) std::memcpy(records.data(), bytes.data(), records.size() * sizeof(Record));
    return records;
  }
  // The TAI times (ns) at which the controller read them.
  std::vector<std::int64_t> ReadTimes() const { return Records<std::int64_t>(".times"); }
  // Waits until the controller has read at least n records.
  template <class Record>
  bool WaitRecords(std::size_t n, std::chrono::milliseconds timeout = 5s) const {
    return vorn::testing::WaitFor([&] { return Records<Record>().size() >= n; }, timeout);
  }

  // After Stop: the answers the controller could not place (no reader, or not taken within 100 ms);
  // empty when it did not end cleanly.
  std::optional<long long> Unplaced() const {
    std::ifstream f(m_log + ".unplaced");
    long long n = 0;
    if (f >> n) return n;
    return std::nullopt;
  }

  void Stop() {
    if (!m_child) return;
    m_child->Kill(SIGTERM);
    m_child->Wait(5s);
    m_child.reset();
  }
  // The controller's pid, 0 once it was stopped or killed.
  pid_t Pid() const { return m_child ? m_child->Pid() : 0; }
  void Kill() {
    if (!m_child) return;
    m_child->Kill(SIGKILL);
    m_child->Wait(5s);
    m_child.reset();
  }

 private:
  std::string m_log;
  std::vector<std::string> m_args;
  std::vector<char*> m_argv;
  std::optional<vorn::testing::ChildProcess> m_child;
};

// A look at a single-slot segment's counters, for a test that checks what was written and taken.
// It counts itself as a user of the segment, neither as its reader nor as its writer.
class SegmentView : public vorn::common::shmif::ShmBaseRT {
 public:
  explicit SegmentView(const std::string& topic) { OpenTopic(vorn::common::shmif::ShmIf(), topic); }
  // Samples written, and the last one a reader consumed (write_seq, consumed_seq).
  std::uint64_t Written() { return std::atomic_ref(Header()->write_seq).load(); }
  std::uint64_t Consumed() { return std::atomic_ref(Header()->consumed_seq).load(); }
};

// A float matrix of naxis2 rows of naxis1 values, value(row, column) small whole numbers, so that
// projections are exact in single precision.
inline float MatrixValue(std::size_t row, std::size_t column) {
  return static_cast<float>(static_cast<int>((row * 7 + column * 3) % 11) - 5);
}
inline std::vector<float> Matrix(std::size_t naxis1, std::size_t naxis2) {
  std::vector<float> m(naxis1 * naxis2);
  for (std::size_t r = 0; r < naxis2; ++r) {
    for (std::size_t c = 0; c < naxis1; ++c) m[r * naxis1 + c] = MatrixValue(r, c);
  }
  return m;
}
// Writes the matrix as a FITS primary image of the given BITPIX (FLOAT_IMG or DOUBLE_IMG).
inline std::string WriteMatrix(const std::string& path, std::size_t naxis1, std::size_t naxis2,
                               int bitpix = FLOAT_IMG) {
  using vorn::common::Fits;
  const auto values = Matrix(naxis1, naxis2);
  const auto handle = Fits::FitsFileWrite(path, true);
  if (bitpix == DOUBLE_IMG) {
    const std::vector<double> d(values.begin(), values.end());
    Fits::WriteImgPriv(handle, d.data(), d.size(), DOUBLE_IMG, TDOUBLE, {naxis1, naxis2});
  } else {
    Fits::WriteImgPriv(handle, values.data(), values.size(), FLOAT_IMG, TFLOAT, {naxis1, naxis2});
  }
  return path;
}

// A unit's configuration node from the YAML of its map.
inline juv::configng::PykConfigInstanceNode Node(const std::string& yaml) {
  return juv::configng::PykConfigDocument::FromText("unit:\n" + yaml).Instances()["unit"];
}

inline hirlo::Hirlo::time_point Tp(std::int64_t ns) { return hirlo::Hirlo::time_point(hirlo::Hirlo::duration(ns)); }

// Builds and starts a bridge; stops it when it goes.
template <class Bridge>
struct Running {
  explicit Running(const std::string& yaml) : bridge(Node(yaml)) {
    auto started = bridge.Start();
    if (started.wait_for(5s) != std::future_status::ready) throw std::runtime_error("bridge did not start in 5 s");
    started.get();
  }
  ~Running() { bridge.Stop(); }
  Bridge bridge;
};

// Takes every message waiting in a telemetry queue (the reader is made before the bridge writes).
template <class Metric>
class QueueReader {
 public:
  explicit QueueReader(const std::string& topic) : m_reader(m_registry, topic) {}
  std::vector<Metric> Drain() {
    std::vector<Metric> out;
    Metric m{};
    while (m_reader.TimedReceive(&m, 0us)) out.push_back(m);
    return out;
  }

 private:
  vorn::common::shmif::ShmIf m_registry;
  vorn::common::shmif::ShmReaderBoost m_reader;
};

// A quilp listener on a port of 127.0.0.1 chosen by the system, for the diagnostic streams.
struct QuilpListener {
  QuilpListener() : socket(Config(), nullptr), receiver(QuilpConfig(), socket, nullptr) {}
  static fenwa::v1::UdpRxSocket::Config Config() {
    fenwa::v1::UdpRxSocket::Config c;
    c.ip.listen = fenwa::v1::Ipv4("127.0.0.1");
    return c;
  }
  static fenwa::v1::quilp::Receiver::Config QuilpConfig() {
    fenwa::v1::quilp::Receiver::Config c;
    c.num_frames = 1;
    return c;
  }
  // The "diagnostic_streams" entry of a unit that sends here.
  std::string Streams() const {
    return "  diagnostic_streams:\n    - {ip_dest: 127.0.0.1, udp_dest: " + std::to_string(socket.LocalPort()) +
           ", quilp_topic: 3}\n";
  }
  fenwa::v1::UdpRxSocket socket;
  fenwa::v1::quilp::Receiver receiver;
};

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

}  // namespace bridgetest
