// The installed libraries as an outside project uses them: one operation of each of the five,
// built against the installed headers and libraries only (through the CMake package `vorn`, and
// again through the pkg-config files) and run without LD_LIBRARY_PATH. Nothing here needs a
// deployment: the simulators run once on resource files written into a folder of the test's own,
// which come before the installed ones, and once on the example data installed with them, found
// from the prefix alone; the shared-memory topic lives under a prefix of the test's own.
#include "shmif/shmIf.hpp"
#include "shmif/shmRt.hpp"
#include "vorn/common/cppToFits.hpp"
#include "vorn/common/fits.hpp"
#include "vorn/hespctlsim/hespCtlSimulator.hpp"
#include "vorn/image_processing/centroiding.hpp"
#include "vorn/pfs/pfsPointing.hpp"
#include "vorn/shssim/shsSimulator.hpp"
#include "zarnlib/resamplerManager.hpp"

#include "configng/configDocument.hpp"
#include "sek/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The entries of /dev/shm whose name holds the text.
std::vector<std::string> ShmEntriesWith(const std::string& text) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    const std::string name = entry.path().filename().string();
    if (name.find(text) != std::string::npos) names.push_back(name);
  }
  return names;
}

TEST(InstalledShmif, ATopicWrittenUnderAPrefixIsReadBackAndLeavesNothingBehind) {
  namespace shmif = vorn::common::shmif;
  // The form of the project's test prefixes ("vt<pid>_"), which its test script checks for leftovers.
  const std::string prefix = "vt" + std::to_string(::getpid()) + "_consumer_";
  shmif::ShmIf::Setup(prefix);
  {
    const shmif::ShmIf registry;
    std::string topic;
    for (const auto& name : registry.GetTopics()) {
      if (registry.GetQueueType(name) == shmif::SHM_RT) {
        topic = name;
        break;
      }
    }
    ASSERT_FALSE(topic.empty()) << "the registry lists no single-slot topic";
    const std::size_t size = registry.GetQueueSize(topic);

    shmif::ShmReaderRT reader(registry, topic);
    shmif::ShmWriterRT writer(registry, topic);
    std::vector<unsigned char> sent(size), received(size, 0);
    for (std::size_t i = 0; i < size; ++i) sent[i] = static_cast<unsigned char>(i * 7 + 1);
    ASSERT_EQ(writer.TimedWrite(sent.data(), 1s), shmif::ShmWriterRT::WriteResult::kWritten) << topic;
    ASSERT_TRUE(reader.TimedReceive(received.data(), 1s)) << topic;
    EXPECT_EQ(received, sent) << topic;
    EXPECT_FALSE(ShmEntriesWith(prefix + topic).empty()) << "no segment " << prefix + topic << " in /dev/shm";
  }
  shmif::ShmIf::Teardown();
  EXPECT_EQ(ShmEntriesWith(prefix), std::vector<std::string>{});
}

TEST(InstalledZarnlib, TheResamplerRegistryBuildsANamedDecimatorOnceAndItPassesEveryFourthSample) {
  using vorn::defs::CentroidError;
  using vorn::zarn::ResamplerManager;
  sek::Config config("consumer", "ERROR");
  config.CreateDefaultConfig(
      "cfg:\n"
      "  resamplers:\n"
      "    - id: quarter\n"
      "      definition:\n"
      "        - {type: downsampler, name: decimation, input_sample_rate: 1000, outut_sample_rate: 250}\n");
  ResamplerManager::CreateInstance(config, "resamplers");
  const auto unit = juv::configng::PykConfigDocument::FromText("unit: {resampler: quarter}\n").Instances()["unit"];
  auto& registry = ResamplerManager::GetInstance();
  using Accessor = vorn::signal_processing::NoDataAccessor<CentroidError>;
  const auto resampler = registry.GetOrRegisterResampler<CentroidError, Accessor>(unit, "resampler", 0, false);
  ASSERT_TRUE(resampler);
  EXPECT_EQ(resampler, (registry.GetOrRegisterResampler<CentroidError, Accessor>(unit, "resampler", 0, false)));

  std::vector<double> passed;  // the flux of each sample that came out
  for (std::uint32_t id = 1; id <= 9; ++id) {
    CentroidError sample;
    sample.timestamp = hirlo::Hirlo::time_point(std::chrono::milliseconds(id));
    sample.sample_id = id;
    sample.slope.flux = id;
    resampler->AddSample(sample);
    if (resampler->HasSamples()) {
      const auto out = resampler->GetSample();
      ASSERT_TRUE(out.has_value()) << "sample " << id;
      passed.push_back(out->slope.flux);
    }
  }
  EXPECT_EQ(passed, (std::vector<double>{1, 5, 9}));
  registry.Reset();
}

TEST(InstalledPfs, AGuideProbeWithoutDynamicsSeesItsCenteringOffsetsAsThePointingError) {
  vorn::pfs::PfsPointingGp probe;
  // A star at RA 10 h, Dec -30 deg seen from a site at 24.6 deg south, 2460000.5 JD.
  probe.SetICRS(10.0 * M_PI / 12.0, -30.0 * M_PI / 180.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0);
  probe.ICRS2Observed(2460000.5, 0.25, 0.0, -70.4 * M_PI / 180.0, -24.6 * M_PI / 180.0, 2635.0, 743.0, 10.0, 0.1);
  ASSERT_TRUE(std::isfinite(probe.m_rob) && std::isfinite(probe.m_dob));
  EXPECT_GE(probe.m_zob, 0.0);
  EXPECT_LE(probe.m_zob, M_PI);

  const double dra = 2e-5, ddec = -3e-5;  // radians
  const double platescale = 1.0, distortion = 1e-3, pox = 0.0, poy = 0.0;
  probe.GPCentering(dra, ddec);
  probe.Observed2StandardCoord(probe.m_rob, probe.m_dob);
  probe.StandardCoord2FocalPlane(platescale, distortion, pox, poy);
  probe.ApplyDynamics();
  probe.FocalPlane2StandardCoord(platescale, distortion, pox, poy);
  probe.StandardCoord2Observed(probe.m_rob, probe.m_dob);
  EXPECT_NEAR(probe.GetRob(), -dra, 1e-10);
  EXPECT_NEAR(probe.GetDob(), -ddec, 1e-10);
}

// The simulators' three resource files in a folder of the test's own, found through CFGPATH: a
// 33 x 33 grid of 24 x 24 pixel regions (the reference point in the middle of each), the first
// 607 in use, a modes-to-slopes matrix and a control matrix that takes mode k from slope k.
class SimulatorResources : public testing::Test {
 protected:
  static constexpr std::size_t kGrid = 33, kBox = 24;

  void SetUp() override {
    char path[] = "/tmp/vorn_consumer_XXXXXX";
    ASSERT_NE(::mkdtemp(path), nullptr);
    m_dir = path;
    std::filesystem::create_directories(m_dir / "data");
    using vorn::basesim::BaseSimulator;
    std::vector<double> m2s(BaseSimulator::kMatrixSize, 0.0), cm(BaseSimulator::kMatrixSize, 0.0);
    for (std::size_t k = 0; k < BaseSimulator::kModes; ++k) {
      m2s[k * BaseSimulator::kModes + k] = 1.0;
      cm[k * BaseSimulator::kSlopes + k] = 1e-3 * double(k + 1);
    }
    WriteMatrix("data/M2S.fits", m2s, BaseSimulator::kModes, BaseSimulator::kSlopes);
    WriteMatrix("data/CM.fits", cm, BaseSimulator::kSlopes, BaseSimulator::kModes);
    WriteRegions("data/shs_rois.fits");
    ::setenv("CFGPATH", m_dir.c_str(), 1);
  }

  void TearDown() override {
    ::unsetenv("CFGPATH");
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
  }

  void WriteMatrix(const std::string& name, const std::vector<double>& values, std::size_t naxis1, std::size_t naxis2) {
    using vorn::common::Fits;
    const auto handle = Fits::FitsFileWrite((m_dir / name).string(), true);
    Fits::WriteImgPriv(handle, values.data(), values.size(), DOUBLE_IMG, TDOUBLE, {naxis1, naxis2});
  }

  void WriteRegions(const std::string& name) {
    using vorn::common::CppToFits;
    using vorn::common::Fits;
    std::vector<std::uint16_t> x_low, x_up, y_low, y_up;
    std::vector<double> x_ref, y_ref;
    for (std::size_t gy = 0; gy < kGrid; ++gy) {
      for (std::size_t gx = 0; gx < kGrid; ++gx) {
        const auto x = static_cast<std::uint16_t>(24 + gx * kBox), y = static_cast<std::uint16_t>(12 + gy * kBox);
        x_low.push_back(x);
        x_up.push_back(static_cast<std::uint16_t>(x + kBox));
        y_low.push_back(y);
        y_up.push_back(static_cast<std::uint16_t>(y + kBox));
        x_ref.push_back(x + kBox / 2.0);
        y_ref.push_back(y + kBox / 2.0);
      }
    }
    const std::string path = (m_dir / name).string();
    {
      using U16 = CppToFits<std::uint16_t>;
      using F64 = CppToFits<double>;
      const auto handle = Fits::FitsFileWrite(path, true, "rois");
      Fits::WriteTable(handle, {{"x_low", U16::format}, {"x_up", U16::format}, {"x_ref", F64::format},
                                {"y_low", U16::format}, {"y_up", U16::format}, {"y_ref", F64::format}});
      const std::size_t n = x_low.size();
      Fits::WriteColumnPriv(handle, x_low.data(), n, U16::datatype, 1, 1);
      Fits::WriteColumnPriv(handle, x_up.data(), n, U16::datatype, 2, 1);
      Fits::WriteColumnPriv(handle, x_ref.data(), n, F64::datatype, 3, 1);
      Fits::WriteColumnPriv(handle, y_low.data(), n, U16::datatype, 4, 1);
      Fits::WriteColumnPriv(handle, y_up.data(), n, U16::datatype, 5, 1);
      Fits::WriteColumnPriv(handle, y_ref.data(), n, F64::datatype, 6, 1);
    }
    std::vector<std::uint8_t> used(kGrid * kGrid, 0);
    for (std::size_t i = 0; i < vorn::shssim::ShsSimulator::kValid; ++i) used[i] = 1;
    const auto handle = Fits::FitsFileWrite(path, false, "rois_used");
    Fits::WriteTable(handle, {{"is_used", CppToFits<std::uint8_t>::format}});
    Fits::WriteColumnPriv(handle, used.data(), used.size(), CppToFits<std::uint8_t>::datatype, 1, 1);
  }

  std::filesystem::path m_dir;
};

using InstalledShssim = SimulatorResources;

TEST_F(InstalledShssim, SpotsDisplacedByAWholePixelAreMeasuredBackAsThatDisplacement) {
  vorn::shssim::ShsSimulator simulator;
  const std::vector<double> dx(vorn::basesim::BaseSimulator::kRois, 1.0), dy(vorn::basesim::BaseSimulator::kRois, -1.0);
  simulator.ComputeFrame(dx, dy, 0.0, std::nullopt);
  // The spot's peak sits on the displaced reference point of region 0 (36 + 1, 24 - 1).
  EXPECT_EQ(simulator.m_frame_u16[23 * 840 + 37], 4096);

  vorn::image_processing::CentroidingCOG<std::uint16_t> centroiding(840, 816, 10.0);
  simulator.ComputeSlopes(centroiding, 10.0, std::nullopt);
  for (const std::size_t j : {std::size_t{0}, std::size_t{300}, vorn::shssim::ShsSimulator::kValid - 1}) {
    SCOPED_TRACE(j);
    EXPECT_NEAR(simulator.m_valid_x[j], 1.0, 1e-3);
    EXPECT_NEAR(simulator.m_valid_y[j], -1.0, 1e-3);
    EXPECT_GT(simulator.m_valid_flux[j], 0.0);
  }
}

using InstalledHespctlsim = SimulatorResources;

TEST_F(InstalledHespctlsim, OneStepIntegratesTheModesOfTheSlopesFromModeTwoOn) {
  vorn::hespctlsim::HespCtlSimulator simulator;
  const std::vector<double> slopes(vorn::basesim::BaseSimulator::kSlopes, 1.0);
  const std::vector<double> applied(vorn::hespctlsim::HespCtlSimulator::kActuators, 0.0);
  simulator.ApplyControlMatrix(slopes);
  simulator.ComputeAntiwindup(applied);
  simulator.ComputeSetpoint();
  struct Case { std::size_t mode; double setpoint; };
  const Case cases[] = {{0, 0.0}, {1, 0.0}, {2, -0.9 * 3e-3}, {51, -0.9 * 52e-3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_NEAR(simulator.m_modes[c.mode], 1e-3 * double(c.mode + 1), 1e-12);
    EXPECT_NEAR(simulator.m_setpoint[c.mode], c.setpoint, 1e-12);
  }
}

// Nothing names a place for the resource files (no CFGPATH, no INTROOT, an empty working folder):
// the simulators take the example data installed with them under share/vorn, which they find from
// their own library's folder (install_test/runConsumer runs this case again in a moved prefix).
class InstalledSimulatorData : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"CFGPATH", "INTROOT"}) {
      if (const char* value = std::getenv(name)) m_saved.emplace_back(name, value);
      ::unsetenv(name);
    }
    char path[] = "/tmp/vorn_consumer_cwd_XXXXXX";
    ASSERT_NE(::mkdtemp(path), nullptr);
    m_dir = path;
    m_previous = std::filesystem::current_path();
    std::filesystem::current_path(m_dir);
  }

  void TearDown() override {
    if (!m_previous.empty()) std::filesystem::current_path(m_previous);
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
    for (const auto& [name, value] : m_saved) ::setenv(name.c_str(), value.c_str(), 1);
  }

  std::filesystem::path m_dir, m_previous;
  std::vector<std::pair<std::string, std::string>> m_saved;
};

// The example data: 1089 regions of 24 x 24 pixels, 607 in use, and unit matrices (mode k is
// slope k). Spots displaced by (+1, -1) pixel come back as those slopes; the controller's modes
// take the y slopes of the first 52 regions in use, and its setpoint integrates modes 2 .. 51.
TEST_F(InstalledSimulatorData, BothSimulatorsRunOnTheExampleDataInstalledWithThem) {
  using vorn::basesim::BaseSimulator;
  vorn::shssim::ShsSimulator sensor;
  vorn::hespctlsim::HespCtlSimulator controller;
  EXPECT_EQ(std::count_if(sensor.m_is_used.begin(), sensor.m_is_used.end(), [](std::uint8_t u) { return u != 0; }),
            607);

  const std::vector<double> dx(BaseSimulator::kRois, 1.0), dy(BaseSimulator::kRois, -1.0);
  sensor.ComputeFrame(dx, dy, 0.0, std::nullopt);
  vorn::image_processing::CentroidingCOG<std::uint16_t> centroiding(840, 816, 10.0);
  sensor.ComputeSlopes(centroiding, 10.0, std::nullopt);
  for (const std::size_t j : {std::size_t{0}, std::size_t{300}, vorn::shssim::ShsSimulator::kValid - 1}) {
    SCOPED_TRACE(j);
    EXPECT_NEAR(sensor.m_slopes[j], -1.0, 1e-3);
    EXPECT_NEAR(sensor.m_slopes[vorn::shssim::ShsSimulator::kValid + j], 1.0, 1e-3);
  }

  controller.ApplyControlMatrix(sensor.m_slopes);
  controller.ComputeAntiwindup(std::vector<double>(vorn::hespctlsim::HespCtlSimulator::kActuators, 0.0));
  controller.ComputeSetpoint();
  struct Case { std::size_t mode; double setpoint; };
  const Case cases[] = {{0, 0.0}, {1, 0.0}, {2, 0.9}, {51, 0.9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_NEAR(controller.m_modes[c.mode], -1.0, 1e-3);
    EXPECT_NEAR(controller.m_setpoint[c.mode], c.setpoint, 1e-3);
  }
}

}  // namespace
