// The slot that hands one corvi camera image from the camera's receive thread to its
// image-processing thread; one slot per imaging camera, keyed by the camera.
//
// The 115200-byte image lives inline in the slot: the writer copies it once under the exclusive
// lock; the image-processing thread works on it in place under a shared lock and consumes the slot
// (ClearDataReady) before releasing that lock.
#pragma once

#include "vorn/defs/enums.hpp"
#include "vorn/defs/sampleTypes.hpp"
#include "zarnlib/dataSync.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace vorn::zarn {

// One corvi image: 240 columns x 240 rows of 16-bit pixels, row after row as the brox payload.
struct VisImgDataCorvi {
  static constexpr std::size_t kWidth = 240;
  static constexpr std::size_t kHeight = 240;
  std::array<std::uint16_t, kWidth * kHeight> pixels{};
};
static_assert(sizeof(VisImgDataCorvi) == 115200);

class ImgDataSyncCorvi final : public DataSyncSingleWaitable<VisImgDataCorvi, BasicDataSetter<VisImgDataCorvi>> {
 public:
  // The imaging cameras, in the order of their camera values.
  enum class InstanceTag : int { IMG_GP1 = 0, IMG_GP2 = 1, IMG_GP3 = 2, IMG_PDS = 3 };
  explicit ImgDataSyncCorvi(bool busy) : DataSyncSingleWaitable(busy) {}

  // The tag of an imaging camera; empty for a wavefront sensor, which has no corvi image slot.
  static std::optional<InstanceTag> TagOf(defs::Camera camera) noexcept {
    switch (camera) {
      case defs::Camera::IMG_GP1:
        return InstanceTag::IMG_GP1;
      case defs::Camera::IMG_GP2:
        return InstanceTag::IMG_GP2;
      case defs::Camera::IMG_GP3:
        return InstanceTag::IMG_GP3;
      case defs::Camera::IMG_PDS:
        return InstanceTag::IMG_PDS;
      default:
        return std::nullopt;
    }
  }
};

}  // namespace vorn::zarn
