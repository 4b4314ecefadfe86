/*
 * Follows telemetry lines from the recorded value to whoever reads them. The text itself is
 * checked with a sender that keeps lines in memory, the queue with a real reader and a child
 * process as writer, and the UDP side with a socket on the loopback address. A small line-protocol
 * parser judges lines independently of the expected strings. The tests that use shared memory
 * declare their ShmPrefix first: it sets the prefix before a queue is opened and, being destroyed
 * last, cleans up after the queue objects are gone.
 */
#include "telegraf/telemSender.hpp"
#include "telegraf/udpTelemSender.hpp"

#include "shmif/shmBoost.hpp"
#include "shmif/shmIf.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "vorn/testing/testSupport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <variant>
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn_telemSender_test {
namespace {

using namespace std::chrono_literals;
using vorn::common::kErrorLevel;
using vorn::common::LogCapture;
using vorn::common::shmif::ShmIf;
using vorn::common::shmif::ShmReaderBoost;
using vorn::common::shmif::ShmWriterBoost;
using vorn::common::telegraf::SHMTelemSender;
using vorn::common::telegraf::TelemSender;
using vorn::common::telegraf::TelemUDPDispatcher;
using vorn::common::telegraf::UDPTelemSender;
using vorn::testing::ChildProcess;

namespace {

// ---------------------------------------------------------------------------------------------
// A line-protocol reader, as strict as the agent: measurement[,tag=value...] field=value[,...] [time]

struct ParsedLine {
  std::string measurement;
  std::map<std::string, std::string> tags;
  std::map<std::string, double> fields;
};

// Splits at separators that are not escaped with a backslash.
std::vector<std::string> SplitUnescaped(const std::string& s, char sep) {
  // Starting with one empty part means the result is never empty, so callers may read element 0
  // unchecked. Separators side by side give empty parts: "a,,b" becomes "a", "" and "b".
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The backslash and the character after it are kept together, so an escaped separator does not
    // split. A backslash at the very end has no partner and is handled like an ordinary character.
    if (s[i] == '\\' && i + 1 < s.size()) {
      parts.back() += s.substr(i, 2);
      ++i;
    } else if (s[i] == sep) {
      parts.emplace_back();
    } else {
      parts.back() += s[i];
    }
  }
  return parts;
}

// The parsed line, or the reason it is not valid line protocol.
std::variant<ParsedLine, std::string> ParseLineProtocol(const std::string& line) {
  // The line end belongs to the datagram and not to the line, so callers remove it before parsing.
  if (line.empty() || line.find('\n') != std::string::npos) return "empty or more than one line";
  const auto sections = SplitUnescaped(line, ' ');
  // Two spaces in a row yield an empty section: "m  x=1" has three sections, and the empty second
  // one is then refused as a bad field.
  if (sections.size() < 2 || sections.size() > 3) return "not 2 or 3 space-separated sections";
  ParsedLine out;
  const auto series = SplitUnescaped(sections[0], ',');
  out.measurement = series[0];
  if (out.measurement.empty()) return "empty measurement";
  for (std::size_t i = 1; i < series.size(); ++i) {
    const auto kv = SplitUnescaped(series[i], '=');
    // Exactly one unescaped equals sign with text on both sides: "stream=fs" passes, while
    // "stream=" and "a=b=c" are refused.
    if (kv.size() != 2 || kv[0].empty() || kv[1].empty()) return "bad tag '" + series[i] + "'";
    out.tags[kv[0]] = kv[1];
  }
  for (const auto& field : SplitUnescaped(sections[1], ',')) {
    const auto kv = SplitUnescaped(field, '=');
    if (kv.size() != 2 || kv[0].empty() || kv[1].empty()) return "bad field '" + field + "'";
    std::string value = kv[1];
    // Line protocol marks integers with a trailing i or u; without it "42i" reads as 42.
    if (value.back() == 'i' || value.back() == 'u') value.pop_back();
    char* end = nullptr;
    const double v = std::strtod(value.c_str(), &end);
    // strtod stops at the first character it cannot use, so the number has to reach the end of the
    // text: "1.5x" stops at the x and is refused.
    if (end != value.c_str() + value.size()) return "field value '" + kv[1] + "' is not a number";
    out.fields[kv[0]] = v;
  }
  if (sections.size() == 3 && sections[2].find_first_not_of("0123456789") != std::string::npos) {
    return "bad time stamp";
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

// A sender that keeps its lines in memory.
class MemorySender : public TelemSender {
 public:
  // StoreSetupTexts is protected, so this subclass opens it to the tests; the unit is what appears
  // in parentheses in each line.
  void Setup(const std::string& unit) { StoreSetupTexts("rtc_performance", unit, ""); }
  bool IsReady() override { return ready; }
  void SendMeasuregram(const std::string& line) override { lines.push_back(line); }
  // Ready from the start, even without Setup; a test clears it to see RecordPoint return early.
  bool ready = true;
  std::vector<std::string> lines;
};

// The process's shared-memory prefix, unique to the test; what is left under it is removed.
class ShmPrefix {
 public:
  // Sets the prefix for the whole process, so it has to run before the test creates its
  // registries, senders and readers.
  ShmPrefix() : m_prefix(vorn::testing::UniquePrefix()) { ShmIf::Setup(m_prefix); }
  ~ShmPrefix() {
    // Teardown comes first and the removal works from the stored copy of the prefix, so it does
    // not depend on what ShmIf still holds.
    ShmIf::Teardown();
    vorn::testing::RemoveShmUnder(m_prefix);
  }

 private:
  std::string m_prefix;
};

// The telegraf end: a UDP socket on 127.0.0.1 that collects lines.
class UdpListener {
 public:
  // The agent's port is a signed 16-bit value: bind below 32768 (the kernel's own choice would
  // lie above).
  UdpListener() {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) throw std::runtime_error("socket");
    // The process id picks the starting port, between 20000 and 29999, so test processes running
    // at the same time tend to begin at different ports.
    const unsigned first = 20000 + static_cast<unsigned>(::getpid()) % 10000;
    for (unsigned i = 0; i < 12000 && m_port == 0; ++i) {
      // Wraps within 20000 to 31999, so the 12000 attempts try each port once. With process id
      // 12345 the search starts at 22345, reaches 31999 at i = 9654 and goes on with 20000.
      const auto port = static_cast<std::uint16_t>(20000 + (first - 20000 + i) % 12000);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      // A port that is taken makes bind fail and leaves m_port at 0, which keeps the loop going;
      // the first success ends it.
      if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) m_port = port;
    }
    if (m_port == 0) throw std::runtime_error("no free UDP port between 20000 and 32000 on 127.0.0.1");
  }
  ~UdpListener() { ::close(m_fd); }
  std::int32_t Port() const { return m_port; }

  // Datagrams received until n arrived or the time-out passed.
  std::vector<std::string> Receive(std::size_t n, std::chrono::milliseconds timeout) {
    std::vector<std::string> got;
    // One deadline for the whole call: each datagram that arrives shortens the remaining wait
    // instead of restarting it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{m_fd, POLLIN, 0};
      // The lower bound of 0 matters because poll waits without limit on a negative time-out. With
      // 0 it still looks once, so a datagram that is already there is collected. A time-out or an
      // error ends the loop, and the caller sees fewer than n entries.
      if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) != 1) break;
      // Ample for a line from the queue, which takes at most 255 characters and its line end.
      char buffer[2048];
      // Each recv takes exactly one datagram, so the number of entries shows how the sender split
      // its output.
      const auto r = ::recv(m_fd, buffer, sizeof(buffer), 0);
      if (r > 0) got.emplace_back(buffer, static_cast<std::size_t>(r));
    }
    return got;
  }

 private:
  int m_fd = -1;
  std::uint16_t m_port = 0;
};

// A datagram is one line with its line end; the parsed line without it.
ParsedLine ExpectValidDatagram(const std::string& datagram) {
  EXPECT_FALSE(datagram.empty());
  EXPECT_EQ(datagram.back(), '\n') << datagram;
  const auto parsed = ParseLineProtocol(datagram.substr(0, datagram.size() - 1));
  // ADD_FAILURE records the failure without stopping the test, so an empty ParsedLine is returned
  // to let the caller go on.
  if (const auto* why = std::get_if<std::string>(&parsed)) {
    ADD_FAILURE() << "'" << datagram << "' is not line protocol: " << *why;
    return {};
  }
  return std::get<ParsedLine>(parsed);
}

// Reads up to the first zero byte, so the message has to contain one.
std::string TextOf(const std::vector<char>& message) { return std::string(message.data()); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The line

TEST(TelemetryLine, ValuesPrintWithSixteenSignificantDigits) {
  struct Case {
    const char* unit;
    // Chooses the value type: with a value the double overload is recorded, without one the
    // unsigned int in u.
    std::optional<double> d;
    unsigned u;
    const char* want;
  };
  // 123456.789012345678 keeps 6 digits before the point and 10 after it, and the last one rounds
  // up to 7. Values below 0.0001 switch to an exponent, as 0.00001 does with 1e-05. 0.1 stays
  // short because its deviation as a double only shows at the 17th digit. 4294967295 is the
  // largest 32-bit unsigned value. An empty unit is allowed and leaves empty parentheses, since
  // only the keys and the tag value are checked.
  const Case cases[] = {
      {"field_stabilization", 0.25, 0, "/juv/cs/vorn(field_stabilization),stream=fs in_out_latency_max_ms=0.25"},
      {"field_stabilization", std::nullopt, 42, "/juv/cs/vorn(field_stabilization),stream=fs in_out_latency_max_ms=42"},
      {"m4_output", 2.0, 0, "/juv/cs/vorn(m4_output),stream=fs in_out_latency_max_ms=2"},
      {"m4_output", 1e-7, 0, "/juv/cs/vorn(m4_output),stream=fs in_out_latency_max_ms=1e-07"},
      {"m4_output", 123456.789012345678, 0, "/juv/cs/vorn(m4_output),stream=fs in_out_latency_max_ms=123456.7890123457"},
      {"m4_output", 0.1, 0, "/juv/cs/vorn(m4_output),stream=fs in_out_latency_max_ms=0.1"},
      {"m4_output", 100.0, 0, "/juv/cs/vorn(m4_output),stream=fs in_out_latency_max_ms=100"},
      {"m4_output", 0.00001, 0, "/juv/cs/vorn(m4_output),stream=fs in_out_latency_max_ms=1e-05"},
      {"m4_output", 1.0 / 3.0, 0, "/juv/cs/vorn(m4_output),stream=fs in_out_latency_max_ms=0.3333333333333333"},
      {"hesp", std::nullopt, 4294967295u, "/juv/cs/vorn(hesp),stream=fs in_out_latency_max_ms=4294967295"},
      {"", 1.5, 0, "/juv/cs/vorn(),stream=fs in_out_latency_max_ms=1.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    MemorySender sender;
    sender.Setup(c.unit);
    if (c.d) {
      sender.RecordPoint<double>("stream", "fs", "in_out_latency_max_ms", *c.d);
    } else {
      sender.RecordPoint<unsigned int>("stream", "fs", "in_out_latency_max_ms", c.u);
    }
    ASSERT_EQ(sender.lines.size(), 1u);
    EXPECT_EQ(sender.lines[0], c.want);
    // Matching the expected text is not enough: the parser has to accept the line too, which also
    // guards the table against a wrong expectation.
    EXPECT_TRUE(std::holds_alternative<ParsedLine>(ParseLineProtocol(sender.lines[0])));
  }
}

TEST(TelemetryLine, AnEmptyKeyOrTagValueIsRefusedByAReadySenderOnly) {
  struct Case {
    const char* tagKey;
    const char* tagValue;
    const char* fieldKey;
  };
  // One case for each of the three texts that must not be empty.
  const Case cases[] = {{"", "fs", "x"}, {"stream", "", "x"}, {"stream", "fs", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "'" << c.tagKey << "' '" << c.tagValue << "' '" << c.fieldKey << "'");
    MemorySender sender;
    sender.Setup("field_stabilization");
    // A marker that shows whether a refused call touched the output.
    std::string out = "kept";
    // Caught by hand instead of with EXPECT_THROW, so that the message text can be compared as
    // well.
    try {
      sender.BuildLineProtocol<double>(out, c.tagKey, c.tagValue, c.fieldKey, 1.0);
      ADD_FAILURE() << "built";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "tag_set, tag or field_set empty");
    }
    EXPECT_EQ(out, "kept");
    // RecordPoint lets the exception through to its caller and nothing reaches SendMeasuregram, as
    // the empty list at the end confirms.
    EXPECT_THROW(sender.RecordPoint<unsigned int>(c.tagKey, c.tagValue, c.fieldKey, 1u), std::invalid_argument);
    sender.ready = false;
    // The same empty texts go unnoticed now, because the ready check comes before the line is
    // built.
    EXPECT_NO_THROW(sender.RecordPoint<double>(c.tagKey, c.tagValue, c.fieldKey, 1.0));
    EXPECT_TRUE(sender.lines.empty());
  }
}

// ---------------------------------------------------------------------------------------------
// Through the shared-memory queue

TEST(SHMTelemSender, AnUnreadySenderWritesNothing) {
  ShmPrefix prefix;
  ShmIf registry;
  ShmReaderBoost reader(registry, "vorn_telemetry_queue");
  SHMTelemSender sender;
  EXPECT_FALSE(sender.IsReady());
  sender.RecordPoint<double>("stream", "fs", "x", 1.0);
  // Calls the sending step directly, past the check in RecordPoint, so the sender's own check has
  // to stop the line.
  sender.SendMeasuregram("/juv/cs/vorn(),a=b c=1");
  std::vector<char> message(256);
  EXPECT_FALSE(reader.TimedReceive(message.data(), 0us)) << "got: " << TextOf(message);
  // A line offered before Setup is ignored and does not count as a loss.
  EXPECT_EQ(sender.LinesDropped(), 0u);
}

TEST(SHMTelemSender, ASecondProcessReadsTheLinesFromTheQueue) {
  ShmPrefix prefix;
  ShmIf registry;
  ShmReaderBoost reader(registry, "vorn_telemetry_queue");
  // The sender and its counters live in the child, so the exit code carries the verdict back: 0
  // when exactly two lines were sent, otherwise 10.
  ChildProcess child([] {
    SHMTelemSender sender;
    sender.RecordPoint<double>("stream", "fs", "before_setup", 9.0);  // not ready yet: nothing
    sender.Setup("rtc_performance", "field_stabilization", "");
    sender.RecordPoint<double>("stream", "fs", "in_out_latency_max_ms", 0.25);
    sender.RecordPoint<unsigned int>("stream", "fs", "in_out_sample_diff", 42u);
    return sender.LinesSent() == 2 ? 0 : 10;
  });
  // The child has finished before the first receive, so reading without any wait is enough to find
  // its lines.
  ASSERT_EQ(child.Wait(10s), 0) << "10: the child's sender did not send both lines";

  const char* want[] = {"/juv/cs/vorn(field_stabilization),stream=fs in_out_latency_max_ms=0.25",
                        "/juv/cs/vorn(field_stabilization),stream=fs in_out_sample_diff=42"};
  for (const char* line : want) {
    // Filled with x, so zeros found later must have come from the queue and not from the buffer's
    // initial state.
    std::vector<char> message(256, 'x');
    ASSERT_TRUE(reader.TimedReceive(message.data(), 0us)) << "missing: " << line;
    EXPECT_EQ(TextOf(message), line);
    // Starts right behind the text, so it covers the closing zero and the padding up to byte 255.
    for (std::size_t i = std::strlen(line); i < message.size(); ++i) {
      ASSERT_EQ(message[i], '\0') << "byte " << i << " after the line";
    }
    const auto parsed = ParseLineProtocol(TextOf(message));
    ASSERT_TRUE(std::holds_alternative<ParsedLine>(parsed)) << std::get<std::string>(parsed);
    EXPECT_EQ(std::get<ParsedLine>(parsed).measurement, "/juv/cs/vorn(field_stabilization)");
    EXPECT_EQ(std::get<ParsedLine>(parsed).tags.at("stream"), "fs");
  }
  // A third message would mean that the value recorded before Setup got through.
  std::vector<char> message(256);
  EXPECT_FALSE(reader.TimedReceive(message.data(), 0us)) << "unexpected: " << TextOf(message);
}

// A line that does not fit a message would arrive cut, carrying a wrong value; a full queue does
// not make the sender wait. Both lose the line and count it.
TEST(SHMTelemSender, LinesThatCannotBeQueuedAreDroppedAndCounted) {
  ShmPrefix prefix;
  ShmIf registry;
  ShmReaderBoost reader(registry, "vorn_telemetry_queue");
  SHMTelemSender sender;
  sender.Setup("rtc_performance", "m5_output", "");
  // Installed before the first drop, so the warning for drop number 1 is captured too.
  LogCapture log;

  const std::string longKey(240, 'k');  // the line is 240 + 34 characters
  // The key alone takes 240 characters, and with the sender name, the tag and the value the line
  // passes the limit of 255.
  sender.RecordPoint<double>("stream", "m5", longKey, 123456.789);
  EXPECT_EQ(sender.LinesDropped(), 1u);
  std::vector<char> message(256);
  EXPECT_FALSE(reader.TimedReceive(message.data(), 0us)) << "a cut line reached the queue: " << TextOf(message);
  // The fixed parts take 30 characters, which leaves 225 for the field key: 30 + 225 = 255, the
  // longest line that is still accepted.
  const std::string fits(255 - std::string("/juv/cs/vorn(m5_output),a=b =1").size(), 'f');
  sender.RecordPoint<unsigned int>("a", "b", fits, 1u);  // exactly 255 characters
  ASSERT_TRUE(reader.TimedReceive(message.data(), 0us));
  // All 255 characters return and TextOf still finds an end, so the closing zero was the 256th
  // byte.
  EXPECT_EQ(TextOf(message).size(), 255u);

  // The line before was read out, so the queue is empty here and takes exactly these 100 lines.
  for (int i = 0; i < 100; ++i) sender.RecordPoint<unsigned int>("stream", "m5", "n", static_cast<unsigned>(i));
  EXPECT_EQ(sender.LinesDropped(), 1u) << "the queue holds 100 lines";
  for (int i = 0; i < 10; ++i) sender.RecordPoint<unsigned int>("stream", "m5", "n", 100u);
  // One line that was too long and ten refused by the full queue.
  EXPECT_EQ(sender.LinesDropped(), 11u);
  // The line of 255 characters and the 100 that filled the queue.
  EXPECT_EQ(sender.LinesSent(), 101u);
  // Eleven drops give two warnings: 1 and 10 pass IsDecade, while 2 to 9 and 11 do not.
  EXPECT_EQ(log.Count(vorn::common::kWarnLevel, "telemetry line(s) dropped so far"), 2u) << log.Dump();  // 1st, 10th
}

// A queue made by someone else with room for shorter messages makes every send fail inside the
// queue; the output thread must not see that as an exception.
TEST(SHMTelemSender, AQueueErrorCostsTheLineNotTheThread) {
  ShmPrefix prefix;
  ShmIf registry;
  // Has to be the name under which the sender will look for its queue: the prefix followed by the
  // topic.
  const std::string name = registry.GetPrefix() + "vorn_telemetry_queue";
  // Room for 10 messages of 16 bytes. It is created before the sender, so the sender finds this
  // queue in place, and a 256-byte message is more than Boost accepts here.
  boost::interprocess::message_queue small(boost::interprocess::create_only, name.c_str(), 10, 16,
                                           boost::interprocess::permissions(0660));
  SHMTelemSender sender;
  sender.Setup("rtc_performance", "hesp", "");
  EXPECT_NO_THROW(sender.RecordPoint<unsigned int>("stream", "hesp", "hesp_sample_diff", 1u));
  // The exception from the queue has become one counted drop, just as a full queue would.
  EXPECT_EQ(sender.LinesDropped(), 1u);
  EXPECT_EQ(sender.LinesSent(), 0u);
  boost::interprocess::message_queue::remove(name.c_str());
}

// ---------------------------------------------------------------------------------------------
// Over UDP

TEST(UDPTelemSender, SendsEachLineToTheAgentAsOneDatagram) {
  UdpListener agent;
  UDPTelemSender sender;
  EXPECT_FALSE(sender.IsReady());
  // Recorded before there is a socket; if it were sent later after all, it would show up among the
  // datagrams received below.
  sender.RecordPoint<double>("stream", "m4", "not_sent", 1.0);
  sender.Setup("127.0.0.1", agent.Port(), "rtc_performance", "m4_output", "");
  ASSERT_TRUE(sender.IsReady());
  EXPECT_GT(sender.SocketDescriptor(), 0);
  sender.RecordPoint<double>("stream", "m4", "m4_time_since_last_send_max_ms", 1.5);
  // An unsigned value follows the double, so both forms travel over the socket, each in its own
  // datagram.
  sender.RecordPoint<unsigned int>("stream", "m4", "count", 7u);

  const auto got = agent.Receive(2, 5s);
  ASSERT_EQ(got.size(), 2u) << "the agent got " << got.size() << " of 2 lines after 5 s";
  EXPECT_EQ(got[0], "/juv/cs/vorn(m4_output),stream=m4 m4_time_since_last_send_max_ms=1.5\n");
  // The second line goes through the parser, which checks the line end and the value instead of
  // the exact text.
  const auto parsed = ExpectValidDatagram(got[1]);
  EXPECT_EQ(parsed.fields.at("count"), 7.0);
  EXPECT_EQ(sender.LinesSent(), 2u);
}

TEST(UDPTelemSender, AnUnusableAddressIsLoggedAndLeavesTheSenderUnready) {
  struct Case {
    const char* host;
    std::int32_t port;
    const char* logged;
  };
  // The first four fail the check on host and port; 65536 is the first value above the range and
  // would become 0 in 16 bits. The host name passes that check but fails in inet_pton, which reads
  // only numeric addresses and looks up no names.
  const Case cases[] = {{"", 8094, "is not usable"},
                        {"127.0.0.1", 0, "is not usable"},
                        {"127.0.0.1", -5, "is not usable"},
                        {"127.0.0.1", 65536, "port 65536 is not usable"},
                        {"telegraf.local", 8094, "'telegraf.local' (port 8094) is not an IPv4 address"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    LogCapture log;
    UDPTelemSender sender;
    sender.Setup(c.host, c.port, "", "", "");
    EXPECT_FALSE(sender.IsReady());
    EXPECT_EQ(sender.SocketDescriptor(), -1);
    // Exactly one error per failed Setup: each check returns right after logging.
    EXPECT_EQ(log.Count(kErrorLevel, c.logged), 1u) << log.Dump();
  }
}

TEST(TelemUDPDispatcher, ForwardsTheQueuedLinesOfAnotherProcessToTheAgent) {
  ShmPrefix prefix;
  UdpListener agent;
  TelemUDPDispatcher dispatcher;
  ChildProcess child([] {
    // Two senders in one process share the one queue, and their lines are expected in the order of
    // the calls, not grouped by sender.
    SHMTelemSender fs;
    fs.Setup("rtc_performance", "field_stabilization", "");
    SHMTelemSender hesp;
    hesp.Setup("rtc_performance", "hesp", "");
    fs.RecordPoint<double>("stream", "fs", "in_out_latency_mean_ms", 0.125);
    hesp.RecordPoint<unsigned int>("stream", "hesp", "hesp_sample_diff", 1u);
    fs.RecordPoint<double>("stream", "fs", "in_out_latency_stddev_ms", 1e-7);
    return 0;
  });
  ASSERT_EQ(child.Wait(10s), 0);

  dispatcher.Dispatch();  // not set up: the lines stay queued
  // A single look without waiting; that the lines were really left in the queue is proved by the
  // second Dispatch, which still finds all three.
  EXPECT_TRUE(agent.Receive(1, 0ms).empty());
  dispatcher.Setup("127.0.0.1", agent.Port(), "", "", "");
  ASSERT_GT(dispatcher.SocketDescriptor(), 0);
  dispatcher.Dispatch();

  const auto got = agent.Receive(3, 5s);
  ASSERT_EQ(got.size(), 3u) << "the agent got " << got.size() << " of 3 lines after 5 s";
  const std::string want[] = {"/juv/cs/vorn(field_stabilization),stream=fs in_out_latency_mean_ms=0.125\n",
                              "/juv/cs/vorn(hesp),stream=hesp hesp_sample_diff=1\n",
                              "/juv/cs/vorn(field_stabilization),stream=fs in_out_latency_stddev_ms=1e-07\n"};
  // The order is compared as well: the line of the second sender has to stay between the two of
  // the first.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i], want[i]);
    ExpectValidDatagram(got[i]);
  }
  EXPECT_EQ(dispatcher.LinesSent(), 3u);
}

TEST(TelemUDPDispatcher, AMessageWithoutItsClosingZeroIsDropped) {
  ShmPrefix prefix;
  UdpListener agent;
  TelemUDPDispatcher dispatcher;
  dispatcher.Setup("127.0.0.1", agent.Port(), "", "", "");
  ShmIf registry;
  ShmWriterBoost raw(registry, "vorn_telemetry_queue");
  // All 256 bytes are used, so the search for a zero byte in Dispatch finds none.
  std::vector<char> full(256, 'a');
  ASSERT_TRUE(raw.TrySend(full.data()));
  SHMTelemSender sender;
  sender.Setup("g", "unit", "");
  // Queued behind the malformed message, so it only arrives if Dispatch goes on with the next
  // message after dropping one.
  sender.RecordPoint<unsigned int>("k", "v", "f", 3u);
  dispatcher.Dispatch();
  const auto got = agent.Receive(1, 5s);
  ASSERT_EQ(got.size(), 1u) << "no line after 5 s";
  EXPECT_TRUE(agent.Receive(1, 0ms).empty()) << "the malformed message was forwarded";
  // The name in parentheses is the one the queue sender wrote; the empty unit given to the
  // dispatcher does not replace it.
  EXPECT_EQ(got[0], "/juv/cs/vorn(unit),k=v f=3\n");
  EXPECT_EQ(dispatcher.MessagesMalformed(), 1u);
}

}  // namespace
}  // namespace vorn_telemSender_test
