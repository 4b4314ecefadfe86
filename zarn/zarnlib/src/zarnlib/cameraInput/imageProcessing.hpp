// ImageProcessing: the thread that turns every image of one corvi camera into a centroid error. It
// waits on the camera's image slot (filled by CorviInput), removes noise and bad pixels in one region
// of interest (a box around a reference position), centroids it and publishes the result as a
// defs::CentroidError (the image's receive time and sample id, the region's slope) in the camera's
// centroid-error resampler "cent_err_resampler" (instance = camera number) and as the centroid-error
// pair of the runtime monitor's performance record.
//
// Configuration: the node "image_processing" of the "vis_img" entry holds every key: "camera_id"
// (IMG_GP1 ... IMG_PDS; the thread is "ImgProc_<camera_id>"), the thread keys ("busy", "cpu",
// "numa_buf_size"), "cent_err_resampler" (default "default_resampler"), "noise_removal" (a map with
// "dark_path" and "flat_path", 240 x 240 frames), "bad_pixels" and "pixel_weights" (optional),
// "centroiding_algorithm" (optional; centre of gravity when absent), "cent_box" [w, h] and
// "refpos" [x, y] (required, two whole numbers each). docs/corvi-input.md.
//
// Commands (the service's command thread, through LibMain; one at a time):
//  - UpdateROISize(w, h, rx, ry): the box rx -/+ w/2, ry -/+ h/2 (integer halves) with the
//    reference (rx, ry). w or h outside 1..240: std::runtime_error naming each value at fault,
//    "ERR: cent_box width 0 outside of the image (1..240)" ("... width 0 and height 300 ...");
//    then rx or ry outside 1..240: "ERR: refpos x 241 outside of the image (1..240)";
//    a box that does not lie inside the image, or one without a pixel (w or h of 1 has a half of 0):
//    std::runtime_error with MakeRoi's text. A refused call
//    changes nothing. The processing thread takes a new region between two images, so every image
//    is processed with one region, old or new, as a whole.
//  - SetCOptions(code, threshold, n): 1 thresholded (threshold), 2 N brightest pixels (n,
//    rank-weighted), 3 centre of gravity, with the saturation of the algorithm replaced. Another
//    code: std::runtime_error "ERR: options must be in range 1..3"; code 2 with n = 0: ERROR log and
//    std::invalid_argument "SetNBrightest: nbrightest must not be 0". A refused call changes nothing.
//  - GetCOptions: {n, threshold, code} (CentroidingOptions order); GetRefPos (rx, ry),
//    GetCentBoxSize (w, h) and GetRegion as last set.
//
// Per image, the processing thread never waits for a command: when SetCOptions is swapping the
// algorithm at that moment, the image yields no sample at all (nothing is published for it) and is
// counted in SkippedImages(); the count is logged at INFO when the thread ends.
// Errors: construction errors are logged and thrown (the camera check: ERROR and std::runtime_error
// "ImageProcessing: Invalid camera ID: <camera>"; an unknown camera name std::out_of_range
// "map::at"; the factories' and the registries' errors as they throw them).
// Threads: Work on the unit's own thread, the only reader of the slot; the commands on the command
// thread. Hot path: the image is processed in place in the slot; nothing is allocated per image.
#pragma once

#include "configng/configNode.hpp"
#include "vorn/defs/enums.hpp"
#include "vorn/defs/sampleTypes.hpp"
#include "vorn/image_processing/badPixelCorrection.hpp"
#include "vorn/image_processing/centroiding.hpp"
#include "vorn/image_processing/centroidingOptions.hpp"
#include "vorn/image_processing/noiseRemoval.hpp"
#include "vorn/image_processing/roi.hpp"
#include "vorn/signal_processing/resampler.hpp"
#include "zarnlib/corviDataSync.hpp"
#include "zarnlib/runtimeMonitor.hpp"
#include "zarnlib/zarnThread.hpp"

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

namespace vorn::zarn {

class ImageProcessing : public Thread {
 public:
  static constexpr std::uint32_t kImageSize = 240;  // columns and rows of a corvi image

  // Builds the thread from entry["image_processing"] (see above); the runtime monitor and the
  // resampler registry must exist.
  explicit ImageProcessing(const juv::configng::PykConfigInstanceNode& entry);
  ~ImageProcessing() override;

  void Work(std::promise<void>& startPromise) override;

  void UpdateROISize(std::uint32_t width, std::uint32_t height, std::uint32_t ref_x, std::uint32_t ref_y);
  void SetCOptions(std::uint32_t code, float threshold, std::uint32_t nbrightest);
  image_processing::CentroidingOptions GetCOptions() const;
  std::pair<std::uint32_t, std::uint32_t> GetRefPos() const;
  std::pair<std::uint32_t, std::uint32_t> GetCentBoxSize() const;
  // The region last set (the processing takes it at its next image).
  image_processing::Roi GetRegion() const;

  defs::Camera GetCamera() const noexcept { return m_camera; }
  // Images that yielded no sample because the centroiding options were being replaced.
  std::uint64_t SkippedImages() const noexcept { return m_skippedImages.load(); }

 protected:
  // The lock SetCOptions holds while it swaps the algorithm (tests hold it to make an image meet it).
  std::mutex& OptionsMutex() noexcept { return m_optionsMutex; }

 private:
  // The region as UpdateROISize set it, with the values it was made from.
  struct RegionSetting {
    image_processing::Roi roi;
    std::uint32_t width = 0, height = 0, ref_x = 0, ref_y = 0;
  };

  // Takes the region last set, unless a command is storing one right now (then at the next image).
  void TakeNewRegion() noexcept;
  // One image of the slot: cleaned, corrected and centroided in region; the sample is published
  // unless the options lock is busy.
  void ProcessImage(const image_processing::Roi& region);

  defs::Camera m_camera;
  std::shared_ptr<ImgDataSyncCorvi> m_slot;
  std::shared_ptr<signal_processing::Resampler<defs::CentroidError>> m_resampler;
  std::shared_ptr<PerformanceData> m_performance;
  std::unique_ptr<image_processing::CorviNoiseRemoval> m_noiseRemoval;
  std::unique_ptr<image_processing::bad_pixel_correction_block> m_badPixelCorrection;  // may be empty

  mutable std::mutex m_commandMutex;               // serializes the commands; guards m_options
  image_processing::CentroidingOptions m_options;  // of m_centroiding, as GetCOptions reports them
  std::mutex m_optionsMutex;                       // held by SetCOptions to swap m_centroiding, tried by the processing
  std::unique_ptr<image_processing::Centroiding<float>> m_centroiding;  // replaced only by SetCOptions

  mutable std::mutex m_regionMutex;      // guards m_setting; held only to copy it
  RegionSetting m_setting;               // the region last set by UpdateROISize
  std::atomic<bool> m_newRegion{false};  // m_setting changed since the processing took it
  image_processing::Roi m_region;        // the processing thread's own region

  std::atomic<std::uint64_t> m_skippedImages{0};
};

}  // namespace vorn::zarn
