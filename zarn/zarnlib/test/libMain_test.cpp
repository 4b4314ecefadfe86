// LibMain: the process set-up of its construction, the units it builds from configuration, the start
// and stop of all units as one group, and the control operations on real units.
#include "libMainTestSupport.hpp"

#include "cameraTestSupport.hpp"
#include "corviTestSupport.hpp"
#include "telescopeStreamsSupport.hpp"

#include "zarnlib/libMain.hpp"
#include "zarnlib/runtimeMonitor.hpp"
#include "zarnlib/vornTelescopeStateManager.hpp"

#include "configng/configError.hpp"
#include "shmif/shmIf.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "vorn/testing/testSupport.hpp"
#include "vorn/testing/thrownText.hpp"

#include <cblas.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorn_libMain_test {
namespace {

using namespace std::chrono_literals;
using libtest::Config;
using libtest::Item;
using libtest::TestLibMain;
using libtest::TestUnit;
using vorn::common::kDebugLevel;
using vorn::common::kErrorLevel;
using vorn::common::kTraceLevel;
using vorn::common::kWarnLevel;
using vorn::common::LogCapture;
using vorn::common::shmif::ShmIf;
using vorn::defs::Camera;
using vorn::defs::VornControlMode;
using vorn::testing::FreeUdpPort;
using vorn::testing::ThrownText;
using vorn::testing::UniquePrefix;
using vorn::zarn::LibMain;
using vorn::zarn::RuntimeMonitor;
using vorn::zarn::VornTelescopeStateManager;

namespace {

// A field of /proc/self/status in kB ("VmLck", "VmSize"); -1 when absent.
long StatusKb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The names of the threads in the order they were constructed ("Setting up <name> thread").
std::vector<std::string> BuildOrder(const LogCapture& log) {
  std::vector<std::string> names;
  for (const auto& r : log.Records()) {
    if (r.level == kDebugLevel && r.message.rfind("Setting up ", 0) == 0 && r.message.size() > 18 &&
        r.message.ends_with(" thread")) {
      names.push_back(r.message.substr(11, r.message.size() - 18));
    }
  }
  return names;
}

// The names of the "<verb> thread <name>" TRACE lines of the thread base, in log order.
std::vector<std::string> ThreadLines(const LogCapture& log, const std::string& verb) {
  std::vector<std::string> names;
  const std::string head = verb + " thread ";
  for (const auto& r : log.Records()) {
    if (r.level == kTraceLevel && r.message.rfind(head, 0) == 0) {
      names.push_back(r.message.substr(head.size(), r.message.find(':') == std::string::npos
                                                         ? std::string::npos
                                                         : r.message.find(':') - head.size()));
    }
  }
  return names;
}

// Unit nodes, two-space indented (as the unit tests write them).
std::string Receiver(int port) { return "  busy: false\n" + vorn::testing::telescope::ListenKeys(port); }
std::string Sender(int port, int topic = 40) {
  return fmt::format("  busy: false\n  ip_dest: 127.0.0.1\n  udp_dest: {}\n  quilp_topic: {}\n", port, topic);
}
std::string InsInput(int port) { return "  busy: false\n  quilp_topic: 900\n" + vorn::testing::telescope::ListenKeys(port); }
std::string AoOutputNode(int port) {
  std::string yaml = "  busy: false\n  default_ip_src: 127.0.0.1\n";
  const char* streams[] = {"m5_ptt_act", "fs_u4", "m4_setpoint_applied", "m4_cap_sens_act"};
  for (int i = 0; i < 4; ++i) {
    yaml += fmt::format("  {}:\n    ip_dest: 127.0.0.1\n    udp_dest: {}\n    quilp_topic: {}\n    send_delay: 100 us\n",
                        streams[i], port, 901 + i);
  }
  return yaml;
}
std::string AoTasksNode(const std::string& m2p) {
  return "  busy: false\n  m4_send_delay: 300 us\n  m4_response_timeout: 700 us\n  hesp_highest_mode: 10\n"
         "  delta_scaling: true\n  managed_modes: 8\n  m2p_path: " + m2p +
         "\n  threshold_velocity: 1.0\n  threshold_gap: 1.0\n";
}
// A section with one sequence per key: {key, node block}.
std::string Section(const std::string& name, std::initializer_list<std::pair<const char*, std::string>> keys) {
  std::string yaml = "  " + name + ":\n";
  for (const auto& [key, block] : keys) yaml += fmt::format("    {}:\n{}", key, Item(block, 6));
  return yaml;
}

// A corvi "vis_img" entry with its image-processing node (two-space indented).
std::string CorviEntry(const std::string& camera, const std::string& extra = "") {
  return corvitest::EntryYaml(camera, FreeUdpPort(), 61, corvitest::ProcessingYaml(camera)) + extra;
}

// A wavefront-sensor entry with the files of camtest::WfsFiles, the peko calibration and one pool
// worker (two-space indented).
std::string WfsEntry(const std::string& camera) {
  return camtest::ImagingYaml(camera, FreeUdpPort(), "peko",
                              "  rois_path: wfs/rois.fits\n  reference_points_path: wfs/refs.fits\n"
                              "  control_matrix_path: wfs/cm.fits\n  modes2tt_matrix: [1.0, 0.0, 0.0, 1.0]\n"
                              "  centroiding_pool:\n    - {thread_name: wfs_w0}\n");
}

// A prefix of its own for the test's LibMain, and the control state back to its defaults.
class LibMainTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (RuntimeMonitor::GetInstance().state_data != nullptr) {
      VornTelescopeStateManager::SetCurrentControlMode(VornControlMode::TEL_DRIVEN);
    }
    // The controller bridges' telemetry queues outlive the library, as they do in zarn, whose main
    // removes them at its end; here the test does.
    vorn::testing::RemoveShmUnder(m_prefix);
  }
  // The library with one unit, the Marana imaging camera of the PDS (box 40 x 20 at 1000/1000).
  static void SetUpTheMaranaCameraAlone(LibMain& lib) {
    lib.SetupThreads(*Config("  pds:\n    vis_img:\n" +
                             Item(camtest::ImagingYaml("IMG_PDS", FreeUdpPort(), "marana",
                                                       "  cent_box: [40, 20]\n  refpos: [1000.0, 1000.0]\n"),
                                  6)));
  }
  const std::string m_prefix = UniquePrefix();
};

}  // namespace

TEST(LibMainProcess, ConstructionSetsTheProcessUpForRealTimeWorkAndDestructionTearsTheRegistryDown) {
  openblas_set_num_threads(3);
  const std::string prefix = UniquePrefix();
  LogCapture log;
  {
    LibMain lib(prefix);
    EXPECT_EQ(ShmIf::shm_initialized, 1);
    EXPECT_EQ(ShmIf().GetPrefix(), prefix);
    EXPECT_TRUE(std::filesystem::exists("/dev/shm/sem.shm_mtx")) << "the creation lock /shm_mtx";
    EXPECT_EQ(openblas_get_num_threads(), 1);
    const long lockedKb = StatusKb("VmLck");
    EXPECT_TRUE(lockedKb > 0 || log.Contains(kWarnLevel, "Memory not locked")) << "VmLck " << lockedKb << " kB\n"
                                                                               << log.Dump();
    EXPECT_LE(log.Count(kWarnLevel, "Memory not locked"), 1u);
    EXPECT_TRUE(log.Contains(kTraceLevel, "zarn library initialized"));
    EXPECT_TRUE(lib.GetThreadNames().empty());
    // The monitor exists from construction on: the control state can be recorded before any set-up.
    ASSERT_NE(RuntimeMonitor::GetInstance().state_data, nullptr);
  }
  EXPECT_EQ(ShmIf::shm_initialized, 0);
  {
    LibMain lib("");
    EXPECT_EQ(ShmIf::shm_initialized, 1);
    EXPECT_EQ(ShmIf().GetPrefix(), "");
  }
}

// Each arena reserves 64 MiB of address space, all of it counted as locked under mlockall. In a
// program of its own, since the test starts threads, which a forked copy of this process may not.
TEST(LibMainProcess, ThreadsStartedAfterConstructionShareOneAllocatorArena) {
  vorn::testing::ChildProcess child({ZARNLIB_TEST_CHILD, "allocator-arenas"});
  EXPECT_EQ(child.Wait(30s), std::optional<int>(0))
      << "signal " << child.Signal() << "; the exit code less 10 is the number of arenas the threads added ("
      ZARNLIB_TEST_CHILD ")";
}

// OpenBLAS maps its work buffer at the first product large enough to need it, which under locked
// memory faults it all in at once (tens of milliseconds): set-up does it, so that the first cycle
// of the unit that multiplies first (the AO tasks, paced by the output bridge) maps nothing. In a
// program of its own: this test process has made such products before.
TEST(LibMainProcess, SetUpMapsTheMatrixProductsWorkBufferSoThatAUnitsFirstProductMapsNothing) {
  vorn::testing::ChildProcess child({ZARNLIB_TEST_CHILD, "blas-buffer"});
  EXPECT_EQ(child.Wait(30s), std::optional<int>(0))
      << "signal " << child.Signal() << "; the exit code less 10 is the MiB the first product mapped, 1 a wrong "
      "product (" ZARNLIB_TEST_CHILD ")";
}

// Without CAP_IPC_LOCK and with room to lock what is mapped now but not 256 MB more: one warning,
// memory stays unlocked, and later allocations succeed. In a program of its own, since the library
// starts threads, which a forked copy of this process may not.
TEST(LibMainProcess, UnderAFiniteLockedMemoryLimitMemoryStaysUnlockedWithOneWarningAndLaterAllocationsSucceed) {
  vorn::testing::ChildProcess child({ZARNLIB_TEST_CHILD, "limited-lock"});
  EXPECT_EQ(child.Wait(30s), std::optional<int>(0))
      << "signal " << child.Signal()
      << "; 1 not one warning, 2 the limit not named, 3 memory locked, 10-12 the set-up failed (" ZARNLIB_TEST_CHILD ")";
}

TEST_F(LibMainTest, SetupBuildsTheUnitsOfEachSectionInOrderAndLogsTheSectionsItSkips) {
  camtest::PekoCalibration peko;  // its resource root also holds the corvi calibration
  camtest::WriteFloatImage(peko.root.Resource("calib/corvi_dark.fits"), 0.0f, 240, 240);
  camtest::WriteFloatImage(peko.root.Resource("calib/corvi_flat.fits"), 1.0f, 240, 240);
  camtest::WfsFiles wfsFiles(peko.root, camtest::WfsGrid(2));

  const std::string quilpSections =
      Section("m4", {{"input", Receiver(FreeUdpPort())}, {"output", Sender(FreeUdpPort())},
                     {"feedback", Receiver(FreeUdpPort())}}) +
      Section("m5", {{"input", Receiver(FreeUdpPort())}, {"output", Sender(FreeUdpPort())}}) +
      Section("pfs", {{"input", Receiver(FreeUdpPort())}, {"output", Sender(FreeUdpPort())}}) +
      Section("ms", {{"output", Sender(FreeUdpPort())}}) +
      Section("ao", {{"output", AoOutputNode(FreeUdpPort())}, {"ao_tasks", AoTasksNode("matrices/m2p.fits")}}) +
      Section("ecmwfsim", {{"input", Receiver(FreeUdpPort())}});
  const std::string cameras =
      "  guide_probe:\n    vis_img:\n" +
      Item(camtest::ImagingYaml("IMG_GP2", FreeUdpPort(), "peko",
                                "  camera_type: Peko\n  cent_box: [40, 20]\n  refpos: [420.0, 408.0]\n"),
           6) +
      Item(CorviEntry("IMG_GP1", "  camera_type: corvi\n"), 6) + Item(CorviEntry("IMG_GP3"), 6) +
      "    wfs:\n" + Item(WfsEntry("WFS_GP1"), 6) + "  pds:\n    wfs:\n" + Item(WfsEntry("WFS_PDS"), 6) +
      Section("ao", {{"wavefront_cmd_stream", InsInput(FreeUdpPort())}});

  camtest::WriteFloatImage(peko.root.Resource("matrices/m2p.fits"), 0.0f, 8, 5352);
  camtest::WriteFloatImage(peko.root.Resource("matrices/ins2hesp.fits"), 0.0f, 52, 5352);
  camtest::WriteFloatImage(peko.root.Resource("matrices/hesp2ins.fits"), 0.0f, 4866, 52);
  const std::string bridges =
      Section("fieldstabilization",
              {{"input", "  busy: false\n  shm_topic: fs_in\n  update_interval: 1 ms\n  update_offset: 0 us\n"},
               {"output", "  busy: false\n  shm_topic: fs_out\n  update_interval: 1 ms\n  update_offset: 0 us\n"}}) +
      Section("hesp", {{"input", "  busy: false\n  shm_topic: hesp_in\n  timeout: 1000 us\n"
                                 "  ins2hesp_path: matrices/ins2hesp.fits\n"},
                       {"output", "  busy: false\n  shm_topic: hesp_out\n  hesp2ins_path: matrices/hesp2ins.fits\n"}});

  const std::vector<std::string> quilpSkips = {"No M4 configuration found, skipping", "No M5 configuration found, skipping",
                                               "No PFS configuration found, skipping", "No MS configuration found, skipping",
                                               "No AO configuration found, skipping",
                                               "No ECMWFSim configuration found, skipping"};
  const std::vector<std::string> bridgeSkips = {"No FieldStabilization configuration found, skipping",
                                                "No HESP configuration found, skipping"};
  struct Case {
    const char* what;
    std::string cfg;
    std::vector<std::string> built;  // in construction order
    std::vector<std::string> logged;
    std::vector<std::string> notLogged;
  };
  const Case cases[] = {
      {"every network-stream section",
       quilpSections,
       {"M4Input", "M4Output", "M4FeedbackInput", "M5Input", "M5Output", "PfsInput", "PfsOutput", "MSOutput", "AoOutput",
        "AoTasks", "ECMWFSimInput"},
       bridgeSkips,
       quilpSkips},
      {"the controller bridges",
       bridges,
       {"FSInput", "FSOutput", "HespInput", "HespOutput"},
       quilpSkips,
       bridgeSkips},
      {"an m4 section with only its output",
       Section("m4", {{"output", Sender(FreeUdpPort())}}),
       {"M4Output"},
       {"No M5 configuration found, skipping", "No AO configuration found, skipping",
        "No ECMWFSim configuration found, skipping"},
       {"No M4 configuration found, skipping"}},
      {"cameras by camera type, then the wavefront sensors, then the instrument command input",
       cameras,
       {"ImgPeko_IMG_GP2", "ImgProc_IMG_GP1", "Corvi_IMG_GP1", "ImgProc_IMG_GP3", "Corvi_IMG_GP3", "WfsPeko_WFS_GP1",
        "WfsPeko_WFS_PDS", "AoWfCmdInput"},
       {"No M4 configuration found, skipping"},
       {"No AO configuration found, skipping"}},
      {"sections present without their unit keys",
       "  ecmwfsim: {other: 1}\n  fieldstabilization: {other: 1}\n  hesp: {other: 1}\n",
       {},
       {"No FieldStabilization input configuration found, skipping",
        "No FieldStabilization output configuration found, skipping", "No HESP input configuration found, skipping",
        "No HESP output configuration found, skipping"},
       {"No ECMWFSim configuration found, skipping", "No FieldStabilization configuration found, skipping",
        "No HESP configuration found, skipping"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LibMain lib(m_prefix);
    LogCapture log;
    lib.SetupThreads(*Config(c.cfg));
    EXPECT_EQ(BuildOrder(log), c.built);
    std::vector<std::string> sorted = c.built;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(lib.GetThreadNames(), sorted);
    EXPECT_TRUE(log.Contains(kDebugLevel, "Setting up threads..."));
    for (const auto& text : c.logged) EXPECT_EQ(log.Count(kTraceLevel, text), 1u) << text;
    for (const auto& text : c.notLogged) EXPECT_FALSE(log.Contains(kTraceLevel, text)) << text;
  }
}

TEST_F(LibMainTest, PartialSetupsOfANodeThatIsNotAMapBuildNothingAndTheSimulatedWavefrontTopicsAreChecked) {
  LibMain lib(m_prefix);
  {
    LogCapture log;
    const auto scalar = vorn::testing::telescope::Node("  x");
    lib.SetupQUILP(scalar);
    lib.SetupGnuRadioInputOutput(scalar);
    EXPECT_TRUE(log.Contains(kTraceLevel, "M4/M5/PFS/MS config invalid or missing, skipping.."));
    EXPECT_TRUE(log.Contains(kTraceLevel, "GNU Radio Input/Output config invalid or missing, skipping.."));
    EXPECT_TRUE(lib.GetThreadNames().empty());
  }
  const std::string error = "ERR: ECMWFSim must be configured with SHM topics for all GPs, plus the PDS";
  struct Case {
    const char* what;
    std::string cfg;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {"four topics", "  ecmwfsim:\n    input:\n      - shm_topic: [gp1, gp2, gp3, pds]\n", nullptr},
      {"no ecmwfsim", "  m4: {}\n", nullptr},
      {"ecmwfsim without input", "  ecmwfsim: {x: 1}\n", nullptr},
      {"three topics", "  ecmwfsim:\n    input:\n      - shm_topic: [gp1, gp2, gp3]\n", error.c_str()},
      {"one topic as text", "  ecmwfsim:\n    input:\n      - shm_topic: gp1\n", error.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto cfg = vorn::testing::telescope::Node(c.cfg);
    if (c.error == nullptr) {
      EXPECT_NO_THROW(lib.SetupDataSync(cfg));
    } else {
      EXPECT_EQ(ThrownText<std::runtime_error>([&] { lib.SetupDataSync(cfg); }), c.error);
    }
  }
  EXPECT_THROW(lib.SetupDataSync(vorn::testing::telescope::Node("  ecmwfsim:\n    input:\n      - {busy: false}\n")),
               juv::configng::PykConfigIterationError);
  EXPECT_TRUE(lib.GetThreadNames().empty());
}

TEST_F(LibMainTest, ASecondSetupStartsFromNoUnitsSoNoUnitOfTheFirstStaysWiredToOldSlots) {
  const int insPort = FreeUdpPort();
  const int aoPort = FreeUdpPort();
  const auto first = Config(Section("ao", {{"wavefront_cmd_stream", InsInput(insPort)}, {"output", AoOutputNode(aoPort)}}));
  const auto second = Config(Section("ao", {{"output", AoOutputNode(aoPort)}}));

  LibMain lib(m_prefix);
  lib.SetupThreads(*first);
  EXPECT_EQ(lib.GetThreadNames(), (std::vector<std::string>{"AoOutput", "AoWfCmdInput"}));
  lib.SetupThreads(*second);
  EXPECT_EQ(lib.GetThreadNames(), (std::vector<std::string>{"AoOutput"}));
  // The same configuration again: the units of the earlier set-up are gone with their sockets, so
  // the new units bind the same ports and start.
  lib.SetupThreads(*first);
  EXPECT_EQ(lib.GetThreadNames(), (std::vector<std::string>{"AoOutput", "AoWfCmdInput"}));
  EXPECT_NO_THROW(lib.StartThreads());
  lib.StopThreads();
}

// Binds a UDP socket to 127.0.0.1:port; true when the port was free.
static bool PortIsFree(int port) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(s);
  return free;
}

TEST_F(LibMainTest, AThreadNameBuiltTwiceIsWarnedAboutAndTheUnitBuiltLaterIsKept) {
  const int earlierPort = FreeUdpPort();
  const int laterPort = FreeUdpPort();
  LibMain lib(m_prefix);
  LogCapture log;
  lib.SetupThreads(*Config("  ao:\n    wavefront_cmd_stream:\n" + Item(InsInput(earlierPort), 6) +
                           Item(InsInput(laterPort), 6)));
  EXPECT_EQ(log.Count(kWarnLevel, "Thread AoWfCmdInput is configured more than once"), 1u) << log.Dump();
  EXPECT_EQ(lib.GetThreadNames(), (std::vector<std::string>{"AoWfCmdInput"}));
  EXPECT_TRUE(PortIsFree(earlierPort)) << "the earlier unit and its socket are gone";
  EXPECT_FALSE(PortIsFree(laterPort)) << "the later unit holds its socket";
}

TEST_F(LibMainTest, AUnitThatNeverReportsFailsTheStartThreeSecondsAfterTheLastStartAndStopJoinsEveryUnit) {
  TestLibMain lib(m_prefix);
  auto* a = new TestUnit("AoTasks", TestUnit::Start::Reports);
  auto* b = new TestUnit("M4Input", TestUnit::Start::NeverReports);
  auto* c = new TestUnit("M5Output", TestUnit::Start::Reports);
  lib.StoreThread(std::unique_ptr<TestUnit>(c));
  lib.StoreThread(std::unique_ptr<TestUnit>(b));
  lib.StoreThread(std::unique_ptr<TestUnit>(a));
  LogCapture log;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { lib.StartThreads(); }), "Thread M4Input failed to start on time");
  const auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(waited, 3s);
  EXPECT_LT(waited, 20s);
  EXPECT_TRUE(log.Contains(kErrorLevel, "Thread M4Input failed to start on time"));
  EXPECT_EQ(ThreadLines(log, "Starting"), (std::vector<std::string>{"AoTasks", "M4Input", "M5Output"}));
  // The failed start stopped nothing.
  EXPECT_TRUE(vorn::testing::WaitFor([&] { return a->running && b->running && c->running; }, 5s));
  lib.StopThreads();
  EXPECT_TRUE(a->ended && b->ended && c->ended);
  EXPECT_EQ(ThreadLines(log, "Stopping"), (std::vector<std::string>{"AoTasks", "M4Input", "M5Output"}));
}

TEST_F(LibMainTest, AStartErrorOfAUnitLeavesStartThreadsAsItWasRaised) {
  struct Case {
    const char* what;
    TestUnit::Start second;
  };
  const Case cases[] = {{"throws before it reports", TestUnit::Start::Throws},
                        {"returns without reporting", TestUnit::Start::Returns}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestLibMain lib(m_prefix);
    auto* first = new TestUnit("A", TestUnit::Start::Reports);
    auto* third = new TestUnit("C", TestUnit::Start::Reports);
    lib.StoreThread(std::unique_ptr<TestUnit>(first));
    lib.StoreThread(std::make_unique<TestUnit>("B", c.second));
    lib.StoreThread(std::unique_ptr<TestUnit>(third));
    if (c.second == TestUnit::Start::Throws) {
      EXPECT_EQ(ThrownText<std::runtime_error>([&] { lib.StartThreads(); }), "B cannot start");
    } else {
      EXPECT_THROW(lib.StartThreads(), std::future_error);
    }
    EXPECT_TRUE(vorn::testing::WaitFor([&] { return first->running && third->running; }, 5s));
    lib.StopThreads();
    EXPECT_TRUE(first->ended && third->ended);
    // Started again after the stop, the units start as before.
    EXPECT_ANY_THROW(lib.StartThreads());
    lib.StopThreads();
  }
}

TEST_F(LibMainTest, WithoutUnitsStartAndStopOnlyLogAndStoppingTwiceOrBeforeAStartDoesNoHarm) {
  TestLibMain lib(m_prefix);
  LogCapture log;
  lib.StopThreads();
  lib.StartThreads();
  lib.StopThreads();
  lib.StopThreads();
  EXPECT_EQ(log.Count(kDebugLevel, "Starting all threads..."), 1u);
  EXPECT_EQ(log.Count(kDebugLevel, "Stopping all threads..."), 3u);

  auto* unit = new TestUnit("Lonely", TestUnit::Start::Reports);
  lib.StoreThread(std::unique_ptr<TestUnit>(unit));
  lib.StopThreads();  // never started: only its flag is cleared
  lib.StartThreads();
  EXPECT_TRUE(vorn::testing::WaitFor([&] { return unit->running.load(); }, 5s));
  lib.StopThreads();
  lib.StopThreads();
  EXPECT_TRUE(unit->ended);
}

TEST_F(LibMainTest, ControlModeActiveCameraAndCenteringReachTheManagersAndTheStateRecordAlsoBeforeAnySetup) {
  LibMain lib(m_prefix);  // no SetupThreads: the monitor made by the construction takes the records
  LogCapture log;
  VornTelescopeStateManager::SetActiveCameraFS(Camera::IMG_GP1);

  lib.SetVornMode(VornControlMode::INS_DRIVEN_SEQUENTIAL, std::nullopt);
  EXPECT_EQ(lib.GetControlMode(), VornControlMode::INS_DRIVEN_SEQUENTIAL);
  EXPECT_EQ(lib.GetActiveCameraFs(), Camera::IMG_GP1);
  EXPECT_EQ(RuntimeMonitor::GetStateData()->GetTopicData().control_mode, 2);
  EXPECT_TRUE(log.Contains(kTraceLevel, "Changing VORN Control Mode to INS_DRIVEN_SEQUENTIAL."));
  EXPECT_FALSE(log.Contains(kTraceLevel, "Changing Active Camera FS to"));

  lib.SetVornMode(VornControlMode::TEL_DRIVEN, Camera::WFS_GP2);
  EXPECT_EQ(lib.GetControlMode(), VornControlMode::TEL_DRIVEN);
  EXPECT_EQ(lib.GetActiveCameraFs(), Camera::WFS_GP2);
  EXPECT_EQ(RuntimeMonitor::GetStateData()->GetTopicData().control_mode, 1);
  EXPECT_TRUE(log.Contains(kTraceLevel, "Changing Active Camera FS to WFS_GP2."));

  struct Case {
    bool enable;
  };
  for (const Case c : {Case{false}, Case{true}, Case{false}}) {
    SCOPED_TRACE(c.enable);
    EXPECT_TRUE(c.enable ? lib.EnableGPCentering() : lib.DisableGPCentering());
    EXPECT_EQ(VornTelescopeStateManager::GetGPCenteringEnabled(), c.enable);
    EXPECT_EQ(RuntimeMonitor::GetPerformanceData()->GetDataTopic().gp_centering, c.enable ? 1 : 0);
    const auto state = RuntimeMonitor::GetStateData()->GetTopicData();
    EXPECT_EQ(state.gp_centering, c.enable ? 1 : 0);
    EXPECT_EQ(state.valid, 1);
  }
}

TEST_F(LibMainTest, RegionReferenceAndOptionsGoToEveryImageProcessingThreadAndRefusalsAreLoggedWithTheThreadName) {
  corvitest::CorviCalibration calibration;
  LibMain lib(m_prefix);
  lib.SetupThreads(*Config("  guide_probe:\n    vis_img:\n" + Item(CorviEntry("IMG_GP1"), 6) +
                           Item(CorviEntry("IMG_GP2"), 6)));
  ASSERT_EQ(lib.GetThreadNames(),
            (std::vector<std::string>{"Corvi_IMG_GP1", "Corvi_IMG_GP2", "ImgProc_IMG_GP1", "ImgProc_IMG_GP2"}));

  EXPECT_TRUE(lib.SetImageProcessing_CRef(100, 90, 30, 10));
  EXPECT_EQ(lib.GetImageProcessing_RefPos(), std::make_pair(100u, 90u));
  EXPECT_EQ(lib.GetImageProcessing_CentBox(), std::make_pair(30u, 10u));

  // Refusals: each thread logs its own; no camera thread is configured, so nothing took them.
  struct Refusal {
    const char* what;
    std::uint32_t x, y, w, h;
    std::string text;
  };
  const Refusal refusals[] = {
      {"reference x 0", 0, 90, 30, 10, "ERR: refpos x 0 outside of the image (1..240)"},
      {"box of 0", 100, 90, 0, 10, "ERR: cent_box width 0 outside of the image (1..240)"},
      {"reference 1 with a box of 240, whose 16-bit corners would wrap", 1, 120, 240, 20,
       "Roi: region (-119..121),(110..130) does not fit the 240 x 240 image"},
      {"a box beyond the last column", 235, 120, 20, 20,
       "Roi: region (225..245),(110..130) does not fit the 240 x 240 image"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    LogCapture log;
    bool took = true;
    EXPECT_NO_THROW(took = lib.SetImageProcessing_CRef(r.x, r.y, r.w, r.h));
    EXPECT_FALSE(took);
    EXPECT_EQ(log.Count(kErrorLevel, "ImgProc_IMG_GP1: " + r.text), 1u) << log.Dump();
    EXPECT_EQ(log.Count(kErrorLevel, "ImgProc_IMG_GP2: " + r.text), 1u) << log.Dump();
    EXPECT_EQ(lib.GetImageProcessing_RefPos(), std::make_pair(100u, 90u));
    EXPECT_EQ(lib.GetImageProcessing_CentBox(), std::make_pair(30u, 10u));
  }

  // Options: the service's tuple (code, threshold, count), whatever order the thread keeps them in.
  struct Options {
    std::uint32_t code;
    float threshold;
    std::uint32_t count;
    std::tuple<std::uint32_t, float, std::uint32_t> reported;
  };
  const Options options[] = {{1, 250.0f, 0, {1, 250.0f, 0}}, {2, 0.0f, 7, {2, 0.0f, 7}}, {3, 0.0f, 0, {3, 0.0f, 0}}};
  for (const Options& o : options) {
    SCOPED_TRACE(o.code);
    EXPECT_TRUE(lib.SetImageProcessing_COpt(o.code, o.threshold, o.count));
    EXPECT_EQ(lib.GetImageProcessing_COpt(), o.reported);
  }
  {
    LogCapture log;
    EXPECT_FALSE(lib.SetImageProcessing_COpt(4, 0.0f, 0));
    EXPECT_EQ(log.Count(kErrorLevel, "ImgProc_IMG_GP1: ERR: options must be in range 1..3"), 1u);
    EXPECT_EQ(log.Count(kErrorLevel, "ImgProc_IMG_GP2: ERR: options must be in range 1..3"), 1u);
  }
  // N brightest pixels with a count of 0 is not a refusal of one thread: it leaves the operation.
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] { lib.SetImageProcessing_COpt(2, 0.0f, 0); }),
            "SetNBrightest: nbrightest must not be 0");
  EXPECT_EQ(lib.GetImageProcessing_COpt(), std::make_tuple(3u, 0.0f, 0u));
}

TEST_F(LibMainTest, WithOnlyTheMaranaCameraTheRegionAndOptionsGoToTheCamera) {
  camtest::MaranaCalibration calibration;
  LibMain lib(m_prefix);
  SetUpTheMaranaCameraAlone(lib);
  ASSERT_EQ(lib.GetThreadNames(), (std::vector<std::string>{"Marana_IMG_PDS"}));
  EXPECT_EQ(lib.GetImageProcessing_RefPos(), std::make_pair(1000u, 1000u));
  EXPECT_EQ(lib.GetImageProcessing_CentBox(), std::make_pair(40u, 20u));

  EXPECT_TRUE(lib.SetImageProcessing_CRef(500, 600, 30, 16));
  EXPECT_EQ(lib.GetImageProcessing_RefPos(), std::make_pair(500u, 600u));
  EXPECT_EQ(lib.GetImageProcessing_CentBox(), std::make_pair(30u, 16u));
  // Each refusal is one ERROR line, with the unit's name once.
  {
    LogCapture log;
    EXPECT_FALSE(lib.SetImageProcessing_CRef(2040, 600, 30, 16));
    EXPECT_EQ(log.Count(kErrorLevel, "Marana_IMG_PDS: Roi: region (2025..2055),(592..608) does not fit"), 1u)
        << log.Dump();
    EXPECT_EQ(log.CountAtLevel(kErrorLevel), 1u) << log.Dump();
    EXPECT_EQ(lib.GetImageProcessing_RefPos(), std::make_pair(500u, 600u));
  }
  {
    // A box of no pixel, which SetCRef may carry.
    LogCapture log;
    EXPECT_FALSE(lib.SetImageProcessing_CRef(400, 500, 0, 0));
    EXPECT_EQ(log.Count(kErrorLevel, "Marana_IMG_PDS: Roi: invalid coordinates: (400..400),(500..500)"), 1u)
        << log.Dump();
    EXPECT_EQ(log.CountAtLevel(kErrorLevel), 1u) << log.Dump();
    EXPECT_EQ(lib.GetImageProcessing_RefPos(), std::make_pair(500u, 600u));
    EXPECT_EQ(lib.GetImageProcessing_CentBox(), std::make_pair(30u, 16u));
  }
  {
    LogCapture log;
    EXPECT_FALSE(lib.SetImageProcessing_COpt(99, 0.5f, 0));
    EXPECT_EQ(log.Count(kErrorLevel, "Marana_IMG_PDS: Undefined centroiding algorithm: 99"), 1u) << log.Dump();
    EXPECT_EQ(log.CountAtLevel(kErrorLevel), 1u) << log.Dump();
  }

  EXPECT_TRUE(lib.SetImageProcessing_COpt(2, 0.0f, 5));
  EXPECT_EQ(lib.GetImageProcessing_COpt(), std::make_tuple(2u, 0.0f, 5u));
  EXPECT_TRUE(lib.SetImageProcessing_COpt(1, 12.5f, 0));
  EXPECT_EQ(lib.GetImageProcessing_COpt(), std::make_tuple(1u, 12.5f, 0u));
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] { lib.SetImageProcessing_COpt(2, 0.0f, 0); }),
            "SetNBrightest: nbrightest must not be 0");
}

// Refused settings as fast as the library takes them: the refusals are lines that requests cause,
// bounded as every such line (skolt/boundedLine.hpp): the first ones written, the rest counted and
// summed up, not a line (or two) per refusal.
TEST_F(LibMainTest, AFloodOfRefusedRegionsAndOptionsWritesTheBoundOfRequestLinesNotALinePerRefusal) {
  camtest::MaranaCalibration calibration;
  LibMain lib(m_prefix);
  SetUpTheMaranaCameraAlone(lib);
  LogCapture log;
  constexpr int kRequests = 300;  // of each
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_FALSE(lib.SetImageProcessing_COpt(99, 0.5f, 0));
    ASSERT_FALSE(lib.SetImageProcessing_CRef(5000, 5000, 16, 16));
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  const std::size_t errors = log.CountAtLevel(kErrorLevel);
  std::printf("%d refused options and %d refused regions in %lld s: %zu ERROR lines\n", kRequests, kRequests,
              static_cast<long long>(seconds), errors);
  // The first of each is written whole, once, with the unit's name once; the refusals' key writes at
  // most 20 a second and its started note (before the bound: 300 + 300, each twice).
  EXPECT_GE(log.Count(kErrorLevel, "Marana_IMG_PDS: Undefined centroiding algorithm: 99"), 1u) << log.Dump();
  EXPECT_GE(log.Count(kErrorLevel, "Marana_IMG_PDS: Roi: region (4992..5008),(4992..5008) does not fit"), 1u);
  EXPECT_GE(log.Count(kErrorLevel, "the rest"), 1u) << log.Dump();
  EXPECT_LE(errors, 21u * static_cast<std::size_t>(seconds + 1)) << log.Dump();
  EXPECT_EQ(log.Count(kErrorLevel, "Marana_IMG_PDS: Marana_IMG_PDS"), 0u);
}

TEST_F(LibMainTest, WithoutImagingThreadsSettersAnswerFalseAndGettersZerosAndAMistypedNameIsAnInternalError) {
  TestLibMain lib(m_prefix);
  const auto noImaging = [&] {
    EXPECT_FALSE(lib.SetImageProcessing_CRef(100, 100, 20, 20));
    EXPECT_FALSE(lib.SetImageProcessing_COpt(1, 10.0f, 0));
    EXPECT_EQ(lib.GetImageProcessing_RefPos(), std::make_pair(0u, 0u));
    EXPECT_EQ(lib.GetImageProcessing_CentBox(), std::make_pair(0u, 0u));
    EXPECT_EQ(lib.GetImageProcessing_COpt(), std::make_tuple(0u, 0.0f, 0u));
  };
  noImaging();  // before any set-up
  lib.SetupThreads(*Config(Section("m4", {{"output", Sender(FreeUdpPort())}})));
  noImaging();

  lib.StoreThread(std::make_unique<TestUnit>("ImgProc_IMG_GP1", TestUnit::Start::Reports));
  EXPECT_EQ(ThrownText<std::logic_error>([&] { lib.SetImageProcessing_CRef(100, 100, 20, 20); }),
            "Thread name/type misconfiguration");
}

}  // namespace
}  // namespace vorn_libMain_test
