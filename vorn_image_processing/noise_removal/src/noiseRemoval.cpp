/*
 * Turns raw camera frames into bias-subtracted, flat-divided float frames for three sensor
 * layouts. Construction takes a master bias and a flat, from memory or from files, neutralises
 * unusable pixels and computes the reciprocals, so the per-frame work is one kernel call per row.
 * Each RemoveNoise checks the raw length and the region before it writes, then walks the rows of
 * the box. The scrambled layout also plans its gather offsets, reference pixels and prefetch spans
 * at construction. Its block biases are cached under a generation counter, so the counter has to
 * advance between frames, or the values of the previous frame are used again.
 */
#include "vorn/image_processing/noiseRemoval.hpp"

#include "calibrationKernels.hpp"

#include "vorn/common/fileSystem.hpp"
#include "vorn/common/fits.hpp"
#include "vorn/image_processing/raise.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace vorn::image_processing {

namespace {

// Reads one calibration frame (BITPIX -32, axes columns x rows) found as a resource file.
void ReadFrame(const std::string& path, std::size_t columns, std::size_t rows, vorn::defs::AlignedFrame<float>& frame) {
  // The lookup stands outside the try block, so its exception passes through without the log line
  // below, which needs the resolved name.
  const std::string resolved = vorn::common::FileSystem::FindFileOrThrow(path);
  try {
    // The frame must already have its final size, because its data pointer and element count are
    // handed to the reader as the destination.
    const auto handle = vorn::common::Fits::FitsFile(resolved);
    vorn::common::Fits::ReadImgPriv(handle, frame.data(), frame.size(), FLOAT_IMG, TFLOAT,
                                    vorn::common::Fits::Dimensions{columns, rows});
  } catch (const std::exception& e) {
    // The bare throw keeps the dynamic type of the exception, so callers can still tell the
    // failures apart.
    VORN_LOG_ERROR("NoiseRemovalBase: {}: {}", resolved, e.what());
    throw;
  }
}

}  // namespace

NoiseRemovalBase::NoiseRemovalBase(std::size_t columns_, std::size_t rows_,
                                   const vorn::defs::AlignedFrame<float>& master_bias_,
                                   const vorn::defs::AlignedFrame<float>& flat_)
    : columns(columns_), rows(rows_), master_bias(master_bias_), flat(flat_) {
  const std::size_t n = columns * rows;
  // Both sizes are checked before LeaveOutUnusablePixels, which indexes the bias and the bias
  // flags with a loop that runs over the size of the flat.
  if (master_bias.size() != n) {
    VORN_IP_RAISE(std::invalid_argument, "NoiseRemovalBase: unexpected master bias vector size: {}, expected: {}",
                  master_bias.size(), n);
  }
  if (flat.size() != n) {
    VORN_IP_RAISE(std::invalid_argument, "NoiseRemovalBase: unexpected flat vector size: {}, expected: {}", flat.size(),
                  n);
  }
  LeaveOutUnusablePixels();
}

NoiseRemovalBase::NoiseRemovalBase(std::size_t columns_, std::size_t rows_, const std::string& dark_path,
                                   const std::string& flat_path)
    : columns(columns_), rows(rows_), master_bias(columns_ * rows_, 0.0f), flat(columns_ * rows_, 0.0f) {
  // The initialiser list has already sized both vectors to columns * rows, so the size checks of
  // the other constructor are not needed here.
  ReadFrame(dark_path, columns, rows, master_bias);
  ReadFrame(flat_path, columns, rows, flat);
  LeaveOutUnusablePixels();
}

NoiseRemovalBase::~NoiseRemovalBase() = default;

void NoiseRemovalBase::InvalidateCache() {}

void NoiseRemovalBase::LeaveOutUnusablePixels() {
  // A finite numerator divided by +inf is 0: the pixel drops out without a test in the hot loop.
  // The master bias stays as read unless it is itself unusable: the peko dynamic bias reads it
  // over the reference columns, where a pixel with only a bad flat still measures the bias.
  std::size_t first = 0;
  // This pass has to finish before the reciprocals are computed, since it replaces each unusable
  // flat with +inf. A pixel with flat 0 and a finite bias of 100 keeps its bias, while a NaN bias
  // becomes 0 and is flagged as well, even if its flat is good.
  for (std::size_t i = 0; i < flat.size(); ++i) {
    const bool bias_usable = std::isfinite(master_bias[i]);
    if (flat[i] != 0.0f && std::isfinite(flat[i]) && bias_usable) continue;
    if (m_unusable == 0) first = i;
    ++m_unusable;
    flat[i] = std::numeric_limits<float>::infinity();
    if (!bias_usable) {
      master_bias[i] = 0.0f;
      // The flags are allocated at the first bad bias only, which is why BiasLeftOut tests for an
      // empty vector before it indexes.
      if (m_biasLeftOut.empty()) m_biasLeftOut.assign(flat.size(), 0);
      m_biasLeftOut[i] = 1;
    }
  }
  if (m_unusable > 0) {
    // The linear index is split into coordinates: in a frame 240 columns wide, index 500 is
    // reported as x 20, y 2.
    VORN_LOG_WARN(
        "NoiseRemovalBase: {} pixel(s) of the {} x {} calibration have a flat value of 0 or a non-finite flat or "
        "master bias value, first at x {}, y {}; they are left out (written as 0)",
        m_unusable, columns, rows, first % columns, first / columns);
  }
  // A left-out pixel's reciprocal is 1 / +inf = 0.
  reciprocal_flat.resize(flat.size());
  for (std::size_t i = 0; i < flat.size(); ++i) {
    reciprocal_flat[i] = static_cast<float>(1.0 / static_cast<double>(flat[i]));
  }
}

NoiseRemovalBase::Box NoiseRemovalBase::ProcessedBox(const std::optional<Roi>& roi) const {
  if (!roi) return {0, columns, 0, rows};
  // The maxima are exclusive bounds, so a maximum equal to the frame size is accepted. The minima
  // are not compared here; an inverted range ends up as an empty box instead of an error.
  if (roi->x_max > columns || roi->y_max > rows) {
    VORN_IP_RAISE(std::invalid_argument, "RemoveNoise: region ({}..{}),({}..{}) does not fit the {} x {} frame",
                  roi->x_min, roi->x_max, roi->y_min, roi->y_max, columns, rows);
  }
  // Raising x1 to at least x0 keeps the unsigned width x1 - x0 from wrapping: x 10..4 becomes
  // 10..10, width 0. The y pair needs no such step, because the row loops simply do not run when
  // y0 >= y1.
  return {roi->x_min, std::max<std::size_t>(roi->x_min, roi->x_max), roi->y_min, roi->y_max};
}

void NoiseRemovalBase::CheckRawLength(std::size_t got, std::size_t expected) const {
  if (got != expected) {
    VORN_IP_RAISE(std::invalid_argument, "RemoveNoise: unexpected frame size: {}, expected: {}", got, expected);
  }
}

void NoiseRemovalBase::CalibrateRow(const std::uint16_t* raw, std::size_t i, float* out, std::size_t n,
                                    double dynamic_bias) const noexcept {
  // Only the calibration arrays are shifted by i. The raw and output pointers must already point
  // at the first pixel of the run, since in a windowed frame the raw position differs from the
  // sensor position.
  detail::CalibrateRow(raw, master_bias.data() + i, reciprocal_flat.data() + i, out, n, dynamic_bias);
}

// --- Corvi -------------------------------------------------------------------------------------

CorviNoiseRemoval::CorviNoiseRemoval(const vorn::defs::AlignedFrame<float>& master_bias_,
                                     const vorn::defs::AlignedFrame<float>& flat_)
    : NoiseRemovalBase(kCorviColumns, kCorviRows, master_bias_, flat_), frame(kRawLength, 0.0f) {}

CorviNoiseRemoval::CorviNoiseRemoval(const std::string& dark_path, const std::string& flat_path)
    : NoiseRemovalBase(kCorviColumns, kCorviRows, dark_path, flat_path), frame(kRawLength, 0.0f) {}

void CorviNoiseRemoval::RemoveNoise(gsl::span<const std::uint16_t> raw, const std::optional<Window>&,
                                    const std::optional<Roi>& roi) {
  CheckRawLength(raw.size(), kRawLength);
  const Box box = ProcessedBox(roi);
  const std::size_t n = box.x1 - box.x0;
  for (std::size_t y = box.y0; y < box.y1; ++y) {
    // Raw frame, calibration and output share one layout, so a single index serves all three: row
    // 2 from x 5 starts at 2 * 240 + 5 = 485.
    const std::size_t i = y * columns + box.x0;
    CalibrateRow(raw.data() + i, i, frame.data() + i, n, 0.0);
  }
}

// --- Marana ------------------------------------------------------------------------------------

MaranaNoiseRemoval::MaranaNoiseRemoval(const vorn::defs::AlignedFrame<float>& master_bias_,
                                       const vorn::defs::AlignedFrame<float>& flat_)
    : NoiseRemovalBase(kMaranaColumns, kMaranaRows, master_bias_, flat_), frame(kRawLength, 0.0f) {}

MaranaNoiseRemoval::MaranaNoiseRemoval(const std::string& dark_path, const std::string& flat_path)
    : NoiseRemovalBase(kMaranaColumns, kMaranaRows, dark_path, flat_path), frame(kRawLength, 0.0f) {}

void MaranaNoiseRemoval::RemoveNoise(gsl::span<const std::uint16_t> raw, const std::optional<Window>& window,
                                     const std::optional<Roi>& roi) {
  CheckRawLength(raw.size(), kRawLength);
  // The sums are formed in size_t, so a large offset plus width cannot wrap in a narrower field
  // type and slip past the comparison.
  if (window && (std::size_t{window->x_offset} + window->width > columns ||
                 std::size_t{window->y_offset} + window->height > rows)) {
    VORN_IP_RAISE(std::invalid_argument, "RemoveNoise: window ({}..{}),({}..{}) does not fit the {} x {} sensor",
                  window->x_offset, std::size_t{window->x_offset} + window->width, window->y_offset,
                  std::size_t{window->y_offset} + window->height, columns, rows);
  }
  const Box box = ProcessedBox(roi);
  if (!window) {
    const std::size_t n = box.x1 - box.x0;
    for (std::size_t y = box.y0; y < box.y1; ++y) {
      const std::size_t i = y * columns + box.x0;
      CalibrateRow(raw.data() + i, i, frame.data() + i, n, 0.0);
    }
    return;
  }
  // The read-out rectangle sits at the start of the raw frame, width values per row.
  const std::size_t wx0 = window->x_offset, wx1 = wx0 + window->width;
  const std::size_t wy0 = window->y_offset, wy1 = wy0 + window->height;
  // The two clamps give x0 <= cx0 <= cx1 <= x1 for any overlap. A window of columns 100..200 with
  // a box of 150..300 gives 150 and 200, so 200..300 is zeroed. With a box of 300..400 both become
  // 300: nothing is calibrated and the last fill zeroes the whole span. std::clamp needs ordered
  // limits, which ProcessedBox guarantees for the box.
  const std::size_t cx0 = std::clamp(wx0, box.x0, box.x1);  // the box's columns inside the window
  const std::size_t cx1 = std::clamp(wx1, cx0, box.x1);
  for (std::size_t y = box.y0; y < box.y1; ++y) {
    float* out = frame.data() + y * columns;
    // Rows outside the window are handled first, so the unsigned y - wy0 below cannot wrap.
    if (y < wy0 || y >= wy1) {
      std::fill(out + box.x0, out + box.x1, 0.0f);
      continue;
    }
    std::fill(out + box.x0, out + cx0, 0.0f);
    const std::size_t i = y * columns + cx0;
    // The raw position counts in window rows, the calibration index in sensor rows. For a window
    // at x 100, y 50 with width 100, row 52 from column 150 reads raw value 2 * 100 + 50 = 250,
    // but uses calibration pixel 52 * 2048 + 150 = 106646.
    const std::uint16_t* in = raw.data() + (y - wy0) * window->width + (cx0 - wx0);
    CalibrateRow(in, i, out + cx0, cx1 - cx0, 0.0);
    std::fill(out + cx1, out + box.x1, 0.0f);
  }
}

// --- Peko --------------------------------------------------------------------------------------

PekoNoiseRemoval::PekoNoiseRemoval(const vorn::defs::AlignedFrame<float>& master_bias_,
                                   const vorn::defs::AlignedFrame<float>& flat_,
                                   const std::optional<std::string>& descrambling_path)
    : NoiseRemovalBase(kPekoOutColumns, kPekoOutRows, master_bias_, flat_),
      PekoDescrambler<std::uint16_t, float>(descrambling_path),
      bias_cache(kBlocks, {0, 0.0}) {
  // The three plans read the table and the left-out flags, so they run in the body, after both
  // bases are built. The cache entries start with generation 0 while the counter starts at 1, so
  // none is valid before its first computation.
  BuildRowOffsets();
  PlanReferencePixels();
  PlanPrefetch();
}

PekoNoiseRemoval::PekoNoiseRemoval(const std::string& dark_path, const std::string& flat_path,
                                   const std::optional<std::string>& descrambling_path)
    : NoiseRemovalBase(kPekoOutColumns, kPekoOutRows, dark_path, flat_path),
      PekoDescrambler<std::uint16_t, float>(descrambling_path),
      bias_cache(kBlocks, {0, 0.0}) {
  BuildRowOffsets();
  PlanReferencePixels();
  PlanPrefetch();
}

void PekoNoiseRemoval::BuildRowOffsets() {
  // A row whose raw positions lie within 65536 values is gathered through 16-bit offsets: half the
  // table's bytes per pixel, and its raw values stay in a small window of the raw frame.
  std::vector<std::uint32_t> base(rows);
  // The bases are collected in a local vector, so the early return leaves both members empty, and
  // RemoveNoise takes that as the sign to use the 32-bit table.
  for (std::size_t y = 0; y < rows; ++y) {
    const auto [lo, hi] = std::minmax_element(table.begin() + y * columns, table.begin() + (y + 1) * columns);
    // A difference of exactly 65535 still fits: a row reading positions 1000 to 66535 has offsets
    // 0 to 65535. One wide row rules out the short form for the whole frame.
    if (*hi - *lo > std::numeric_limits<std::uint16_t>::max()) return;
    base[y] = *lo;
  }
  row_offsets.resize(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    row_offsets[i] = static_cast<std::uint16_t>(table[i] - base[i / columns]);
  }
  row_base = std::move(base);
}

void PekoNoiseRemoval::PlanPrefetch() {
  prefetch_rows.assign(rows, {0, 0});
  for (std::size_t y = 0; y < rows; ++y) {
    const auto [lo, hi] = std::minmax_element(table.begin() + y * columns, table.begin() + (y + 1) * columns);
    // The count includes both ends, so a real span is at least 1 and a count of 0 can stand for a
    // row that is not prefetched.
    if (*hi - *lo < kPrefetchSpan) prefetch_rows[y] = {*lo, *hi - *lo + 1};
  }
}

void PekoNoiseRemoval::PrefetchAhead(const std::uint16_t* raw, std::size_t y) noexcept {
  // The progress mark is kept across calls within a generation, so overlapping regions do not
  // request the same rows again. Starting at row 0, the first call asks for rows 1 to 4 and the
  // call for row 1 adds only row 5. A region further down moves the mark forward past the rows in
  // between.
  if (prefetch_generation != generation) {
    prefetch_generation = generation;
    prefetch_next = 0;
  }
  if (prefetch_next <= y) prefetch_next = y + 1;  // the row being cleaned is read now anyway
  const std::size_t until = std::min(rows, y + 1 + kPrefetchAhead);
  constexpr std::size_t kLine = 64 / sizeof(std::uint16_t);
  for (; prefetch_next < until; ++prefetch_next) {
    const auto [first, count] = prefetch_rows[prefetch_next];
    if (count == 0) continue;
    const std::uint16_t* p = raw + first;
    const std::uint16_t* end = raw + first + count;
    // From the line that holds the first value to the one that holds the last.
    p -= (reinterpret_cast<std::uintptr_t>(p) % 64) / sizeof(std::uint16_t);
    // Starting on a line boundary makes each 32-value step land in a new line. From an unaligned
    // start, the last, partly covered line could be missed.
    for (; p < end; p += kLine) __builtin_prefetch(p, 0, 3);
  }
}

// The checked entry to DynamicBias, sharing its cache. The cache knows only the generation, not
// the raw frame, so passing another frame without InvalidateCache in between returns the earlier
// value.
double PekoNoiseRemoval::ComputeDynamicBias(gsl::span<const std::uint16_t> raw, std::size_t block) {
  CheckRawLength(raw.size(), kRawLength);
  if (block >= kBlocks) {
    VORN_IP_RAISE(std::invalid_argument, "ComputeDynamicBias: block {} out of range: 0..{}", block, kBlocks);
  }
  return DynamicBias(raw.data(), block);
}

namespace {

// True when every partial sum of terms raw - bias[k] (raw any 16-bit value) and of the biases is an
// exact double: all are multiples of the finest granularity g among the biases' float ulps (and of
// 1, for the raw values), no larger in magnitude than the sum of 65535 + |bias[k]|, and a multiple
// of g below 2^53 g is a double.
bool SumsAreExact(const float* bias, std::size_t n) {
  // For 160 biases near 100 the granularity is 2^-17, so the limit is 2^36, far above the bound of
  // about 10.5 million, and the integer path is allowed. If one of them is 0.001, the granularity
  // falls to 2^-33 and the limit to 2^20, about 1.05 million, so the block is summed term by term.
  double granularity = 1.0;
  double bound = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    // A bias of 0 is a multiple of any granularity and must not lower it.
    if (bias[k] != 0.0f) {
      int exponent = 0;
      (void)std::frexp(bias[k], &exponent);  // |bias| = f 2^exponent, 0.5 <= f < 1
      // A float has 24 significant bits, so its ulp is 2^(exponent - 24); the floor of -149 is the
      // spacing of the subnormal floats.
      granularity = std::min(granularity, std::ldexp(1.0, std::max(exponent - 24, -149)));
    }
    bound += 65535.0 + std::fabs(static_cast<double>(bias[k]));
  }
  // The bound is itself rounded: keep a margin far above its error.
  return bound * (1.0 + 1e-9) < std::ldexp(granularity, 53);
}

}  // namespace

void PekoNoiseRemoval::PlanReferencePixels() {
  reference_raw.clear();
  reference_bias.clear();
  reference_blocks.assign(kBlocks, ReferenceBlock{});
  for (std::size_t block = 0; block < kBlocks; ++block) {
    ReferenceBlock& planned = reference_blocks[block];
    planned.first = static_cast<std::uint32_t>(reference_raw.size());
    // The min ends the last block at the frame's edge should the row count not be a multiple of
    // the block height.
    const std::size_t last_row = std::min(block * kRowsPerBlock + kRowsPerBlock, rows);
    for (std::size_t y = block * kRowsPerBlock; y < last_row; ++y) {
      for (const auto& [first, n] : reference_columns) {
        for (std::size_t c = first; c < first + n; ++c) {
          // Reference columns are given in output coordinates: the same index picks the bias
          // directly and, through the table, the raw position. A block has at most 4 * 40 = 160
          // such pixels.
          const std::size_t i = y * columns + c;
          if (BiasLeftOut(i)) continue;  // a reference pixel without a bias does not measure it
          reference_raw.push_back(table[i]);
          reference_bias.push_back(master_bias[i]);
        }
      }
    }
    planned.last = static_cast<std::uint32_t>(reference_raw.size());
    for (std::uint32_t k = planned.first; k < planned.last; ++k) {
      planned.bias_sum += static_cast<double>(reference_bias[k]);
    }
    planned.exact = SumsAreExact(reference_bias.data() + planned.first, planned.last - planned.first);
  }
}

double PekoNoiseRemoval::DynamicBias(const std::uint16_t* raw, std::size_t block) {
  auto& entry = bias_cache[block];
  // A hit returns without reading the raw frame, so regions that share a block get the identical
  // bias.
  if (entry.first == generation) return entry.second;
  if (reference_columns.empty()) return 0.0;
  const ReferenceBlock& planned = reference_blocks[block];
  const std::uint32_t* at = reference_raw.data();
  const std::uint32_t count = planned.last - planned.first;
  double sum = 0.0;
  if (planned.exact) {
    // Four independent integer sums (a block holds at most 4 x 840 values of 16 bits).
    std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    std::uint32_t k = planned.first;
    for (; k + 4 <= planned.last; k += 4) {
      s0 += raw[at[k]];
      s1 += raw[at[k + 1]];
      s2 += raw[at[k + 2]];
      s3 += raw[at[k + 3]];
    }
    // Takes the up to three values left over: 159 planned pixels make 39 rounds of four and three
    // single steps.
    for (; k < planned.last; ++k) s0 += raw[at[k]];
    // With 160 pixels, a raw sum of 17600 and a bias sum of 16000, the difference is 1600 and the
    // mean below is 10.
    sum = static_cast<double>((s0 + s1) + (s2 + s3)) - planned.bias_sum;
  } else {
    const float* bias = reference_bias.data();
    for (std::uint32_t k = planned.first; k < planned.last; ++k) {
      sum += static_cast<double>(raw[at[k]]) - static_cast<double>(bias[k]);
    }
  }
  // A block whose reference pixels were all left out has count 0; the test avoids 0 / 0, which
  // would spread NaN over its rows.
  const double value = count == 0 ? 0.0 : sum / static_cast<double>(count);
  entry = {generation, value};
  return value;
}

void PekoNoiseRemoval::RemoveNoise(gsl::span<const std::uint16_t> raw, const std::optional<Window>&,
                                   const std::optional<Roi>& roi) {
  CheckRawLength(raw.size(), kRawLength);
  const Box box = ProcessedBox(roi);
  // Has to come before the block lookup below: an inverted region may have a y_min beyond the
  // frame, and its block number would then lie outside the cache.
  if (box.y0 >= box.y1) return;
  const std::uint16_t* in = raw.data();
  float* out = output.data();
  const std::size_t n = box.x1 - box.x0;
  double dynamic_bias = 0.0;
  // A region may start inside a block. With y0 = 10 the bias of block 2 (rows 8 to 11) is fetched
  // here and the loop switches to block 3 at row 12. The bias is measured over the whole block and
  // the reference columns whatever the region, so a pixel gets the same value as in a full-frame
  // pass.
  if (box.y0 % kRowsPerBlock != 0) dynamic_bias = DynamicBias(in, box.y0 / kRowsPerBlock);
  for (std::size_t y = box.y0; y < box.y1; ++y) {
    PrefetchAhead(in, y);
    if (y % kRowsPerBlock == 0) dynamic_bias = DynamicBias(in, y / kRowsPerBlock);
    const std::size_t first = y * columns + box.x0;
    if (!row_offsets.empty()) {
      // The offsets count from the row's smallest raw position, hence the shifted base pointer;
      // the table entries in the other branch are positions in the whole raw frame.
      detail::CalibrateGatheredRow(in + row_base[y], row_offsets.data() + first, master_bias.data() + first,
                                   reciprocal_flat.data() + first, out + first, n, dynamic_bias);
    } else {
      detail::CalibrateGatheredRow(in, table.data() + first, master_bias.data() + first,
                                   reciprocal_flat.data() + first, out + first, n, dynamic_bias);
    }
  }
}

// --- Factories ---------------------------------------------------------------------------------

namespace factory {

namespace {

// The two paths of node[key], or the factory's refusal.
std::pair<std::string, std::string> Paths(const juv::configng::PykConfigNode& node, const std::string& key,
                                          const char* who) {
  // The order matters: each test runs only if the one before it held, so the key is looked up only
  // in a map that has it.
  if (!node.IsMap() || !node.Has(key) || !node[key].IsMap()) {
    VORN_IP_RAISE(std::runtime_error, "{} could not create \"{}\"", who, key);
  }
  const auto section = node[key];
  if (!section.Has("dark_path") || !section.Has("flat_path")) {
    VORN_IP_RAISE(std::runtime_error, "{}: node misconfigured", who);
  }
  return {section["dark_path"].As<std::string>(), section["flat_path"].As<std::string>()};
}

}  // namespace

std::unique_ptr<CorviNoiseRemoval> CreateCorviNoiseRemoval(const juv::configng::PykConfigNode& node,
                                                           const std::string& key) {
  // A bad configuration throws in Paths before a calibration file is opened; failures while
  // reading the files come from the constructor and pass through unchanged.
  const auto [dark, flat] = Paths(node, key, "CreateCorviNoiseRemoval");
  return std::make_unique<CorviNoiseRemoval>(dark, flat);
}

std::unique_ptr<PekoNoiseRemoval> CreatePekoNoiseRemoval(const juv::configng::PykConfigNode& node,
                                                         const std::string& key) {
  const auto [dark, flat] = Paths(node, key, "CreatePekoNoiseRemoval");
  // The empty optional selects the default descrambling table, as this factory reads no key for
  // another one.
  return std::make_unique<PekoNoiseRemoval>(dark, flat, std::nullopt);
}

std::unique_ptr<MaranaNoiseRemoval> CreateMaranaNoiseRemoval(const juv::configng::PykConfigNode& node,
                                                             const std::string& key) {
  const auto [dark, flat] = Paths(node, key, "CreateMaranaNoiseRemoval");
  return std::make_unique<MaranaNoiseRemoval>(dark, flat);
}

}  // namespace factory

}  // namespace vorn::image_processing
