#include "zarnlib/libMain.hpp"

#include "zarnlib/aoOutput.hpp"
#include "zarnlib/aoTasks.hpp"
#include "zarnlib/aoWavefrontCmdInput.hpp"
#include "zarnlib/cameraInput/corviInput.hpp"
#include "zarnlib/cameraInput/imageProcessing.hpp"
#include "zarnlib/cameraInput/imgCameraInput.hpp"
#include "zarnlib/cameraInput/imgMaranaInput.hpp"
#include "zarnlib/cameraInput/imgPekoInput.hpp"
#include "zarnlib/cameraInput/wfsPekoInput.hpp"
#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/ecmwfSimInput.hpp"
#include "zarnlib/fieldStabilizationInput.hpp"
#include "zarnlib/fieldStabilizationOutput.hpp"
#include "zarnlib/hespInput.hpp"
#include "zarnlib/hespOutput.hpp"
#include "zarnlib/m4Input.hpp"
#include "zarnlib/m4Output.hpp"
#include "zarnlib/m5Input.hpp"
#include "zarnlib/m5Output.hpp"
#include "zarnlib/msOutput.hpp"
#include "zarnlib/pfsInput.hpp"
#include "zarnlib/pfsOutput.hpp"
#include "zarnlib/resamplerManager.hpp"
#include "zarnlib/runtimeMonitor.hpp"
#include "zarnlib/vornTelescopeStateManager.hpp"

#include "dorsk/dorsk.hpp"
#include "hirlo/hirlo.hpp"
#include "sek/config.hpp"
#include "shmif/shmIf.hpp"
#include "skolt/boundedLine.hpp"
#include "skolt/logger.hpp"
#include "vorn/common/math/linearAlgebra.hpp"
#include "vorn/image_processing/raise.hpp"

#include <cblas.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <span>
#include <stdexcept>
#include <string_view>

namespace vorn::zarn {

namespace {

using Node = juv::configng::PykConfigInstanceNode;

// CAP_IPC_LOCK in the effective set (bit 14 of CapEff in /proc/self/status): locked memory is
// then not bounded by RLIMIT_MEMLOCK.
bool HasIpcLock() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) == 0) {
      try {
        return (std::stoull(line.substr(7), nullptr, 16) >> 14) & 1u;
      } catch (const std::exception&) {
        return false;
      }
    }
  }
  return false;
}

// Locks the process's memory where that is safe. With a finite locked-memory limit and without
// CAP_IPC_LOCK, locking future pages would make every allocation past the limit fail (thread
// stacks, buffers, anything); the process then runs unlocked instead. One WARN when memory ends up
// unlocked.
void LockProcessMemory() {
  rlimit limit{};
  if (getrlimit(RLIMIT_MEMLOCK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && !HasIpcLock()) {
    VORN_LOG_WARN(
        "Memory not locked: the locked-memory limit is {} bytes (ulimit -l) and the process may not exceed it; "
        "allow unlimited locked memory or CAP_IPC_LOCK for real-time operation",
        static_cast<unsigned long long>(limit.rlim_cur));
    return;
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer's shadow memory is terabytes of reserved address space that locking all pages
  // would try to fault in; its runtime turns mlockall into a no-op that reports success.
#if defined(__SANITIZE_ADDRESS__)
  VORN_LOG_WARN("Memory not locked: this is an address-sanitizer build");
#else
  VORN_LOG_WARN("Memory not locked: this is a thread-sanitizer build");
#endif
  return;
#endif
  if (SetRTParameters() != 0) {
    const int error = errno;
    VORN_LOG_WARN("Memory not locked: mlockall failed: {}", std::strerror(error));
  }
}

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The entries of a list section; a value that is not a sequence is a configuration fault.
Node Entries(const Node& section, const std::string& key) {
  Node list = section[key];
  if (!list.IsSequence()) {
    const std::string text = fmt::format("{}: expected a sequence of entries", list.GetPath());
    VORN_LOG_ERROR("{}", text);
    throw std::runtime_error(text);
  }
  return list;
}

using Threads = std::map<std::string, std::unique_ptr<Thread>>;

// The unit of the expected kind under the name, or null when the name is not configured.
template <class Kind>
Kind* FindThread(const Threads& threads, const char* name) {
  const auto it = threads.find(name);
  if (it == threads.end()) return nullptr;
  auto* unit = dynamic_cast<Kind*>(it->second.get());
  if (unit == nullptr) {
    VORN_LOG_ERROR("Thread name/type misconfiguration: {}", name);
    throw std::logic_error("Thread name/type misconfiguration");
  }
  return unit;
}

// A unit's refusal of a command's values, once, with the unit's name once (a camera input's texts
// begin with it). A client's request makes it: bounded as every such line, so that a client that
// sends refused values as fast as it is answered cannot flood the log (skolt/boundedLine.hpp).
void LogRefusal(std::string_view name, std::string_view text) {
  if (text.starts_with(name) && text.substr(name.size()).starts_with(": ")) {
    text.remove_prefix(name.size() + 2);
  }
  VORN_LOG_BOUNDED_ERROR("{}: {}", name, text);
}

// Applies op to every configured thread of the list; true when at least one took it. A thread's
// std::runtime_error is logged (LogRefusal; the unit and the blocks it calls leave the line to it)
// and counts as not answered; other exceptions leave at once, unlogged, for the command to answer
// and log.
template <class Kind, class Op>
bool CallForThreads(const Threads& threads, std::span<const char* const> names, Op&& op) {
  bool answered = false;
  for (const char* name : names) {
    Kind* unit = FindThread<Kind>(threads, name);
    if (unit == nullptr) continue;
    try {
      const image_processing::CallerLogsFailures logged;
      op(*unit);
      answered = true;
    } catch (const std::runtime_error& e) {
      LogRefusal(name, e.what());
    }
  }
  return answered;
}

// The value of the first configured thread of the list that answers.
template <class Kind, class Op>
auto FirstAnswer(const Threads& threads, std::span<const char* const> names, Op&& op)
    -> std::optional<decltype(op(std::declval<Kind&>()))> {
  for (const char* name : names) {
    Kind* unit = FindThread<Kind>(threads, name);
    if (unit == nullptr) continue;
    try {
      const image_processing::CallerLogsFailures logged;
      return op(*unit);
    } catch (const std::runtime_error& e) {
      LogRefusal(name, e.what());
    }
  }
  return std::nullopt;
}

}  // namespace

int SetRTParameters() { return mlockall(MCL_CURRENT | MCL_FUTURE); }

LibMain::LibMain(const std::string& shmPrefix) : m_prefix(shmPrefix) {
  common::shmif::ShmIf::Setup(m_prefix);
  try {
    if (!dorsk::NumaAvailable()) VORN_LOG_WARN("NUMA not available");
    // One allocator arena for the whole process: every thread that allocates would otherwise get an
    // arena of its own, each reserving 64 MiB of address space that mlockall counts as locked. The
    // real-time paths allocate nothing per sample, so they never wait for the arena's lock.
    mallopt(M_ARENA_MAX, 1);
    LockProcessMemory();
    openblas_set_num_threads(1);
    // OpenBLAS's work buffer, locked and faulted in now rather than in the first cycle of the first
    // unit that multiplies a matrix (the AO tasks, right after the bridges' first hand-on).
    common::math::PrepareBlasWorkBuffer();
    // The control operations record into the monitor; it exists from here on, SetupThreads makes
    // it anew.
    if (RuntimeMonitor::GetInstance().state_data == nullptr) {
      RuntimeMonitor::CreateInstance(sek::Config(common::GetDefaultLoggerName(), "INFO"));
    }
    VORN_LOG_TRACE("zarn library initialized");
  } catch (...) {
    common::shmif::ShmIf::Teardown();
    throw;
  }
}

LibMain::~LibMain() {
  for (auto& [name, unit] : m_threads) unit->Stop();
  common::shmif::ShmIf::Teardown();
}

void LibMain::StoreThread(std::unique_ptr<Thread> unit) {
  const std::string name = unit->GetName();
  auto [it, inserted] = m_threads.try_emplace(name);
  if (!inserted) {
    VORN_LOG_WARN("Thread {} is configured more than once: the unit built later replaces the earlier one", name);
  }
  it->second = std::move(unit);
}

template <class Unit>
void LibMain::Build(const Node& node) {
  StoreThread(std::make_unique<Unit>(node));
}

void LibMain::SetupThreads(const sek::Config& config) {
  VORN_LOG_DEBUG("Setting up threads...");
  // A new set-up starts from no units: units of an earlier one would stay wired to the slots and
  // resamplers of the registries re-created below, and would keep their sockets.
  for (auto& [name, unit] : m_threads) unit->Stop();
  m_threads.clear();

  DataSyncManager::CreateInstance();
  ResamplerManager::CreateInstance(config, kResamplersKey);
  RuntimeMonitor::CreateInstance(config);

  const Node cfg = config.GetInstances()["cfg"];

  if (cfg.Has("guide_probe")) {
    const Node guideProbe = cfg["guide_probe"];
    if (guideProbe.Has("vis_img")) {
      for (const Node& entry : Entries(guideProbe, "vis_img")) {
        if (entry.Has("camera_type") && EqualsIgnoringCase(entry["camera_type"].As<std::string>(), "peko")) {
          Build<ImgPekoInput>(entry);
        } else {
          Build<ImageProcessing>(entry);
          Build<CorviInput>(entry);
        }
      }
    }
    if (guideProbe.Has("wfs")) {
      for (const Node& entry : Entries(guideProbe, "wfs")) Build<WfsPekoInput>(entry);
    }
  }
  if (cfg.Has("pds")) {
    const Node pds = cfg["pds"];
    if (pds.Has("vis_img")) {
      for (const Node& entry : Entries(pds, "vis_img")) Build<ImgMaranaInput>(entry);
    }
    if (pds.Has("wfs")) {
      for (const Node& entry : Entries(pds, "wfs")) Build<WfsPekoInput>(entry);
    }
  }
  if (cfg.Has("ao") && cfg["ao"].Has("wavefront_cmd_stream")) {
    for (const Node& entry : Entries(cfg["ao"], "wavefront_cmd_stream")) Build<AoWavefrontCmdInput>(entry);
  }

  SetupQUILP(cfg);
  SetupGnuRadioInputOutput(cfg);
}

void LibMain::SetupQUILP(const Node& cfg) {
  if (!cfg.IsMap()) {
    VORN_LOG_TRACE("M4/M5/PFS/MS config invalid or missing, skipping..");
    return;
  }
  // Builds the unit of the first element under the key, when the key is there.
  const auto first = [this](const Node& section, const char* key, auto build) {
    if (section.Has(key)) build(section[key][0]);
  };

  if (cfg.Has("m4")) {
    const Node m4 = cfg["m4"];
    first(m4, "input", [this](const Node& n) { Build<M4Input>(n); });
    first(m4, "output", [this](const Node& n) { Build<M4Output>(n); });
    first(m4, "feedback", [this](const Node& n) { Build<M4FeedbackInput>(n); });
  } else {
    VORN_LOG_TRACE("No M4 configuration found, skipping");
  }
  if (cfg.Has("m5")) {
    const Node m5 = cfg["m5"];
    first(m5, "input", [this](const Node& n) { Build<M5Input>(n); });
    first(m5, "output", [this](const Node& n) { Build<M5Output>(n); });
  } else {
    VORN_LOG_TRACE("No M5 configuration found, skipping");
  }
  if (cfg.Has("pfs")) {
    const Node pfs = cfg["pfs"];
    first(pfs, "input", [this](const Node& n) { Build<PfsInput>(n); });
    first(pfs, "output", [this](const Node& n) { Build<PfsOutput>(n); });
  } else {
    VORN_LOG_TRACE("No PFS configuration found, skipping");
  }
  if (cfg.Has("ms")) {
    first(cfg["ms"], "output", [this](const Node& n) { Build<MSOutput>(n); });
  } else {
    VORN_LOG_TRACE("No MS configuration found, skipping");
  }
  if (cfg.Has("ao")) {
    const Node ao = cfg["ao"];
    first(ao, "output", [this](const Node& n) { Build<AoOutput>(n); });
    first(ao, "ao_tasks", [this](const Node& n) { Build<AoTasks>(n); });
  } else {
    VORN_LOG_TRACE("No AO configuration found, skipping");
  }
  if (cfg.Has("ecmwfsim")) {
    first(cfg["ecmwfsim"], "input", [this](const Node& n) { Build<ECMWFSimInput>(n); });
  } else {
    VORN_LOG_TRACE("No ECMWFSim configuration found, skipping");
  }
}

void LibMain::SetupGnuRadioInputOutput(const Node& cfg) {
  if (!cfg.IsMap()) {
    VORN_LOG_TRACE("GNU Radio Input/Output config invalid or missing, skipping..");
    return;
  }
  BuildBridges<FieldStabilizationInput, FieldStabilizationOutput>(
      cfg, "fieldstabilization", "No FieldStabilization configuration found, skipping",
      "No FieldStabilization input configuration found, skipping",
      "No FieldStabilization output configuration found, skipping");
  BuildBridges<HespInput, HespOutput>(cfg, "hesp", "No HESP configuration found, skipping",
                                      "No HESP input configuration found, skipping",
                                      "No HESP output configuration found, skipping");
}

template <class Input, class Output>
void LibMain::BuildBridges(const Node& cfg, const char* section, const char* noSection, const char* noInput,
                           const char* noOutput) {
  if (!cfg.Has(section)) {
    VORN_LOG_TRACE("{}", noSection);
    return;
  }
  const Node bridges = cfg[section];
  if (bridges.Has("input")) {
    Build<Input>(bridges["input"][0]);
  } else {
    VORN_LOG_TRACE("{}", noInput);
  }
  if (bridges.Has("output")) {
    Build<Output>(bridges["output"][0]);
  } else {
    VORN_LOG_TRACE("{}", noOutput);
  }
}

void LibMain::SetupDataSync(const Node& cfg) {
  if (!cfg.Has("ecmwfsim") || !cfg["ecmwfsim"].Has("input")) return;
  static constexpr const char* kText = "ERR: ECMWFSim must be configured with SHM topics for all GPs, plus the PDS";
  const Node entry = cfg["ecmwfsim"]["input"][0];
  // Without the key the topics are an undefined node, whose iteration the configuration refuses.
  const Node topics = entry.IsMap() && entry.Has("shm_topic") ? entry["shm_topic"] : Node{};
  if (topics.IsScalar()) throw std::runtime_error(kText);
  std::vector<std::string> names;
  for (const Node& topic : topics) names.push_back(topic.As<std::string>());
  if (names.size() != 4) throw std::runtime_error(kText);
}

void LibMain::StartThreads() {
  VORN_LOG_BOUNDED_DEBUG("Starting all threads...");
  RuntimeMonitor::GetInstance().Reset();

  std::vector<std::future<void>> started;
  started.reserve(m_threads.size());
  for (auto& [name, unit] : m_threads) started.push_back(unit->Start());

  // On the monotonic clock: a step of the TAI clock meanwhile neither stretches the deadline nor
  // makes the start fail early (docs/tai-clock.md).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kStartDeadlineNs);
  std::size_t i = 0;
  for (auto& [name, unit] : m_threads) {
    std::future<void>& future = started[i++];
    if (future.wait_until(deadline) != std::future_status::ready) {
      const std::string text = "Thread " + name + " failed to start on time";
      VORN_LOG_BOUNDED_ERROR("{}", text);
      throw std::runtime_error(text);
    }
    future.get();
  }
  // Every unit runs: from here on the publisher's looks judge whether each still passes its loop.
  std::vector<LoopWatch::Unit> loops;
  for (const auto& [name, unit] : m_threads) unit->ListLoops(loops);
  if (const auto watch = RuntimeMonitor::GetLoopWatch()) watch->Watch(std::move(loops));
}

void LibMain::StopThreads() {
  VORN_LOG_BOUNDED_DEBUG("Stopping all threads...");
  // A stopped unit's stream falls silent and its loop stops passing by design: neither stale nor
  // stalled, and no line about it.
  RuntimeMonitor::GetInstance().StopWatching();
  for (auto& [name, unit] : m_threads) unit->Stop();
  for (const auto& statistics : RuntimeMonitor::GetStatistics()) statistics->Print();
}

void LibMain::SetVornMode(defs::VornControlMode mode, std::optional<defs::Camera> activeCameraFs) {
  VORN_LOG_TRACE("Changing VORN Control Mode to {}.", vorn::to_string(mode));
  VornTelescopeStateManager::SetCurrentControlMode(mode);
  if (activeCameraFs) {
    VORN_LOG_TRACE("Changing Active Camera FS to {}.", vorn::to_string(*activeCameraFs));
    VornTelescopeStateManager::SetActiveCameraFS(*activeCameraFs);
  }
}

defs::VornControlMode LibMain::GetControlMode() const { return VornTelescopeStateManager::GetCurrentControlMode(); }

defs::Camera LibMain::GetActiveCameraFs() const { return VornTelescopeStateManager::GetActiveCameraFs(); }

namespace {
void SetGPCentering(bool enabled) {
  VornTelescopeStateManager::SetGPCenteringEnabled(enabled);
  RuntimeMonitor::GetPerformanceData()->SetGpCmdValid(enabled);
  RuntimeMonitor::GetStateData()->SetGPCentering(enabled);
}
}  // namespace

bool LibMain::EnableGPCentering() {
  SetGPCentering(true);
  return true;
}

bool LibMain::DisableGPCentering() {
  SetGPCentering(false);
  return true;
}

bool LibMain::SetImageProcessing_CRef(std::uint32_t ref_x, std::uint32_t ref_y, std::uint32_t width,
                                      std::uint32_t height) {
  if (CallForThreads<ImageProcessing>(m_threads, kImageProcessingThreads,
                                      [&](ImageProcessing& t) { t.UpdateROISize(width, height, ref_x, ref_y); })) {
    return true;
  }
  return CallForThreads<ImgCameraInput>(m_threads, kImageCameraThreads, [&](ImgCameraInput& t) {
    t.SetRoi(width, height, static_cast<float>(ref_x), static_cast<float>(ref_y));
  });
}

std::pair<std::uint32_t, std::uint32_t> LibMain::GetImageProcessing_RefPos() const {
  if (auto p = FirstAnswer<ImageProcessing>(m_threads, kImageProcessingThreads,
                                            [](ImageProcessing& t) { return t.GetRefPos(); })) {
    return *p;
  }
  if (auto p = FirstAnswer<ImgCameraInput>(m_threads, kImageCameraThreads,
                                           [](ImgCameraInput& t) { return t.GetRefPos(); })) {
    return {static_cast<std::uint32_t>(p->first), static_cast<std::uint32_t>(p->second)};
  }
  return {0, 0};
}

std::pair<std::uint32_t, std::uint32_t> LibMain::GetImageProcessing_CentBox() const {
  if (auto p = FirstAnswer<ImageProcessing>(m_threads, kImageProcessingThreads,
                                            [](ImageProcessing& t) { return t.GetCentBoxSize(); })) {
    return *p;
  }
  if (auto p = FirstAnswer<ImgCameraInput>(m_threads, kImageCameraThreads,
                                           [](ImgCameraInput& t) { return t.GetRoiSize(); })) {
    return {static_cast<std::uint32_t>(p->first), static_cast<std::uint32_t>(p->second)};
  }
  return {0, 0};
}

bool LibMain::SetImageProcessing_COpt(std::uint32_t code, float threshold, std::uint32_t nbrightest) {
  if (CallForThreads<ImageProcessing>(m_threads, kImageProcessingThreads,
                                      [&](ImageProcessing& t) { t.SetCOptions(code, threshold, nbrightest); })) {
    return true;
  }
  return CallForThreads<ImgCameraInput>(m_threads, kImageCameraThreads,
                                        [&](ImgCameraInput& t) { t.SetCOptions(code, threshold, nbrightest); });
}

std::tuple<std::uint32_t, float, std::uint32_t> LibMain::GetImageProcessing_COpt() const {
  // The image-processing thread reports its options in record order {count, threshold, code}; the
  // service's tuple is (code, threshold, count).
  if (auto o = FirstAnswer<ImageProcessing>(m_threads, kImageProcessingThreads,
                                            [](ImageProcessing& t) { return t.GetCOptions(); })) {
    return {o->code, o->threshold, o->nbrightest};
  }
  if (auto o = FirstAnswer<ImgCameraInput>(m_threads, kImageCameraThreads,
                                           [](ImgCameraInput& t) { return t.GetCOptions(); })) {
    return {static_cast<std::uint32_t>(std::get<0>(*o)), std::get<1>(*o), static_cast<std::uint32_t>(std::get<2>(*o))};
  }
  return {0, 0.0f, 0};
}

std::vector<std::string> LibMain::GetThreadNames() const {
  std::vector<std::string> names;
  names.reserve(m_threads.size());
  for (const auto& [name, unit] : m_threads) names.push_back(name);
  return names;
}

}  // namespace vorn::zarn
