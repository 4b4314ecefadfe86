// Helpers of the corvi tests (with the camera-input helpers): a corvi calibration found through the
// resource lookup, a fresh library state, "vis_img" entries for the corvi input and its
// image-processing thread, and images with bright pixels at known places.
#pragma once

#include "cameraTestSupport.hpp"
#include "zarnlib/corviDataSync.hpp"
#include "zarnlib/dataSyncManager.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

namespace corvitest {

inline constexpr std::size_t kSide = 240;
inline constexpr std::uint32_t kUnits = 240 * 240;  // data units (pixels) of a corvi frame

// A zero master bias and a flat of ones (cleaned pixel = raw pixel) at "calib/corvi_dark.fits" and
// "calib/corvi_flat.fits".
class CorviCalibration {
 public:
  CorviCalibration() {
    camtest::WriteFloatImage(root.Resource("calib/corvi_dark.fits"), 0.0f, kSide, kSide);
    camtest::WriteFloatImage(root.Resource("calib/corvi_flat.fits"), 1.0f, kSide, kSide);
  }
  camtest::ResourceRoot root;
};

// The library's registries as LibMain::SetupThreads leaves them, with an empty slot registry; the
// slot registry is emptied again at the end.
class Library {
 public:
  Library() { vorn::zarn::DataSyncManager::CreateInstance(); }
  ~Library() { vorn::zarn::DataSyncManager::CreateInstance(); }

 private:
  camtest::Registries m_registries;
};

// The "image_processing" node of an entry (four-space indented), with the corvi calibration, the box
// and reference of `box` and extra keys.
inline std::string ProcessingYaml(const std::string& camera, const std::string& box = "[20, 20]",
                                  const std::string& refpos = "[120, 120]", const std::string& extra = "") {
  return fmt::format(
      "  image_processing:\n    camera_id: {}\n    busy: false\n"
      "    noise_removal: {{dark_path: calib/corvi_dark.fits, flat_path: calib/corvi_flat.fits}}\n"
      "    cent_box: {}\n    refpos: {}\n{}",
      camera, box, refpos, extra);
}

// A "vis_img" entry whose corvi input listens on 127.0.0.1:port for the topic, with the processing
// node given (the input busy-waiting when `busy`).
inline std::string EntryYaml(const std::string& camera, int port, int topic, const std::string& processing,
                             bool busy = false) {
  return fmt::format(
      "  camera_id: {}\n  busy: {}\n  quilp_topic: {}\n  listen_ip: 127.0.0.1\n  listen_udp: {}\n"
      "  iface_name: lo\n  timeout: 20 ms\n{}",
      camera, busy, topic, port, processing);
}

struct Pixel {
  std::size_t x, y;
  std::uint16_t value;
};

// An image of `background` everywhere but the listed pixels.
inline vorn::zarn::VisImgDataCorvi Image(std::initializer_list<Pixel> pixels, std::uint16_t background = 0) {
  vorn::zarn::VisImgDataCorvi image;
  image.pixels.fill(background);
  for (const Pixel& p : pixels) image.pixels[p.y * kSide + p.x] = p.value;
  return image;
}

// Waits until the performance record's centering error is (x, y) (it is stored right after the
// centroid error reaches the resampler); false after 5 s.
inline bool AwaitCenteringError(float x, float y) {
  return vorn::testing::WaitFor(
      [&] {
        const auto m = vorn::zarn::RuntimeMonitor::GetPerformanceData()->GetWavefrontMetricData();
        return m.valid == 1 && m.centering_err_x == x && m.centering_err_y == y;
      },
      std::chrono::seconds(5));
}

// The camera's image slot (made when nobody asked for it yet).
inline std::shared_ptr<vorn::zarn::ImgDataSyncCorvi> Slot(vorn::defs::Camera camera) {
  return vorn::zarn::DataSyncManager::GetInstance().GetOrRegisterDataSync<vorn::zarn::ImgDataSyncCorvi>(
      *vorn::zarn::ImgDataSyncCorvi::TagOf(camera), false);
}

}  // namespace corvitest
