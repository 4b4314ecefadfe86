// What the send-instant benchmarks share: a loopback listener that notes when each sample really
// left (the kernel's receive stamp of its first datagram, SO_TIMESTAMPNS, put on the TAI clock)
// against the planned instant in its quilp header; modes that take turns in rounds of one second
// on the 1 ms TAI grid; the bare busy-wait loop that bounds them; the ways a unit waits (busy, or
// on a condition variable with its spin margin); the CPU time the waiting thread uses; and the
// table they print.
//
// CPU: the unit's own thread (found by its name in /proc/self/task), from its start to the end of
// the round, per second of the round, in percent of one core; the bare loop's thread likewise.
//
// On loopback a datagram is stamped while the sender's system call delivers it, so the listener's
// own wake-up does not enter. A sample that never left ranks as infinitely late in p50 and p99;
// samples whose producer was itself held up are left out and counted apart.
#pragma once

#include "jsonOut.hpp"
#include "threadStats.hpp"

#include "fenwa/quilp.hpp"
#include "fenwa/udpSocket.hpp"
#include "hirlo/hirlo.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <sstream>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace send_instant {

using namespace std::chrono_literals;
using hirlo::Hirlo;
namespace fv = fenwa::v1;

constexpr auto kPeriod = 1ms;
constexpr auto kLead = 500us;  // the producer writes this long before the grid point
constexpr std::uint32_t kRoundSamples = 1000;

inline std::int64_t RealtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// TAI minus CLOCK_REALTIME, the median of a few close readings.
inline std::int64_t TaiOffset() {
  std::vector<std::int64_t> d;
  for (int i = 0; i < 15; ++i) {
    const std::int64_t a = RealtimeNs();
    const std::int64_t t = Hirlo::now().time_since_epoch().count();
    const std::int64_t b = RealtimeNs();
    d.push_back(t - (a + b) / 2);
  }
  std::sort(d.begin(), d.end());
  return d[d.size() / 2];
}

// How a unit waits for its instants: busy-waiting, or on a condition variable with a spin margin
// (empty: the unit's default, zarnThread.hpp).
struct Waiting {
  bool busy = false;
  std::optional<int> spinMarginUs;

  std::string Label() const {
    if (busy) return "busy-wait";
    if (!spinMarginUs) return "condition variable";
    if (*spinMarginUs == 0) return "condition variable, no spin";
    return "condition variable, spin " + std::to_string(*spinMarginUs) + " us";
  }
  // The unit's thread keys, each line indented by two blanks.
  std::string Yaml() const {
    std::string text = std::string("  busy: ") + (busy ? "true" : "false") + "\n";
    if (spinMarginUs) text += "  spin_margin: " + std::to_string(*spinMarginUs) + " us\n";
    return text;
  }
};

// Busy-waiting, the condition variable with the default margin and without spinning, and one
// condition-variable setting per margin of "--margins a,b,..." (microseconds) among the arguments.
inline std::vector<Waiting> Waitings(int argc, char** argv) {
  std::vector<Waiting> w{{true, std::nullopt}, {false, std::nullopt}, {false, 0}};
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) != "--margins") continue;
    std::stringstream list(argv[i + 1]);
    for (std::string item; std::getline(list, item, ',');) w.push_back({false, std::stoi(item)});
  }
  return w;
}

// The CPU a unit's thread uses over a round: from the moment the unit has started to the end.
class RoundCpu {
 public:
  // Call once the unit's thread runs.
  void Begin(const std::string& threadName) {
    m_tid = vorn::bench::ThreadNamed(threadName);
    m_begin = std::chrono::steady_clock::now();
  }
  // Call before the unit is stopped.
  void End() {
    const auto counters =
        m_tid != 0 ? vorn::bench::ReadThread("/proc/self/task/" + std::to_string(m_tid)) : std::nullopt;
    if (!counters) return;
    m_cpu += std::chrono::nanoseconds(static_cast<std::int64_t>(counters->cpuNs));
    m_wall += std::chrono::steady_clock::now() - m_begin;
  }
  // Percent of one core; 0 when nothing was measured.
  double Percent() const { return m_wall.count() > 0 ? 100.0 * m_cpu.count() / m_wall.count() : 0.0; }

 private:
  pid_t m_tid = 0;
  std::chrono::steady_clock::time_point m_begin;
  std::chrono::nanoseconds m_cpu{0};
  std::chrono::nanoseconds m_wall{0};
};

// A UDP socket on 127.0.0.1 that notes, per quilp sample id, the kernel's receive stamp minus the
// planned instant in the header.
class StampingListener {
 public:
  // Without a thread of its own, another listener must carry it (Carry).
  explicit StampingListener(std::size_t samples, bool ownThread = true)
      : m_errorNs(samples, kNone), m_excluded(samples, 0) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
    const int rcvbuf = 4 << 20;
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_taiOffset = TaiOffset();
    if (ownThread) m_thread = std::thread([this] { Run(); });
  }
  ~StampingListener() {
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
    ::close(m_fd);
  }
  // Drains the other listener's socket too, on this one's thread (call before either is active):
  // a unit that sends several streams is then measured beside one listener thread, as the bare
  // loop is, not one per stream.
  void Carry(StampingListener& other) {
    std::lock_guard lock(m_mutex);
    m_carried.push_back(&other);
  }
  // The listener drains its socket every millisecond only while its mode has the turn (Active);
  // otherwise it sleeps, so that the listeners of the other modes do not wake a thousand times a
  // second each beside the unit being measured. Idle drains what is left first.
  void Active(bool active) {
    {
      std::lock_guard lock(m_mutex);
      m_active = active;
    }
    m_wake.notify_all();
  }
  StampingListener(const StampingListener&) = delete;
  StampingListener& operator=(const StampingListener&) = delete;

  std::uint16_t Port() const { return m_port; }
  std::size_t Received() const { return m_received.load(); }
  // Leaves the sample out of the figures (call before it is sent).
  void Exclude(std::uint32_t id) {
    if (id < m_excluded.size()) m_excluded[id] = 1;
  }
  std::size_t Excluded() const { return static_cast<std::size_t>(std::count(m_excluded.begin(), m_excluded.end(), 1)); }
  // Waits up to 2 s for samples still on their way.
  void Drain(std::size_t expected) { Drain(expected, *this); }
  // The same for a listener this one carries (or this one).
  void Drain(std::size_t expected, const StampingListener& watched) {
    Active(true);
    for (int i = 0; i < 200 && watched.Received() < expected; ++i) std::this_thread::sleep_for(10ms);
    Active(false);
  }

  struct Figures {
    double p50 = 0, p99 = 0, max = 0;
    std::size_t seen = 0, lost = 0, excluded = 0;
    double cpuPercent = 0;  // of the waiting thread, filled in by the mode
  };
  // Call after the last Drain.
  Figures Summarise(std::size_t sent) const {
    Figures f;
    std::vector<double> us;
    Collect(sent, us, f);
    return Finish(us, f);
  }
  // The errors (us) of the samples seen and the counts, added to what several listeners collect.
  void Collect(std::size_t sent, std::vector<double>& us, Figures& f) const {
    for (std::size_t id = 0; id < sent; ++id) {
      if (m_excluded[id]) {
        ++f.excluded;
      } else if (m_errorNs[id] == kNone) {
        ++f.lost;
      } else {
        us.push_back(static_cast<double>(m_errorNs[id]) / 1000.0);
      }
    }
  }
  static Figures Finish(std::vector<double>& us, Figures f) {
    std::sort(us.begin(), us.end());
    f.seen = us.size();
    if (us.empty()) return f;
    f.max = us.back();
    us.insert(us.end(), f.lost, std::numeric_limits<double>::infinity());
    f.p50 = us[us.size() / 2];
    f.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    return f;
  }

 private:
  static constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();

  void Run() {
    // Drained every millisecond rather than woken per datagram: the stamps are taken on arrival
    // either way, and a listener woken for every datagram would take the CPU from the very sender
    // it measures.
    const auto drainAll = [this] {
      while (ReadOne()) {
      }
      for (StampingListener* other : m_carried) {
        while (other->ReadOne()) {
        }
      }
    };
    while (true) {
      {
        std::unique_lock lock(m_mutex);
        if (!m_active) {
          drainAll();
          m_wake.wait(lock, [this] { return m_active || m_stop; });
        }
        if (m_stop) return;
      }
      std::this_thread::sleep_for(1ms);
      drainAll();
    }
  }

  // Takes one queued datagram without waiting; false when none is queued.
  bool ReadOne() {
    iovec iov{m_buffer.data(), m_buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = m_control.data();
    msg.msg_controllen = m_control.size();
    const ssize_t n = ::recvmsg(m_fd, &msg, MSG_DONTWAIT);
    if (n < 0) return false;
    if (n < 28) return true;
    std::int64_t stamp = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
        stamp = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
      }
    }
    if (stamp == 0) return true;
    std::uint16_t frameBe;
    std::memcpy(&frameBe, m_buffer.data() + 12, 2);
    if (ntohs(frameBe) != 0) return true;  // a sample leaves with its first frame
    std::uint32_t idBe;
    std::memcpy(&idBe, m_buffer.data() + 16, 4);
    const std::uint32_t id = ntohl(idBe);
    const Hirlo::time_point planned = hirlo::detail::TransportTimepoint::FromBytes(m_buffer.data() + 20);
    if (id < m_errorNs.size()) m_errorNs[id] = stamp + m_taiOffset - planned.time_since_epoch().count();
    m_received.fetch_add(1);
    return true;
  }

  std::array<std::byte, 256> m_buffer{};  // the listener thread's
  alignas(cmsghdr) std::array<char, 256> m_control{};
  int m_fd = -1;
  std::uint16_t m_port = 0;
  std::int64_t m_taiOffset = 0;
  std::vector<std::int64_t> m_errorNs;   // written by the listener thread, read after Drain
  std::vector<std::uint8_t> m_excluded;  // written by the producer, read after Drain
  std::atomic<std::size_t> m_received{0};
  std::vector<StampingListener*> m_carried;  // drained by this listener's thread; fixed before it runs
  std::mutex m_mutex;              // guards m_active and m_stop
  std::condition_variable m_wake;  // an idle listener waits here
  bool m_active = false;
  bool m_stop = false;
  std::thread m_thread;
};

// The grid: whole milliseconds of the TAI clock, starting 20 ms from now.
inline Hirlo::time_point FirstGridPoint() {
  return Hirlo::time_point(std::chrono::ceil<std::chrono::milliseconds>(Hirlo::now().time_since_epoch() + 20ms));
}

class Mode {
 public:
  Mode(std::string name, std::size_t samples) : m_name(std::move(name)), m_listener(samples) {}
  virtual ~Mode() = default;
  // One round of kRoundSamples grid points.
  virtual void Round() = 0;
  const std::string& Name() const { return m_name; }
  // The mode's listeners drain only while it has the turn.
  virtual void Active(bool active) { m_listener.Active(active); }
  virtual StampingListener::Figures Finish() {
    m_listener.Drain(m_next - m_listener.Excluded());
    auto f = m_listener.Summarise(m_next);
    f.cpuPercent = m_cpu.Percent();
    return f;
  }

 protected:
  std::string m_name;
  StampingListener m_listener;
  std::uint32_t m_next = 0;  // the next sample id
  RoundCpu m_cpu;            // of the thread that waits for the instants
};

// Spins on the clock until each grid point, then sends. With a sleep margin it first sleeps
// (clock_nanosleep, timer slack 1 ns) until that long before the point, as a unit on a condition
// variable does with its spin margin, its thread idle in between.
class BareBusyWait final : public Mode {
 public:
  explicit BareBusyWait(std::size_t samples, std::optional<std::chrono::microseconds> sleepMargin = std::nullopt)
      : Mode(sleepMargin ? "bare sleep, spin " + std::to_string(sleepMargin->count()) + " us" : "bare busy-wait",
             samples),
        m_sleepMargin(sleepMargin), m_socket(SocketConfig(m_listener.Port()), nullptr),
        m_sender(SenderConfig(), m_socket, nullptr) {}

  void Round() override {
    const auto payload = std::as_bytes(std::span(m_payload));
    if (m_sleepMargin) ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    m_cpu.Begin(kThreadName);
    Hirlo::time_point t = FirstGridPoint();
    for (std::uint32_t i = 0; i < kRoundSamples; ++i, t += kPeriod) {
      if (m_sleepMargin) {
        const auto sleep = std::chrono::duration_cast<std::chrono::nanoseconds>(t - *m_sleepMargin - Hirlo::now());
        if (sleep.count() > 0) {
          const timespec ts{static_cast<time_t>(sleep.count() / 1'000'000'000), static_cast<long>(sleep.count() % 1'000'000'000)};
          ::clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
        }
      }
      while (Hirlo::now() < t) {
      }
      m_sender.SetSampleId(m_next++);
      (void)m_sender.SendSample(payload, t);
    }
    m_cpu.End();
  }

  static constexpr const char* kThreadName = "bare busy-wait";

 private:
  static fv::UdpTxSocket::Config SocketConfig(std::uint16_t port) {
    fv::UdpTxSocket::Config c;
    c.ip.dst = fv::Ipv4("127.0.0.1");
    c.udp.dst = port;
    return c;
  }
  static fv::quilp::Sender::Config SenderConfig() {
    fv::quilp::Sender::Config c;
    c.num_frames = 1;
    return c;
  }
  std::optional<std::chrono::microseconds> m_sleepMargin;
  fv::UdpTxSocket m_socket;
  fv::quilp::Sender m_sender;
  std::array<std::byte, 24> m_payload{};  // the size of an M5 command
};

// The figures of one mode as a row of the JSON results.
inline vorn::bench::JsonOut::Figures Row(const StampingListener::Figures& f) {
  return {{"p50_us", f.p50},
          {"p99_us", f.p99},
          {"max_us", f.max},
          {"cpu_pct", f.cpuPercent},
          {"seen", static_cast<double>(f.seen)},
          {"lost", static_cast<double>(f.lost)},
          {"producer_late", static_cast<double>(f.excluded)}};
}

// Runs the modes in turns of one round each, `rounds` times, each turn on a fresh thread (a thread
// that has just spun for a second would wait longer for the CPU after each sleep than one that has
// not), then prints one line per mode, and adds it to `out`; the first mode is the bare loop the
// others are held to.
inline void RunTurns(std::vector<std::unique_ptr<Mode>>& modes, int rounds, const char* title, vorn::bench::JsonOut& out) {
  for (int r = 0; r < rounds; ++r) {
    for (auto& m : modes) {
      m->Active(true);
      std::thread turn([&m] {
        pthread_setname_np(pthread_self(), BareBusyWait::kThreadName);
        m->Round();
      });
      turn.join();
      m->Active(false);
    }
  }
  std::printf("%s, 1 kHz, %d s per mode in 1 s turns, microseconds; cpu: the waiting thread, %% of a core\n", title,
              rounds);
  std::printf("%-46s %8s %8s %9s %10s %6s %7s %6s %14s\n", "mode", "p50", "p99", "max", "p99/bare", "cpu", "seen",
              "lost", "producer late");
  double bareP99 = 0;
  for (auto& m : modes) {
    const auto f = m->Finish();
    if (bareP99 == 0) bareP99 = f.p99;
    std::printf("%-46s %8.1f %8.1f %9.1f %10.2f %6.1f %7zu %6zu %14zu\n", m->Name().c_str(), f.p50, f.p99, f.max,
                bareP99 > 0 ? f.p99 / bareP99 : 0.0, f.cpuPercent, f.seen, f.lost, f.excluded);
    out.Add(m->Name(), Row(f));
  }
  std::printf("goals: busy-waiting, p99 within 2x the bare busy-wait's; on a condition variable, p50 within 2x the "
              "bare busy-wait's (its p99 beside the bare sleeping loop's); at most 15 %% of a core per unit at 1 kHz\n");
}

// "--seconds N" among the arguments, else 10.
inline int SecondsArgument(int argc, char** argv) {
  int rounds = 10;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  return rounds;
}

}  // namespace send_instant
