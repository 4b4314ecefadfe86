// Loopback send -> receive of quilp and brox samples at 1 kHz (24 B, 21,416 B and 1,566,720 B, the
// sizes of the M5 command, the M4 command and a peko camera frame), next to a bare UDP ping-pong
// measured in the same run, which bounds what any protocol over these sockets can reach.
//
// Each benchmark iteration is one sample sent on a 1 ms grid; a receiver thread (blocking, not
// spinning) stamps each complete sample. Counters: one-way latency (receiver's TAI clock minus the
// time stamp the sender put into the header just before sending) as mean, p50, p99 and max in
// microseconds, and the share of samples lost. The ping-pong reports half its round trip as the
// one-way figure; the bare one-way datagram is stamped like the protocols' samples. The Time column
// is the pacing period, not a latency.
#include "fenwa/brox.hpp"
#include "fenwa/quilp.hpp"
#include "fenwa/udpSocket.hpp"
#include "hirlo/hirlo.hpp"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace fenwa::v1;
using hirlo::Hirlo;

constexpr auto kPeriod = 1ms;

UdpRxSocket::Config RxConfig(std::uint64_t rxbuf) {
  UdpRxSocket::Config c;
  c.ip.listen = Ipv4("127.0.0.1");
  c.recv_batch = 10;
  c.rxbuf_size = rxbuf;
  return c;
}

UdpTxSocket::Config TxConfig(std::uint16_t port) {
  UdpTxSocket::Config c;
  c.ip.dst = Ipv4("127.0.0.1");
  c.udp.dst = port;
  return c;
}

// Sleeps until the next point of the 1 ms grid.
class Pacer {
 public:
  Pacer() { clock_gettime(CLOCK_MONOTONIC, &m_next); }
  void Wait() {
    m_next.tv_nsec += std::chrono::nanoseconds(kPeriod).count();
    if (m_next.tv_nsec >= 1'000'000'000) {
      m_next.tv_nsec -= 1'000'000'000;
      ++m_next.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &m_next, nullptr) != 0) {
    }
  }

 private:
  timespec m_next{};
};

// Latencies by sample id, written by the receiver thread, read after it has been joined.
struct Latencies {
  explicit Latencies(std::size_t n) : ns(n, -1) {}
  void Record(std::uint32_t id, Hirlo::time_point sent) {
    if (id < ns.size()) ns[id] = (Hirlo::now() - sent).count();
    received.fetch_add(1, std::memory_order_relaxed);
  }
  void Report(benchmark::State& state, double scale = 1.0) const {
    std::vector<double> us;
    for (auto v : ns) {
      if (v >= 0) us.push_back(static_cast<double>(v) * scale / 1000.0);
    }
    std::sort(us.begin(), us.end());
    const double sent = static_cast<double>(ns.size());
    state.counters["lost_pct"] = 100.0 * (sent - static_cast<double>(us.size())) / sent;
    if (us.empty()) return;
    double sum = 0;
    for (double v : us) sum += v;
    state.counters["lat_mean_us"] = sum / static_cast<double>(us.size());
    state.counters["lat_p50_us"] = us[us.size() / 2];
    state.counters["lat_p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["lat_max_us"] = us.back();
  }
  std::vector<std::int64_t> ns;
  std::atomic<std::size_t> received{0};
};

// Waits (bounded) until the receiver has seen every sample or nothing more arrives.
void Drain(const Latencies& l, std::size_t sent) {
  std::size_t last = l.received.load();
  for (int quiet = 0; quiet < 5 && last < sent;) {
    std::this_thread::sleep_for(20ms);
    const std::size_t now = l.received.load();
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
}

void BM_QuilpLoopback(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto frames = static_cast<std::uint16_t>(state.range(1));
  UdpRxSocket rxSocket(RxConfig(1 << 20), nullptr);
  UdpTxSocket txSocket(TxConfig(rxSocket.LocalPort()), nullptr);
  quilp::Receiver::Config rc;
  rc.num_frames = frames;
  quilp::Receiver rx(rc, rxSocket, nullptr);
  quilp::Sender::Config sc;
  sc.num_frames = frames;
  quilp::Sender tx(sc, txSocket, nullptr);

  Latencies lat(static_cast<std::size_t>(state.max_iterations));
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    std::vector<std::byte> buf(size);
    while (!stop.load()) {
      auto [e, p] = rx.ReceiveSample(buf, 20ms);
      if (!e) lat.Record(p->SampleId(), p->Timestamp().ToTimePoint());
    }
  });
  const std::vector<std::byte> payload(size, std::byte{0x5A});
  Pacer pacer;
  std::uint32_t id = 0;
  for (auto _ : state) {
    pacer.Wait();
    tx.SetSampleId(id++);
    benchmark::DoNotOptimize(tx.SendSample(payload, Hirlo::now()));
  }
  Drain(lat, id);
  stop = true;
  receiver.join();
  lat.Report(state);
  state.counters["rx_dropped"] = static_cast<double>(rx.DroppedSamples());
  state.SetLabel(std::to_string(size) + " B in " + std::to_string(frames) + " frames");
}
BENCHMARK(BM_QuilpLoopback)->Args({24, 1})->Args({21416, 3})->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_BroxLoopback(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto packets = static_cast<std::uint16_t>(state.range(1));
  UdpRxSocket rxSocket(RxConfig(4'700'160), nullptr);  // the peko inputs' buffer: three frames
  UdpTxSocket txSocket(TxConfig(rxSocket.LocalPort()), nullptr);
  quilp::Receiver::Config qc;
  qc.num_frames = packets;
  brox::Receiver::Config bc;
  bc.endianness = brox::kLittleEndian;
  bc.leader_extended_info_size = 8;
  bc.data_unit_size = 2;
  bc.buf_samples = 2;
  brox::Receiver rx(bc,
                    brox::Receiver::QuilpReceiverPtr(new quilp::Receiver(qc, rxSocket, nullptr),
                                                     [](quilp::Receiver* r) { delete r; }),
                    nullptr);
  quilp::Sender::Config qs;
  qs.num_frames = packets;
  quilp::Sender qtx(qs, txSocket, nullptr);
  brox::Sender::Config bs;
  bs.endianness = brox::kLittleEndian;
  bs.leader_extended_info_size = 8;
  bs.frame_size = static_cast<std::uint32_t>(size / 2);
  brox::Sender tx(bs, qtx);

  Latencies lat(static_cast<std::size_t>(state.max_iterations));
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    std::vector<std::byte> frame(size), ext(8);
    while (!stop.load()) {
      auto [e, s] = rx.ReceiveSample(ext, frame, {}, 20ms);
      if (!e) lat.Record(s.leader->SampleId(), s.leader->Timestamp().ToTimePoint());
    }
  });
  const std::vector<std::byte> payload(size, std::byte{0x33}), exposure(8);
  Pacer pacer;
  std::uint32_t id = 0;
  for (auto _ : state) {
    pacer.Wait();
    tx.SetSampleId(id++);
    benchmark::DoNotOptimize(tx.SendSample(exposure, payload, {}, Hirlo::now()));
  }
  Drain(lat, id);
  stop = true;
  receiver.join();
  lat.Report(state);
  state.counters["rx_dropped"] = static_cast<double>(rx.DroppedSamples());
  state.SetLabel(std::to_string(size) + " B in " + std::to_string(packets) + " packets");
}
BENCHMARK(BM_BroxLoopback)->Args({1566720, 206})->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The bound: one datagram out and back over plain sockets, no protocol; half the round trip.
void BM_BareUdpPingPong(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  UdpRxSocket echoIn(RxConfig(1 << 20), nullptr);
  UdpRxSocket pingIn(RxConfig(1 << 20), nullptr);
  UdpTxSocket pingOut(TxConfig(echoIn.LocalPort()), nullptr);
  UdpTxSocket echoOut(TxConfig(pingIn.LocalPort()), nullptr);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (!stop.load()) {
      std::span<const std::byte> d;
      if (!echoIn.Receive(d, 20ms)) {
        ::iovec v{const_cast<std::byte*>(d.data()), d.size()};
        (void)echoOut.Send({&v, 1});
      }
    }
  });
  std::vector<std::byte> payload(size, std::byte{0x11});
  Latencies lat(static_cast<std::size_t>(state.max_iterations));
  Pacer pacer;
  std::uint32_t id = 0;
  for (auto _ : state) {
    pacer.Wait();
    const Hirlo::time_point sent = Hirlo::now();
    ::iovec v{payload.data(), payload.size()};
    (void)pingOut.Send({&v, 1});
    std::span<const std::byte> back;
    if (!pingIn.Receive(back, 50ms)) lat.Record(id, sent);
    ++id;
  }
  stop = true;
  echo.join();
  lat.Report(state, 0.5);
  state.SetLabel(std::to_string(size) + " B datagram, half round trip");
}
BENCHMARK(BM_BareUdpPingPong)->Arg(24)->Arg(21416)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The same bound measured the way the protocol runs above: plain datagrams carrying their send time,
// stamped by a blocking receiver thread (one cold wake-up per sample, as for quilp).
void BM_BareUdpOneWay(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  UdpRxSocket rxSocket(RxConfig(1 << 20), nullptr);
  UdpTxSocket txSocket(TxConfig(rxSocket.LocalPort()), nullptr);
  Latencies lat(static_cast<std::size_t>(state.max_iterations));
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    while (!stop.load()) {
      std::span<const std::byte> d;
      if (!rxSocket.Receive(d, 20ms) && d.size() >= 12) {
        std::uint32_t id;
        std::int64_t ns;
        std::memcpy(&id, d.data(), 4);
        std::memcpy(&ns, d.data() + 4, 8);
        lat.Record(id, Hirlo::time_point(Hirlo::duration(ns)));
      }
    }
  });
  std::vector<std::byte> payload(std::max<std::size_t>(size, 12), std::byte{0x22});
  Pacer pacer;
  std::uint32_t id = 0;
  for (auto _ : state) {
    pacer.Wait();
    const std::int64_t ns = Hirlo::now().time_since_epoch().count();
    std::memcpy(payload.data(), &id, 4);
    std::memcpy(payload.data() + 4, &ns, 8);
    ::iovec v{payload.data(), payload.size()};
    (void)txSocket.Send({&v, 1});
    ++id;
  }
  Drain(lat, id);
  stop = true;
  receiver.join();
  lat.Report(state);
  state.SetLabel(std::to_string(size) + " B datagram, one way");
}
BENCHMARK(BM_BareUdpOneWay)->Arg(24)->Arg(21416)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
