// The hesp input bridge: feeds the hesp modal controller, which runs in another process, through
// its shared-memory topic (an SHM_RT topic of 640 bytes, "hesp_in" in the registry).
//
// Each time the active field-stabilization wavefront sensor delivers modal coefficients
// (HespCoefficientsDataSync wakes the thread only for that camera), one HespTopicIn record goes to
// the controller: the 52 coefficients, M4's last applied command projected onto the 52 modes with
// the Ins2Hesp matrix (HespM4SetpointAppliedDataSync), and the controller's own last command
// (HespM4SetpointHespDataSync). An input with nothing new keeps its previous values in the record
// and raises its own counter; a record with such an input writes the counters at DEBUG, as a
// repeating condition (the first time, then at most once a minute with the count since the line
// before). Every 500th record also goes to the queue "hesp_in_telem"; unless "diagnostic_mute",
// every record goes out on the diagnostic streams.
// A record whose coefficients (the wavefront sensors' values, which may come from simulated
// centroids) or setpoint projections hold inf or NaN is not written anywhere: counted
// (RefusedRecords), logged at WARN the 1st, 10th, 100th ... time; the record count does not move on.
//
// Configuration (the "hesp" "input" entry): "shm_topic" (text, required), "timeout" (duration,
// required: how long a write waits for the controller to take the previous record; 0: no wait),
// "diagnostic_mute" (bool, default false), "ins2hesp_path" (text, required: a 32-bit float FITS
// image of NAXIS1 = 52, NAXIS2 = 5352, looked up as a resource file), plus the thread keys and
// "diagnostic_streams". Errors: the configuration reader's; "Data size mismatch in shared memory";
// "ERR: Unable to load Ins2Hesp FITS file: ..."; a topic that is not a 640-byte segment or a
// telemetry queue that cannot be opened. The thread is then not built.
//
// Threads: built and destroyed on the set-up thread; Work on its own thread. The slots are read
// under their shared locks while their writers hold the exclusive ones.
// Hot path: no allocation; one single-threaded BLAS call of 5352 x 52 per new applied command.
#pragma once

#include "shmif/hespTopics.hpp"
#include "shmif/shmIf.hpp"
#include "shmif/shmRt.hpp"
#include "vorn/defs/aoStreamTypes.hpp"
#include "zarnlib/controllerBridge.hpp"
#include "zarnlib/hespDataSync.hpp"
#include "zarnlib/sampleChecks.hpp"
#include "zarnlib/zarnThread.hpp"

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vorn::zarn {

class HespInput : public Thread {
 public:
  static constexpr const char* kThreadName = "HespInput";
  static constexpr const char* kTelemetryTopic = "hesp_in_telem";
  static constexpr std::uint32_t kTelemetryEvery = 500;
  static constexpr std::size_t kIns2HespRows = defs::M4_CMD_SIZE;    // NAXIS2: one row per command element
  static constexpr std::size_t kIns2HespCols = defs::HESP_CMD_SIZE;  // NAXIS1: one column per mode
  static constexpr std::size_t kIns2HespSize = kIns2HespRows * kIns2HespCols;

  struct Configuration {
    std::string shm_topic;
    std::int64_t timeout = 0;  // microseconds
    std::string telemetry_topic = kTelemetryTopic;
    bool diagnostic_mute = false;
    std::string ins2hesp_path;
  };

  explicit HespInput(const juv::configng::PykConfigInstanceNode& node);
  ~HespInput() override;

  void Work(std::promise<void>& startPromise) override;

  static Configuration Configure(const juv::configng::PykConfigInstanceNode& node);
  static std::vector<float> LoadIns2Hesp(const std::string& path);
  // output[j] = sum over i of matrix[i * 52 + j] * applied[i]; output overwritten.
  static void ProjectionIns2Hesp(std::span<const float, kIns2HespSize> matrix,
                                 std::span<const float, defs::M4_CMD_SIZE> applied,
                                 std::span<float, defs::HESP_CMD_SIZE> output) noexcept;

  // Counters of records whose input had nothing new: coefficients, M4 setpoint applied, M4
  // setpoint hesp. Written by the bridge's thread only; may be read from any thread.
  std::uint32_t CoefficientsErrors() const noexcept { return m_errCoefficients.load(); }
  std::uint32_t AppliedErrors() const noexcept { return m_errApplied.load(); }
  std::uint32_t HespErrors() const noexcept { return m_errHesp.load(); }
  // Records not written because they held inf or NaN; may be read from any thread.
  std::uint64_t RefusedRecords() const noexcept { return m_refusedRecords.Total(); }
  // Whether the coefficients and both setpoints of a record are finite.
  static bool IsFinite(const common::shmif::HespTopicIn& record) noexcept;

 private:
  bool ProcessM4SetpointAppliedData();
  bool ProcessM4SetpointHespData();
  void UpdateErrorState(bool coefficients, bool applied, bool hesp);
  // The DEBUG line of the counters, `note` at its end.
  void PrintErrorState(std::uint32_t increase, const std::string& note) const;
  void PublishTelemetry();

  Configuration m_config;
  std::atomic<std::uint32_t> m_errCoefficients{0};
  std::atomic<std::uint32_t> m_errApplied{0};
  std::atomic<std::uint32_t> m_errHesp{0};
  common::shmif::ShmIf m_registry;
  common::shmif::ShmWriterRT m_mq_send;
  common::shmif::HespTopicIn m_record{};
  std::unique_ptr<bridge::TelemetryQueue> m_telemetry;
  common::shmif::HespTopicInMetric m_metric{};
  std::shared_ptr<HespM4SetpointAppliedDataSync> m_appliedSync;
  std::shared_ptr<HespM4SetpointHespDataSync> m_hespSync;
  std::shared_ptr<HespCoefficientsDataSync> m_coefficientsSync;
  std::vector<float> m_ins2hesp;  // kIns2HespSize values, row-major, fixed after construction
  RefusalCount m_refusedRecords;
  common::RepeatingCondition m_errorStateLines;  // records with an input without news; worker only
};

}  // namespace vorn::zarn
