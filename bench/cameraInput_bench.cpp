// The imaging camera inputs on loopback at the cameras' sizes: a 960 x 816 peko frame (206 packets)
// and a full 2048 x 2048 Marana frame (943 packets; once more with the input told its sender, whose
// address every datagram is checked against), received by the input's own thread, cleaned and
// centroided in one region, and handed to its centroid-error resampler.
//
// Baseline measured in the same run: a bare loop that receives the same datagrams from a socket
// with the same settings (the sender check included) and copies them into one frame buffer, without
// any protocol.
//
// Throughput is measured receiver-bound: the consumer (bare loop or input thread) is held while the
// sender queues a batch of frames in the socket's buffer, then released, and the time from its
// wake-up to the end of the batch is measured (the wake-up itself, tens to hundreds of
// microseconds on a virtual machine, is left out of both); the two consumers take their batches in
// turn, on one CPU, and the sender (the benchmark thread) runs on another (CAMERA_BENCH_CPUS below).
// Counters:
//   bare_MBps, input_MBps  payload bytes per second of the two consumers, from the median batch;
//                          ratio_pct  input / bare
//   lat_p50_us, lat_p99_us, lat_max_us  from the moment a frame is complete (the input's receive
//                          returned it) to the moment its centroid error reaches the resampler
//   allocs_per_frame       operator new calls of the input per frame (must be 0)
//   lost_frames            frames that did not arrive (socket buffer too small for a batch)
//   consumer_cpu, sender_cpu  where they ran (-1: not placed)
// The Time column is not meaningful (one iteration holds all batches of both consumers).
#include "../zarn/zarnlib/test/cameraTestSupport.hpp"
#include "zarnlib/cameraInput/frameDump.hpp"
#include "zarnlib/cameraInput/imgMaranaInput.hpp"
#include "zarnlib/cameraInput/imgPekoInput.hpp"

#include "allocationCounter.hpp"
#include "placement.hpp"
#include "shortRun.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

using vorn::bench::g_allocations;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vorn::defs::CentroidError;

constexpr std::uint32_t kFramesPerBatch = 2;

// The hand-over between the sender (the benchmark thread) and a consumer: the consumer reports each
// batch done and then waits until the sender has queued the next one.
class Gate {
 public:
  // Consumer: batch b is taken (at time t); returns once batch b + 1 is queued, false when stopping.
  // The moment it wakes for batch b + 1 is that batch's start.
  bool Done(std::uint32_t b, Clock::time_point t) {
    std::unique_lock lock(m_mutex);
    m_done = b;
    m_doneAt = t;
    m_cv.notify_all();
    m_cv.wait(lock, [&] { return m_stop || m_go > b; });
    m_startAt = Clock::now();
    return !m_stop;
  }
  // Sender: waits (bounded) until batch b is done; how long the consumer took from its wake-up to
  // the end of the batch, or empty.
  std::optional<Clock::duration> AwaitDone(std::uint32_t b) {
    std::unique_lock lock(m_mutex);
    if (!m_cv.wait_for(lock, 2s, [&] { return m_done >= b && m_done != kNone; })) return std::nullopt;
    return m_doneAt - m_startAt;
  }
  void Go(std::uint32_t b) {
    std::lock_guard lock(m_mutex);
    m_go = b;
    m_cv.notify_all();
  }
  void Stop() {
    std::lock_guard lock(m_mutex);
    m_stop = true;
    m_cv.notify_all();
  }

 private:
  static constexpr std::uint32_t kNone = ~0u;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::uint32_t m_done = kNone;
  std::uint32_t m_go = 0;
  bool m_stop = false;
  Clock::time_point m_doneAt;
  Clock::time_point m_startAt;
};

// The camera's centroid-error resampler as the benchmark sees it: stamps each sample's arrival and,
// after the last frame of a batch, holds the input thread at the gate.
class StampingResampler final : public vorn::signal_processing::Resampler<CentroidError> {
 public:
  StampingResampler(Gate& gate, std::vector<Clock::time_point>& added) : m_gate(gate), m_added(added) {}
  bool HasSamples() override { return false; }
  std::optional<CentroidError> GetSample() override { return std::nullopt; }
  void AddSample(const CentroidError& sample) override {
    const Clock::time_point now = Clock::now();
    if (sample.sample_id < m_added.size()) m_added[sample.sample_id] = now;
    if (sample.sample_id % kFramesPerBatch == 0) m_gate.Done(sample.sample_id / kFramesPerBatch, now);
  }

 private:
  Gate& m_gate;
  std::vector<Clock::time_point>& m_added;
};

// An input that stamps the moment each frame is complete.
template <class Input>
class Stamped : public Input {
 public:
  Stamped(const juv::configng::PykConfigNode& node, std::vector<Clock::time_point>& complete)
      : Input(node), m_complete(complete) {}
  vorn::zarn::CameraInput::ReceiveResult Receive() override {
    auto result = Input::Receive();
    if (!result.first && result.second.leader && result.second.trailer) {
      const std::uint32_t id = result.second.leader->SampleId();
      if (id < m_complete.size()) m_complete[id] = Clock::now();
    }
    return result;
  }

 private:
  std::vector<Clock::time_point>& m_complete;
};

// One consumer (the bare loop or the input thread) held at its gate between batches. Frame ids: 0
// primes the consumer, batch b has ids (b - 1) * K + 1 .. b * K.
class Consumer {
 public:
  Consumer(camtest::BroxStream& stream, const std::vector<camtest::Datagrams>& frames, Gate& gate)
      : m_stream(stream), m_frames(frames), m_gate(gate) {}

  bool Prime() {
    m_stream.Send(m_frames[0]);
    return m_gate.AwaitDone(0).has_value();
  }
  // Queues batch b while the consumer waits, releases it and returns how long it took to take the
  // batch; empty when it did not within 2 s (frames lost).
  std::optional<double> Batch(std::uint32_t b) {
    for (std::uint32_t k = 1; k <= kFramesPerBatch; ++k) m_stream.Send(m_frames[(b - 1) * kFramesPerBatch + k]);
    m_gate.Go(b);
    const auto took = m_gate.AwaitDone(b);
    if (!took) return std::nullopt;
    return std::chrono::duration<double>(*took).count();
  }

 private:
  camtest::BroxStream& m_stream;
  const std::vector<camtest::Datagrams>& m_frames;
  Gate& m_gate;
};

// The bare loop: every datagram copied into one frame buffer, nothing else.
std::thread BareLoop(fenwa::v1::UdpRxSocket& socket, std::size_t frameBytes, std::size_t packets, Gate& gate,
                     int cpu) {
  return std::thread([&socket, frameBytes, packets, &gate, cpu] {
    const vorn::bench::PlacedHere placed(cpu);
    std::vector<std::byte> frame(frameBytes + 65536);
    const std::size_t header = fenwa::v1::wire::kQuilpHeaderSize + fenwa::v1::wire::kBroxHeaderSize;
    for (std::uint32_t b = 0;; ++b) {
      const std::size_t want = b == 0 ? packets : packets * kFramesPerBatch;
      std::size_t offset = 0;
      for (std::size_t n = 0; n < want; ++n) {
        std::span<const std::byte> d;
        if (socket.Receive(d, 200ms)) break;
        if (d.size() > header) {
          std::memcpy(frame.data() + (offset % frameBytes), d.data() + header, d.size() - header);
          offset += d.size() - header;
        }
      }
      benchmark::DoNotOptimize(frame.data());
      if (!gate.Done(b, Clock::now())) return;
    }
  });
}

// The consumers' CPU (the bare loop and the input's thread take turns on it) and the sender's:
// CAMERA_BENCH_CPUS="a,b", default the last two CPUs this process may use; -1 each when there are
// fewer than two. Unplaced, each run drew its own placement (a consumer beside the sender, or
// beside other work, or moved between batches) and the ratio moved with it.
std::pair<int, int> BenchCpus() {
  if (const char* list = std::getenv("CAMERA_BENCH_CPUS")) {
    int a = -1, b = -1;
    if (std::sscanf(list, "%d,%d", &a, &b) == 2) return {a, b};
  }
  const std::vector<int> cpus = vorn::bench::AllowedCpus();
  if (cpus.size() < 2) return {-1, -1};
  return {cpus[cpus.size() - 1], cpus[cpus.size() - 2]};
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// With `sender`, the input and the bare loop's socket both take that host's datagrams only.
template <class Input>
void Measure(benchmark::State& state, std::string yaml, std::size_t frameBytes, std::size_t packets,
             const std::function<std::vector<std::uint16_t>()>& makeFrame, const std::vector<std::byte>& ext,
             std::uint32_t batches, std::uint64_t rxbuf, const std::string& sender = "") {
  camtest::Registries registries;
  const std::uint32_t frameCount = 1 + batches * kFramesPerBatch;
  const auto pixels = makeFrame();

  // Bare loop on a socket of the input's settings.
  fenwa::v1::UdpRxSocket::Config rx = vorn::zarn::CameraInput::CameraUdpDefaults(rxbuf);
  rx.ip.listen = fenwa::v1::Ipv4("127.0.0.1");
  if (!sender.empty()) {
    rx.sender = fenwa::v1::UdpRxSocket::Config::Sender{fenwa::v1::Ipv4(sender), 0};
    yaml += "  sender: " + sender + "\n";
  }
  fenwa::v1::UdpRxSocket bareSocket(rx, nullptr);
  camtest::BroxStream bareStream(bareSocket.LocalPort(), static_cast<std::uint16_t>(packets),
                                 static_cast<std::uint8_t>(ext.size()), static_cast<std::uint32_t>(frameBytes / 2));
  std::vector<camtest::Datagrams> frames;
  for (std::uint32_t id = 0; id < frameCount; ++id) frames.push_back(bareStream.Make(id, ext, pixels));

  // The input, with the stamping resampler in place of its camera's, on the consumers' CPU.
  const auto [consumerCpu, senderCpu] = BenchCpus();
  const int port = vorn::testing::FreeUdpPort();
  const auto node = camtest::Node(fmt::format(fmt::runtime(yaml), port) +
                                  (consumerCpu < 0 ? std::string() : fmt::format("  cpu: {}\n", consumerCpu)));
  Gate gate;
  std::vector<Clock::time_point> complete(frameCount), added(frameCount);
  const vorn::defs::Camera camera = vorn::defs::CameraFromName(node["camera_id"].As<std::string>());
  vorn::zarn::ResamplerManager::GetInstance().RegisterResampler(
      {std::type_index(typeid(CentroidError)), "default_resampler", static_cast<int>(camera)},
      std::make_shared<StampingResampler>(gate, added));
  Stamped<Input> input(node, complete);
  camtest::BroxStream inputStream(port, static_cast<std::uint16_t>(packets), static_cast<std::uint8_t>(ext.size()),
                                  static_cast<std::uint32_t>(frameBytes / 2));
  vorn::zarn::PekoImagingDumpFlag().Take();  // no dump while measuring
  vorn::zarn::MaranaDumpFlag().Take();

  for (auto _ : state) {
    // The two consumers take their batches in turn, so that both see the same machine.
    Gate bareGate;
    std::thread bare = BareLoop(bareSocket, frameBytes, packets, bareGate, consumerCpu);
    input.Start().get();
    const vorn::bench::PlacedHere placed(senderCpu);
    Consumer bareConsumer(bareStream, frames, bareGate), inputConsumer(inputStream, frames, gate);
    std::vector<double> bareSeconds, inputSeconds;
    bareSeconds.reserve(batches);
    inputSeconds.reserve(batches);
    std::size_t lost = 0, allocs = 0;
    if (bareConsumer.Prime() && inputConsumer.Prime()) {
      for (std::uint32_t b = 1; b <= batches; ++b) {
        if (const auto t = bareConsumer.Batch(b))
          bareSeconds.push_back(*t);
        else
          lost += kFramesPerBatch;
        const std::size_t allocsBefore = g_allocations.load();
        if (const auto t = inputConsumer.Batch(b))
          inputSeconds.push_back(*t);
        else
          lost += kFramesPerBatch;
        allocs += g_allocations.load() - allocsBefore;
      }
    } else {
      lost = 2 * batches * kFramesPerBatch;
    }
    bareGate.Stop();
    gate.Stop();
    bare.join();
    input.Stop();

    const double bytes = static_cast<double>(kFramesPerBatch * frameBytes);
    const double bareMedian = Median(bareSeconds), inputMedian = Median(inputSeconds);
    const double bareMBps = bareMedian > 0 ? bytes / bareMedian / 1e6 : 0;
    const double inputMBps = inputMedian > 0 ? bytes / inputMedian / 1e6 : 0;
    std::vector<double> us;
    for (std::uint32_t id = 1; id < frameCount; ++id) {
      if (added[id] != Clock::time_point{} && complete[id] != Clock::time_point{}) {
        us.push_back(std::chrono::duration<double, std::micro>(added[id] - complete[id]).count());
      }
    }
    std::sort(us.begin(), us.end());
    state.counters["bare_MBps"] = bareMBps;
    state.counters["input_MBps"] = inputMBps;
    state.counters["ratio_pct"] = bareMBps > 0 ? 100.0 * inputMBps / bareMBps : 0;
    if (!us.empty()) {
      state.counters["lat_p50_us"] = us[us.size() / 2];
      state.counters["lat_p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
      state.counters["lat_max_us"] = us.back();
    }
    state.counters["allocs_per_frame"] = static_cast<double>(allocs) / (batches * kFramesPerBatch);
    state.counters["lost_frames"] = static_cast<double>(lost);
    state.counters["consumer_cpu"] = consumerCpu;
    state.counters["sender_cpu"] = placed.Placed() ? senderCpu : -1;
  }
}

void BM_PekoImagingInput(benchmark::State& state) {
  camtest::PekoCalibration calibration;
  const std::string yaml =
      "  camera_id: IMG_GP1\n  busy: true\n  listen_ip: 127.0.0.1\n  listen_udp: {}\n  iface_name: lo\n"
      "  timeout: 100 ms\n  cent_box: [40, 20]\n  refpos: [420.0, 408.0]\n"
      "  noise_removal: {{dark_path: calib/peko_dark.fits, flat_path: calib/peko_flat.fits}}\n";
  Measure<vorn::zarn::ImgPekoInput>(
      state, yaml, 960 * 816 * 2, vorn::zarn::kPekoPackets,
      [&] { return calibration.Scramble(camtest::SpotImage(840, 816, 421.25, 407.5)); },
      camtest::ExposureBytes(hirlo::Hirlo::now()), vorn::bench::ShortCount(300u, 10u), vorn::zarn::kPekoRxbufSize);
  state.SetLabel("960 x 816 peko frame, 206 packets, batches of 2");
}
BENCHMARK(BM_PekoImagingInput)->Iterations(1)->Unit(benchmark::kMillisecond);

// sender: the input (and the bare loop) told its sender, every datagram's source checked
// (docs/camera-inputs.md).
void MaranaImagingInput(benchmark::State& state, const std::string& sender) {
  camtest::MaranaCalibration calibration;
  const std::string yaml =
      "  camera_id: IMG_PDS\n  busy: true\n  listen_ip: 127.0.0.1\n  listen_udp: {}\n  iface_name: lo\n"
      "  timeout: 100 ms\n  cent_box: [40, 20]\n  refpos: [1000.0, 1000.0]\n"
      "  noise_removal: {{dark_path: calib/marana_dark.fits, flat_path: calib/marana_flat.fits}}\n";
  std::vector<std::byte> ext(28);
  hirlo::detail::TransportTimepoint(hirlo::Hirlo::now()).ToBytes(ext.data());
  const std::uint32_t words[] = {512, 2048, 2048, 0, 0};
  for (std::size_t i = 0; i < 5; ++i) fenwa::v1::wire::StoreBe32(&ext[8 + 4 * i], words[i]);
  Measure<vorn::zarn::ImgMaranaInput>(
      state, yaml, 2048 * 2048 * 2, vorn::zarn::ImgMaranaInput::kPackets,
      [] { return camtest::SpotImage(2048, 2048, 1001.25, 999.5, 1.5, 30000.0, 0); }, ext, 60,
      vorn::zarn::ImgMaranaInput::kRxbufSize, sender);
  state.SetLabel(std::string("2048 x 2048 Marana frame, 943 packets, batches of 2") +
                 (sender.empty() ? "" : ", sender 127.0.0.1 checked"));
}
void BM_MaranaImagingInput(benchmark::State& state) { MaranaImagingInput(state, ""); }
BENCHMARK(BM_MaranaImagingInput)->Iterations(1)->Unit(benchmark::kMillisecond);
void BM_MaranaImagingInputWithSender(benchmark::State& state) { MaranaImagingInput(state, "127.0.0.1"); }
BENCHMARK(BM_MaranaImagingInputWithSender)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
