// Regions of interest and camera read-out windows: the small value types every image-processing
// block and camera input works with.
//
// Frames are row-major: x is the column and runs fastest; pixel (x, y) of a frame W pixels wide is
// element y * W + x. Ranges are half-open: a region covers x_min <= x < x_max, y_min <= y < y_max.
//
// Roi invariants (established by the constructor, kept by Enlarge): x_min <= x_max <= limit_x,
// y_min <= y_max <= limit_y, 0 <= ref_x <= limit_x, 0 <= ref_y <= limit_y. An empty region is valid;
// the reference point may lie outside the region and on the image limit. width, height and size are
// derived from the corners. The fields are public for reading on the hot path; a changed region is
// built anew, never patched field by field.
//
// Errors: failed checks are logged at ERROR and thrown as std::invalid_argument (texts below). No
// partially built object escapes.
// Threads: plain values without locks.
#pragma once

#include <cstdint>

namespace vorn::image_processing {

struct Roi {
  std::uint16_t x_min = 0;
  std::uint16_t x_max = 0;
  std::uint16_t y_min = 0;
  std::uint16_t y_max = 0;
  double ref_x = 0.0;
  double ref_y = 0.0;
  std::uint16_t width = 0;   // x_max - x_min
  std::uint16_t height = 0;  // y_max - y_min
  std::uint64_t size = 0;    // width * height
  std::uint16_t limit_x = 0;  // width of the image the region belongs to
  std::uint16_t limit_y = 0;  // height of the image the region belongs to

  Roi() = default;
  // Checks the corners ("Roi: invalid coordinates: (x_min..x_max),(y_min..y_max)"), then the
  // reference point ("Roi: invalid reference point: (ref_x,ref_y)", six decimals each).
  Roi(std::uint16_t x_min, std::uint16_t x_max, std::uint16_t y_min, std::uint16_t y_max, std::uint16_t limit_x,
      std::uint16_t limit_y, double ref_x, double ref_y);

  // A copy grown by up to n pixels on every side, never beyond the image.
  Roi Enlarge(std::uint16_t n) const;

  friend bool operator==(const Roi&, const Roi&) = default;
};

// A region from corners computed in signed arithmetic (a box around a reference point, for
// example), without the wrap-around of 16-bit corners: a box that does not lie inside the
// limit_x x limit_y image is refused with "Roi: region (x_min..x_max),(y_min..y_max) does not fit
// the <limit_x> x <limit_y> image" before any 16-bit conversion; an empty box (x_min == x_max or
// y_min == y_max), which has no pixel to centroid, with "Roi: invalid coordinates:
// (x_min..x_max),(y_min..y_max)"; otherwise as the constructor.
Roi MakeRoi(std::int64_t x_min, std::int64_t x_max, std::int64_t y_min, std::int64_t y_max, std::uint16_t limit_x,
            std::uint16_t limit_y, double ref_x, double ref_y);

// The part of a sensor a camera read out.
struct Window {
  std::uint16_t x_offset = 0;
  std::uint16_t y_offset = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint64_t size = 0;  // width * height

  Window() = default;
  Window(std::uint16_t x_offset, std::uint16_t y_offset, std::uint16_t width, std::uint16_t height);
  // Also requires the window inside a limit_x x limit_y sensor:
  // "Window: invalid offsets: (x_offset..x_offset+width),(y_offset..y_offset+height)".
  Window(std::uint16_t x_offset, std::uint16_t y_offset, std::uint16_t width, std::uint16_t height,
         std::uint16_t limit_x, std::uint16_t limit_y);

  friend bool operator==(const Window&, const Window&) = default;
};

}  // namespace vorn::image_processing
