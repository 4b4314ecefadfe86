// A corvi camera's frames through the corvi input and its image-processing thread, at the camera's
// size (240 x 240 pixels, 62 packets), to the centroid error in the camera's resampler; the region
// is the 20 x 20 box of the default configuration.
//
// Measured per frame, one frame at a time (the next is sent once the previous centroid error has
// arrived), each beside the bound that it cannot beat, in the same run:
//   BM_CorviFrameToCentroidError  from the moment the last datagram (the trailer) of a frame is
//                                 handed to the socket to the moment its centroid error reaches the resampler
//                                 (loopback, brox assembly, the copy into the slot, the wake-up of
//                                 the image-processing thread, noise removal and centroiding)
//   BM_CorviSlotToCentroidError   from the corvi input's write into the slot (including that copy)
//                                 to the centroid error: the hand-over and the processing alone
//   BM_BareFrameReceive           the bound of the loopback part: the same 62 datagrams per frame
//                                 taken by a bare receive loop on a socket of the same settings
//   baseline in each: copy_p50_us, copy_p99_us  one copy of the 115200-byte frame (memcpy into another
//                                 buffer), timed the same way
// Counters: lat_p50_us, lat_p99_us, lat_max_us, copy_p50_us, copy_p99_us, ratio_p50 (latency /
// copy), allocs_per_frame (operator new calls per frame while measuring; must be 0), lost_frames.
// The Time column is not meaningful (one iteration holds every frame).
#include "../zarn/zarnlib/test/corviTestSupport.hpp"
#include "zarnlib/cameraInput/cameraInput.hpp"
#include "zarnlib/cameraInput/corviInput.hpp"
#include "zarnlib/cameraInput/imageProcessing.hpp"

#include "allocationCounter.hpp"
#include "percentiles.hpp"
#include "shortRun.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

using vorn::bench::g_allocations;
using vorn::bench::Of;
using vorn::bench::Percentiles;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vorn::defs::CentroidError;

// The camera's centroid-error resampler as the benchmark sees it: stamps each sample's arrival.
class StampingResampler final : public vorn::signal_processing::Resampler<CentroidError> {
 public:
  explicit StampingResampler(std::vector<Clock::time_point>& added) : m_added(added) {}
  bool HasSamples() override { return false; }
  std::optional<CentroidError> GetSample() override { return std::nullopt; }
  void AddSample(const CentroidError& sample) override {
    if (sample.sample_id < m_added.size()) m_added[sample.sample_id] = Clock::now();
    m_last.store(sample.sample_id, std::memory_order_release);
  }
  // Spins until the sample of that id has arrived; false after 2 s.
  bool Await(std::uint32_t id) const {
    const Clock::time_point deadline = Clock::now() + 2s;
    while (m_last.load(std::memory_order_acquire) != id) {
      if (Clock::now() > deadline) return false;
    }
    return true;
  }

 private:
  std::vector<Clock::time_point>& m_added;
  std::atomic<std::uint32_t> m_last{0};
};

// Puts a stamping resampler in place of IMG_GP1's centroid-error resampler (before the units ask).
std::shared_ptr<StampingResampler> InstallStampingResampler(std::vector<Clock::time_point>& added) {
  auto resampler = std::make_shared<StampingResampler>(added);
  vorn::zarn::ResamplerManager::GetInstance().RegisterResampler(
      {std::type_index(typeid(CentroidError)), "default_resampler", 0}, resampler);
  return resampler;
}

// One copy of a corvi frame, timed like a frame, n times.
Percentiles CopyBaseline(std::uint32_t n) {
  const vorn::zarn::VisImgDataCorvi source = corvitest::Image({{120, 120, 1000}}, 100);
  auto target = std::make_unique<vorn::zarn::VisImgDataCorvi>();
  std::vector<double> us;
  us.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const Clock::time_point t0 = Clock::now();
    std::memcpy(target.get(), &source, sizeof(source));
    benchmark::ClobberMemory();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  benchmark::DoNotOptimize(target->pixels[0]);
  return Of(std::move(us));
}

void Report(benchmark::State& state, const std::vector<Clock::time_point>& start,
            const std::vector<Clock::time_point>& added, std::size_t allocs, std::uint32_t frames) {
  std::vector<double> us;
  std::uint32_t lost = 0;
  for (std::uint32_t id = 1; id <= frames; ++id) {
    if (added[id] == Clock::time_point{} || start[id] == Clock::time_point{}) {
      ++lost;
      continue;
    }
    us.push_back(std::chrono::duration<double, std::micro>(added[id] - start[id]).count());
  }
  const Percentiles latency = Of(std::move(us));
  const Percentiles copy = CopyBaseline(frames);
  state.counters["lat_p50_us"] = latency.p50;
  state.counters["lat_p99_us"] = latency.p99;
  state.counters["lat_max_us"] = latency.max;
  state.counters["copy_p50_us"] = copy.p50;
  state.counters["copy_p99_us"] = copy.p99;
  state.counters["ratio_p50"] = copy.p50 > 0 ? latency.p50 / copy.p50 : 0;
  state.counters["allocs_per_frame"] = static_cast<double>(allocs) / frames;
  state.counters["lost_frames"] = lost;
}

constexpr int kTopic = 7;

std::string Entry(int port) {
  return corvitest::EntryYaml(
      "IMG_GP1", port, kTopic,
      "  image_processing:\n    camera_id: IMG_GP1\n    busy: true\n"
      "    noise_removal: {dark_path: calib/corvi_dark.fits, flat_path: calib/corvi_flat.fits}\n"
      "    cent_box: [20, 20]\n    refpos: [120, 120]\n");
}

void BM_CorviFrameToCentroidError(benchmark::State& state) {
  const std::uint32_t kFrames = vorn::bench::ShortCount(2000u, 50u);
  corvitest::CorviCalibration calibration;
  corvitest::Library library;
  std::vector<Clock::time_point> sent(kFrames + 1), added(kFrames + 1);
  const auto resampler = InstallStampingResampler(added);
  const int port = vorn::testing::FreeUdpPort();
  const auto node = camtest::Node(Entry(port));
  vorn::zarn::ImageProcessing processing(node);
  vorn::zarn::CorviInput input(node);
  camtest::BroxStream stream(port, vorn::zarn::CorviInput::kPackets, vorn::zarn::CorviInput::kLeaderExtSize,
                             corvitest::kUnits, kTopic);
  std::vector<camtest::Datagrams> frames;
  const auto image = corvitest::Image({{123, 118, 5000}}, 100);
  const auto exposure = camtest::ExposureBytes(hirlo::Hirlo::now());
  for (std::uint32_t id = 0; id <= kFrames; ++id) frames.push_back(stream.Make(id, exposure, image.pixels));

  for (auto _ : state) {
    camtest::Started processingRunning(processing);
    camtest::Started inputRunning(input);
    std::size_t allocs = 0;
    for (std::uint32_t id = 1; id <= kFrames; ++id) {
      const camtest::Datagrams& d = frames[id];
      const std::size_t before = g_allocations.load();
      for (std::size_t i = 0; i + 1 < d.size(); ++i) stream.Send(d[i]);
      sent[id] = Clock::now();
      stream.Send(d.back());
      if (!resampler->Await(id)) sent[id] = {};
      allocs += g_allocations.load() - before;
    }
    Report(state, sent, added, allocs, kFrames);
  }
  state.SetLabel("240 x 240 corvi frame, 62 packets on loopback, 20 x 20 region");
}
BENCHMARK(BM_CorviFrameToCentroidError)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CorviSlotToCentroidError(benchmark::State& state) {
  constexpr std::uint32_t kFrames = 5000;
  corvitest::CorviCalibration calibration;
  corvitest::Library library;
  std::vector<Clock::time_point> written(kFrames + 1), added(kFrames + 1);
  const auto resampler = InstallStampingResampler(added);
  vorn::zarn::ImageProcessing processing(camtest::Node(Entry(vorn::testing::FreeUdpPort())));
  const auto slot = corvitest::Slot(vorn::defs::Camera::IMG_GP1);
  const auto image = corvitest::Image({{123, 118, 5000}}, 100);

  for (auto _ : state) {
    camtest::Started processingRunning(processing);
    std::size_t allocs = 0;
    for (std::uint32_t id = 1; id <= kFrames; ++id) {
      const std::size_t before = g_allocations.load();
      written[id] = Clock::now();
      slot->SetData(image, id, hirlo::Hirlo::now());
      if (!resampler->Await(id)) written[id] = {};
      allocs += g_allocations.load() - before;
    }
    Report(state, written, added, allocs, kFrames);
  }
  state.SetLabel("240 x 240 corvi image written into the slot, 20 x 20 region");
}
BENCHMARK(BM_CorviSlotToCentroidError)->Iterations(1)->Unit(benchmark::kMillisecond);

// The bound of the loopback part: a bare thread that receives the same 62 datagrams of each frame
// from a socket with the corvi input's settings and copies their payload into one frame buffer (no
// protocol, no slot, no processing), timed from the trailer's send to the moment it has taken it.
void BM_BareFrameReceive(benchmark::State& state) {
  constexpr std::uint32_t kFrames = 2000;
  const std::size_t packets = vorn::zarn::CorviInput::kPackets;
  fenwa::v1::UdpRxSocket::Config rx = vorn::zarn::CameraInput::CameraUdpDefaults(vorn::zarn::CorviInput::kRxbufSize);
  rx.ip.listen = fenwa::v1::Ipv4("127.0.0.1");
  fenwa::v1::UdpRxSocket socket(rx, nullptr);
  camtest::BroxStream stream(socket.LocalPort(), vorn::zarn::CorviInput::kPackets,
                             vorn::zarn::CorviInput::kLeaderExtSize, corvitest::kUnits, kTopic);
  const auto image = corvitest::Image({{123, 118, 5000}}, 100);
  const camtest::Datagrams frame = stream.Make(1, camtest::ExposureBytes(hirlo::Hirlo::now()), image.pixels);
  std::vector<Clock::time_point> sent(kFrames + 1), received(kFrames + 1);
  std::atomic<std::uint32_t> done{0};
  std::atomic<bool> stop{false};

  for (auto _ : state) {
    std::thread receiver([&] {
      std::vector<std::byte> buffer(sizeof(vorn::zarn::VisImgDataCorvi) + 65536);
      const std::size_t header = fenwa::v1::wire::kQuilpHeaderSize + fenwa::v1::wire::kBroxHeaderSize;
      std::size_t n = 0, offset = 0;
      while (!stop.load()) {
        std::span<const std::byte> d;
        if (socket.Receive(d, 100ms)) continue;
        if (d.size() > header) {
          std::memcpy(buffer.data() + offset % sizeof(vorn::zarn::VisImgDataCorvi), d.data() + header,
                      d.size() - header);
          offset += d.size() - header;
        }
        if (++n % packets == 0) {
          const std::uint32_t f = done.load() + 1;
          if (f < received.size()) received[f] = Clock::now();
          done.store(f, std::memory_order_release);
        }
      }
      benchmark::DoNotOptimize(buffer.data());
    });
    for (std::uint32_t f = 1; f <= kFrames; ++f) {
      for (std::size_t i = 0; i + 1 < frame.size(); ++i) stream.Send(frame[i]);
      sent[f] = Clock::now();
      stream.Send(frame.back());
      const Clock::time_point deadline = Clock::now() + 2s;
      while (done.load(std::memory_order_acquire) < f && Clock::now() < deadline) {
      }
    }
    stop.store(true);
    receiver.join();
    Report(state, sent, received, 0, kFrames);
  }
  state.SetLabel("the 62 datagrams of a corvi frame to a bare receive loop");
}
BENCHMARK(BM_BareFrameReceive)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
