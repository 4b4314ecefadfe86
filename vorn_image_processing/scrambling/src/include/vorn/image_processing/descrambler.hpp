// Pixel descrambling: a camera that delivers its pixels in read-out order (more raw values than the
// image has, not row-major) is brought into its row-major image by a lookup table, one raw index
// per output pixel: output[i] = raw[table[i]], i = row * out_columns + column.
//
//   ScramblerBase        the geometry and the table (every entry < in_size, checked once)
//   Descrambler<F, T>    adds the output frame and the gather
//   PekoDescrambler<F,T> the peko geometry: 840 x 816 image from a 960 x 816 raw frame
//
// The table file is a FITS file whose primary image is a 32-bit integer image (BITPIX 32) with one
// axis of out_size values, read as unsigned 32-bit integers; its name is looked up as a resource
// file. The peko default is "data/scrambling/peko_descrambling_vector.fits".
//
// Errors (logged at ERROR, thrown as std::invalid_argument; a failed constructor yields no object,
// a failed Descramble leaves the output untouched):
//   "ScramblerBase: unexpected scramble vector size: <n>, expected: <out_size>"
//   "ScramblerBase: idx: <entry> out of range: 0..<in_size>" (+ " for: <path>" from a file)
//   "Descramble: unexpected frame size: <n>, expected: <in_size>"
//   "Descramble: region (x_min..x_max),(y_min..y_max) does not fit the <c> x <r> image"
// The path constructor also passes on the failures of the resource lookup and the FITS access.
//
// Threads: not locked. The table is written only by the constructor; Descramble writes the
// object's own output frame, so one object serves one thread at a time. Hot path: Descramble
// allocates nothing and touches each output pixel once.
#pragma once

#include "vorn/defs/sampleTypes.hpp"
#include "vorn/image_processing/roi.hpp"

#include <gsl/span>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vorn::image_processing {

inline constexpr std::size_t kPekoOutColumns = 840;
inline constexpr std::size_t kPekoOutRows = 816;
inline constexpr std::size_t kPekoInColumns = 960;
inline constexpr std::size_t kPekoInRows = 816;
inline constexpr const char* kPekoDescramblingVector = "data/scrambling/peko_descrambling_vector.fits";

class ScramblerBase {
 public:
  ScramblerBase(std::size_t out_columns, std::size_t out_rows, std::size_t in_columns, std::size_t in_rows,
                const vorn::defs::AlignedFrame<std::uint32_t>& table);
  ScramblerBase(std::size_t out_columns, std::size_t out_rows, std::size_t in_columns, std::size_t in_rows,
                const std::string& path);

  const std::size_t out_columns;  // columns of the output image
  const std::size_t out_rows;     // rows of the output image
  const std::size_t out_size;     // out_columns * out_rows, the table length
  const std::size_t in_size;      // length of a raw frame

  const vorn::defs::AlignedFrame<std::uint32_t>& GetTable() const noexcept { return table; }

 protected:
  vorn::defs::AlignedFrame<std::uint32_t> table;  // out_size entries, each < in_size

 private:
  void CheckEntries(const std::string& origin) const;
};

template <class FROM, class TO>
class Descrambler : public ScramblerBase {
 public:
  Descrambler(std::size_t out_columns, std::size_t out_rows, std::size_t in_columns, std::size_t in_rows,
              const vorn::defs::AlignedFrame<std::uint32_t>& table);
  Descrambler(std::size_t out_columns, std::size_t out_rows, std::size_t in_columns, std::size_t in_rows,
              const std::string& path);

  // Gathers the output pixels from raw, all of them or those of the region.
  void Descramble(gsl::span<const FROM> raw, const std::optional<Roi>& roi);

  const vorn::defs::AlignedFrame<TO>& GetOutput() const noexcept { return output; }

 protected:
  vorn::defs::AlignedFrame<TO> output;  // out_size values, zero at construction
};

template <class FROM, class TO>
class PekoDescrambler : public Descrambler<FROM, TO> {
 public:
  // The given table file, or the default one.
  explicit PekoDescrambler(const std::optional<std::string>& path = std::nullopt);
};

extern template class Descrambler<std::uint16_t, float>;
extern template class Descrambler<std::uint16_t, std::uint16_t>;
extern template class PekoDescrambler<std::uint16_t, float>;
extern template class PekoDescrambler<std::uint16_t, std::uint16_t>;

}  // namespace vorn::image_processing
