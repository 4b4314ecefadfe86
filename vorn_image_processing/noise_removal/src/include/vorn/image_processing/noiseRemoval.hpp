// Noise removal: a raw frame of unsigned 16-bit pixels turned into a calibrated float frame,
//   out[i] = (raw value - master_bias[i] - dynamic bias) / flat[i]
// computed in double precision and stored as float, not clamped. The division is a multiplication
// (in double precision) by the reciprocal of the flat, computed once at load and kept as a float:
// every stored value is within one float ulp of the quotient (about a quarter of them one ulp off;
// a two-ulp difference would need both the reciprocal's rounding error and the quotient within
// 2^-28 of their bounds at once). One class per camera type:
//
//   CorviNoiseRemoval   240 x 240, raw frame of 57600 values, raw value raw[i]
//   PekoNoiseRemoval    840 x 816 from a scrambled 960 x 816 raw frame (783360 values): raw value
//                       raw[table[i]] (descrambling fused into the same pass) and a dynamic bias per
//                       block of 4 rows, measured on the reference columns 0-19 and 820-839
//   MaranaNoiseRemoval  2048 x 2048, raw frame of 4194304 values; with a read-out window only its
//                       first width * height values count (the window's rows, width values each)
//                       and pixels outside the window are written as 0
//
// RemoveNoise writes the pixels of the region (all pixels without one) into the output frame;
// other output pixels keep their values. The users call it once per region of interest per frame
// and, for peko, InvalidateCache once at the start of each frame: a block's dynamic bias is then
// computed at most once per frame and instance, however many regions share its rows.
//
// Unusable calibration pixels: a pixel whose flat value is 0 or not finite, or whose master bias is
// not finite, would turn into inf or NaN and flow on into centroids and mirror commands. Such
// pixels are counted at load (one WARN line naming the count and the first one) and left out: they
// are always written as 0. A peko reference pixel with a usable master bias still measures its
// block's dynamic bias, whatever its flat; one without is left out of the block's mean.
//
// Frame files: FITS primary images, BITPIX -32, exactly two axes (columns, rows), looked up as
// resource files. Configuration (the section the user names, "noise_removal"): "dark_path",
// "flat_path".
//
// Errors (logged at ERROR, then thrown; a failed RemoveNoise leaves the output untouched):
//   std::invalid_argument "NoiseRemovalBase: unexpected master bias vector size: <n>, expected: <c*r>"
//   std::invalid_argument "NoiseRemovalBase: unexpected flat vector size: <n>, expected: <c*r>"
//   std::invalid_argument "RemoveNoise: unexpected frame size: <n>, expected: <raw length>"
//   std::invalid_argument "RemoveNoise: region (x_min..x_max),(y_min..y_max) does not fit the
//                          <c> x <r> frame"
//   std::invalid_argument "RemoveNoise: window (x..x+w),(y..y+h) does not fit the 2048 x 2048 sensor"
//   std::runtime_error "Create<Camera>NoiseRemoval could not create \"<key>\"" (section missing or
//                      not a map), "Create<Camera>NoiseRemoval: node misconfigured" (a path missing)
// The path constructors pass on the failures of the resource lookup and the FITS access, the peko
// ones also those of the descrambling table.
//
// Threads: an instance is not locked and serves one thread at a time; the raw frame may be shared
// read-only. Hot path: RemoveNoise and InvalidateCache allocate nothing; rows are calibrated in the
// vector instruction set of the active SIMD level (simd.hpp), the peko gather fused into that pass
// (64 values at a time into a small block on the stack; from a 16-bit offset per pixel into its
// row's window of the raw frame when every row's values lie within 65536 raw positions, else from
// the 32-bit table). Each instance holds its own master
// bias, flat, reciprocal flat and output frame (and, for peko, its own tables).
#pragma once

#include "configng/configNode.hpp"
#include "vorn/defs/sampleTypes.hpp"
#include "vorn/image_processing/descrambler.hpp"
#include "vorn/image_processing/roi.hpp"

#include <gsl/span>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn::image_processing {

inline constexpr std::size_t kCorviColumns = 240;
inline constexpr std::size_t kCorviRows = 240;
inline constexpr std::size_t kMaranaColumns = 2048;
inline constexpr std::size_t kMaranaRows = 2048;

class NoiseRemovalBase {
 public:
  NoiseRemovalBase(std::size_t columns, std::size_t rows, const vorn::defs::AlignedFrame<float>& master_bias,
                   const vorn::defs::AlignedFrame<float>& flat);
  NoiseRemovalBase(std::size_t columns, std::size_t rows, const std::string& dark_path, const std::string& flat_path);
  virtual ~NoiseRemovalBase();

  virtual void RemoveNoise(gsl::span<const std::uint16_t> raw, const std::optional<Window>& window,
                           const std::optional<Roi>& roi) = 0;
  virtual const vorn::defs::AlignedFrame<float>& GetFrame() const = 0;
  virtual vorn::defs::AlignedFrame<float>& GetFrame() = 0;
  // Marks the start of a new frame; only peko keeps anything per frame.
  virtual void InvalidateCache();

  // Number of calibration pixels that are left out (written as 0).
  std::size_t GetUnusablePixelCount() const noexcept { return m_unusable; }

  const std::size_t columns;
  const std::size_t rows;

 protected:
  // The processed box: the region, or the whole frame. Refuses a region beyond the frame.
  struct Box {
    std::size_t x0, x1, y0, y1;
  };
  Box ProcessedBox(const std::optional<Roi>& roi) const;
  void CheckRawLength(std::size_t got, std::size_t expected) const;

  // out[k] = (raw[k] - master_bias[i + k] - dynamic_bias) / flat[i + k] for k < n (see above).
  void CalibrateRow(const std::uint16_t* raw, std::size_t i, float* out, std::size_t n,
                    double dynamic_bias) const noexcept;

  // True for a pixel whose master bias was not finite (it is 0 in master_bias).
  bool BiasLeftOut(std::size_t i) const noexcept { return !m_biasLeftOut.empty() && m_biasLeftOut[i] != 0; }

  vorn::defs::AlignedFrame<float> master_bias;       // columns * rows; 0 where the bias read was not finite
  vorn::defs::AlignedFrame<float> flat;              // columns * rows; +inf where a pixel is left out
  vorn::defs::AlignedFrame<float> reciprocal_flat;   // 1 / flat, rounded to float; 0 where left out

 private:
  void LeaveOutUnusablePixels();
  std::size_t m_unusable = 0;
  std::vector<std::uint8_t> m_biasLeftOut;  // one flag per pixel; empty while no bias is left out
};

class CorviNoiseRemoval : public NoiseRemovalBase {
 public:
  static constexpr std::size_t kRawLength = kCorviColumns * kCorviRows;

  CorviNoiseRemoval(const vorn::defs::AlignedFrame<float>& master_bias, const vorn::defs::AlignedFrame<float>& flat);
  CorviNoiseRemoval(const std::string& dark_path, const std::string& flat_path);

  // The window is ignored.
  void RemoveNoise(gsl::span<const std::uint16_t> raw, const std::optional<Window>& window,
                   const std::optional<Roi>& roi) override;
  const vorn::defs::AlignedFrame<float>& GetFrame() const override { return frame; }
  vorn::defs::AlignedFrame<float>& GetFrame() override { return frame; }

 private:
  vorn::defs::AlignedFrame<float> frame;
};

class MaranaNoiseRemoval : public NoiseRemovalBase {
 public:
  static constexpr std::size_t kRawLength = kMaranaColumns * kMaranaRows;

  MaranaNoiseRemoval(const vorn::defs::AlignedFrame<float>& master_bias, const vorn::defs::AlignedFrame<float>& flat);
  MaranaNoiseRemoval(const std::string& dark_path, const std::string& flat_path);

  void RemoveNoise(gsl::span<const std::uint16_t> raw, const std::optional<Window>& window,
                   const std::optional<Roi>& roi) override;
  const vorn::defs::AlignedFrame<float>& GetFrame() const override { return frame; }
  vorn::defs::AlignedFrame<float>& GetFrame() override { return frame; }

 private:
  vorn::defs::AlignedFrame<float> frame;
};

class PekoNoiseRemoval : public NoiseRemovalBase, public PekoDescrambler<std::uint16_t, float> {
 public:
  static constexpr std::size_t kRawLength = kPekoInColumns * kPekoInRows;
  static constexpr std::size_t kRowsPerBlock = 4;
  static constexpr std::size_t kBlocks = (kPekoOutRows + kRowsPerBlock - 1) / kRowsPerBlock;

  // Without a descrambling path the default table resource is used.
  PekoNoiseRemoval(const vorn::defs::AlignedFrame<float>& master_bias, const vorn::defs::AlignedFrame<float>& flat,
                   const std::optional<std::string>& descrambling_path);
  PekoNoiseRemoval(const std::string& dark_path, const std::string& flat_path,
                   const std::optional<std::string>& descrambling_path);

  // The window is ignored.
  void RemoveNoise(gsl::span<const std::uint16_t> raw, const std::optional<Window>& window,
                   const std::optional<Roi>& roi) override;
  const vorn::defs::AlignedFrame<float>& GetFrame() const override { return output; }
  vorn::defs::AlignedFrame<float>& GetFrame() override { return output; }
  // Makes every cached block bias stale.
  void InvalidateCache() override { ++generation; }

  // The dynamic bias of block (rows 4 block .. 4 block + 3): the mean of raw - master bias over the
  // reference columns (their pixels with a usable master bias; 0 when none has one), the terms added
  // in row order, computed once per generation. Where the biases guarantee that no partial sum
  // rounds (any bias of a realistic calibration), the raw values are added as integers, several at
  // a time, and the biases' sum computed at load is subtracted: the same double as term by term.
  // A raw frame of another length or a block beyond the frame is refused with std::invalid_argument.
  double ComputeDynamicBias(gsl::span<const std::uint16_t> raw, std::size_t block);

 private:
  double DynamicBias(const std::uint16_t* raw, std::size_t block);

  // The 16-bit form of the table: output pixel i = y * columns + x takes raw[row_base[y] +
  // row_offsets[i]]; both empty when some row's raw positions span more than 65536 values.
  void BuildRowOffsets();
  // The reference pixels of every block with a usable master bias, in the order the mean adds them.
  void PlanReferencePixels();
  // Per output row, the span of raw values it reads when that span is short (see prefetch_rows).
  void PlanPrefetch();
  // Asks the cache for the raw values of the rows up to kPrefetchAhead rows past y not asked for yet
  // in this generation.
  void PrefetchAhead(const std::uint16_t* raw, std::size_t y) noexcept;

  // A block's reference pixels: reference_raw[first, last) and reference_bias[first, last).
  // exact: every partial sum of the block's raw - bias terms, and of its biases, is a double
  // without rounding, whatever the raw values (checked at load from the biases); the mean is
  // then the integer sum of the raw values minus bias_sum, the same double as the sum term by term.
  struct ReferenceBlock {
    std::uint32_t first = 0, last = 0;
    double bias_sum = 0.0;
    bool exact = false;
  };

  std::vector<std::pair<std::size_t, std::size_t>> reference_columns{{0, 20}, {820, 20}};  // (first, count)
  std::vector<std::uint32_t> reference_raw;     // raw position of each planned reference pixel, block by block
  std::vector<float> reference_bias;            // its master bias
  std::vector<ReferenceBlock> reference_blocks;  // one per block
  std::vector<std::uint32_t> row_base;                 // per output row: its smallest raw position
  vorn::defs::AlignedFrame<std::uint16_t> row_offsets;  // per output pixel: raw position - row_base
  std::vector<std::pair<std::uint64_t, double>> bias_cache;  // (generation, bias) per block
  std::uint64_t generation = 1;                               // an entry is valid when its generation equals it
  // A frame has usually just been written by the receiving thread on another core: its raw rows are
  // not in this core's cache, and the gather's scattered reads would wait for each line. Each row
  // whose raw values lie within kPrefetchSpan values is prefetched whole a few rows ahead.
  static constexpr std::size_t kPrefetchAhead = 4;
  static constexpr std::uint32_t kPrefetchSpan = 8192;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> prefetch_rows;  // per output row: (first raw, count), count 0: none
  std::uint64_t prefetch_generation = 0;  // the generation prefetch_next belongs to
  std::size_t prefetch_next = 0;          // the first row not prefetched yet in that generation
};

namespace factory {

// The class built from node[key]["dark_path"] and node[key]["flat_path"] (peko with the default
// descrambling table).
std::unique_ptr<CorviNoiseRemoval> CreateCorviNoiseRemoval(const juv::configng::PykConfigNode& node,
                                                           const std::string& key);
std::unique_ptr<PekoNoiseRemoval> CreatePekoNoiseRemoval(const juv::configng::PykConfigNode& node,
                                                         const std::string& key);
std::unique_ptr<MaranaNoiseRemoval> CreateMaranaNoiseRemoval(const juv::configng::PykConfigNode& node,
                                                             const std::string& key);

}  // namespace factory

}  // namespace vorn::image_processing
