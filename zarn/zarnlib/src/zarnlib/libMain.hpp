// LibMain: the entry object of libvorn-zarnlib. It owns every stream unit of the library, sets the
// process up for real-time work, builds the units from the configuration, starts and stops them as
// one group and carries the service's control operations.
//
// Construction: sets the shared-memory registry up with the prefix (ShmIf::Setup; the creation lock
// "/shm_mtx" then exists), warns "NUMA not available" where libnuma says so, limits the heap
// allocator to one arena (threads that allocate get no arena of their own), locks all present and
// future memory (SetRTParameters; one WARN when the host does not allow it, and no locking at all
// where the locked-memory limit would make later allocations fail), makes the runtime monitor when
// the process has none yet, and runs OpenBLAS single-threaded. Destruction stops what still runs,
// then ShmIf::Teardown, then the units. Removing the prefix's queues (ShmIf::RemoveQueues) is the
// owning program's job at its clean shutdown, not LibMain's.
//
// Set-up (SetupThreads, docs/library.md): drops the units of an earlier set-up, re-creates the slot
// registry, the resampler registry (from "resamplers") and the runtime monitor, then builds one unit
// per configured entry of "cfg", in this order: "guide_probe" "vis_img" (ImgPekoInput for a
// "camera_type" of peko in any case, else ImageProcessing then CorviInput), "guide_probe" "wfs"
// (WfsPekoInput), "pds" "vis_img" (ImgMaranaInput), "pds" "wfs" (WfsPekoInput), "ao"
// "wavefront_cmd_stream" (AoWavefrontCmdInput), then SetupQUILP ("m4" input, output, feedback; "m5"
// input, output; "pfs" input, output; "ms" output; "ao" output, ao_tasks; "ecmwfsim" input) and
// SetupGnuRadioInputOutput ("fieldstabilization" and "hesp" input, output). Each unit is kept
// under its own thread name; a name built twice is warned about and the unit built later replaces
// the earlier one. Missing sections are skipped with the TRACE texts of the .cpp; a unit's
// construction error leaves SetupThreads unchanged (the units built before it stay).
//
// Start and stop: StartThreads resets the runtime monitor, starts every unit in name order and then
// waits for all of them against one TAI deadline 3 s after the last start; a unit that has not
// reported by then fails it with std::runtime_error "Thread <name> failed to start on time", and a
// unit's start error is raised as it was thrown. A failed start stops nothing: call StopThreads,
// which ends the monitor's judging of silent streams (RuntimeMonitor::StopWatching), clears every
// unit's running flag, joins it, and prints the monitor's jitter statistics.
//
// Control operations: the control mode, active field-stabilization camera and guide-probe
// centering go to VornTelescopeStateManager and the monitor; the region, reference and centroiding
// options go to the image-processing threads "ImgProc_IMG_GP1".."ImgProc_IMG_PDS" first and, only
// when none of them took the values, to the imaging cameras "ImgPeko_IMG_GP1".."ImgPeko_IMG_GP3",
// "Marana_IMG_PDS". A thread's std::runtime_error is logged at ERROR as "<thread>: <text>" and
// counts as not answered; other exceptions (std::invalid_argument for N brightest pixels with a
// count of 0) leave the operation. Setters return whether a thread took the values, getters the
// first answer or zeros.
//
// Threads: every operation on the caller's one controlling thread, one at a time (the service's
// main thread). The unit map changes only in SetupThreads, while no unit runs.
#pragma once

#include "configng/configNode.hpp"
#include "vorn/defs/enums.hpp"
#include "zarnlib/zarnThread.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace sek {
class Config;
}

namespace vorn::zarn {

// Locks all present and future pages of the process; the result of mlockall (0, or -1 with errno).
int SetRTParameters();

class LibMain {
 public:
  // Thread names the control operations look for, in the order they are tried.
  static constexpr const char* kImageProcessingThreads[] = {"ImgProc_IMG_GP1", "ImgProc_IMG_GP2", "ImgProc_IMG_GP3",
                                                            "ImgProc_IMG_PDS"};
  static constexpr const char* kImageCameraThreads[] = {"ImgPeko_IMG_GP1", "ImgPeko_IMG_GP2", "ImgPeko_IMG_GP3",
                                                        "Marana_IMG_PDS"};
  // The keys of "cfg" that SetupThreads reads: the resampler definitions (a sequence) and the
  // sections of the units (each a map).
  static constexpr const char* kResamplersKey = "resamplers";
  static constexpr const char* kUnitSections[] = {"guide_probe", "pds",      "ao",   "m4",
                                                  "m5",          "pfs",      "ms",   "ecmwfsim",
                                                  "fieldstabilization",      "hesp"};
  // Time every unit has to report its start, counted from the end of the launch loop.
  static constexpr std::int64_t kStartDeadlineNs = 3'000'000'000;

  explicit LibMain(const std::string& shmPrefix);
  ~LibMain();
  LibMain(const LibMain&) = delete;
  LibMain& operator=(const LibMain&) = delete;

  void SetupThreads(const sek::Config& config);
  // The network-stream units of the "cfg" node; a node that is not a map builds nothing.
  void SetupQUILP(const juv::configng::PykConfigInstanceNode& cfg);
  // The controller bridges of the "cfg" node; a node that is not a map builds nothing.
  void SetupGnuRadioInputOutput(const juv::configng::PykConfigInstanceNode& cfg);
  // Checks that "ecmwfsim" "input" names four shared-memory topics (three guide probes and the
  // PDS) under "shm_topic"; builds nothing. std::runtime_error "ERR: ECMWFSim must be configured
  // with SHM topics for all GPs, plus the PDS" otherwise.
  void SetupDataSync(const juv::configng::PykConfigInstanceNode& cfg);

  void StartThreads();
  void StopThreads();

  // Sets the control mode and, when given, the active field-stabilization camera.
  void SetVornMode(defs::VornControlMode mode, std::optional<defs::Camera> activeCameraFs);
  defs::VornControlMode GetControlMode() const;
  defs::Camera GetActiveCameraFs() const;
  // Guide-probe centering in the telescope-state manager, the performance and the state records;
  // always true.
  bool EnableGPCentering();
  bool DisableGPCentering();

  bool SetImageProcessing_CRef(std::uint32_t ref_x, std::uint32_t ref_y, std::uint32_t width, std::uint32_t height);
  // (x, y) and (width, height) of the first thread that answers; (0, 0) when none does.
  std::pair<std::uint32_t, std::uint32_t> GetImageProcessing_RefPos() const;
  std::pair<std::uint32_t, std::uint32_t> GetImageProcessing_CentBox() const;
  // Option code (1 thresholded, 2 N brightest pixels, 3 centre of gravity), threshold, count.
  bool SetImageProcessing_COpt(std::uint32_t code, float threshold, std::uint32_t nbrightest);
  std::tuple<std::uint32_t, float, std::uint32_t> GetImageProcessing_COpt() const;

  // The names of the units built, in start order.
  std::vector<std::string> GetThreadNames() const;

 protected:
  // Keeps a unit under its own thread name; a name already held is warned about and its unit
  // destroyed in favour of this one.
  void StoreThread(std::unique_ptr<Thread> unit);

 private:
  template <class Unit>
  void Build(const juv::configng::PykConfigInstanceNode& node);
  // The input and output bridge of a controller section, with the TRACE texts of what is missing.
  template <class Input, class Output>
  void BuildBridges(const juv::configng::PykConfigInstanceNode& cfg, const char* section, const char* noSection,
                    const char* noInput, const char* noOutput);

  std::map<std::string, std::unique_ptr<Thread>> m_threads;  // keyed by thread name; start order
  std::string m_prefix;
};

}  // namespace vorn::zarn
