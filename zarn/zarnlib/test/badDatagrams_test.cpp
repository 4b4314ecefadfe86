// Datagrams that are not samples of a stream, sent to the inputs that take the telescope's and the
// simulator's streams and the camera frames on 127.0.0.1: every one is counted in the runtime
// monitor, exactly, while the log gets only the 1st, 10th and 100th, so that a flood of them cannot
// flood the log.
#include "corviTestSupport.hpp"
#include "telescopeStreamsSupport.hpp"

#include "zarnlib/cameraInput/corviInput.hpp"
#include "zarnlib/ecmwfSimInput.hpp"
#include "zarnlib/m4Input.hpp"
#include "zarnlib/m5Input.hpp"
#include "zarnlib/pfsInput.hpp"

#include "fenwa/udpSocket.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "vorn/testing/testSupport.hpp"

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace vorn_badDatagrams_test {
namespace {

using namespace vorn::testing::telescope;
using namespace vorn::zarn;
using vorn::common::kErrorLevel;
using vorn::common::kWarnLevel;
using vorn::common::LogCapture;
using vorn::testing::WaitFor;

namespace {

// Sends 16 zero bytes, which no stream takes for a sample, to a port of 127.0.0.1.
class Stranger {
 public:
  explicit Stranger(int port) : m_socket(Config(port), nullptr) {}
  void Send() {
    const std::byte garbage[16]{};
    const ::iovec v{const_cast<std::byte*>(garbage), sizeof(garbage)};
    ASSERT_FALSE(m_socket.Send({&v, 1}));
  }

 private:
  static fv::UdpTxSocket::Config Config(int port) {
    fv::UdpTxSocket::Config c;
    c.ip.dst = fv::Ipv4("127.0.0.1");
    c.udp.dst = static_cast<std::uint16_t>(port);
    return c;
  }
  fv::UdpTxSocket m_socket;
};

class BadDatagrams : public LibraryTest {};

}  // namespace

TEST_F(BadDatagrams, EveryOneIsCountedAndOnlyTheFirstTenthAndHundredthAreLogged) {
  using Metric = vorn::common::shmif::InterfaceMetric;
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Thread>(int port)> make;
    std::function<Metric()> inbound;
    int level;
    const char* text;  // the line of a bad datagram; nullptr: logged at TRACE only
  };
  const auto& monitor = RuntimeMonitor::GetInstance();
  const Case cases[] = {
      {"corvi",
       [](int port) { return std::make_unique<CorviInput>(Node(corvitest::EntryYaml("IMG_PDS", port, 77, ""))); },
       [&] { return monitor.GetCameraInbound(vorn::defs::Camera::IMG_PDS).state->GetTopicData(); }, kWarnLevel,
       "ReceiveSample: "},
      {"M5", [](int port) { return std::make_unique<M5Input>(Node("  busy: false\n" + ListenKeys(port))); },
       [&] { return monitor.state_m5_inbound->GetTopicData(); }, kWarnLevel, "M5Input::Work(): ReceiveSample: "},
      {"pointing", [](int port) { return std::make_unique<PfsInput>(Node("  busy: false\n" + ListenKeys(port))); },
       [&] { return monitor.state_pfs_inbound->GetTopicData(); }, kErrorLevel, "PfsInput: ReceiveSample(): "},
      {"simulated wavefront",
       [](int port) { return std::make_unique<ECMWFSimInput>(Node("  busy: false\n" + ListenKeys(port))); },
       [&] { return monitor.state_ecm_wf_sim_inbound->GetTopicData(); }, kWarnLevel,
       "ECMWFSimInput: ReceiveSample(): "},
      {"M4 feedback",
       [](int port) { return std::make_unique<M4FeedbackInput>(Node("  busy: false\n" + ListenKeys(port))); },
       [&] { return monitor.state_m4_feedback_inbound->GetTopicData(); }, kWarnLevel, nullptr},
  };
  constexpr std::uint32_t kBad = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = vorn::testing::FreeUdpPort();
    auto unit = c.make(port);
    LogCapture log;
    StartAndWait(*unit);
    Stranger stranger(port);
    // One at a time, so that the socket's buffer never drops one and the count must be exact.
    for (std::uint32_t i = 1; i <= kBad; ++i) {
      stranger.Send();
      ASSERT_TRUE(WaitFor([&] { return c.inbound().error_count == i; }, 2000ms))
          << "the monitor counted " << c.inbound().error_count << " of " << i << " bad datagrams after 2 s";
    }
    unit->Stop();
    EXPECT_EQ(c.inbound().error_count, kBad);
    EXPECT_EQ(c.inbound().sample_count, 0u);
    if (c.text != nullptr) {
      EXPECT_EQ(log.Count(c.level, c.text), 3u) << "the 1st, 10th and 100th:\n" << log.Dump();
    }
    EXPECT_EQ(log.CountAtLevel(kWarnLevel) + log.CountAtLevel(kErrorLevel), c.text != nullptr ? 3u : 0u)
        << log.Dump();
  }
}

}  // namespace
}  // namespace vorn_badDatagrams_test
