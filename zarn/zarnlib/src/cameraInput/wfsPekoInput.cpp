/*
 * Computes a wavefront sensor's slopes on a pool of workers and reduces them to modal coefficients
 * and a tip/tilt error. The constructor reads the region, reference and control matrix files, then
 * gives each worker one contiguous range of regions. For each frame SlopeTask computes one range,
 * and CompletionTask gathers the slopes (or takes simulated ones), projects them and publishes the
 * results. m_coefficients carries the data between these steps, so the projection must come before
 * the tip/tilt extraction. The number of slopes is fixed at construction to match the control
 * matrix.
 */
#include "zarnlib/cameraInput/wfsPekoInput.hpp"

#include "zarnlib/cameraInput/frameDump.hpp"
#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/resamplerManager.hpp"
#include "zarnlib/simSourceManager.hpp"
#include "zarnlib/zarnUtils.hpp"

#include "skolt/boundedLine.hpp"
#include "vorn/common/decadeCount.hpp"
#include "vorn/common/fileSystem.hpp"
#include "vorn/common/fits.hpp"
#include "vorn/common/math/linearAlgebra.hpp"
#include "vorn/signal_processing/dataAccessor.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <new>

namespace vorn::zarn {

namespace ip = vorn::image_processing;
using vorn::common::Fits;

// Cuts 0..n into half-open ranges of equal length, the last possibly shorter. Ten regions for 4
// workers give sections of 3: 0..3, 3..6, 6..9, 9..10. There can be fewer ranges than workers: 5
// regions for 4 workers give 0..2, 2..4, 4..5.
std::vector<std::pair<std::size_t, std::size_t>> WfsRegionSplit(std::size_t n, std::size_t w) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  // Without this test, w = 0 would divide by zero below.
  if (n == 0 || w == 0) return ranges;
  // Rounded up, so there are at most w ranges; rounding 10 / 4 down to 2 would make five.
  const std::size_t section = (n + w - 1) / w;
  for (std::size_t start = 0; start < n; start += section) ranges.emplace_back(start, std::min(start + section, n));
  return ranges;
}

namespace {

// An opened data file with its shape.
struct DataFile {
  std::string path;  // resolved
  Fits::Handle handle{nullptr, nullptr};
  // Columns come first, rows second.
  Fits::Dimensions dims;
};

DataFile OpenDataFile(const std::string& path) {
  DataFile file;
  file.path = path;
  file.handle = Fits::FitsFile(path);
  file.dims = Fits::ReadImgParams(file.handle).first;
  return file;
}

// Reads a narrower integer image of element type From and checks that every value is a 16-bit
// corner. False (with ", <reason>" appended) when the image cannot be read as From.
template <class From>
bool ReadCorners(std::string& errors, const DataFile& file, std::vector<From>& scratch) {
  // Only the read is tried here; the caller's narrow checks the range of the values afterwards.
  try {
    Fits::ReadImgPriv(file.handle, scratch.data(), scratch.size(), Fits::Types<From>::kImage, Fits::Types<From>::kData,
                      Fits::Dimensions{4, scratch.size() / 4});
    return true;
  } catch (const std::exception& e) {
    // Appended rather than assigned, so the final message carries the reasons of every attempt.
    errors += ", ";
    errors += e.what();
    return false;
  }
}

}  // namespace

WfsPekoInput::WfsPekoInput(const juv::configng::PykConfigInstanceNode& node)
    : PekoInput<WfsCameraInput>("WfsPeko_" + GetParam<std::string>(node, "camera_id"), node) {
  VORN_LOG_INFO("{}: Setting up WFS/SHAO", GetName());
  switch (m_camera) {
    case defs::Camera::WFS_GP1:
    case defs::Camera::WFS_GP2:
    case defs::Camera::WFS_GP3:
    case defs::Camera::WFS_PDS: break;
    default: Fail("{}: Incorrect camera ID (for WFS): {}", GetName(), to_string(m_camera));
  }
  m_resampler =
      ResamplerManager::GetInstance()
          .GetOrRegisterResampler<defs::CentroidError, signal_processing::NoDataAccessor<defs::CentroidError>>(
              node, "cent_err_resampler", static_cast<int>(m_camera), false);
  AttachMonitor();

  const std::string roisPath = ReadWavefrontSensorFiles(node);
  const std::size_t n = m_regions.size();
  VORN_LOG_DEBUG("{}: Active sub-appertures: {}", GetName(), n);
  // This branch only logs, naming the file and the limit; it is the resize below that stops the
  // construction.
  if (n > defs::kMaxWfsSlopes) {
    VORN_LOG_ERROR("{}: {} regions of interest in {}, more than the {} of a slope set", GetName(), n, roisPath,
                   defs::kMaxWfsSlopes);
  }
  m_coefficients.slopes.resize(n);  // std::bad_alloc beyond 1089

  const auto modes2tt = node["modes2tt_matrix"];
  m_modes2tt = modes2tt.As<std::vector<float>>();
  // The four values are a 2 x 2 matrix stored row by row, as ExtractTipTiltError reads it.
  if (m_modes2tt.size() != 4) {
    Fail("{}: modes2tt_matrix ({}) must hold 4 values, got {}", GetName(), modes2tt.GetPath(), m_modes2tt.size());
  }

  // One contiguous range of regions per worker; workers beyond the last range idle.
  const std::size_t workers = GetWorkerCount();
  // Neither argument is zero here: the file reading refuses an empty region table and the base
  // class refuses an empty pool. The ranges.front() below depends on that.
  const auto ranges = WfsRegionSplit(n, workers);
  VORN_LOG_DEBUG("{}: Balancing centroiding task pool, ROI section size {}", GetName(),
                 ranges.front().second - ranges.front().first);
  m_subtasks.reserve(ranges.size());
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    const auto [start, end] = ranges[k];
    VORN_LOG_DEBUG("{}: Constructing centroiding task {}..{} / {}", GetName(), start, end, n);
    // Each subtask gets its own algorithm objects, so workers running at the same time do not
    // share them.
    auto centroiding = ip::factory::CreateCentroiding<float>(node, "centroiding_algorithm", kImageColumns, kImageRows);
    auto badPixelCorrection = ip::factory::CreateBadPixelCorrection(
        node, "bad_pixel_correction", std::size_t{kImageColumns}, std::size_t{kImageRows});
    auto noiseRemoval = ip::factory::CreatePekoNoiseRemoval(node, "noise_removal");
    m_subtasks.emplace_back(std::move(noiseRemoval), std::move(badPixelCorrection), std::move(centroiding), start, end,
                            std::span<const ip::Roi>(m_regions));
    // The task captures the index k, not a reference to the subtask, and looks it up in m_subtasks
    // at each run.
    m_pool.ProvisionTask(k, [this, k] { SlopeTask(k); });
  }
  for (std::size_t k = ranges.size(); k < workers; ++k) {
    VORN_LOG_DEBUG("{}: Centroiding worker {} has no regions of interest and idles", GetName(), k);
  }
  m_pool.ProvisionCompletionTask([this] { CompletionTask(); });

  if (node.Has("sim_out") && node["sim_out"].As<bool>()) {
    VORN_LOG_DEBUG("{}: Simulation mode ON", GetName());
    m_simulationOutput.emplace(GetParam<std::string>(node, "shm_topic"));
  }
  // This key only leads to a warning. Whether simulated slopes are used is decided at each frame
  // in CompletionTask, by the simulator's own state.
  if (node.Has("centroid_sim_enabled") && node["centroid_sim_enabled"].As<bool>()) {
    const auto& simulator = SimSourceManager::GetInstance().simulator;
    if (!simulator || !simulator->IsEnabled()) {
      VORN_LOG_WARN("WfsPekoInput: Centroid simulation is enabled, but no simulator is setup.");
    }
  }
  m_hespSlot = DataSyncManager::GetInstance().GetOrRegisterDataSync<HespCoefficientsDataSync>(
      HespCoefficientsDataSync::InstanceTag::kDefault, IsBusy());
}

WfsPekoInput::~WfsPekoInput() = default;

// Loads the three files that must agree on the number of regions n: the region table (4 x n), the
// reference points (2 x n) and the control matrix (2n x kModes). The shapes are compared before
// any data is read. Fills m_controlMatrix and m_regions and returns the resolved path of the
// region table, which the constructor names in its message.
std::string WfsPekoInput::ReadWavefrontSensorFiles(const juv::configng::PykConfigInstanceNode& node) {
  const std::string roisPath = common::FileSystem::FindFileOrThrow(GetParam<std::string>(node, "rois_path"));
  const std::string referencePath =
      common::FileSystem::FindFileOrThrow(GetParam<std::string>(node, "reference_points_path"));
  const std::string matrixPath =
      common::FileSystem::FindFileOrThrow(GetParam<std::string>(node, "control_matrix_path"));
  for (const std::string* path : {&roisPath, &referencePath, &matrixPath}) VORN_LOG_DEBUG("Reading {}", *path);
  const DataFile rois = OpenDataFile(roisPath);
  const DataFile references = OpenDataFile(referencePath);
  const DataFile matrix = OpenDataFile(matrixPath);

  // The checks below index dims[0] and dims[1], so the number of dimensions is settled first.
  for (const DataFile* file : {&rois, &references, &matrix}) {
    if (file->dims.size() != 2) {
      Fail("Unexpecded dimensions for {}, expected: 2D, got: {}D", file->path, file->dims.size());
    }
  }
  const std::size_t n = rois.dims[1];
  if (references.dims[1] != n) {
    Fail("Unexpecded Y (rows) dimension for {}, expected: {}, got: {}", references.path, n, references.dims[1]);
  }
  // Each region contributes an x and a y slope, so 100 regions need 200 columns.
  if (matrix.dims[0] != 2 * n) {
    Fail("Unexpecded X (columns) dimension for {}, expected: {}, got: {}", matrix.path, 2 * n, matrix.dims[0]);
  }
  if (n == 0) Fail("{}: no region of interest in {}", GetName(), rois.path);

  // The region table: a 16-bit integer image, else a 32-bit one (unsigned, then signed) whose
  // values must all be 16-bit corners.
  std::vector<std::uint16_t> corners(4 * n);
  std::string errors;
  bool read = false;
  try {
    Fits::ReadImgPriv(rois.handle, corners.data(), corners.size(), SHORT_IMG, TUSHORT, Fits::Dimensions{4, n});
    read = true;
  } catch (const std::exception& e) {
    // Not fatal yet: the text is kept and reported only if the 32-bit attempts fail too.
    errors += ", ";
    errors += e.what();
  }
  const auto narrow = [&](const auto& wide) {
    for (std::size_t i = 0; i < wide.size(); ++i) {
      // The sign is tested first, so the conversion to unsigned sees no negative value. 65535 is
      // accepted; 70000 at index 9 is refused and reported for row 9 / 4 = 2.
      if (wide[i] < 0 || static_cast<std::uint64_t>(wide[i]) > std::numeric_limits<std::uint16_t>::max()) {
        Fail("{}: region table {}: value {} in row {} does not fit 16 bits", GetName(), rois.path, wide[i], i / 4);
      }
      corners[i] = static_cast<std::uint16_t>(wide[i]);
    }
  };
  if (!read) {
    // 64 bits hold the values of both element types, so a single check serves either read.
    std::vector<std::int64_t> wide(4 * n);
    std::vector<unsigned int> unsignedValues(4 * n);
    std::vector<long> signedValues(4 * n);
    // The signed read is tried only when the unsigned one fails.
    if (ReadCorners(errors, rois, unsignedValues)) {
      std::copy(unsignedValues.begin(), unsignedValues.end(), wide.begin());
    } else if (ReadCorners(errors, rois, signedValues)) {
      std::copy(signedValues.begin(), signedValues.end(), wide.begin());
    } else {
      Fail("{}: cannot read the region table {}{}", GetName(), rois.path, errors);
    }
    narrow(wide);
  }

  // Floats, or doubles converted to floats; the FITS layer's texts of both attempts when neither.
  const auto readFloats = [&](const DataFile& file, const char* what, std::size_t columns, std::size_t rows) {
    try {
      return Fits::ReadImg<float, double>(file.handle, Fits::Dimensions{columns, rows});
    } catch (const std::exception& e) {
      Fail("{}: cannot read the {} {}{}", GetName(), what, file.path, e.what());
    }
  };
  // The reference points are needed only to build the regions below, so they stay local, while the
  // control matrix is kept for every frame.
  const std::vector<float> referencePoints = readFloats(references, "reference points", 2, n);
  m_controlMatrix = readFloats(matrix, "control matrix", 2 * n, kModes);

  m_regions.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Region i takes four consecutive corners and two reference values: region 3 uses corners 12
    // to 15 and reference values 6 and 7.
    m_regions.emplace_back(corners[4 * i], corners[4 * i + 1], corners[4 * i + 2], corners[4 * i + 3], kImageColumns,
                           kImageRows, static_cast<double>(referencePoints[2 * i]),
                           static_cast<double>(referencePoints[2 * i + 1]));
  }
  return rois.path;
}

// Discards samples from before this start, ahead of the base class's loop, so that old errors are
// not handed out as new ones.
void WfsPekoInput::Work(std::promise<void>& started) {
  while (m_resampler && m_resampler->HasSamples()) (void)m_resampler->GetSample();
  CameraInput::Work(started);
}

// Runs for one worker: the index selects the subtask, and with it the range of regions to compute
// on the active frame.
void WfsPekoInput::SlopeTask(std::size_t subtask) {
  UseActiveFrame([this, subtask](const FrameBuffer& frame) { m_subtasks[subtask].ComputeSlopes(frame); });
}

// Finishes a round: fills the slopes, projects them, then publishes the tip/tilt error to the
// resampler and the whole coefficient set to the data slot, both with the stamp of the same frame.
// Logging, dump and simulation output come after, so they do not hold up the results.
void WfsPekoInput::CompletionTask() {
  const FrameStamp stamp = RoundStamp();
  auto& slopes = m_coefficients.slopes;
  const auto& simulator = SimSourceManager::GetInstance().simulator;
  // Asked at every frame, so the source of the slopes can change while the input is running.
  if (simulator && simulator->IsEnabled()) {
    GetSimCentroidsForCamera(slopes);
  } else {
    const std::span<defs::Slope> out(slopes.data(), slopes.size());
    // Each subtask is given the whole set, not a slice cut to its range.
    for (const ComputeSlopesSubtask& subtask : m_subtasks) subtask.CopySlopes(out);
  }

  // Must run before the extraction, which reads the first two coefficients written here.
  ProjectToModalBase();
  const auto [tip, tilt] = ExtractTipTiltError();
  defs::CentroidError tipTilt{};
  tipTilt.timestamp = stamp.exposure_time;
  tipTilt.sample_id = stamp.sample_id;
  tipTilt.slope = {0.0, static_cast<double>(tip), static_cast<double>(tilt)};
  m_resampler->AddSample(tipTilt);
  m_hespSlot->SetData(m_coefficients, m_camera, stamp.sample_id, stamp.exposure_time);

  const hirlo::Hirlo::time_point now = hirlo::Hirlo::now();
  VORN_LOG_BOUNDED_DEBUG("{}: Processed WFS frame at {}, processing time = {}us", GetName(), GetTaiTimeString(now),
                         std::chrono::duration_cast<std::chrono::microseconds>(now - stamp.receive_time).count());

  GuardedDump([this](const FrameBuffer& frame) { DiagnoseFrame(frame); });

  if (m_simulationOutput) {
    VORN_LOG_BOUNDED_DEBUG("{}: Sending simulation output", GetName());
    m_simulationRecord.timestamp = stamp.exposure_time;
    m_simulationRecord.sample_id = stamp.sample_id;
    // std::copy does not grow its target, so the record is brought to the right size first.
    m_simulationRecord.slopes.resize(slopes.size());
    std::copy(slopes.begin(), slopes.end(), m_simulationRecord.slopes.begin());
    m_simulationOutput->TrySend(m_simulationRecord);
  }
}

// Lays the slopes out as x, y pairs, so slope 3 lands at positions 6 and 7, and multiplies them by
// the control matrix into m_coefficients.coefficients.
void WfsPekoInput::ProjectToModalBase() {
  const auto& slopes = m_coefficients.slopes;
  const std::size_t n = slopes.size();
  for (std::size_t i = 0; i < n; ++i) {
    m_flat[2 * i] = static_cast<float>(slopes[i].x);
    m_flat[2 * i + 1] = static_cast<float>(slopes[i].y);
  }
  // The control matrix as 2n rows of 52 values, transposed: c[m] = sum over k of A[k * 52 + m] x[k].
  common::math::cblas_MultiplyMatrixByVector(CblasTrans, 1.0f, m_controlMatrix,
                                             std::span<const float>(m_flat.data(), 2 * n), 0.0f,
                                             m_coefficients.coefficients, CblasRowMajor);
}

// Maps the first two modal coefficients to tip and tilt with the 2 x 2 matrix. With the matrix 0,
// 2, 3, 0 and coefficients 1 and 5, tip is 0 * 1 + 2 * 5 = 10 and tilt is 3 * 1 + 0 * 5 = 3.
std::pair<float, float> WfsPekoInput::ExtractTipTiltError() const {
  std::array<float, 2> tipTilt{};
  common::math::cblas_MultiplyMatrixByVector(CblasNoTrans, 1.0f, m_modes2tt,
                                             std::span<const float>(m_coefficients.coefficients.data(), 2), 0.0f,
                                             tipTilt, CblasRowMajor);
  return {tipTilt[0], tipTilt[1]};
}

// Replaces the slopes with this camera's simulated set, or leaves them untouched when there is
// none to use. The number of slopes does not change on any path.
void WfsPekoInput::GetSimCentroidsForCamera(defs::BoundedVector<defs::Slope, defs::kMaxWfsSlopes>& slopes) {
  const std::size_t n = slopes.size();
  // The buffers are members used again at each frame, so values of the previous call are cleared
  // first. A topic that the source leaves alone then still has n slopes, all zero, and passes the
  // size check below.
  for (auto& error : m_simErrors) error = defs::CentroidError{};
  for (auto& topic : m_simTopics) {
    topic.timestamp = {};
    topic.sample_id = 0;
    topic.slopes.clear();
    topic.slopes.resize(n);  // n zero slopes
  }
  // One call serves the four cameras; only the topic belonging to m_camera is used afterwards.
  if (!SimSourceManager::GetSimCentroids(m_simErrors[0], m_simErrors[1], m_simErrors[2], m_simErrors[3], m_simTopics[0],
                                         m_simTopics[1], m_simTopics[2], m_simTopics[3])) {
    return;  // nothing new: the previous slopes are projected again
  }
  const defs::WfsTopic* topic = nullptr;
  switch (m_camera) {
    case defs::Camera::WFS_GP1: topic = &m_simTopics[0]; break;
    case defs::Camera::WFS_GP2: topic = &m_simTopics[1]; break;
    case defs::Camera::WFS_GP3: topic = &m_simTopics[2]; break;
    case defs::Camera::WFS_PDS: topic = &m_simTopics[3]; break;
    default:
      // The constructor admits only the four cameras above, so this branch is a guard; it keeps
      // the previous slopes.
      VORN_LOG_ERROR("{}: GetSimCentroidsForCamera(): Invalid camera ID for WFS: {}", GetName(), to_string(m_camera));
      return;
  }
  if (topic->slopes.size() != n) {
    // Projecting another number of slopes would read past the control matrix: keep the previous set.
    const std::uint64_t refused = m_refusedSimulatedSets.fetch_add(1) + 1;
    // The counter spares the log: a refused set is reported only at the counts that IsDecadeCount
    // selects, not at every frame.
    if (common::IsDecadeCount(refused)) {
      VORN_LOG_ERROR("{}: Unsolicited change of active subapertures not supported", GetName());
    }
    return;
  }
  // Both sides hold n slopes here, so the copy fills the set exactly.
  std::copy(topic->slopes.begin(), topic->slopes.end(), slopes.begin());
}

void WfsPekoInput::DiagnoseFrame(const FrameBuffer& frame) const {
  // Take is asked first, so a frame is dumped only when the flag grants it.
  if (PekoWfsDumpFlag().Take()) DumpFrameToFits(frame.first, m_camera, RoundStamp().sample_id);
}

}  // namespace vorn::zarn
