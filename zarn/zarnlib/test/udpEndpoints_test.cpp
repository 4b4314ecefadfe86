// The receive and send endpoints: keys read over the unit's defaults, the settings that cannot be
// missing with their exact errors, the failure lines of library objects that cannot be built, and
// samples that go through endpoints built from configuration on 127.0.0.1.
#include "zarnlib/rxEndpoint.hpp"
#include "zarnlib/txEndpoint.hpp"

#include "configng/configDocument.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "vorn/testing/testSupport.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace vorn_udpEndpoints_test {
namespace {

using namespace std::chrono_literals;
using juv::configng::PykConfigDocument;
using juv::configng::PykConfigNode;
using vorn::common::kErrorLevel;
using vorn::common::LogCapture;
using vorn::zarn::Rx;
using vorn::zarn::RxBrox;
using vorn::zarn::RxQuilp;
using vorn::zarn::Tx;
using vorn::zarn::TxBrox;
using vorn::zarn::TxQuilp;
namespace fv = fenwa::v1;

namespace {

// The text goes under a "cfg:" line, so each of its lines needs two leading spaces to belong to
// that node. A bare value works as well: "  5\n" makes cfg a scalar node that has no keys to read.
PykConfigNode Node(const std::string& yaml) { return PykConfigDocument::FromText("cfg:\n" + yaml).Instances()["cfg"]; }

// A receive node on a free port of 127.0.0.1, with extra keys.
std::string RxYaml(int port, const std::string& extra = "") {
  // The extra text is appended after the last newline, so it must be whole lines with the same
  // two-space indent. An empty extra leaves a complete set of receive settings on the loopback
  // interface.
  return fmt::format("  listen_ip: 127.0.0.1\n  listen_udp: {}\n  iface_name: lo\n{}", port, extra);
}

// Runs the construction and returns the text of the std::runtime_error it throws ("" if none).
template <class F>
std::string ErrorOf(F&& build) {
  // Exceptions outside std::runtime_error pass through: a std::invalid_argument, for example, is a
  // std::logic_error and would end the calling test as an uncaught exception. The tests for such
  // types use EXPECT_THROW instead. A construction that succeeds gives "", which can't match an
  // expected error text.
  try {
    build();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// Byte i is (31 * i + seed) mod 256, so seed 1 gives 1, 32, 63 and so on. Because 31 is odd, the
// pattern runs through all 256 values before it repeats, and data that arrives shifted or with
// pieces swapped differs from the original unless the offset is a multiple of 256.
std::vector<std::byte> Bytes(std::size_t n, int seed) {
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::byte((i * 31 + seed) & 0xff);
  return v;
}

}  // namespace

// Each case breaks one requirement and expects one exact text, thrown and logged alike. The port
// is judged first. An address that was never set is accepted, as the two interface cases show by
// getting past it; one that is set but empty is refused.
TEST(RxEndpoint, MissingSettingsFailWithTheirExactTextLoggedAtError) {
  fv::UdpRxSocket::Config noAddress;
  noAddress.ip.listen = fv::Ipv4();  // set, but to an address never given
  noAddress.udp.listen = 5000;
  noAddress.iface_name = "lo";
  fv::quilp::Receiver::Config noFrames;
  struct Case {
    const char* name;
    std::string yaml;
    fv::UdpRxSocket::Config defaults;
    bool quilp;
    std::string error;
  };
  // The two quilp cases start from complete receive settings on a free port, so that the Rx part
  // succeeds and num_frames is the one thing left to complain about. The second of them leaves the
  // key out and relies on the untouched value in noFrames.
  const Case cases[] = {
      {"a scalar node over port 0", "  5\n", {}, false, "Rx::Rx: udp_cfg.udp.listen is required"},
      {"listen_udp 0 goes before address and interface", "  listen_udp: 0\n", {}, false,
       "Rx::Rx: udp_cfg.udp.listen is required"},
      {"an empty address", "  other: 1\n", noAddress, false, "Rx::Rx: udp_cfg.ip.listen is required"},
      {"no interface", "  listen_udp: 5000\n", {}, false, "Rx::Rx: udp_cfg.iface_name is required"},
      {"an empty interface", "  listen_udp: 5000\n  iface_name: \"\"\n", {}, false,
       "Rx::Rx: udp_cfg.iface_name is required"},
      {"num_frames 0", RxYaml(vorn::testing::FreeUdpPort(), "  num_frames: 0\n"), {}, true,
       "RxQuilp::RxQuilp: quilp_cfg.num_frames is required"},
      {"no num_frames over a default of 0", RxYaml(vorn::testing::FreeUdpPort()), {}, true,
       "RxQuilp::RxQuilp: quilp_cfg.num_frames is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps the count below from including lines of earlier cases.
    LogCapture log;
    const auto node = Node(c.yaml);
    const std::string error = ErrorOf([&] {
      if (c.quilp) {
        RxQuilp(node, c.defaults, noFrames, nullptr, std::nullopt);
      } else {
        Rx(node, c.defaults, nullptr);
      }
    });
    EXPECT_EQ(error, c.error);
    // Exactly one line: an error logged again on its way up through RxQuilp would make this fail.
    EXPECT_EQ(log.Count(kErrorLevel, c.error), 1u) << log.Dump();
  }
}

// "sender" names the only sender a receive socket takes: one host's address, with a port or without
// (any port of that host); anything else is refused at construction, logged at ERROR with the key and
// the value. Without the key every sender is taken.
TEST(RxEndpoint, ASenderIsOneHostsAddressWithAnOptionalPort) {
  // Port 0 in this table is how the parsed result says "any port"; it is not a value the key
  // accepts.
  struct Good {
    const char* value;
    const char* address;
    std::uint16_t port;
  };
  for (const Good& g : {Good{"10.1.2.3", "10.1.2.3", 0}, Good{"10.1.2.3:4000", "10.1.2.3", 4000},
                        Good{"127.0.0.1:65535", "127.0.0.1", 65535}}) {
    SCOPED_TRACE(g.value);
    // The value is quoted in the YAML so that it is read as a string. The refused values below are
    // built the same way, which lets the empty one arrive as an empty string rather than as a
    // null.
    Rx rx(Node(RxYaml(vorn::testing::FreeUdpPort(), fmt::format("  sender: \"{}\"\n", g.value))), {}, nullptr);
    // Stops the test here if the sender was not set, since the next lines dereference the
    // optional.
    ASSERT_TRUE(rx.m_udp_cfg.sender);
    EXPECT_EQ(rx.m_udp_cfg.sender->ip.ToString(), g.address);
    EXPECT_EQ(rx.m_udp_cfg.sender->port, g.port);
  }
  Rx any(Node(RxYaml(vorn::testing::FreeUdpPort())), {}, nullptr);
  EXPECT_FALSE(any.m_udp_cfg.sender);

  for (const char* bad : {"10.1.2", "10.1.2.3:", "10.1.2.3:0", "10.1.2.3:65536", "10.1.2.3:40x", "0.0.0.0",
                          "255.255.255.255", "224.0.0.5", "host.example:4000", ""}) {
    SCOPED_TRACE(bad);
    LogCapture log;
    const std::string want = fmt::format(
        "Rx::Rx: sender '{}' is not the address of one host with an optional port (a.b.c.d or a.b.c.d:port, port 1 "
        "to 65535)",
        bad);
    EXPECT_EQ(ErrorOf([&] { Rx(Node(RxYaml(vorn::testing::FreeUdpPort(), fmt::format("  sender: \"{}\"\n", bad))), {},
                               nullptr); }),
              want);
    EXPECT_EQ(log.Count(kErrorLevel, want), 1u) << log.Dump();
  }
}

// The defaults are chosen to show both directions: rxbuf_size 111 and topic 3 are replaced by
// 450000 and 17 from the node, while num_frames 206 and recv_batch 10 have no key here and stay.
TEST(RxEndpoint, ReadsItsKeysOverTheUnitDefaults) {
  const int port = vorn::testing::FreeUdpPort();
  fv::UdpRxSocket::Config udp;
  udp.recv_batch = 10;
  udp.rxbuf_size = 111;
  fv::quilp::Receiver::Config q;
  q.num_frames = 206;
  q.topic_id = 3;
  const auto node = Node(RxYaml(port, "  cpu: 0\n  rxbuf_size: 450000\n  quilp_topic: 17\n  buf_packets: 6\n"
                                      "  checksum_force_ignore: true\n"));
  std::string description;
  RxQuilp rx(node, udp, q, nullptr, std::ref(description));
  EXPECT_EQ(rx.m_udp_cfg.udp.listen, port);
  EXPECT_EQ(rx.m_udp_cfg.ip.listen->ToString(), "127.0.0.1");
  EXPECT_EQ(rx.m_udp_cfg.iface_name, "lo");
  // CPU 0 is a real setting and must stay distinct from "not set", which the log line of a failed
  // socket prints as an empty text.
  EXPECT_EQ(rx.m_udp_cfg.incoming_cpu, 0);
  EXPECT_EQ(rx.m_udp_cfg.rxbuf_size, 450000u);
  EXPECT_EQ(rx.m_udp_cfg.recv_batch, 10u) << "no key sets it: the unit's value stays";
  EXPECT_FALSE(rx.m_udp_cfg.busy_poll);
  EXPECT_EQ(rx.m_quilp_cfg.num_frames, 206);
  EXPECT_EQ(rx.m_quilp_cfg.topic_id, 17);
  EXPECT_EQ(rx.m_quilp_cfg.buf_packets, 6u);
  EXPECT_TRUE(rx.m_quilp_cfg.checksum_force_ignore);
  EXPECT_EQ(description, fmt::format("QUILP receiver listening on: 127.0.0.1:{}, topic ID: 17", port));
  ASSERT_TRUE(rx.m_quilp_receiver);
}

// These exceptions come from reading the configuration, so they reach the caller with their own
// types and without a line at ERROR. The one capture spans all the constructions, and the final
// count covers them together.
TEST(RxEndpoint, WrongValuesAndAMissingAddressForTheDescriptionPassUnlogged) {
  // Any nonzero count will do: it gets RxQuilp past its num_frames check, so that the missing
  // address is what fails.
  fv::quilp::Receiver::Config q;
  q.num_frames = 1;
  LogCapture log;
  // One port can serve all the statements below, because each endpoint is a temporary that is
  // gone, with its socket, at the end of its statement.
  const int port = vorn::testing::FreeUdpPort();
  // 70000 does not fit a 16-bit port, so reading the value fails before the port is compared with
  // 0.
  EXPECT_THROW(Rx(Node("  listen_udp: 70000\n  iface_name: lo\n"), {}, nullptr), juv::configng::PykConfigValueError);
  EXPECT_THROW(Rx(Node(fmt::format("  listen_udp: {}\n  iface_name: lo\n  listen_ip: 1.2.3\n", port)), {}, nullptr),
               std::invalid_argument);
  // Without listen_ip the socket listens on every address, but the description needs the key.
  const auto noIp = Node(fmt::format("  listen_udp: {}\n  iface_name: lo\n", port));
  EXPECT_NO_THROW(Rx(noIp, {}, nullptr));
  std::string description;
  EXPECT_THROW(RxQuilp(noIp, {}, q, nullptr, std::ref(description)), juv::configng::PykConfigNotFoundError);
  EXPECT_EQ(log.CountAtLevel(kErrorLevel), 0u) << log.Dump();
}

TEST(RxEndpoint, ASocketThatCannotBeBuiltIsLoggedWithItsSettings) {
  LogCapture log;
  const int port = vorn::testing::FreeUdpPort();
  const auto node = Node(fmt::format("  listen_ip: 127.0.0.1\n  listen_udp: {}\n  iface_name: nosuchif0\n", port));
  const std::string error = ErrorOf([&] { Rx(node, {}, nullptr); });
  // The caller gets the socket's own message unchanged; the settings are added to the log line
  // alone.
  EXPECT_EQ(error, "UdpRxSocket: unknown network interface 'nosuchif0'");
  const std::string line = fmt::format(
      "Rx::Rx could not construct fenwa::UdpRxSocket, details = {}, m_udp_cfg.ip.listen = 127.0.0.1, "
      "m_udp_cfg.udp.listen = {}, m_udp_cfg.iface_name = nosuchif0, m_udp_cfg.rxbuf_size = 0, "
      "m_udp_cfg.incoming_cpu = , m_udp_cfg.busy_poll = ",
      error, port);
  // An ASSERT, because back() needs at least one record. It takes the last record of any level, so
  // a line logged after the error would also fail the test.
  ASSERT_EQ(log.CountAtLevel(kErrorLevel), 1u) << log.Dump();
  EXPECT_EQ(log.Records().back().message, line);
}

// Byte order is matched as a whole word without regard to case: "be" in any spelling gives 0,
// while "BEE", "LE" and an empty text give 8. As the default is 8 too, a 0 can come from the key
// alone.
TEST(RxEndpoint, BroxEndpointReadsItsKeysAndOwnsTheQuilpReceiverThroughTheBroxReceiver) {
  struct Case { const char* text; std::uint8_t code; };
  const Case cases[] = {{"be", 0}, {"Be", 0}, {"BE", 0}, {"LE", 8}, {"BEE", 8}, {"", 8}};
  fv::quilp::Receiver::Config q;
  q.num_frames = 62;
  fv::brox::Receiver::Config b;
  b.endianness = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const int port = vorn::testing::FreeUdpPort();
    const auto node = Node(RxYaml(port, fmt::format("  endianness: \"{}\"\n  leader_extended_info_size: 8\n"
                                                    "  data_unit_size: 2\n  buf_samples: 3\n  quilp_topic: 9\n",
                                                    c.text)));
    // Starting from a nonempty text shows that the constructor replaces the description rather
    // than appending to it.
    std::string description = "empty";
    RxBrox rx(node, {}, q, b, nullptr, std::ref(description));
    EXPECT_EQ(rx.m_brox_cfg.endianness, c.code);
    EXPECT_EQ(rx.m_brox_cfg.leader_extended_info_size, 8);
    EXPECT_EQ(rx.m_brox_cfg.data_unit_size, 2);
    EXPECT_EQ(rx.m_brox_cfg.buf_samples, 3u);
    // After construction the quilp pointer of an RxBrox is empty, so code that needs the quilp
    // receiver must go through m_brox_receiver->Quilp().
    EXPECT_FALSE(rx.m_quilp_receiver) << "handed to the brox receiver";
    ASSERT_TRUE(rx.m_brox_receiver);
    // The 62 was given as a quilp default, so this also shows that the quilp settings survive the
    // handover.
    EXPECT_EQ(rx.m_brox_receiver->Quilp().GetConfig().num_frames, 62);
    EXPECT_EQ(description, fmt::format("BROX receiver listening on: 127.0.0.1:{}, topic ID: 9", port));
  }
}

// Here the address is checked before the port, the reverse of the receive side. The cases for the
// outer layers take a valid destination from withAddress, and the brox case a valid num_frames
// from oneFrame, so that the inner layers pass and the named layer reports the error.
TEST(TxEndpoint, MissingSettingsFailWithTheirExactTextLoggedAtError) {
  fv::UdpTxSocket::Config withAddress;
  withAddress.ip.dst = fv::Ipv4("127.0.0.1");
  withAddress.udp.dst = 5000;
  fv::quilp::Sender::Config oneFrame;
  oneFrame.num_frames = 1;
  struct Case {
    const char* name;
    std::string yaml;
    fv::UdpTxSocket::Config udp;
    fv::quilp::Sender::Config quilp;
    int layer;  // 0 Tx, 1 TxQuilp, 2 TxBrox
    std::string error;
  };
  const Case cases[] = {
      {"no ip_dest: the address goes before the port", "  udp_dest: 0\n", {}, {}, 0, "Tx::Tx: udp_cfg.ip.dst is required"},
      {"an address with udp_dest 0", "  ip_dest: 127.0.0.1\n  udp_dest: 0\n", {}, {}, 0,
       "Tx::Tx: udp_cfg.udp.dst is required"},
      {"a scalar node over defaults without address", "  x\n", {}, {}, 0, "Tx::Tx: udp_cfg.ip.dst is required"},
      {"num_frames 0", "  num_frames: 0\n", withAddress, oneFrame, 1, "TxQuilp::TxQuilp: quilp_cfg.num_frames is required"},
      {"frame_size 0", "  frame_size: 0\n", withAddress, oneFrame, 2, "TxBrox::TxBrox: brox_cfg.frame_size is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const auto node = Node(c.yaml);
    // The layer numbers exclude one another, so one construction runs per case. A layer outside 0
    // to 2 would build nothing, return "" and fail the comparison.
    const std::string error = ErrorOf([&] {
      if (c.layer == 0) Tx(node, c.udp, nullptr);
      if (c.layer == 1) TxQuilp(node, c.udp, c.quilp, nullptr, std::nullopt);
      if (c.layer == 2) TxBrox(node, c.udp, c.quilp, {}, nullptr, std::nullopt);
    });
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(log.Count(kErrorLevel, c.error), 1u) << log.Dump();
  }
  // A scalar node is judged on the owner's defaults alone.
  EXPECT_NO_THROW(Tx(Node("  x\n"), withAddress, nullptr));
}

// "real" in any case gives source 0; "SIM" and an empty text give 16. A key that is left out keeps
// its default independently of the other: with "source: REAL" alone, the byte order stays 8.
TEST(TxEndpoint, BroxSourceAndByteOrderTextsAndTheirDefaults) {
  fv::UdpTxSocket::Config udp;
  udp.ip.dst = fv::Ipv4("127.0.0.1");
  udp.udp.dst = 5000;
  fv::quilp::Sender::Config q;
  q.num_frames = 3;
  fv::brox::Sender::Config b;
  b.frame_size = 3;
  b.source = 16;
  b.endianness = 8;
  struct Case { const char* keys; std::uint8_t source; std::uint8_t endianness; };
  const Case cases[] = {
      {"  source: real\n  endianness: be\n", 0, 0},
      {"  source: Real\n  endianness: LE\n", 0, 8},
      {"  source: REAL\n", 0, 8},
      {"  source: SIM\n  endianness: BE\n", 16, 0},
      {"  source: \"\"\n", 16, 8},
      {"  other: 1\n", 16, 8},  // neither key: the owner's defaults stay
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    TxBrox tx(Node(c.keys), udp, q, b, nullptr, std::nullopt);
    EXPECT_EQ(tx.m_brox_cfg.source, c.source);
    EXPECT_EQ(tx.m_brox_cfg.endianness, c.endianness);
  }
}

TEST(TxEndpoint, ASocketThatCannotBeBuiltIsLoggedWithItsSettings) {
  LogCapture log;
  // 192.0.2.1 belongs to no interface of this host: binding the source fails.
  const auto node = Node("  ip_dest: 127.0.0.1\n  udp_dest: 5000\n  ip_src: 192.0.2.1\n  udp_src: 0\n"
                         "  ip_time_to_live: 1\n  udp_checksum_enable: true\n  txbuf_size: 0\n");
  const std::string error = ErrorOf([&] { Tx(node, {}, nullptr); });
  // The reason comes from the failed bind, so its text is not spelled out here; it is taken from
  // the exception and must reappear in the log line as the details.
  ASSERT_FALSE(error.empty());
  ASSERT_EQ(log.CountAtLevel(kErrorLevel), 1u) << log.Dump();
  EXPECT_EQ(log.Records().back().message,
            "Tx::Tx could not construct fenwa::UdpTxSocket, details = " + error +
                ", m_udp_cfg.ip.dst = 127.0.0.1, m_udp_cfg.ip.src = 192.0.2.1, m_udp_cfg.ip.time_to_live = 1, "
                "m_udp_cfg.udp.checksum_enable = 1, m_udp_cfg.udp.dst = 5000, m_udp_cfg.udp.src = 0, "
                "m_udp_cfg.txbuf_size = 0");

  // A brox sender needs room for a leader and a trailer.
  LogCapture log2;
  fv::quilp::Sender::Config one;
  one.num_frames = 1;
  fv::brox::Sender::Config b;
  // A frame_size of 1 is nonzero and so passes the "is required" check, but it is too small for
  // the sender, whose constructor then throws. This reaches the second kind of failure, the "could
  // not construct" line.
  b.frame_size = 1;
  const std::string broxError =
      ErrorOf([&] { TxBrox(Node("  ip_dest: 127.0.0.1\n  udp_dest: 5000\n"), {}, one, b, nullptr, std::nullopt); });
  ASSERT_FALSE(broxError.empty());
  EXPECT_TRUE(log2.Contains(kErrorLevel, "TxBrox::TxBrox could not construct fenwa::brox::Sender, details = " + broxError))
      << log2.Dump();
}

// Each receiver is built before its sender, since a datagram sent to a port that nobody has bound
// is lost. The frame counts come from the YAML on both sides and must agree: 3 for the quilp pair,
// 5 for the brox pair.
TEST(UdpEndpoints, SamplesPassBetweenEndpointsBuiltFromConfiguration) {
  const int quilpPort = vorn::testing::FreeUdpPort();
  const int broxPort = vorn::testing::FreeUdpPort();
  fv::UdpRxSocket::Config rxDefaults;
  rxDefaults.recv_batch = 10;
  fv::quilp::Receiver::Config rq;
  fv::quilp::Sender::Config sq;
  fv::brox::Receiver::Config rb;
  fv::brox::Sender::Config sb;

  std::string rxText, txText;
  RxQuilp quilpIn(Node(RxYaml(quilpPort, "  num_frames: 3\n  quilp_topic: 5\n")), rxDefaults, rq, nullptr, std::ref(rxText));
  TxQuilp quilpOut(Node(fmt::format("  ip_dest: 127.0.0.1\n  udp_dest: {}\n  num_frames: 3\n  quilp_topic: 5\n",
                                    quilpPort)),
                   {}, sq, nullptr, std::ref(txText));
  EXPECT_EQ(txText, fmt::format("QUILP sender to: 127.0.0.1:{}, topic ID: 5", quilpPort));

  // 21416 is not a multiple of 3, so the three frames cannot all carry the same number of bytes.
  const auto sample = Bytes(21416, 1);
  quilpOut.m_quilp_sender->SetSampleId(12);
  // The call returns an error code, hence ASSERT_FALSE for success. The time of 99 ticks is an
  // arbitrary mark that must come back unchanged, as must the sample id 12 set just before.
  ASSERT_FALSE(quilpOut.m_quilp_sender->SendSample(sample, hirlo::Hirlo::time_point(hirlo::Hirlo::duration(99))));
  std::vector<std::byte> buf(21416);
  // Sending and receiving share one thread, so the whole sample is already on its way when this
  // call starts. The 2 s limit turns a lost frame into a failure instead of a hang.
  auto [qe, qp] = quilpIn.m_quilp_receiver->ReceiveSample(buf, 2s);
  // Must stop the test on an error, because the sample is dereferenced next.
  ASSERT_FALSE(qe) << qe.message();
  EXPECT_EQ(qp->SampleId(), 12u);
  EXPECT_EQ(qp->Timestamp().ToTimePoint().time_since_epoch().count(), 99);
  EXPECT_TRUE(buf == sample);

  RxBrox broxIn(Node(RxYaml(broxPort, "  num_frames: 5\n  endianness: LE\n  leader_extended_info_size: 36\n"
                                      "  data_unit_size: 4\n")),
                rxDefaults, rq, rb, nullptr, std::nullopt);
  TxBrox broxOut(Node(fmt::format("  ip_dest: 127.0.0.1\n  udp_dest: {}\n  num_frames: 5\n  endianness: LE\n"
                                  "  leader_extended_info_size: 36\n  frame_size: 4866\n",
                                  broxPort)),
                 {}, sq, sb, nullptr, std::ref(txText));
  // No quilp_topic key is given and the shared defaults were never changed, so the topic is 0. The
  // string still held the quilp sender's text, which has been replaced.
  EXPECT_EQ(txText, fmt::format("BROX sender to: 127.0.0.1:{}, topic ID: 0", broxPort));
  // Different seeds make the two parts start differently, 2, 33 against 3, 34, so a mix-up of
  // header and payload is noticed. The 36 header bytes match the leader_extended_info_size
  // configured on both ends.
  const auto header = Bytes(36, 2), payload = Bytes(19464, 3);
  broxOut.m_brox_sender->SetSampleId(44);
  ASSERT_FALSE(broxOut.m_brox_sender->SendSample(header, payload, {}));
  std::vector<std::byte> gotHeader(36), gotPayload(19464);
  auto [be, bs] = broxIn.m_brox_receiver->ReceiveSample(gotHeader, gotPayload, {}, 2s);
  ASSERT_FALSE(be) << be.message();
  EXPECT_EQ(bs.leader->SampleId(), 44u);
  EXPECT_EQ(gotHeader, header);
  EXPECT_TRUE(gotPayload == payload);
}

}  // namespace
}  // namespace vorn_udpEndpoints_test
