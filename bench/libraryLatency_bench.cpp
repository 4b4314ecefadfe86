// Camera frame in -> M5 command out through the whole library, with the example configuration
// (config/zarn/config.yaml) on loopback, beside a bare loopback UDP round trip and a bare futex
// wake-up taken in the same run, once per millisecond each, between the frames.
//
// Path: a corvi frame (62 datagrams) -> corvi input -> image-processing thread -> centroid-error
// resampler -> field-stabilization input bridge at its 1 ms cycle instant D -> "fs_in" -> the test
// controller process -> "fs_out" -> output bridge -> M5 output -> M5 peer. The M5 output is given a
// send interval of 0 here, so that a command leaves as soon as it is ready instead of on the next
// grid point (the telescope's configuration puts it on a grid; that wait is configuration, not
// work). Each frame is sent `--lead-us` (default 800) before the next cycle instant D, so that the
// cycle takes it: the camera's 62 sends and the frame's processing end before D, and the chain of the
// cycle before has ended when they begin. The bare round trip is taken 150 us before D, after the
// frame, and the bare futex wake-up right after it.
//
// Figures (us, p50 / p99 / max):
//   udp_rtt        bare loopback round trip: send, an echo thread blocked in recv sends back, recv
//   futex_wake     bare futex wake-up: a thread asleep on a shared futex word is woken (the word
//                  advanced, FUTEX_WAKE) and stamps the time it runs again; the wake-up the output
//                  bridge takes on the path in either setting, asleep on the answer's word (with the
//                  path's CPUs given, the sleeper is on the output bridge's CPU, woken from another)
//   frame_send     the camera handing the frame's 62 datagrams to loopback (first to last; on
//                  loopback the sender pays the receiver's delivery)
//   frame          the frame's last datagram handed over -> its centroid error published (the
//                  library's receive and processing; the time the image processing stamps on the
//                  monitor's wavefront record, which a watcher reads every 100 us; a frame whose
//                  centroid error is not published before its cycle instant is left out)
//   chain          cycle instant D -> the M5 command of that cycle's record arrives at the peer
//    fs_in->read   of which: cycle instant -> the controller read the record
//    answer->m5    of which: the controller's answer (its time stamp) -> the M5 command arrived
//   chain_own      the same, for the records whose answer the output bridge took in their own
//                  cycle (the histogram of whole cycles shows how many it took later)
//   in_to_out      the frame's last datagram -> the M5 command carrying its centroid error
//   in_to_out_own  frame + chain_own of the same command: frame in -> M5 command out with the
//                  cycle phased to the frame and the output bridge in step
// Frames are told apart by the column of their bright pixel. Goal: in_to_out_own <= 3 x udp_rtt +
// frame + futex_wake (ratios printed, also for in_to_out and without the wake-up).
// wake-ups per cycle: the voluntary context switches (sleeps that ended) per cycle of the measured
// loop of each thread on the path, and of the controller process, with their CPU (% of a core).
//
// Two settings, one after the other, each its own library: "busy", the threads on the path (corvi
// input, image processing, both bridges, M5 output) busy-waiting as the telescope runs them, and the
// controller polling its input topic ("busy" option of vorn_controller_peer), and "cv", the same
// threads on condition variables (the example file's choice) and the controller sleeping on the
// topic's futex word; the rows carry the setting's name first. The controller logs each record after
// its answer (its file writes are not part of the chain). The benchmark's own spinning wait (the
// frame's send instant) gives way to other runnable threads of its CPU at every turn, as the busy
// controller does.
//
//   bench_library_latency [--seconds N] [--lead-us L] [--busy | --cv] [--benchmark_out=FILE]
// --busy / --cv: that setting only. LIBRARY_BENCH_CPUS="3,4,5,6,7" places the busy threads, in the
// order above, on CPUs of their own; every other thread of the run (the library's other units, the
// peers, the controller, the watcher, the benchmark's own) then goes on the process's other CPUs
// (taskset -c 2-7: CPU 2). FILE: the rows as JSON (jsonOut.hpp). Other arguments are ignored.
#include "bridgeTestSupport.hpp"
#include "jsonOut.hpp"
#include "libraryPeers.hpp"
#include "placement.hpp"
#include "threadStats.hpp"

#include "zarnlib/libMain.hpp"
#include "zarnlib/runtimeMonitor.hpp"

#include "shmif/fieldStabilizationTopics.hpp"
#include "shmif/futex.hpp"
#include "skolt/logger.hpp"

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using hirlo::Hirlo;
using vorn::common::shmif::FieldStablizationTopicIn;

namespace {

constexpr std::int64_t kMs = 1'000'000;

std::int64_t Ns(Hirlo::time_point t) { return t.time_since_epoch().count(); }

struct Figures {
  double p50 = 0, p99 = 0, max = 0;
  std::size_t n = 0;
};
Figures Summarise(std::vector<std::int64_t> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2] / 1e3, v[std::min(v.size() - 1, v.size() * 99 / 100)] / 1e3, v.back() / 1e3, v.size()};
}

// A bare loopback round trip: this side sends 64 bytes, an echo thread blocked in recv sends them
// back, this side's blocking recv returns.
class UdpRoundTrip {
 public:
  UdpRoundTrip() : m_near(Bound()), m_far(Bound()), m_echo([this] { Echo(); }) {
    ::connect(m_near.fd, reinterpret_cast<sockaddr*>(&m_far.address), sizeof(m_far.address));
  }
  ~UdpRoundTrip() {
    m_running = false;
    char stop[1]{};
    ::send(m_near.fd, stop, 1, 0);  // wakes the echo thread
    m_echo.join();
  }
  // One round trip in ns, or -1 after a 100 ms time-out.
  std::int64_t Once() {
    char buffer[64]{};
    const Hirlo::time_point begin = Hirlo::now();
    ::send(m_near.fd, buffer, sizeof(buffer), 0);
    if (::recv(m_near.fd, buffer, sizeof(buffer), 0) != sizeof(buffer)) return -1;
    return Ns(Hirlo::now()) - Ns(begin);
  }

 private:
  struct Socket {
    int fd = -1;
    sockaddr_in address{};
  };
  static Socket Bound() {
    Socket s;
    s.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    s.address.sin_family = AF_INET;
    s.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s.fd, reinterpret_cast<sockaddr*>(&s.address), sizeof(s.address));
    socklen_t length = sizeof(s.address);
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&s.address), &length);
    const timeval limit{0, 100000};
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    return s;
  }
  void Echo() {
    ::connect(m_far.fd, reinterpret_cast<sockaddr*>(&m_near.address), sizeof(m_near.address));
    char buffer[64];
    while (m_running) {
      const ssize_t n = ::recv(m_far.fd, buffer, sizeof(buffer), 0);
      if (n == sizeof(buffer)) ::send(m_far.fd, buffer, sizeof(buffer), 0);
    }
  }
  Socket m_near, m_far;
  std::atomic<bool> m_running{true};
  std::thread m_echo;
};

// A bare futex wake-up: a thread asleep on a process-shared futex word (as the output bridge sleeps
// on the answer segment's word) is woken, and stamps the moment it runs.
class FutexWakeUp {
 public:
  FutexWakeUp() : m_sleeper([this] { Sleep(); }) {}
  ~FutexWakeUp() {
    m_running = false;
    vorn::common::shmif::AdvanceAndWake(&m_word, 1);
    m_sleeper.join();
  }
  // One wake-up in ns, or -1 when the sleeper was not back on the word, or did not run, within 100 ms.
  std::int64_t Once() {
    // The sleeper went back to the word after its last wake-up (a millisecond ago: asleep by now).
    const std::uint32_t word = __atomic_load_n(&m_word, __ATOMIC_ACQUIRE);
    const Hirlo::time_point limit = Hirlo::now() + 100ms;
    while (m_waitingOn.load() != word) {
      if (Hirlo::now() > limit) return -1;
      sched_yield();
    }
    const std::int64_t before = m_woken.load();
    const Hirlo::time_point begin = Hirlo::now();
    vorn::common::shmif::AdvanceAndWake(&m_word, 1);
    while (m_woken.load() == before) {
      if (Hirlo::now() > begin + 100ms) return -1;
      sched_yield();
    }
    return m_woken.load() - Ns(begin);
  }

 private:
  void Sleep() {
    while (m_running) {
      const std::uint32_t seen = __atomic_load_n(&m_word, __ATOMIC_ACQUIRE);
      m_waitingOn.store(seen);
      if (vorn::common::shmif::FutexWait(&m_word, seen, 1s) == vorn::common::shmif::FutexWaitResult::kTimedOut) {
        continue;
      }
      m_woken.store(Ns(Hirlo::now()));
    }
  }

  std::uint32_t m_word = 0;                           // the futex word, advanced by each wake-up
  std::atomic<std::uint32_t> m_waitingOn{UINT32_MAX};  // the word's value the sleeper waits with
  std::atomic<std::int64_t> m_woken{0};               // when it last ran after a wake-up
  std::atomic<bool> m_running{true};
  std::thread m_sleeper;  // last: it runs once the members above exist
};

// Sleeps until 150 us before t, then spins, giving way to any other runnable thread of the CPU at
// every turn (the controller may poll on it).
void SpinUntil(Hirlo::time_point t) {
  const auto sleepUntil = t - 150us;
  if (Hirlo::now() < sleepUntil) std::this_thread::sleep_for(sleepUntil - Hirlo::now());
  while (Hirlo::now() < t) sched_yield();
}

// The CPUs this process may use that are not in the list; empty when there are none.
cpu_set_t OtherCpus(const std::vector<int>& listed, bool& any) {
  cpu_set_t set;
  CPU_ZERO(&set);
  any = false;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return set;
  for (const int cpu : listed) {
    if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_CLR(cpu, &set);
  }
  any = CPU_COUNT(&set) > 0;
  return set;
}

// Prints one row and adds it to the JSON results as "<setting> <name>" (the name without leading
// blanks).
void Print(vorn::bench::JsonOut& out, const std::string& setting, const char* name, const Figures& f) {
  std::printf("%-14s %9.1f %9.1f %9.1f %8zu\n", name, f.p50, f.p99, f.max, f.n);
  std::string key = name;
  key.erase(0, key.find_first_not_of(' '));
  out.Add(setting + " " + key, {{"p50_us", f.p50}, {"p99_us", f.p99}, {"max_us", f.max}, {"n", static_cast<double>(f.n)}});
}

// The library's threads on the path, in the order LIBRARY_BENCH_CPUS places them.
constexpr const char* kPathThreads[] = {"Corvi_IMG_GP1", "ImgProc_IMG_GP1", "FSInput", "FSOutput", "M5Output"};

}  // namespace

// One run of the library, its threads on the path busy-waiting (placed on the CPUs given, in the
// order of kPathThreads) or on condition variables; its rows go to `out` under the setting's name.
int Measure(bool busy, int seconds, std::int64_t leadUs, const std::vector<int>& cpus, vorn::bench::JsonOut& out) {
  librarytest::ExampleData data;
  bridgetest::BridgeEnv env;
  librarytest::ExampleConfig example;
  auto cfg = example.Cfg();
  cfg["m5"]["output"][0]["send_interval"] = "0 us";
  cfg["m5"]["output"][0]["send_offset"] = "0 us";
  const YAML::Node path[] = {cfg["guide_probe"]["vis_img"][0], cfg["guide_probe"]["vis_img"][0]["image_processing"],
                             cfg["fieldstabilization"]["input"][0], cfg["fieldstabilization"]["output"][0],
                             cfg["m5"]["output"][0]};
  for (std::size_t i = 0; i < std::size(path); ++i) {
    YAML::Node node = path[i];
    node["busy"] = busy;
    if (busy && i < cpus.size()) node["cpu"] = cpus[i];
  }
  const std::string setting = busy ? "busy" : "cv";
  // With the path's threads placed, every other thread (the library's other units, the peers, the
  // controller, the watcher, this one) keeps off their CPUs: this thread's CPUs go to every thread
  // and process started from here on; the placed threads set their own.
  bool haveOthers = false;
  const cpu_set_t others = OtherCpus(busy ? cpus : std::vector<int>{}, haveOthers);
  const bool placeOthers = busy && !cpus.empty() && haveOthers;
  cpu_set_t mine;
  CPU_ZERO(&mine);
  sched_getaffinity(0, sizeof(mine), &mine);
  if (placeOthers && sched_setaffinity(0, sizeof(others), &others) != 0) {
    std::fprintf(stderr, "warning: the benchmark's threads could not be kept off the path's CPUs\n");
  }
  struct RestoreCpus {
    const cpu_set_t& set;
    ~RestoreCpus() { sched_setaffinity(0, sizeof(set), &set); }
  } restore{mine};

  vorn::zarn::LibMain lib(env.Prefix());
  lib.SetupThreads(*example.Make());
  std::vector<std::string> controllerOptions = {"log_after"};
  if (busy) controllerOptions.push_back("busy");
  bridgetest::Peer controller(env, "fs", "fs_controller", controllerOptions);
  if (!controller.WaitReady()) {
    std::fprintf(stderr, "the controller did not attach\n");
    return 1;
  }
  // The M5 peer's receive thread runs on the M5 output's CPU: the command's last hop is then a
  // wake-up on the CPU that sent it, as each hop of the bare round trip is (both ends on the other
  // CPUs), and neither holds the hypervisor's cross-CPU wake-up.
  std::optional<vorn::bench::PlacedHere> onM5OutputCpu;
  if (placeOthers && cpus.size() >= std::size(kPathThreads)) onM5OutputCpu.emplace(cpus[std::size(kPathThreads) - 1]);
  librarytest::M5Peer m5(example.Port(32302));
  onM5OutputCpu.reset();
  librarytest::M4Peer m4(example.Port(32301), example.Port(32101));
  librarytest::CorviCamera camera(example.Port(32011), 11);
  UdpRoundTrip udp;
  // The bare wake-up's sleeper on the output bridge's CPU (idle while the bridge sleeps, as it does
  // when its answer comes): from the benchmark's CPUs a wake-up across CPUs, as the controller's,
  // which runs on the other CPUs, is.
  std::optional<vorn::bench::PlacedHere> onFsOutputCpu;
  if (placeOthers && cpus.size() >= std::size(kPathThreads)) onFsOutputCpu.emplace(cpus[3]);
  FutexWakeUp futex;
  onFsOutputCpu.reset();
  lib.StartThreads();

  auto performance = vorn::zarn::RuntimeMonitor::GetPerformanceData();
  const auto centering = [&] { return performance->GetWavefrontMetricData().centering_err_x; };

  // Frames are told apart by the column of their bright pixel (16 columns in turn), which gives
  // each its own centroid error: learn the value of each column first.
  constexpr int kColumns = 16;
  std::map<float, int> columnOf;
  std::vector<float> valueOf(kColumns);
  // Each column's value is taken once it differs from the one before (at most 1 s after its frame:
  // the library's start may hold the first frames up).
  for (int c = 0; c < kColumns; ++c) {
    const float before = centering();
    camera.Send(static_cast<std::uint32_t>(c + 1), Hirlo::now(), 112 + c);
    const Hirlo::time_point limit = Hirlo::now() + 1s;
    while (centering() == before && Hirlo::now() < limit) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(5ms);
    valueOf[c] = centering();
    columnOf[valueOf[c]] = c;
  }
  if (columnOf.size() != kColumns) {
    std::fprintf(stderr, "the 16 spot columns did not give 16 centroid errors:");
    for (const float v : valueOf) std::fprintf(stderr, " %g", v);
    std::fprintf(stderr, "\n");
    return 1;
  }

  struct Frame {
    std::int64_t first = 0, sent = 0, centroid = -1;  // sent: the last datagram handed over
  };
  std::vector<Frame> frames;
  std::vector<std::int64_t> udpRtt, futexWake;
  const int count = seconds * 1000;
  frames.reserve(count);
  udpRtt.reserve(count);
  futexWake.reserve(count);

  // A watcher notes every change of the published centroid error with the time the image
  // processing stamped on it (taken before it locks the record); frames are matched to these
  // afterwards, so that the sending never waits for them. It looks every 100 us and sleeps in
  // between: its time is the library's, so it only has to look before the output bridge stamps the
  // record again (after the cycle instant), and it holds the record's lock (the one the image
  // processing and the bridges write under) seldom.
  struct Seen {
    std::int64_t at;
    float value;
  };
  std::vector<Seen> seen;
  seen.reserve(4 * count);
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    float last = centering();
    while (watching.load(std::memory_order_relaxed)) {
      const auto record = performance->GetWavefrontMetricData();
      if (record.centering_err_x != last) {
        seen.push_back({record.timestamp, record.centering_err_x});
        last = record.centering_err_x;
      }
      std::this_thread::sleep_for(100us);
    }
  });

  const auto threadsBefore = vorn::bench::Threads();
  const auto controllerBefore = vorn::bench::Threads(controller.Pid());
  Hirlo::time_point cycle =
      Hirlo::time_point(std::chrono::ceil<std::chrono::milliseconds>(Hirlo::now().time_since_epoch())) + 20ms;
  for (int k = 0; k < count; ++k, cycle += 1ms) {
    // The frame, lead before the cycle instant, then one bare round trip and one bare wake-up just
    // before the instant.
    SpinUntil(cycle - std::chrono::microseconds(leadUs));
    const auto sent = camera.Send(static_cast<std::uint32_t>(kColumns + k + 1), Hirlo::now(), 112 + k % kColumns);
    frames.push_back({Ns(sent.first), Ns(sent.last)});
    SpinUntil(std::max(Hirlo::now(), cycle - 150us));
    udpRtt.push_back(udp.Once());
    futexWake.push_back(futex.Once());
  }
  const auto threadsAfter = vorn::bench::Threads();
  const auto controllerAfter = vorn::bench::Threads(controller.Pid());
  std::this_thread::sleep_for(20ms);
  watching = false;
  watcher.join();
  // A frame's centroid error: the first change to its column's value after the frame was sent, and
  // before the next frame of that column was; stamped before the frame's cycle instant (a later time
  // may be the output bridge's, which stamps the record after the instant: such a frame is left
  // out).
  {
    std::size_t j = 0;
    for (std::size_t k = 0; k < frames.size(); ++k) {
      while (j < seen.size() && seen[j].at < frames[k].sent) ++j;
      const std::int64_t until = k + kColumns < frames.size() ? frames[k + kColumns].first : INT64_MAX;
      const std::int64_t instant = frames[k].first + leadUs * 1000;
      for (std::size_t i = j; i < seen.size() && seen[i].at < until; ++i) {
        if (seen[i].value == valueOf[k % kColumns]) {
          if (seen[i].at < instant) frames[k].centroid = seen[i].at;
          break;
        }
      }
    }
  }
  std::this_thread::sleep_for(20ms);
  controller.Stop();
  lib.StopThreads();
  std::this_thread::sleep_for(20ms);
  m5.Stop();
  m4.Stop();

  // The records the controller answered, by sample id.
  std::map<std::uint32_t, FieldStablizationTopicIn> records;
  const auto read = controller.Records<FieldStablizationTopicIn>();
  const auto readTimes = controller.ReadTimes();
  std::vector<std::int64_t> controllerRead;  // cycle instant -> the controller read the record
  for (std::size_t i = 0; i < read.size(); ++i) {
    records[read[i].sample_id] = read[i];
    if (i < readTimes.size()) controllerRead.push_back(readTimes[i] - read[i].timestamp);
  }

  std::vector<std::int64_t> frameSend, frame, chain, chainOwn, inToOut, inToOutOwn, answerToM5;
  std::size_t unknown = 0;
  std::map<std::int64_t, std::size_t> lagCycles;  // whole cycles between a record's instant and its M5 command
  for (const Frame& f : frames) {
    frameSend.push_back(f.sent - f.first);
    if (f.centroid >= 0) frame.push_back(f.centroid - f.sent);
  }
  for (const librarytest::Command& c : m5.Commands()) {
    // Commands of cycles without an answer carry the bare cycle instant (or, right after a late
    // cycle, a time just after the command before) and the id after the last answer's: not a
    // frame's. One that left before the record of its id was made is such a command.
    if (Ns(c.instant) % kMs == 0) continue;
    const auto r = records.find(c.id);
    if (r == records.end() || Ns(c.arrival) < r->second.timestamp) continue;
    // The frame the record carried: the latest frame of its column sent before the record's instant.
    const auto column = columnOf.find(r->second.gp1_cent_err_x);
    const Frame* carried = nullptr;
    if (column != columnOf.end()) {
      for (std::size_t k = frames.size(); k-- > 0;) {
        if (static_cast<int>(k % kColumns) == column->second && frames[k].sent <= r->second.timestamp) {
          carried = &frames[k];
          break;
        }
      }
    }
    if (carried == nullptr) {
      ++unknown;
      continue;
    }
    const std::int64_t d = Ns(c.arrival) - r->second.timestamp;
    answerToM5.push_back(Ns(c.arrival) - Ns(c.instant));
    const std::int64_t whole = Ns(c.arrival) - carried->sent;
    chain.push_back(d);
    inToOut.push_back(whole);
    ++lagCycles[d / kMs];
    if (d < kMs && carried->centroid >= 0) {  // the output bridge took the answer in the record's own cycle
      chainOwn.push_back(d);
      inToOutOwn.push_back(carried->centroid - carried->sent + d);
    }
  }
  udpRtt.erase(std::remove(udpRtt.begin(), udpRtt.end(), -1), udpRtt.end());
  futexWake.erase(std::remove(futexWake.begin(), futexWake.end(), -1), futexWake.end());

  const Figures rtt = Summarise(udpRtt), wake = Summarise(futexWake), fs = Summarise(frameSend), fr = Summarise(frame), ch = Summarise(chain),
                co = Summarise(chainOwn), io = Summarise(inToOut), ioo = Summarise(inToOutOwn);
  std::printf("library latency, %d s at 1 kHz, lead %lld us, threads on the path %s\n", seconds,
              static_cast<long long>(leadUs), busy ? "busy-waiting" : "on condition variables");
  std::printf("%-14s %9s %9s %9s %8s\n", "us", "p50", "p99", "max", "n");
  Print(out, setting, "udp_rtt", rtt);
  Print(out, setting, "futex_wake", wake);
  Print(out, setting, "frame_send", fs);
  Print(out, setting, "frame", fr);
  Print(out, setting, "chain", ch);
  Print(out, setting, " fs_in->read", Summarise(controllerRead));
  Print(out, setting, " answer->m5", Summarise(answerToM5));
  Print(out, setting, "chain_own", co);
  Print(out, setting, "in_to_out", io);
  Print(out, setting, "in_to_out_own", ioo);
  // How often each thread on the path slept and woke, per cycle of the measured loop.
  std::printf("wake-ups per cycle:");
  const auto perCycle = [&](const auto& before, const auto& after, const std::string& name) {
    for (const auto& [tid, a] : after) {
      const auto b = before.find(tid);
      if (a.name != name.substr(0, 15) || b == before.end()) continue;
      const double w = (a.wakeUps - b->second.wakeUps) / count;
      std::printf(" %s %.2f", name.c_str(), w);
      out.Add(setting + " wake-ups " + name, {{"per_cycle", w}, {"cpu_pct", (a.cpuNs - b->second.cpuNs) / (count * 1e4)}});
      return;
    }
  };
  for (const char* name : kPathThreads) perCycle(threadsBefore, threadsAfter, name);
  perCycle(controllerBefore, controllerAfter, "vorn_controller");
  std::printf("\n");
  std::printf("chain in whole cycles (cycles: commands):");
  for (const auto& [cycles, n] : lagCycles) std::printf(" %lld: %zu", static_cast<long long>(cycles), n);
  std::printf("\nframes %zu, M5 commands of answered records %zu, of which without a known frame %zu\n",
              frames.size(), chain.size() + unknown, unknown);
  if (rtt.n > 0 && fr.n > 0 && ioo.n > 0) {
    std::printf("goal in_to_out_own <= 3 x udp_rtt + frame + futex_wake: ratio p50 %.2f\n",
                ioo.p50 / (3 * rtt.p50 + fr.p50 + wake.p50));
    std::printf("     in_to_out_own <= 3 x udp_rtt + frame: ratio p50 %.2f, p99 %.2f\n", ioo.p50 / (3 * rtt.p50 + fr.p50),
                ioo.p99 / (3 * rtt.p99 + fr.p99));
    std::printf("          in_to_out     <= 3 x udp_rtt + frame: ratio p50 %.2f, p99 %.2f\n", io.p50 / (3 * rtt.p50 + fr.p50),
                io.p99 / (3 * rtt.p99 + fr.p99));
  }
  return 0;
}

int main(int argc, char** argv) {
  int seconds = 10;
  std::int64_t leadUs = 800;
  bool busy = true, cv = true;
  std::vector<int> cpus;
  vorn::bench::JsonOut out(argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--lead-us" && i + 1 < argc) leadUs = std::clamp(std::atoi(argv[++i]), 200, 950);
    else if (a == "--busy") cv = false;
    else if (a == "--cv") busy = false;
  }
  if (const char* list = std::getenv("LIBRARY_BENCH_CPUS")) {
    std::stringstream items(list);
    for (std::string item; std::getline(items, item, ',');) cpus.push_back(std::stoi(item));
  }
  ::setenv("VORN_LOG_LEVEL", "WARN", 0);
  // Both settings run even when the first fails (busy threads on a host without CPUs to spare).
  const int busyFailed = busy ? Measure(true, seconds, leadUs, cpus, out) : 0;
  const int cvFailed = cv ? Measure(false, seconds, leadUs, cpus, out) : 0;
  return out.Write() && busyFailed == 0 && cvFailed == 0 ? 0 : 1;
}
