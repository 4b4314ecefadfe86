/*
 * Brings raw camera frames into row-major images through a table of raw indices. The constructors
 * take the table from memory or from a FITS file and check its length and every entry once.
 * Descramble then checks only the frame size and the region, and its inner loop can read and write
 * without bounds tests. The output frame belongs to the object and is reused, so pixels outside a
 * requested region keep their earlier values.
 */
#include "vorn/image_processing/descrambler.hpp"

#include "vorn/common/fileSystem.hpp"
#include "vorn/common/fits.hpp"
#include "vorn/image_processing/raise.hpp"

#include <algorithm>
#include <stdexcept>

namespace vorn::image_processing {

ScramblerBase::ScramblerBase(std::size_t out_columns_, std::size_t out_rows_, std::size_t in_columns,
                             std::size_t in_rows, const vorn::defs::AlignedFrame<std::uint32_t>& table_)
    : out_columns(out_columns_),
      out_rows(out_rows_),
      out_size(out_columns_ * out_rows_),
      in_size(in_columns * in_rows),
      table(table_) {
  if (table.size() != out_size) {
    VORN_IP_RAISE(std::invalid_argument, "ScramblerBase: unexpected scramble vector size: {}, expected: {}",
                  table.size(), out_size);
  }
  // No origin to name: the table came from memory, so the message carries no path.
  CheckEntries({});
}

// table is sized from out_size, so out_size must stay declared before it. The file is read
// straight into this buffer.
ScramblerBase::ScramblerBase(std::size_t out_columns_, std::size_t out_rows_, std::size_t in_columns,
                             std::size_t in_rows, const std::string& path)
    : out_columns(out_columns_),
      out_rows(out_rows_),
      out_size(out_columns_ * out_rows_),
      in_size(in_columns * in_rows),
      table(out_size, 0) {
  // Outside the try block, so a file that is not found is passed on without being logged here.
  const std::string resolved = vorn::common::FileSystem::FindFileOrThrow(path);
  try {
    const auto handle = vorn::common::Fits::FitsFile(resolved);
    vorn::common::Fits::ReadImgPriv(handle, table.data(), table.size(), LONG_IMG, TUINT,
                                    vorn::common::Fits::Dimensions{out_size});
  } catch (const std::exception& e) {
    VORN_LOG_ERROR("ScramblerBase: {}", e.what());
    // A bare throw keeps the original exception type.
    throw;
  }
  // Also outside the try block: a bad entry is logged where it is raised and would be logged a
  // second time by the handler.
  CheckEntries(resolved);
}

void ScramblerBase::CheckEntries(const std::string& origin) const {
  // Finds the first bad entry only. in_size itself is already out of range: with 6 raw values the
  // last valid index is 5.
  const auto bad = std::find_if(table.begin(), table.end(), [this](std::uint32_t i) { return i >= in_size; });
  if (bad == table.end()) return;
  if (origin.empty()) {
    VORN_IP_RAISE(std::invalid_argument, "ScramblerBase: idx: {} out of range: 0..{}", *bad, in_size);
  }
  VORN_IP_RAISE(std::invalid_argument, "ScramblerBase: idx: {} out of range: 0..{} for: {}", *bad, in_size, origin);
}

template <class FROM, class TO>
Descrambler<FROM, TO>::Descrambler(std::size_t out_columns_, std::size_t out_rows_, std::size_t in_columns,
                                   std::size_t in_rows, const vorn::defs::AlignedFrame<std::uint32_t>& table_)
    : ScramblerBase(out_columns_, out_rows_, in_columns, in_rows, table_), output(out_size, TO{}) {}

template <class FROM, class TO>
Descrambler<FROM, TO>::Descrambler(std::size_t out_columns_, std::size_t out_rows_, std::size_t in_columns,
                                   std::size_t in_rows, const std::string& path)
    : ScramblerBase(out_columns_, out_rows_, in_columns, in_rows, path), output(out_size, TO{}) {}

template <class FROM, class TO>
void Descrambler<FROM, TO>::Descramble(gsl::span<const FROM> raw, const std::optional<Roi>& roi) {
  if (raw.size() != in_size) {
    VORN_IP_RAISE(std::invalid_argument, "Descramble: unexpected frame size: {}, expected: {}", raw.size(), in_size);
  }
  std::size_t x0 = 0, x1 = out_columns, y0 = 0, y1 = out_rows;
  if (roi) {
    // Only the upper corners need a test, as a region keeps its lower ones at or below them. The
    // region's own limits are not compared with this image. Without the test, column 4 of a
    // 4-pixel-wide image would land on the first pixel of the next row.
    if (roi->x_max > out_columns || roi->y_max > out_rows) {
      VORN_IP_RAISE(std::invalid_argument, "Descramble: region ({}..{}),({}..{}) does not fit the {} x {} image",
                    roi->x_min, roi->x_max, roi->y_min, roi->y_max, out_columns, out_rows);
    }
    x0 = roi->x_min;
    x1 = roi->x_max;
    y0 = roi->y_min;
    y1 = roi->y_max;
  }
  const FROM* in = raw.data();
  const std::uint32_t* idx = table.data();
  TO* out = output.data();
  for (std::size_t y = y0; y < y1; ++y) {
    for (std::size_t x = x0; x < x1; ++x) {
      // i stays below out_size, the table length, and idx[i] below in_size, the raw length. In a 4
      // x 3 image pixel (1, 1) is i = 5.
      const std::size_t i = y * out_columns + x;
      out[i] = static_cast<TO>(in[idx[i]]);
    }
  }
}

template <class FROM, class TO>
PekoDescrambler<FROM, TO>::PekoDescrambler(const std::optional<std::string>& path)
    : Descrambler<FROM, TO>(kPekoOutColumns, kPekoOutRows, kPekoInColumns, kPekoInRows,
                            path.value_or(kPekoDescramblingVector)) {}

// The member templates are defined in this source file, so only the pairs listed here can be
// linked. A new pair needs a line here and its extern declaration in the header.
template class Descrambler<std::uint16_t, float>;
template class Descrambler<std::uint16_t, std::uint16_t>;
template class PekoDescrambler<std::uint16_t, float>;
template class PekoDescrambler<std::uint16_t, std::uint16_t>;

}  // namespace vorn::image_processing
