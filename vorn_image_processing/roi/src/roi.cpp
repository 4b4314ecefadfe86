/*
 * Turns corner coordinates into checked regions and windows. MakeRoi tests signed 64-bit corners
 * first, narrows them to 16 bits only once they fit, and leaves the reference point to the Roi
 * constructor. Enlarge works on a copy and skips the constructor, because growth clamped to the
 * image keeps a valid region valid.
 */
#include "vorn/image_processing/roi.hpp"

#include "vorn/image_processing/raise.hpp"

#include <algorithm>
#include <stdexcept>

namespace vorn::image_processing {

// size is computed in 64 bits from the width and height members, which must stay declared before
// it. 65535 * 65535 would overflow the int that 16-bit operands promote to.
Roi::Roi(std::uint16_t x_min_, std::uint16_t x_max_, std::uint16_t y_min_, std::uint16_t y_max_,
         std::uint16_t limit_x_, std::uint16_t limit_y_, double ref_x_, double ref_y_)
    : x_min(x_min_),
      x_max(x_max_),
      y_min(y_min_),
      y_max(y_max_),
      ref_x(ref_x_),
      ref_y(ref_y_),
      width(static_cast<std::uint16_t>(x_max_ - x_min_)),
      height(static_cast<std::uint16_t>(y_max_ - y_min_)),
      size(static_cast<std::uint64_t>(width) * height),
      limit_x(limit_x_),
      limit_y(limit_y_) {
  // The widths are already computed here: corners 5..4 have wrapped to a width of 65535, which the
  // throw keeps from getting out.
  if (!(y_min <= y_max && y_max <= limit_y && x_min <= x_max && x_max <= limit_x)) {
    VORN_IP_RAISE(std::invalid_argument, "Roi: invalid coordinates: ({}..{}),({}..{})", x_min, x_max, y_min, y_max);
  }
  // Written so that a NaN reference fails too.
  if (!(ref_x >= 0.0 && ref_x <= limit_x && ref_y >= 0.0 && ref_y <= limit_y)) {
    VORN_IP_RAISE(std::invalid_argument, "Roi: invalid reference point: ({:f},{:f})", ref_x, ref_y);
  }
}

Roi Roi::Enlarge(std::uint16_t n) const {
  Roi r = *this;
  // Moving by the smaller of x_min and n stops at 0: x_min 1 with n 3 becomes 0.
  r.x_min = static_cast<std::uint16_t>(x_min - std::min(x_min, n));
  r.y_min = static_cast<std::uint16_t>(y_min - std::min(y_min, n));
  // limit_x - x_max is the room left, never negative while the region is valid. It is an int, so
  // the cast gives std::min two arguments of one type.
  r.x_max = static_cast<std::uint16_t>(x_max + std::min(static_cast<std::uint16_t>(limit_x - x_max), n));
  r.y_max = static_cast<std::uint16_t>(y_max + std::min(static_cast<std::uint16_t>(limit_y - y_max), n));
  // The copy still holds the old sizes, and operator== compares them too.
  r.width = static_cast<std::uint16_t>(r.x_max - r.x_min);
  r.height = static_cast<std::uint16_t>(r.y_max - r.y_min);
  r.size = static_cast<std::uint64_t>(r.width) * r.height;
  return r;
}

Roi MakeRoi(std::int64_t x_min, std::int64_t x_max, std::int64_t y_min, std::int64_t y_max, std::uint16_t limit_x,
            std::uint16_t limit_y, double ref_x, double ref_y) {
  if (x_min < 0 || x_min > x_max || x_max > limit_x || y_min < 0 || y_min > y_max || y_max > limit_y) {
    VORN_IP_RAISE(std::invalid_argument, "Roi: region ({}..{}),({}..{}) does not fit the {} x {} image", x_min, x_max,
                  y_min, y_max, limit_x, limit_y);
  }
  // A box without a pixel has nothing to centroid: refused as the region refuses corners it cannot
  // hold.
  if (x_min == x_max || y_min == y_max) {
    VORN_IP_RAISE(std::invalid_argument, "Roi: invalid coordinates: ({}..{}),({}..{})", x_min, x_max, y_min, y_max);
  }
  return Roi(static_cast<std::uint16_t>(x_min), static_cast<std::uint16_t>(x_max), static_cast<std::uint16_t>(y_min),
             static_cast<std::uint16_t>(y_max), limit_x, limit_y, ref_x, ref_y);
}

Window::Window(std::uint16_t x_offset_, std::uint16_t y_offset_, std::uint16_t width_, std::uint16_t height_)
    : x_offset(x_offset_),
      y_offset(y_offset_),
      width(width_),
      height(height_),
      size(static_cast<std::uint64_t>(width_) * height_) {}

Window::Window(std::uint16_t x_offset_, std::uint16_t y_offset_, std::uint16_t width_, std::uint16_t height_,
               std::uint16_t limit_x, std::uint16_t limit_y)
    : Window(x_offset_, y_offset_, width_, height_) {
  // Summed as int, so offset 65535 plus width 2 gives 65537 and is refused instead of wrapping to
  // 1.
  const int x_end = x_offset + width;
  const int y_end = y_offset + height;
  if (x_end > limit_x || y_end > limit_y) {
    VORN_IP_RAISE(std::invalid_argument, "Window: invalid offsets: ({}..{}),({}..{})", x_offset, x_end, y_offset,
                  y_end);
  }
}

}  // namespace vorn::image_processing
