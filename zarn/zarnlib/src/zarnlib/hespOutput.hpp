// The hesp output bridge: takes the hesp modal controller's answers (HespTopicOut, 256 bytes) from
// its shared-memory topic ("hesp_out" in the registry), maps each 52-mode command through the
// Hesp2Ins matrix onto the 4866-element M4 command space and hands it to the AO tasks
// (AoTasksHespDataSync, which wakes them in the hesp tip/tilt modes 4 and 6), and the raw command
// back to the hesp input bridge (HespM4SetpointHespDataSync).
//
// Each answer is a sample of the stream hesp_controller.inbound (a refused one an invalid sample),
// taken at its arrival: a controller that stops answering makes it silent, named in the log
// (streamState.hpp).
// Answers are expected with sample ids 1, 2, 3, ...; an answer out of step is counted, logged at
// DEBUG the 1st, 10th, 100th ... time and still handed on, and the count re-aligns on it, so one
// lost or repeated answer makes one mismatch, not a mismatch of every later answer. Every 50th
// answer used since the start (the first included; counted, not read from the sample ids, which a
// controller may repeat or skip) goes to the queue "hesp_out_telem" with the telegraf points of its
// sample lag and of the controller's latency; unless "diagnostic_mute", every answer goes out on the
// diagnostic streams.
// An answer whose command or spare channels hold inf or NaN is refused: used nowhere (no slot, no
// telemetry, no diagnostic stream), counted (RefusedAnswers) and logged at WARN the 1st, 10th, 100th
// ... time; the count of expected ids moves on to it. A latency that is impossible (below 0, or
// beyond 64 bits for corrupt time stamps, computed without overflow) is left out of the statistics,
// counted (ImpossibleLatencies) and logged at WARN likewise.
//
// Configuration (the "hesp" "output" entry): "shm_topic" (text, required), "timeout" (duration,
// default 1000 us: one wait for an answer; 0 polls the topic without sleeping), "diagnostic_mute"
// (bool, default false), "hesp2ins_path" (text, required: a 32-bit float FITS image of NAXIS1 = 4866,
// NAXIS2 = 52), plus the thread keys and "diagnostic_streams". Errors as the hesp input bridge's,
// with "ERR: Unable to load Hesp2Ins FITS file: ...".
//
// Threads: built and destroyed on the set-up thread; Work on its own thread, which looks at its run
// flag after every wait of "timeout" and after every answer.
// Hot path: no allocation (telegraf lines aside, every 50th answer); one BLAS call of 52 x 4866
// per answer.
#pragma once

#include "shmif/hespTopics.hpp"
#include "shmif/shmIf.hpp"
#include "shmif/shmRt.hpp"
#include "telegraf/telemSender.hpp"
#include "vorn/defs/aoStreamTypes.hpp"
#include "zarnlib/aoTasksDataSync.hpp"
#include "zarnlib/controllerBridge.hpp"
#include "zarnlib/everyNthSample.hpp"
#include "zarnlib/hespDataSync.hpp"
#include "zarnlib/sampleChecks.hpp"
#include "zarnlib/statistics.hpp"
#include "zarnlib/streamState.hpp"
#include "zarnlib/zarnThread.hpp"

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vorn::zarn {

class HespOutput : public Thread {
 public:
  static constexpr const char* kThreadName = "HespOutput";
  static constexpr const char* kTelemetryTopic = "hesp_out_telem";
  static constexpr std::uint32_t kTelemetryEvery = 50;
  static constexpr std::int64_t kDefaultTimeoutUs = 1000;
  static constexpr std::size_t kHesp2InsRows = defs::HESP_CMD_SIZE;   // NAXIS2: one row per mode
  static constexpr std::size_t kHesp2InsCols = defs::kM4AppliedSize;  // NAXIS1: one column per element
  static constexpr std::size_t kHesp2InsSize = kHesp2InsRows * kHesp2InsCols;

  struct Configuration {
    std::string shm_topic;
    std::int64_t timeout = kDefaultTimeoutUs;  // microseconds
    std::string telemetry_topic = kTelemetryTopic;
    bool diagnostic_mute = false;
    std::string hesp2ins_path;
  };

  explicit HespOutput(const juv::configng::PykConfigInstanceNode& node);
  ~HespOutput() override;

  void Work(std::promise<void>& startPromise) override;

  static Configuration Configure(const juv::configng::PykConfigInstanceNode& node);
  static std::vector<float> LoadHesp2Ins(const std::string& path);
  // output[j] = sum over i of matrix[i * 4866 + j] * input[i]; output overwritten.
  static void ProjectionHesp2Ins(std::span<const float, kHesp2InsSize> matrix,
                                 std::span<const float, defs::HESP_CMD_SIZE> input,
                                 std::span<float, defs::kM4AppliedSize> output) noexcept;

  // Answers whose sample id was not the one expected; may be read from any thread.
  std::uint32_t MismatchCount() const noexcept { return m_mismatches.load(); }
  // Answers refused for inf or NaN, and latencies not used; may be read from any thread.
  std::uint64_t RefusedAnswers() const noexcept { return m_refusedAnswers.Total(); }
  std::uint64_t ImpossibleLatencies() const noexcept { return m_impossibleLatencies.Total(); }
  // Whether the command and the spare channels are finite.
  static bool IsFinite(const common::shmif::HespTopicOut& answer) noexcept;

 private:
  void OutputM4SetpointHespData();
  void PrintErrorState(std::uint32_t increase) const;
  void PublishTelemetry();

  Configuration m_config;
  std::atomic<std::uint32_t> m_mismatches{0};
  common::shmif::ShmIf m_registry;
  common::shmif::ShmReaderRT m_mq_recv;
  common::shmif::HespTopicOut m_record{};
  HespM4SetpointData m_mapped{};
  std::unique_ptr<bridge::TelemetryQueue> m_telemetry;
  common::shmif::HespTopicOutMetric m_metric{};
  std::shared_ptr<InputStreamState> m_answerStream;  // hesp_controller.inbound
  std::shared_ptr<AoTasksHespDataSync> m_aoTasksHespSync;
  std::shared_ptr<HespM4SetpointHespDataSync> m_hespSync;
  std::vector<float> m_hesp2ins;  // kHesp2InsSize values, row-major, fixed after construction
  common::telegraf::SHMTelemSender m_telemSender;
  StatisticsDuration m_latency;   // answer timestamp - input timestamp
  RefusalCount m_refusedAnswers;
  RefusalCount m_impossibleLatencies;
  EveryNthSample m_publishEvery{kTelemetryEvery};  // the answers copied to the telemetry
};

}  // namespace vorn::zarn
