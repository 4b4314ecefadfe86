// Send-instant error of the M4 output and of the AO output at 1 kHz, beside a bare busy-wait loop
// on the same 1 ms TAI grid, in the same run.
//
// Error = the instant the sample's first datagram entered the loopback receiver (the kernel's
// receive time stamp, SO_TIMESTAMPNS, taken in the sender's send call on loopback) minus the
// planned send instant carried in the quilp header. Every series is measured the same way:
//  - BareBusyWait: a thread spins on the TAI clock until each grid point and sends one datagram;
//    this bounds what any sender on this host can reach.
//  - M4Output: a busy-waiting producer (as the AO tasks thread is) writes one command per grid
//    point into M4OutputDataSync, 500 us ahead, with the grid point as send instant; the M4 output
//    thread (busy or condition variable) sends it as three frames.
//  - AoOutput: a busy-waiting producer writes one instrument command per grid point into
//    AoOutputDataSync, 500 us ahead; the AO output thread sends its four streams 100, 200, 300 and
//    400 us after it (the four streams' errors together).
// Counters: err_p50_us, err_p99_us, err_max_us, samples (measured), missing (planned, never seen:
// dropped late, or overwritten in the latest-value slot before the unit took it), late_dropped
// (M4 output) and producer_late (the producer itself handed the sample over after its instant, a
// sign of an overloaded host rather than of the unit). Duration per series: VORN_BENCH_SECONDS
// (default 10). The Time column is the length of the series, not a latency.
#include "configng/configDocument.hpp"
#include "fenwa/wire.hpp"
#include "hirlo/hirlo.hpp"
#include "sek/config.hpp"
#include "zarnlib/aoOutput.hpp"
#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/m4Output.hpp"
#include "zarnlib/runtimeMonitor.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using hirlo::Hirlo;
using namespace vorn::zarn;

constexpr auto kPeriod = 1ms;
constexpr auto kLead = 500us;  // how far ahead of its instant a producer hands a sample over

std::chrono::seconds SeriesLength() {
  const char* text = std::getenv("VORN_BENCH_SECONDS");
  return std::chrono::seconds(text != nullptr ? std::max(1, std::atoi(text)) : 10);
}

juv::configng::PykConfigNode Node(const std::string& yaml) {
  return juv::configng::PykConfigDocument::FromText("cfg:\n" + yaml).Instances()["cfg"];
}

// TAI minus CLOCK_REALTIME, for the kernel's receive time stamps: the TAI clock read between two
// realtime readings, from the tightest of a few tries (a preemption between the readings would
// shift a whole series).
std::int64_t TaiMinusRealtime() {
  const auto realtime = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  };
  std::int64_t best = 0;
  std::int64_t bestGap = std::numeric_limits<std::int64_t>::max();
  for (int i = 0; i < 50; ++i) {
    const std::int64_t before = realtime();
    const std::int64_t tai = Hirlo::now().time_since_epoch().count();
    const std::int64_t after = realtime();
    if (after - before < bestGap) {
      bestGap = after - before;
      best = tai - (before + after) / 2;
    }
  }
  return best;
}

// A loopback UDP socket that receives with kernel time stamps and records, for the first frame
// of every quilp sample, the stamp minus the planned instant in the quilp header.
class StampingReceiver {
 public:
  StampingReceiver() {
    m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    const int size = 8 << 20;
    ::setsockopt(m_fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof(a);
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_errorsNs.reserve(100000);
    m_topics.reserve(100000);
    m_thread = std::thread([this] { Run(); });
  }
  ~StampingReceiver() {
    m_stop = true;
    m_thread.join();
    ::close(m_fd);
  }
  std::uint16_t Port() const { return m_port; }

  // Stops receiving once nothing came for 50 ms, and returns the errors in ns.
  std::vector<std::int64_t> Finish() {
    while (Hirlo::now() - Hirlo::time_point(Hirlo::duration(m_lastArrival.load())) < 50ms) {
      std::this_thread::sleep_for(10ms);
    }
    m_stop = true;
    m_thread.join();
    m_thread = std::thread([] {});
    return m_errorsNs;
  }
  // The errors of one topic, after Finish.
  std::vector<std::int64_t> ErrorsOf(std::int32_t topic) const {
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < m_errorsNs.size(); ++i) {
      if (m_topics[i] == topic) out.push_back(m_errorsNs[i]);
    }
    return out;
  }

 private:
  void Run() {
    std::vector<std::byte> buffer(65536);
    std::array<char, 256> control{};
    const std::int64_t offset = TaiMinusRealtime();
    while (!m_stop.load()) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      iovec v{buffer.data(), buffer.size()};
      msghdr m{};
      m.msg_iov = &v;
      m.msg_iovlen = 1;
      m.msg_control = control.data();
      m.msg_controllen = control.size();
      const ssize_t n = ::recvmsg(m_fd, &m, 0);
      if (n < static_cast<ssize_t>(fenwa::v1::wire::kQuilpHeaderSize)) continue;
      fenwa::v1::wire::QuilpHeader h;
      if (fenwa::v1::wire::DecodeQuilpHeader(std::span(buffer.data(), static_cast<std::size_t>(n)), h, false)) continue;
      m_lastArrival = Hirlo::now().time_since_epoch().count();
      if (h.frame_index != 0) continue;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts{};
          std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
          const std::int64_t stamp = std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec + offset;
          m_errorsNs.push_back(stamp - h.time.ToTimePoint().time_since_epoch().count());
          m_topics.push_back(h.topic_id);
        }
      }
    }
  }

  int m_fd = -1;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<std::int64_t> m_lastArrival{0};
  std::vector<std::int64_t> m_errorsNs;  // receiver thread until Finish
  std::vector<std::int32_t> m_topics;    // of each error
  std::thread m_thread;
};

void Report(benchmark::State& state, std::vector<std::int64_t> errorsNs, std::size_t planned) {
  std::sort(errorsNs.begin(), errorsNs.end());
  state.counters["samples"] = static_cast<double>(errorsNs.size());
  state.counters["missing"] = static_cast<double>(planned > errorsNs.size() ? planned - errorsNs.size() : 0);
  if (errorsNs.empty()) return;
  const auto at = [&](std::size_t permille) {
    return static_cast<double>(errorsNs[std::min(errorsNs.size() - 1, errorsNs.size() * permille / 1000)]) / 1000.0;
  };
  state.counters["err_p50_us"] = at(500);
  state.counters["err_p99_us"] = at(990);
  state.counters["err_max_us"] = static_cast<double>(errorsNs.back()) / 1000.0;
}

// The grid points of one series: the first whole millisecond 20 ms from now, then one per period.
std::vector<Hirlo::time_point> Grid() {
  const auto first = std::chrono::ceil<std::chrono::milliseconds>(Hirlo::now().time_since_epoch() + 20ms);
  const auto count = static_cast<std::size_t>(SeriesLength() / kPeriod);
  std::vector<Hirlo::time_point> grid(count);
  for (std::size_t i = 0; i < count; ++i) grid[i] = Hirlo::time_point(first + i * kPeriod);
  return grid;
}

// Spins until t: the producers' pace, as the AO tasks and the instrument command input (both
// busy-waiting threads in operation) hand their samples over.
void SpinUntil(Hirlo::time_point t) {
  while (Hirlo::now() < t) {
  }
}

void BM_BareBusyWait(benchmark::State& state) {
  for (auto _ : state) {
    StampingReceiver receiver;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(receiver.Port());
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    const auto grid = Grid();
    std::thread sender([&] {
      std::array<std::byte, fenwa::v1::wire::kQuilpHeaderSize> datagram{};
      fenwa::v1::wire::QuilpHeader h;
      h.frame_count = 1;
      for (std::size_t i = 0; i < grid.size(); ++i) {
        h.sample_id = static_cast<std::uint32_t>(i);
        h.time = grid[i];
        fenwa::v1::wire::EncodeQuilpHeader(h, datagram.data());
        SpinUntil(grid[i]);
        (void)::send(fd, datagram.data(), datagram.size(), 0);
      }
    });
    sender.join();
    Report(state, receiver.Finish(), grid.size());
    ::close(fd);
  }
}

// The library as its set-up leaves it before the units are built.
void FreshLibrary() {
  DataSyncManager::CreateInstance();
  RuntimeMonitor::CreateInstance(sek::Config("zarn", "ERROR"));
}

void BM_M4Output(benchmark::State& state) {
  const bool busy = state.range(0) != 0;
  for (auto _ : state) {
    FreshLibrary();
    StampingReceiver receiver;
    M4Output output(Node(fmt::format("  busy: {}\n  ip_dest: 127.0.0.1\n  udp_dest: {}\n  quilp_topic: 40\n", busy,
                                     receiver.Port())));
    auto slot = DataSyncManager::GetInstance().GetOrRegisterDataSync<M4OutputDataSync>(
        M4OutputDataSync::InstanceTag::kDefault, busy);
    output.Start().get();
    std::vector<float> command(vorn::defs::M4_CMD_SIZE, 0.25f);
    const auto grid = Grid();
    std::size_t producerLate = 0;
    for (std::size_t i = 0; i < grid.size(); ++i) {
      SpinUntil(grid[i] - kLead);
      if (Hirlo::now() > grid[i]) ++producerLate;
      slot->SetData(std::span<const float, vorn::defs::M4_CMD_SIZE>(command.data(), command.size()), grid[i],
                    static_cast<std::uint32_t>(i + 1), Hirlo::time_point{});
    }
    auto errors = receiver.Finish();
    output.Stop();
    Report(state, std::move(errors), grid.size());
    state.counters["late_dropped"] = static_cast<double>(output.LateCommands());
    state.counters["producer_late"] = static_cast<double>(producerLate);
  }
  state.SetLabel(busy ? "busy-wait" : "condition variable");
}

void BM_AoOutput(benchmark::State& state) {
  const bool busy = state.range(0) != 0;
  for (auto _ : state) {
    FreshLibrary();
    StampingReceiver receiver;
    std::string yaml = fmt::format("  busy: {}\n  default_ip_src: 127.0.0.1\n", busy);
    const char* subNodes[] = {"m5_ptt_act", "fs_u4", "m4_setpoint_applied", "m4_cap_sens_act"};
    for (int i = 0; i < 4; ++i) {
      yaml += fmt::format("  {}:\n    ip_dest: 127.0.0.1\n    udp_dest: {}\n    quilp_topic: {}\n    send_delay: {} us\n",
                          subNodes[i], receiver.Port(), 901 + i, 100 * (i + 1));
    }
    AoOutput output(Node(yaml));
    auto trigger = DataSyncManager::GetInstance().GetOrRegisterDataSync<AoOutputDataSync>(
        AoOutputDataSync::InstanceTag::kDefault, busy);
    output.Start().get();
    const auto grid = Grid();
    std::size_t producerLate = 0;
    for (std::size_t i = 0; i < grid.size(); ++i) {
      SpinUntil(grid[i] - kLead);
      if (Hirlo::now() > grid[i]) ++producerLate;
      trigger->SetData(AoWavefrontCmdTimestamps{grid[i], Hirlo::now()}, static_cast<std::uint32_t>(i + 1),
                       Hirlo::time_point{});
    }
    auto errors = receiver.Finish();
    output.Stop();
    Report(state, std::move(errors), 4 * grid.size());
    for (int i = 0; i < 4; ++i) {
      auto own = receiver.ErrorsOf(901 + i);
      std::sort(own.begin(), own.end());
      if (!own.empty()) {
        state.counters[fmt::format("p99_us_{}", subNodes[i])] =
            static_cast<double>(own[std::min(own.size() - 1, own.size() * 99 / 100)]) / 1000.0;
      }
    }
    state.counters["producer_late"] = static_cast<double>(producerLate);
  }
  state.SetLabel(busy ? "busy-wait, 4 streams" : "condition variable, 4 streams");
}

}  // namespace

BENCHMARK(BM_BareBusyWait)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_M4Output)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AoOutput)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
