#include "zarnlib/cameraInput/imageProcessing.hpp"

#include "zarnlib/cameraInput/corviInput.hpp"
#include "zarnlib/resamplerManager.hpp"
#include "zarnlib/zarnUtils.hpp"

#include "skolt/boundedLine.hpp"
#include "skolt/logger.hpp"
#include "vorn/signal_processing/dataAccessor.hpp"

#include <fmt/format.h>
#include <gsl/span>

#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn::zarn {

namespace ip = vorn::image_processing;

namespace {

constexpr const char* kNodeKey = "image_processing";

juv::configng::PykConfigInstanceNode ProcessingNode(const juv::configng::PykConfigInstanceNode& entry) {
  return entry[kNodeKey];
}

}  // namespace

ImageProcessing::ImageProcessing(const juv::configng::PykConfigInstanceNode& entry)
    : Thread("ImgProc_" + GetParam<std::string>(ProcessingNode(entry), "camera_id"), ProcessingNode(entry),
             "CORVI/PDS Image processing"),
      m_camera(defs::CameraFromName(GetParam<std::string>(ProcessingNode(entry), "camera_id"))) {
  const juv::configng::PykConfigInstanceNode node = ProcessingNode(entry);
  m_slot = GetCorviImageSlot(m_camera, IsBusy(), "ImageProcessing");
  m_resampler =
      ResamplerManager::GetInstance()
          .GetOrRegisterResampler<defs::CentroidError, signal_processing::NoDataAccessor<defs::CentroidError>>(
              node, "cent_err_resampler", static_cast<int>(m_camera), false);
  m_performance = RuntimeMonitor::GetPerformanceData();

  m_noiseRemoval = ip::factory::CreateCorviNoiseRemoval(node, "noise_removal");
  // The bad-pixel keys sit in the processing node itself.
  m_badPixelCorrection =
      ip::factory::CreateBadPixelCorrection(entry, kNodeKey, std::size_t{kImageSize}, std::size_t{kImageSize});
  m_centroiding = ip::factory::CreateCentroiding<float>(node, "centroiding_algorithm", kImageSize, kImageSize);
  m_options = ip::GetCentroidingOptions(m_centroiding.get());

  // The two values of "cent_box" (width, height) and "refpos" (x, y).
  const auto readPair = [&](const std::string& key) {
    const std::vector<std::uint32_t> values = GetVectorParam<std::uint32_t>(node, key);
    if (values.size() != 2) {
      const std::string text = fmt::format("{}: {} must hold 2 values, got {}", GetName(), key, values.size());
      VORN_LOG_ERROR("{}", text);
      throw std::runtime_error(text);
    }
    return std::make_pair(values[0], values[1]);
  };
  const auto [width, height] = readPair("cent_box");
  const auto [refX, refY] = readPair("refpos");
  UpdateROISize(width, height, refX, refY);
  m_region = m_setting.roi;
  m_newRegion.store(false);
}

ImageProcessing::~ImageProcessing() { Stop(); }

void ImageProcessing::UpdateROISize(std::uint32_t width, std::uint32_t height, std::uint32_t ref_x,
                                    std::uint32_t ref_y) {
  const auto inImage = [](std::uint32_t v) { return v >= 1 && v <= kImageSize; };
  // "ERR: refpos x 0 outside of the image (1..240)", "ERR: cent_box width 0 and height 300 ...":
  // each value at fault, by the name of its key's field.
  const auto refuse = [&](const char* key, const char* first, std::uint32_t a, const char* second, std::uint32_t b) {
    std::string named;
    if (!inImage(a)) named = fmt::format("{} {}", first, a);
    if (!inImage(b)) named += fmt::format("{}{} {}", named.empty() ? "" : " and ", second, b);
    throw std::runtime_error(fmt::format("ERR: {} {} outside of the image (1..{})", key, named, kImageSize));
  };
  if (!inImage(width) || !inImage(height)) refuse("cent_box", "width", width, "height", height);
  if (!inImage(ref_x) || !inImage(ref_y)) refuse("refpos", "x", ref_x, "y", ref_y);
  // Integer halves, corners in signed arithmetic: a box that leaves the image is refused as a whole,
  // a refusal of the values like the two above.
  const std::int64_t x = ref_x, y = ref_y, halfWidth = width / 2, halfHeight = height / 2;
  const ip::Roi roi = RefuseAsRuntimeError([&] {
    return ip::MakeRoi(x - halfWidth, x + halfWidth, y - halfHeight, y + halfHeight, kImageSize, kImageSize, ref_x,
                       ref_y);
  });
  {
    std::lock_guard lock(m_regionMutex);
    m_setting = RegionSetting{roi, width, height, ref_x, ref_y};
    m_newRegion.store(true, std::memory_order_release);
  }
  VORN_LOG_TRACE("ImageProcessing: ROI [{}, {}] - [{}, {}]", roi.x_min, roi.y_min, roi.x_max, roi.y_max);
}

std::pair<std::uint32_t, std::uint32_t> ImageProcessing::GetRefPos() const {
  std::lock_guard lock(m_regionMutex);
  return {m_setting.ref_x, m_setting.ref_y};
}

std::pair<std::uint32_t, std::uint32_t> ImageProcessing::GetCentBoxSize() const {
  std::lock_guard lock(m_regionMutex);
  return {m_setting.width, m_setting.height};
}

ip::Roi ImageProcessing::GetRegion() const {
  std::lock_guard lock(m_regionMutex);
  return m_setting.roi;
}

void ImageProcessing::SetCOptions(std::uint32_t code, float threshold, std::uint32_t nbrightest) {
  std::lock_guard command(m_commandMutex);
  if (code < ip::kCentroidingThresholded || code > ip::kCentroidingCentreOfGravity) {
    throw std::runtime_error("ERR: options must be in range 1..3");
  }
  // The successor is built outside the options lock (only this thread replaces the algorithm, so its
  // geometry can be read without it): the processing meets the lock only for the swap.
  std::unique_ptr<ip::Centroiding<float>> successor =
      ip::CreateCentroidingFromOptions<float>(code, threshold, nbrightest, *m_centroiding);
  {
    std::lock_guard options(m_optionsMutex);
    m_centroiding.swap(successor);
  }
  m_options = ip::GetCentroidingOptions(m_centroiding.get());
  // The replaced algorithm is destroyed here, outside the options lock.
}

ip::CentroidingOptions ImageProcessing::GetCOptions() const {
  std::lock_guard command(m_commandMutex);
  return m_options;
}

void ImageProcessing::TakeNewRegion() noexcept {
  if (!m_newRegion.load(std::memory_order_acquire)) return;
  std::unique_lock lock(m_regionMutex, std::try_to_lock);
  if (!lock) return;  // a command is storing one right now: taken at the next image
  m_region = m_setting.roi;
  m_newRegion.store(false, std::memory_order_relaxed);
}

void ImageProcessing::Work(std::promise<void>& startPromise) {
  while (m_resampler->HasSamples()) (void)m_resampler->GetSample();
  startPromise.set_value();
  const common::RunFlag& running = GetRunningFlag();
  const std::shared_ptr<common::WaitSynchronizer>& synchronizer = m_slot->GetSynchronizer();
  while (Pass()) {
    if (!synchronizer->Wait(running)) break;
    TakeNewRegion();
    ProcessImage(m_region);
  }
  if (const std::uint64_t skipped = m_skippedImages.load(); skipped != 0) {
    VORN_LOG_BOUNDED_INFO("{}: {} images gave no centroid error while the centroiding options were being replaced", GetName(),
                  skipped);
  }
}

void ImageProcessing::ProcessImage(const ip::Roi& region) {
  defs::CentroidError centroidError{};
  const ip::Roi& cleaned = m_badPixelCorrection ? region.Enlarge(1) : region;
  {
    auto& image = m_slot->GetAttribute();
    std::shared_lock lock(image.GetMutex());
    // A wake-up whose image was already taken (its ready mark came after the consumption) publishes
    // nothing: every image gives at most one sample.
    const bool fresh = image.IsNewData();
    if (fresh) {
      centroidError.timestamp = image.GetTimestamp();
      centroidError.sample_id = image.GetSampleId();
      const auto& pixels = image.GetData().pixels;
      m_noiseRemoval->RemoveNoise(gsl::span<const std::uint16_t>(pixels.data(), pixels.size()), std::nullopt, cleaned);
    }
    m_slot->ClearDataReady();
    if (!fresh) return;
  }
  defs::AlignedFrame<float>& frame = m_noiseRemoval->GetFrame();
  if (m_badPixelCorrection) m_badPixelCorrection->work(gsl::span<float>(frame.data(), frame.size()), region);
  {
    std::unique_lock options(m_optionsMutex, std::try_to_lock);
    if (!options) {
      // The algorithm is being replaced: this image was not measured, so nothing is published for it.
      m_skippedImages.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    m_centroiding->Compute(gsl::span<const float>(frame.data(), frame.size()), region);
    centroidError.slope = m_centroiding->slope;
  }
  m_resampler->AddSample(centroidError);
  m_performance->SetCentroidError(static_cast<float>(centroidError.slope.x), static_cast<float>(centroidError.slope.y));
}

}  // namespace vorn::zarn
