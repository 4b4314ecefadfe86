/*
 * Turns each imaging frame into one centroid error for a single region of interest and hands it to
 * a resampler. SetUpImaging builds the region, the one subtask and the pool tasks; FrameTask then
 * computes the slope on the active frame, and CompletionTask stamps and publishes it. SetRoi
 * exchanges the region and its sweep while frames may be running. The constructor does not call
 * SetUpImaging, so a derived class has to do it before frames are processed: both tasks use the
 * front subtask, and the completion uses the resampler, without a check.
 */
#include "zarnlib/cameraInput/imgCameraInput.hpp"

#include "zarnlib/resamplerManager.hpp"
#include "zarnlib/zarnUtils.hpp"

#include "skolt/boundedLine.hpp"
#include "vorn/signal_processing/dataAccessor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>

namespace vorn::zarn {

namespace ip = vorn::image_processing;

namespace {

// A corner coordinate truncated toward zero; NaN and values far outside any image become corners
// that MakeRoi refuses, never an out-of-range conversion.
std::int64_t TruncatedCorner(double v) {
  // std::clamp lets NaN through, and converting NaN to an integer is undefined, so it is caught
  // first.
  if (std::isnan(v)) return -1;
  // The bounds fit an int64, so the conversion is defined for every clamped value; 99.5 becomes 99
  // and -0.5 becomes 0.
  return static_cast<std::int64_t>(std::clamp(std::trunc(v), -1e15, 1e15));
}

}  // namespace

ImgCameraInput::ImgCameraInput(const std::string& name, const juv::configng::PykConfigInstanceNode& node,
                               const fenwa::v1::UdpRxSocket::Config& udpDefaults,
                               const fenwa::v1::quilp::Receiver::Config& quilpDefaults,
                               const fenwa::v1::brox::Receiver::Config& broxDefaults, std::size_t width,
                               std::size_t height)
    : CameraInput(name, node, udpDefaults, quilpDefaults, broxDefaults, width, height) {
  // The single region is computed by the pool's main-thread task, so configured workers would have
  // nothing to do; such a configuration is refused rather than ignored.
  if (GetWorkerCount() != 0) Fail("{}: Centroiding pool is configured but not used for VIS/IMG processing", GetName());
}

ImgCameraInput::~ImgCameraInput() = default;

ip::Roi ImgCameraInput::BoxAround(double width, double height, double ref_x, double ref_y, std::uint16_t limit_x,
                                  std::uint16_t limit_y) {
  // The halves are taken in floating point and only the finished corners are truncated: a width of
  // 101 around x = 120 gives 69.5 and 170.5, so corners 69 and 170.
  return ip::MakeRoi(TruncatedCorner(ref_x - width / 2), TruncatedCorner(ref_x + width / 2),
                     TruncatedCorner(ref_y - height / 2), TruncatedCorner(ref_y + height / 2), limit_x, limit_y, ref_x,
                     ref_y);
}

void ImgCameraInput::SetUpImaging(const juv::configng::PykConfigInstanceNode& node, std::uint16_t limit_x,
                                  std::uint16_t limit_y, const NoiseRemovalFactory& makeNoiseRemoval) {
  m_resampler =
      ResamplerManager::GetInstance()
          .GetOrRegisterResampler<defs::CentroidError, signal_processing::NoDataAccessor<defs::CentroidError>>(
              node, "cent_err_resampler", static_cast<int>(m_camera), false);
  AttachMonitor();

  // The two values of "cent_box" (width, height) and "refpos" (x, y).
  const auto readPair = [&]<class T>(const std::string& key, T) {
    const std::vector<T> values = GetVectorParam<T>(node, key);
    if (values.size() != 2) Fail("{}: {} must hold 2 values, got {}", GetName(), key, values.size());
    return std::make_pair(values[0], values[1]);
  };
  const auto [boxWidth, boxHeight] = readPair("cent_box", std::uint32_t{});
  // The second argument only selects the element type: the box is read as unsigned integers, the
  // reference position as doubles, so it may have a fraction.
  const auto [refX, refY] = readPair("refpos", double{});
  // The region has to be in place before the subtask is built, which gets a span over m_regions
  // and the range 0..1.
  m_regions.push_back(BoxAround(boxWidth, boxHeight, refX, refY, limit_x, limit_y));

  auto centroiding = ip::factory::CreateCentroiding<float>(node, "centroiding_algorithm", limit_x, limit_y);
  auto badPixelCorrection =
      ip::factory::CreateBadPixelCorrection(node, "bad_pixel_correction", std::size_t{limit_x}, std::size_t{limit_y});
  auto noiseRemoval = makeNoiseRemoval();
  m_subtasks.emplace_back(std::move(noiseRemoval), std::move(badPixelCorrection), std::move(centroiding), 0, 1,
                          std::span<const ip::Roi>(m_regions));

  m_pool.ProvisionMainThreadTask([this] { FrameTask(); });
  m_pool.ProvisionCompletionTask([this] { CompletionTask(); });

  // The key must be present and true; only then is "shm_topic" read.
  if (node.Has("sim_out") && node["sim_out"].As<bool>()) {
    VORN_LOG_DEBUG("{}: Simulation mode ON", GetName());
    m_simulationOutput.emplace(GetParam<std::string>(node, "shm_topic"));
  }
}

// Drains samples left from an earlier run before the base class's loop starts, so that consumers
// do not get them mixed with new ones.
void ImgCameraInput::Work(std::promise<void>& started) {
  while (m_resampler && m_resampler->HasSamples()) (void)m_resampler->GetSample();
  CameraInput::Work(started);
}

void ImgCameraInput::FrameTask() {
  UseActiveFrame([this](const FrameBuffer& frame) { m_subtasks.front().ComputeSlopes(frame); });
}

// Publishes the result of a round. The sample goes to the resampler before the logging, the dump
// and the simulation output, so these do not delay it.
void ImgCameraInput::CompletionTask() {
  const FrameStamp stamp = RoundStamp();
  defs::CentroidError centroidError{};
  centroidError.timestamp = stamp.exposure_time;
  centroidError.sample_id = stamp.sample_id;
  // The one slope is viewed as a span of length 1, which matches the subtask's range 0..1.
  m_subtasks.front().CopySlopes(std::span<defs::Slope>(&centroidError.slope, 1));
  m_resampler->AddSample(centroidError);

  const hirlo::Hirlo::time_point now = hirlo::Hirlo::now();
  VORN_LOG_BOUNDED_DEBUG("{}: Processed IMG frame at {}, processing time = {}us, flux = {}, x = {}, y = {}", GetName(),
                         GetTaiTimeString(now),
                         std::chrono::duration_cast<std::chrono::microseconds>(now - stamp.receive_time).count(),
                         centroidError.slope.flux, centroidError.slope.x, centroidError.slope.y);

  GuardedDump([this](const FrameBuffer& frame) { DiagnoseFrame(frame); });

  if (m_simulationOutput) {
    VORN_LOG_BOUNDED_DEBUG("{}: Sending simulation output", GetName());
    m_simulationOutput->TrySend(centroidError);
  }
}

// Everything that can refuse the values runs before the lock is taken, so a refused box leaves the
// earlier region in force. The image limits are carried over from the current region.
void ImgCameraInput::SetRoi(std::size_t width, std::size_t height, float ref_x, float ref_y) {
  if (m_subtasks.empty() || m_regions.empty()) Fail("{}: SetRoi: no region of interest", GetName());
  const ip::Roi& current = m_regions.front();
  const ip::Roi region = RefuseAsRuntimeError([&] {
    return BoxAround(static_cast<double>(width), static_cast<double>(height), ref_x, ref_y, current.limit_x,
                     current.limit_y);
  });
  ComputeSlopesSubtask& subtask = m_subtasks.front();
  ip::RegionSweep sweep(std::span<const ip::Roi>(&region, 1), 0, 1, subtask.m_badPixelCorrection.get());
  {
    // Region and sweep are replaced under one hold of the lock, so no other holder of it sees a
    // new region with an old sweep.
    std::unique_lock lock(*subtask.m_lock);
    m_regions.front() = region;
    subtask.m_sweep = std::move(sweep);
  }
  VORN_LOG_TRACE("{}: SetRoi: [{}, {}] - [{}, {}]", GetName(), region.x_min, region.y_min, region.x_max, region.y_max);
}

std::pair<std::size_t, std::size_t> ImgCameraInput::GetRefPos() const {
  if (m_regions.empty()) Fail("{}: GetRefPos: no region of interest", GetName());
  const ip::Roi& region = m_regions.front();
  // The conversion drops a fraction: a reference position of 120.7 is reported as 120.
  return {static_cast<std::size_t>(region.ref_x), static_cast<std::size_t>(region.ref_y)};
}

std::pair<std::size_t, std::size_t> ImgCameraInput::GetRoiSize() const {
  if (m_regions.empty()) Fail("{}: GetRoiSize: no region of interest", GetName());
  const ip::Roi& region = m_regions.front();
  return {region.width, region.height};
}

}  // namespace vorn::zarn
