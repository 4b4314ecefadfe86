// Diagnostic streams of a unit: the list read from "diagnostic_streams", every record sent on every
// stream with one sample id and time, refused destinations counted as sent, other send errors warned.
#include "zarnlib/zarnThread.hpp"

#include "configng/configDocument.hpp"
#include "fenwa/quilp.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>

namespace vorn_diagnosticStreams_test {
namespace {

using namespace std::chrono_literals;
using hirlo::Hirlo;
using juv::configng::PykConfigDocument;
using juv::configng::PykConfigNode;
using vorn::common::kDebugLevel;
using vorn::common::kTraceLevel;
using vorn::common::kWarnLevel;
using vorn::common::LogCapture;
namespace fv = fenwa::v1;

namespace {

// Exercises a unit's diagnostic streams over real loopback sockets. A test turns YAML text into a
// configuration node, passes it to SetupDiagnosticStreams of a Bridge unit, sends records with
// SendDiagnosticSample and then reads them back through a Listener or checks the captured log
// lines. A Listener has to exist before the node is built, because its entry carries the port
// number that the system gave its socket. Callers supply only the indented body that goes below
// the "cfg" key.
PykConfigNode Node(const std::string& yaml) { return PykConfigDocument::FromText("cfg:\n" + yaml).Instances()["cfg"]; }

// Stop() is called in this destructor and not left to the base: once the derived part is gone, a
// thread still running could no longer reach this override of Work.
class Bridge : public vorn::zarn::Thread {
 public:
  Bridge(const PykConfigNode& node) : Thread("FSInput", node, "bridge") {}
  ~Bridge() override { Stop(); }
  void Work(std::promise<void>& p) override { p.set_value(); }
};

// A 160-byte controller record that begins with its timestamp.
struct Record {
  std::int64_t timestamp;
  std::uint8_t rest[152];
};
// 8 + 152 bytes leave no room for padding, so a memcmp over a whole Record compares only bytes
// that the test has set.
static_assert(sizeof(Record) == 160);

// A quilp listener on a port of 127.0.0.1 chosen by the system.
struct Listener {
  Listener() : socket(Config(), nullptr), receiver(QuilpConfig(), socket, nullptr) {}
  static fv::UdpRxSocket::Config Config() {
    fv::UdpRxSocket::Config c;
    c.ip.listen = fv::Ipv4("127.0.0.1");
    return c;
  }
  static fv::quilp::Receiver::Config QuilpConfig() {
    fv::quilp::Receiver::Config c;
    // Has to agree with num_frames in OneFramePerSample, the configuration the sending side gets.
    c.num_frames = 1;
    return c;
  }
  // One list element in YAML flow style. The text in extra lands inside the braces, so it must
  // bring its own leading comma: ", sample_size: 8" on topic 1 ends the element with "quilp_topic:
  // 1, sample_size: 8}".
  std::string Entry(int topic, const std::string& extra = "") const {
    return fmt::format("    - {{ip_dest: 127.0.0.1, udp_dest: {}, quilp_topic: {}{}}}\n", socket.LocalPort(), topic, extra);
  }
  // Must stay declared before receiver: members are initialised in declaration order, and
  // receiver's constructor is given this socket.
  fv::UdpRxSocket socket;
  fv::quilp::Receiver receiver;
};

// The defaults handed to the setup for all streams; an entry's own keys win over them, as
// "sample_size: 8" does in the refused-destination test.
fv::quilp::Sender::Config OneFramePerSample() {
  fv::quilp::Sender::Config c;
  c.num_frames = 1;
  c.sample_size = sizeof(Record);
  return c;
}

// The port number is read while the socket is open, and the socket closes on return. What is left
// is a port without a listener, for which Linux answers loopback datagrams with a port-unreachable
// error.
std::uint16_t ClosedPort() {
  fv::UdpRxSocket gone(Listener::Config(), nullptr);
  return gone.LocalPort();
}

}  // namespace

TEST(DiagnosticStreams, EveryRecordGoesToEveryStreamWithOneIdAndTime) {
  Listener a, b;
  LogCapture log;
  const auto node = Node("  busy: false\n  diagnostic_streams:\n" + a.Entry(7) + b.Entry(8));
  Bridge unit(node);
  EXPECT_EQ(unit.SetupDiagnosticStreams(node, {}, OneFramePerSample()), 2u);
  // The searched text stops before the port, so it matches the line of either stream; the next
  // check then pins port and topic of the second one.
  EXPECT_EQ(log.Count(kDebugLevel, "Thread FSInput, inserted diagnostic stream: QUILP sender to: 127.0.0.1:"), 2u)
      << log.Dump();
  EXPECT_TRUE(log.Contains(kDebugLevel, fmt::format("QUILP sender to: 127.0.0.1:{}, topic ID: 8", b.socket.LocalPort())));

  Record r{};
  // The last digits, 123 ns, would vanish if the time were rounded to microseconds on the way, so
  // the timestamp check below covers the full resolution.
  r.timestamp = 1'700'000'000'000'000'123;
  // The values 0 to 151 are all different, so a shifted or repeated part of the record fails the
  // memcmp.
  for (std::size_t i = 0; i < sizeof(r.rest); ++i) r.rest[i] = static_cast<std::uint8_t>(i);
  const Hirlo::time_point t{Hirlo::duration(r.timestamp)};
  unit.SendDiagnosticSample(4242u, t, r, Hirlo::now());

  for (auto* listener : {&a, &b}) {
    Record got{};
    auto [ec, p] = listener->receiver.ReceiveSample(std::as_writable_bytes(std::span(&got, 1)), 2s);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(p->SampleId(), 4242u);
    EXPECT_EQ(p->Timestamp().ToTimePoint(), t);
    EXPECT_EQ(std::memcmp(&got, &r, sizeof(r)), 0);
  }
  EXPECT_EQ(log.Count(kTraceLevel, "FSInput sent diagnostic sample at "), 2u) << log.Dump();
}

TEST(DiagnosticStreams, AbsentOrNonListKeyGivesNoStreamsAndNoLog) {
  struct Case { const char* name; std::string yaml; };
  const Case cases[] = {
      {"no key", "  busy: false\n"},
      {"a single map instead of a list", "  busy: false\n  diagnostic_streams: {ip_dest: 127.0.0.1, udp_dest: 9}\n"},
      {"a scalar", "  busy: false\n  diagnostic_streams: 5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Bridge unit(Node(c.yaml));
    // Drops what the constructor logged, so that the count of 0 below speaks for the setup and the
    // send alone.
    log.Clear();
    EXPECT_EQ(unit.SetupDiagnosticStreams(Node(c.yaml), {}, OneFramePerSample()), 0u);
    unit.SendDiagnosticSample(1u, Hirlo::now(), Record{}, Hirlo::now());
    EXPECT_EQ(log.Records().size(), 0u) << log.Dump();
  }
}

// The node read must be a map: anything else is the configuration library's type error naming the
// node, never a unit that silently has no streams.
TEST(DiagnosticStreams, ANodeThatIsNotAMapIsATypeError) {
  struct Case {
    const char* what;
    const char* yaml;
  };
  const Case cases[] = {
      {"a sequence", "cfg:\n  - diagnostic_streams\n"},
      {"a scalar", "cfg: 5\n"},
      {"an empty value", "cfg:\n"},
  };
  Bridge unit(Node("  busy: false\n"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto node = PykConfigDocument::FromText(c.yaml).Instances()["cfg"];
    try {
      const auto streams = unit.SetupDiagnosticStreams(node, {}, OneFramePerSample());
      ADD_FAILURE() << streams << " streams";
    } catch (const juv::configng::PykConfigTypeError& e) {
      EXPECT_STREQ(e.what(), "Node cfg is not a map, cannot look up member diagnostic_streams");
    }
  }
}

// A failing send is logged at the 1st, 10th, 100th ... failure of the unit, so that a stream that
// fails with every record cannot write a line with every record.
TEST(DiagnosticStreams, ARefusedDestinationLogsTracesOnlyAndOtherErrorsWarnAtTheFirstTenthHundredth) {
  Listener live;
  const std::string closed =
      fmt::format("    - {{ip_dest: 127.0.0.1, udp_dest: {}}}\n", ClosedPort());
  // The first stream accepts records of 8 bytes only: its send fails with a message-size error.
  const auto node = Node("  busy: false\n  diagnostic_streams:\n" + live.Entry(1, ", sample_size: 8") + closed +
                         live.Entry(2));
  Bridge unit(node);
  ASSERT_EQ(unit.SetupDiagnosticStreams(node, {}, OneFramePerSample()), 3u);
  // Opened after the setup, so the warnings counted below can come only from the sends.
  LogCapture log;
  // 10 records on 3 streams make 30 sends. The 10 on the first stream fail and warn at failures 1
  // and 10, which gives 2 warnings; the other 20 each leave a trace line.
  for (std::uint32_t id = 0; id < 10; ++id) unit.SendDiagnosticSample(id, Hirlo::now(), Record{}, Hirlo::now());
  EXPECT_EQ(log.CountAtLevel(kWarnLevel), 2u) << log.Dump();
  EXPECT_EQ(log.Count(kWarnLevel, "FSInput ::SendSample(): " + std::make_error_code(std::errc::message_size).message()), 2u);
  EXPECT_EQ(log.Count(kTraceLevel, "FSInput sent diagnostic sample at "), 20u) << "the refused and the live stream";
  Record got{};
  for (std::uint32_t id = 0; id < 10; ++id) {
    auto [ec, p] = live.receiver.ReceiveSample(std::as_writable_bytes(std::span(&got, 1)), 2s);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(p->SampleId(), id);
    // Topics 1 and 2 share this listener's port, so a datagram from the failing stream would show
    // up here too.
    EXPECT_EQ(p->TopicId(), 2) << "only the third stream's samples arrive";
  }
}

TEST(DiagnosticStreams, ASecondSetupIsIgnoredOnlyWhenStreamsExist) {
  Listener l;
  const auto none = Node("  busy: false\n");
  const auto one = Node("  busy: false\n  diagnostic_streams:\n" + l.Entry(1));
  Bridge unit(one);
  // The unit was constructed from the node that has a list, yet this setup yields 0 and the next
  // one works: streams come from the node passed here, not from the constructor.
  EXPECT_EQ(unit.SetupDiagnosticStreams(none, {}, OneFramePerSample()), 0u);
  EXPECT_EQ(unit.SetupDiagnosticStreams(one, {}, OneFramePerSample()), 1u) << "the list was still empty";
  LogCapture log;
  EXPECT_EQ(unit.SetupDiagnosticStreams(one, {}, OneFramePerSample()), 0u);
  EXPECT_TRUE(log.Contains(kWarnLevel, "Thread FSInput, diagnostic streams are already setup, ignoring!")) << log.Dump();
  unit.SendDiagnosticSample(5u, Hirlo::now(), Record{}, Hirlo::now());
  Record got{};
  auto [ec, p] = l.receiver.ReceiveSample(std::as_writable_bytes(std::span(&got, 1)), 2s);
  ASSERT_FALSE(ec) << ec.message();
  // A zero time-out is enough, because a second copy would have been sent by the same call as the
  // first and would already be queued.
  auto [ec2, p2] = l.receiver.ReceiveSample(std::as_writable_bytes(std::span(&got, 1)), 0ns);
  EXPECT_EQ(ec2, std::errc::timed_out) << "one stream, one copy";
}

TEST(DiagnosticStreams, AnElementThatCannotBeBuiltFailsTheSetup) {
  // The element lacks udp_dest. The expected text names the sender's own field udp.dst, since the
  // exception raised while building the sender reaches the caller unchanged.
  const auto node = Node("  busy: false\n  diagnostic_streams:\n    - {ip_dest: 127.0.0.1}\n");
  Bridge unit(node);
  try {
    unit.SetupDiagnosticStreams(node, {}, OneFramePerSample());
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Tx::Tx: udp_cfg.udp.dst is required");
  }
}

}  // namespace
}  // namespace vorn_diagnosticStreams_test
