// When does the M5 command really leave? The M5 output at 1 kHz for 10 s, once waiting for its
// send instants by busy-waiting and once on a condition variable, beside a bare busy-wait loop that
// sends the same 24-byte quilp sample on the same grid, all in one run.
//
// Send-instant error = the moment the datagram reached the loopback device minus the planned
// instant in its header. The moment is the kernel's receive time stamp (SO_TIMESTAMPNS) of a
// listening socket: on loopback the datagram is stamped while the sender's system call delivers
// it, so the receiver's own wake-up does not enter; the stamp (CLOCK_REALTIME) is put on the TAI
// clock with an offset measured at start. Every mode is measured the same way.
//
// Each benchmark iteration is one grid point t_k (1 ms apart). For the M5 output a producer writes
// the command into M5OutputDataSync at t_k - 500 us, stamped t_k - 500 us, so the unit's send
// instant is t_k. Counters in microseconds: p50, p99, max of the error; lost = samples never seen.
// After the benchmarks a summary prints each mode's p99 against the bare loop's (goal: <= 2x).
#include "fenwa/quilp.hpp"
#include "fenwa/udpSocket.hpp"
#include "hirlo/hirlo.hpp"
#include "sek/config.hpp"
#include "shmif/shmIf.hpp"
#include "vorn/defs/telescopeStreamTypes.hpp"
#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/m5Output.hpp"
#include "zarnlib/runtimeMonitor.hpp"

#include "configng/configDocument.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using hirlo::Hirlo;
namespace fv = fenwa::v1;

constexpr auto kPeriod = 1ms;
constexpr auto kLead = 500us;  // the producer writes this long before the grid point

std::int64_t RealtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// TAI minus CLOCK_REALTIME, the median of a few close readings.
std::int64_t TaiOffset() {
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

// A UDP socket on 127.0.0.1 that notes, per quilp sample id, the kernel's receive stamp minus the
// planned instant in the header.
class StampingListener {
 public:
  explicit StampingListener(std::size_t samples) : m_errorNs(samples, kNone), m_excluded(samples, 0) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
    const int rcvbuf = 1 << 20;
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_taiOffset = TaiOffset();
    m_thread = std::thread([this] { Run(); });
  }
  ~StampingListener() {
    m_stop = true;
    m_thread.join();
    ::close(m_fd);
  }
  std::uint16_t Port() const { return m_port; }
  std::size_t Received() const { return m_received.load(); }
  // Leaves the sample out of the figures (before it is sent).
  void Exclude(std::uint32_t id) {
    if (id < m_excluded.size()) m_excluded[id] = 1;
  }

  // Waits up to 2 s for the samples still on their way.
  void Drain(std::size_t expected) const {
    for (int i = 0; i < 200 && Received() < expected; ++i) std::this_thread::sleep_for(10ms);
  }

  void Report(benchmark::State& state, const std::string& mode) {
    std::vector<double> us;
    std::size_t lost = 0;
    for (std::size_t id = 0; id < m_errorNs.size(); ++id) {
      if (m_excluded[id]) continue;
      if (m_errorNs[id] == kNone) {
        ++lost;
      } else {
        us.push_back(static_cast<double>(m_errorNs[id]) / 1000.0);
      }
    }
    std::sort(us.begin(), us.end());
    state.counters["lost"] = static_cast<double>(lost);
    if (us.empty()) return;
    const double p50 = us[us.size() / 2];
    const double p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["err_p50_us"] = p50;
    state.counters["err_p99_us"] = p99;
    state.counters["err_max_us"] = us.back();
    state.counters["err_min_us"] = us.front();
    Results()[mode] = {p50, p99, us.back(), us.size()};
  }

  struct Figures {
    double p50, p99, max;
    std::size_t n;
  };
  static std::map<std::string, Figures>& Results() {
    static std::map<std::string, Figures> results;
    return results;
  }

 private:
  static constexpr std::int64_t kNone = INT64_MIN;

  void Run() {
    std::array<std::byte, 256> buffer{};
    alignas(cmsghdr) std::array<char, 256> control{};
    while (!m_stop.load()) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      iovec iov{buffer.data(), buffer.size()};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      const ssize_t n = ::recvmsg(m_fd, &msg, 0);
      if (n < 28) continue;
      std::int64_t stamp = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts;
          std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
          stamp = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
        }
      }
      if (stamp == 0) continue;
      std::uint32_t idBe;
      std::memcpy(&idBe, buffer.data() + 16, 4);
      const std::uint32_t id = ntohl(idBe);
      const Hirlo::time_point planned = hirlo::detail::TransportTimepoint::FromBytes(buffer.data() + 20);
      if (id < m_errorNs.size()) m_errorNs[id] = stamp + m_taiOffset - planned.time_since_epoch().count();
      m_received.fetch_add(1);
    }
  }

  int m_fd = -1;
  std::uint16_t m_port = 0;
  std::int64_t m_taiOffset = 0;
  std::vector<std::int64_t> m_errorNs;  // written by the listener thread, read after Drain
  std::vector<std::uint8_t> m_excluded;  // written by the producer, read after Drain
  std::atomic<std::size_t> m_received{0};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// The grid: whole milliseconds of the TAI clock, starting 20 ms from now.
Hirlo::time_point FirstGridPoint() {
  return Hirlo::time_point(std::chrono::ceil<std::chrono::milliseconds>(Hirlo::now().time_since_epoch() + 20ms));
}

void BM_BareBusyWait(benchmark::State& state) {
  StampingListener listener(static_cast<std::size_t>(state.max_iterations));
  fv::UdpTxSocket::Config sc;
  sc.ip.dst = fv::Ipv4("127.0.0.1");
  sc.udp.dst = listener.Port();
  fv::UdpTxSocket socket(sc, nullptr);
  fv::quilp::Sender::Config qc;
  qc.num_frames = 1;
  fv::quilp::Sender sender(qc, socket, nullptr);
  vorn::defs::M5Command command{};
  const auto payload = std::as_bytes(std::span(&command, 1));
  Hirlo::time_point t = FirstGridPoint();
  std::uint32_t id = 0;
  for (auto _ : state) {
    while (Hirlo::now() < t) {
    }
    sender.SetSampleId(id++);
    benchmark::DoNotOptimize(sender.SendSample(payload, t));
    t += kPeriod;
  }
  listener.Drain(id);
  listener.Report(state, "bare busy-wait");
}

void RunM5Output(benchmark::State& state, bool busy) {
  const std::string mode = busy ? "M5Output busy-wait" : "M5Output condition variable";
  StampingListener listener(static_cast<std::size_t>(state.max_iterations));
  vorn::zarn::DataSyncManager::CreateInstance();
  const auto node = juv::configng::PykConfigDocument::FromText(
                        fmt::format("cfg:\n  busy: {}\n  send_interval: 1 ms\n  ip_dest: 127.0.0.1\n  udp_dest: {}\n",
                                    busy ? "true" : "false", listener.Port()))
                        .Instances()["cfg"];
  vorn::zarn::M5Output unit(node);
  auto slot = vorn::zarn::DataSyncManager::GetInstance().GetOrRegisterDataSync<vorn::zarn::M5OutputDataSync>(
      vorn::zarn::M5OutputDataSync::InstanceTag::kDefault, busy);
  unit.Start().wait();
  Hirlo::time_point t = FirstGridPoint();
  std::uint32_t id = 0;
  std::size_t late = 0;
  for (auto _ : state) {
    const Hirlo::time_point write = t - kLead;
    const auto left = write - Hirlo::now();
    if (left > 0ns) std::this_thread::sleep_for(left);
    // A command written less than half the lead before its grid point measures the producer (this
    // thread, starved on a loaded host), not the unit: left out of the figures, counted apart.
    if (Hirlo::now() > t - kLead / 2) {
      ++late;
      listener.Exclude(id);
    }
    slot->SetData(vorn::defs::FloatVectorTT{1e-6f, -1e-6f}, id++, write);
    t += kPeriod;
  }
  listener.Drain(id);
  unit.Stop();
  listener.Report(state, mode);
  state.counters["failed_sends"] = static_cast<double>(unit.FailedSends());
  state.counters["producer_late"] = static_cast<double>(late);
}

void BM_M5OutputBusyWait(benchmark::State& state) { RunM5Output(state, true); }
void BM_M5OutputConditionVariable(benchmark::State& state) { RunM5Output(state, false); }

constexpr std::int64_t kSamples = 10'000;  // 10 s at 1 kHz
BENCHMARK(BM_BareBusyWait)->Iterations(kSamples)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_M5OutputBusyWait)->Iterations(kSamples)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_M5OutputConditionVariable)->Iterations(kSamples)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  vorn::common::shmif::ShmIf::Setup(fmt::format("vbench{}_", ::getpid()));
  vorn::zarn::RuntimeMonitor::CreateInstance(sek::Config("zarn", "ERROR"));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const auto& r = StampingListener::Results();
  const auto bare = r.find("bare busy-wait");
  std::printf("\nSend-instant error (actual - planned), 1 kHz, %lld samples per mode, microseconds:\n",
              static_cast<long long>(kSamples));
  std::printf("%-28s %8s %8s %8s %10s\n", "mode", "p50", "p99", "max", "p99/bare");
  for (const auto& [mode, f] : r) {
    const double ratio = bare != r.end() && bare->second.p99 > 0 ? f.p99 / bare->second.p99 : 0.0;
    std::printf("%-28s %8.1f %8.1f %8.1f %10.2f\n", mode.c_str(), f.p50, f.p99, f.max, ratio);
  }
  std::printf("goal: p99 within 2x the bare loop's\n");
  vorn::common::shmif::ShmIf::Teardown();
  return 0;
}
