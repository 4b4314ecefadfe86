// The wavefront-sensor peko input: a Shack-Hartmann camera whose 960 x 816 raw frames are cleaned
// (descrambled into 840 x 816, bias, dynamic bias and flat), corrected for bad pixels and centroided
// in up to 1089 regions of interest (sub-apertures) spread over the worker pool. Per frame the
// worker that finishes last
//   1. gathers the slope set (one slope per region, or the simulated-centroid source's slopes of
//      this camera while a simulator is enabled),
//   2. projects it into the 52 modal coefficients, c = A^T x with x = (x0, y0, x1, y1, ...) as
//      floats and A the control matrix read as 2n rows of 52 values (one single-precision BLAS
//      matrix-vector product),
//   3. turns c[0] and c[1] into the tip/tilt error through the row-major 2 x 2 "modes2tt_matrix",
//   4. adds the tip/tilt error (timestamp = exposure time, sample id, flux 0, x = tip, y = tilt) to
//      the camera's centroid-error resampler "cent_err_resampler" (instance = camera number, read by
//      the field-stabilization input bridge),
//   5. writes coefficients and slopes into the shared HespCoefficientsDataSync slot, which keeps
//      them, and wakes the hesp input bridge, only for the active field-stabilization camera,
//   6. dumps the first frame that any wavefront-sensor input completes (DumpFrameToFits; a dump
//      that fails is one WARN) and, with "sim_out", writes the slope set as a WfsTopic to shared
//      memory.
//
// Thread name "WfsPeko_<camera_id>". Configuration (a "guide_probe" or "pds" "wfs" entry; besides the
// thread, receiver and camera keys of cameraInput.hpp and the peko receiver defaults of
// pekoInput.hpp; "centroiding_pool" must list at least one worker):
//   "camera_id"               WFS_GP1, WFS_GP2, WFS_GP3 or WFS_PDS (required)
//   "cent_err_resampler"      resampler configuration id (default "default_resampler")
//   "rois_path"               region table: FITS image of 4 x n 16-bit integers (32-bit accepted),
//                             row i = x start, x end, y start, y end of region i (half-open)
//   "reference_points_path"   FITS image of 2 x n floats (doubles accepted): reference x, y of region i
//   "control_matrix_path"     FITS image of 2n x 52 floats (doubles accepted)
//   "modes2tt_matrix"         4 floats, row-major
//   "centroiding_algorithm", "bad_pixel_correction", "noise_removal" as for the imaging inputs;
//                             every worker builds its own three objects from them
//   "sim_out", "shm_topic"    simulation output (default off; a wfs_img topic of 26160 bytes)
//   "centroid_sim_enabled"    only warns when no enabled simulator is installed
// File names are looked up as resource files (FileSystem::FindFileOrThrow).
//
// Region split: n regions over w workers in contiguous ranges of ceil(n / w) regions; workers left
// without regions idle (WfsRegionSplit).
//
// Errors (construction; ERROR log, then thrown): another camera: std::runtime_error "<name>:
// Incorrect camera ID (for WFS): <camera>"; a file without exactly two axes: "Unexpecded dimensions
// for <path>, expected: 2D, got: <k>D"; reference points not n rows: "Unexpecded Y (rows) dimension
// for <path>, expected: <n>, got: <k>"; control matrix not 2n columns: "Unexpecded X (columns)
// dimension for <path>, expected: <2n>, got: <k>"; a region table that is neither a 16-bit nor a
// 32-bit integer image: "<name>: cannot read the region table <path>, <reasons...>" (likewise
// "the reference points" and "the control matrix" when neither floats nor doubles of the expected
// shape can be read); a region
// table value outside 0..65535: "<name>: region table <path>: value <v> in row <i> does not fit
// 16 bits"; no region: "<name>: no region of interest in <path>"; more than 1089 regions: ERROR
// "<name>: <n> regions of interest in <path>, more than the 1089 of a slope set", then
// std::bad_alloc from the slope set; "modes2tt_matrix" of another length than 4: "<name>:
// modes2tt_matrix (<node path>) must hold 4 values, got <k>"; and the errors of the region
// constructor, the FITS layer, the blocks' factories and the bases.
// A simulated slope set of another size than n is refused: the previous slopes are projected again,
// the refusal is counted (RefusedSimulatedSlopeSets) and logged at ERROR "<name>: Unsolicited
// change of active subapertures not supported" at the 1st, 10th, 100th ... refusal.
//
// Threads: the receive thread runs Work; worker k runs slope task k; the completion task runs on
// the worker that finishes last and alone touches the slope set, the coefficients and the
// simulation scratch records. Hot path: nothing is allocated per frame.
#pragma once

#include "zarnlib/cameraInput/pekoInput.hpp"
#include "zarnlib/hespDataSync.hpp"

#include "vorn/signal_processing/resampler.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vorn::zarn {

// The region ranges [start, end) of the workers that get regions: n regions over w workers in
// ranges of ceil(n / w), in worker order; fewer than w ranges when the last workers would get none.
// Empty for n = 0 or w = 0.
std::vector<std::pair<std::size_t, std::size_t>> WfsRegionSplit(std::size_t n, std::size_t w);

class WfsPekoInput : public PekoInput<WfsCameraInput> {
 public:
  // The cleaned frame the regions live in.
  static constexpr std::uint16_t kImageColumns = 840;
  static constexpr std::uint16_t kImageRows = 816;
  static constexpr std::size_t kModes = defs::HESP_CMD_SIZE;

  explicit WfsPekoInput(const juv::configng::PykConfigInstanceNode& node);
  ~WfsPekoInput() override;

  // Empties the centroid-error resampler, then runs the receive loop.
  void Work(std::promise<void>& started) override;

  // Number of regions of interest (n).
  std::size_t RegionCount() const noexcept { return m_regions.size(); }
  // Simulated slope sets refused because their size was not n.
  std::uint64_t RefusedSimulatedSlopeSets() const noexcept { return m_refusedSimulatedSets.load(); }

 private:
  // Reads region table, reference points and control matrix into the regions and the matrix;
  // returns the region table's resolved path.
  std::string ReadWavefrontSensorFiles(const juv::configng::PykConfigInstanceNode& node);
  void SlopeTask(std::size_t subtask);
  void CompletionTask();
  // The slope set flattened into floats and multiplied by the control matrix into the coefficients.
  void ProjectToModalBase();
  // (tip, tilt) from the first two coefficients.
  std::pair<float, float> ExtractTipTiltError() const;
  // The simulated slope set of this camera, when the source has one of the right size.
  void GetSimCentroidsForCamera(defs::BoundedVector<defs::Slope, defs::kMaxWfsSlopes>& slopes);
  void DiagnoseFrame(const FrameBuffer& frame) const;

  std::vector<float> m_controlMatrix;                 // 2n rows of 52, file order
  std::vector<float> m_modes2tt;                      // 4 values, row-major 2 x 2
  HespCoefficients m_coefficients;                    // completion task only
  std::array<float, 2 * defs::kMaxWfsSlopes> m_flat;  // x0, y0, x1, y1, ... (completion task only)
  std::shared_ptr<signal_processing::Resampler<defs::CentroidError>> m_resampler;
  std::shared_ptr<HespCoefficientsDataSync> m_hespSlot;
  std::optional<SimulatorOutput<defs::WfsTopic>> m_simulationOutput;  // only with "sim_out": true
  // Scratch records of the simulated-centroid source and of the simulation output (completion
  // task only), kept here rather than on a worker's stack.
  std::array<defs::CentroidError, 4> m_simErrors{};
  std::array<defs::WfsTopic, 4> m_simTopics{};
  defs::WfsTopic m_simulationRecord{};
  std::atomic<std::uint64_t> m_refusedSimulatedSets{0};
};

}  // namespace vorn::zarn
