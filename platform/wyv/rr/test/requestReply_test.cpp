#include "wyv/rr/client.hpp"
#include "wyv/rr/endpoint.hpp"
#include "wyv/rr/envelope.hpp"
#include "wyv/rr/hmq.hpp"
#include "wyv/rr/requestWait.hpp"
#include "wyv/rr/server.hpp"

#include "arrivalDating.hpp"

#include "hirlo/hirlo.hpp"
#include "skolt/descriptorLimit.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "vorn/testing/cpuWait.hpp"
#include "vorn/testing/program.hpp"
#include "vorn/testing/stallWitness.hpp"
#include "vorn/testing/testSupport.hpp"
#include "vorn/testing/thrownText.hpp"
#include "vorn/testing/zmtpPeer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <deque>
#include <functional>
#include <future>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace vorn_requestReply_test {
namespace {

namespace {

using namespace std::chrono_literals;
using juv::wyv::rr::CommandDesc;
using juv::wyv::rr::FieldDesc;
using juv::wyv::rr::InterfaceDesc;
using juv::wyv::rr::TypeDesc;
using K = TypeDesc::Kind;

class TestError : public juv::wyv::rr::InterfaceException {
 public:
  using InterfaceException::InterfaceException;
};

// A service whose commands echo, add, answer late from another thread, never answer, drop their
// promise, fail with the interface's error, or name the connection their request came on.
class TestService : public juv::wyv::rr::RrEntity {
 public:
  const InterfaceDesc& GetInterfaceDescription() const override { return Describe(); }

  static const InterfaceDesc& Describe() {
    static const InterfaceDesc iface = [] {
      InterfaceDesc d;
      d.name = "test::Cmds";
      auto self = [](juv::wyv::rr::RrEntity& e) -> TestService& { return dynamic_cast<TestService&>(e); };
      d.commands.push_back({"Echo", {{"text", TypeDesc::Basic(K::kString)}}, "echoes its text",
                            [](auto&, const nlohmann::json& a) { return boost::make_ready_future(a[0].get<std::string>()); }});
      d.commands.push_back({"Add", {{"a", TypeDesc::Basic(K::kInt32)}, {"b", TypeDesc::Basic(K::kInt32)}}, "",
                            [](auto&, const nlohmann::json& a) {
                              return boost::make_ready_future(std::to_string(a[0].get<int>() + a[1].get<int>()));
                            }});
      d.commands.push_back({"Later", {{"ms", TypeDesc::Basic(K::kUInt32)}, {"text", TypeDesc::Basic(K::kString)}}, "",
                            [self](auto& e, const nlohmann::json& a) { return self(e).Later(a[0].get<unsigned>(), a[1].get<std::string>()); }});
      d.commands.push_back({"Never", {}, "", [self](auto& e, const nlohmann::json&) { return self(e).Never(); }});
      d.commands.push_back({"Big", {{"bytes", TypeDesc::Basic(K::kUInt32)}}, "answers so many bytes",
                            [](auto&, const nlohmann::json& a) {
                              return boost::make_ready_future(std::string(a[0].get<unsigned>(), 'b'));
                            }});
      d.commands.push_back({"Drop", {}, "", [](auto&, const nlohmann::json&) {
                              juv::wyv::promise<std::string> p;
                              return p.get_future();
                            }});
      d.commands.push_back({"Fail", {}, "", [](auto&, const nlohmann::json&) -> juv::wyv::future<std::string> {
                              throw TestError("the device is unplugged");
                            }});
      d.commands.push_back({"Crash", {}, "", [](auto&, const nlohmann::json&) -> juv::wyv::future<std::string> {
                              throw std::runtime_error("out of cheese");
                            }});
      d.commands.push_back({"Keep", {{"text", TypeDesc::Basic(K::kString)}},
                            "answers the length of its text when the test says so (AnswerKept)",
                            [self](auto& e, const nlohmann::json& a) { return self(e).Keep(a[0].get<std::string>().size()); }});
      d.commands.push_back({"Size", {{"text", TypeDesc::Basic(K::kString)}}, "answers the length of its text",
                            [](auto&, const nlohmann::json& a) {
                              return boost::make_ready_future(std::to_string(a[0].get<std::string>().size()));
                            }});
      d.commands.push_back({"Origin", {}, "answers the connection its handler saw", [](auto&, const nlohmann::json&) {
                              return boost::make_ready_future(std::to_string(juv::wyv::rr::RequestOrigin()));
                            }});
      d.commands.push_back({"Left", {}, "answers how many ms its caller still waits, as its handler sees it",
                            [](auto&, const nlohmann::json&) {
                              const auto left = juv::wyv::rr::CurrentRequestWait().Left();
                              return boost::make_ready_future(left ? std::to_string(left->count()) : std::string("none"));
                            }});
      return d;
    }();
    return iface;
  }

  ~TestService() override {
    for (auto& t : m_threads) t.join();
  }

  juv::wyv::future<std::string> Later(unsigned ms, std::string text) {
    auto p = std::make_shared<juv::wyv::promise<std::string>>();
    auto f = p->get_future();
    std::lock_guard lock(m_mutex);
    m_threads.emplace_back([p, ms, text] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));  // the service's own work time
      p->set_value(text);
    });
    return f;
  }
  juv::wyv::future<std::string> Never() {
    std::lock_guard lock(m_mutex);
    m_kept.emplace_back();
    return m_kept.back().get_future();
  }
  juv::wyv::future<std::string> Keep(std::size_t size) {
    std::lock_guard lock(m_mutex);
    m_sizes.emplace_back(juv::wyv::promise<std::string>(), size);
    return m_sizes.back().first.get_future();
  }
  // Answers every request Keep holds with its text's length.
  void AnswerKept() {
    std::list<std::pair<juv::wyv::promise<std::string>, std::size_t>> kept;
    {
      std::lock_guard lock(m_mutex);
      kept.swap(m_sizes);
    }
    for (auto& [promise, size] : kept) promise.set_value(std::to_string(size));
  }
  // Answers the oldest request Keep holds; false when it holds none.
  bool AnswerOldest() {
    std::list<std::pair<juv::wyv::promise<std::string>, std::size_t>> oldest;
    {
      std::lock_guard lock(m_mutex);
      if (m_sizes.empty()) return false;
      oldest.splice(oldest.end(), m_sizes, m_sizes.begin());
    }
    oldest.front().first.set_value(std::to_string(oldest.front().second));
    return true;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::thread> m_threads;
  std::list<juv::wyv::promise<std::string>> m_kept;
  std::list<std::pair<juv::wyv::promise<std::string>, std::size_t>> m_sizes;  // Keep's
};

class TestClient : public juv::wyv::rr::ClientBase {
 public:
  TestClient(const std::string& uri, const juv::wyv::rr::qos::QosList& qos, const juv::wyv::Properties& p)
      : ClientBase(uri, qos, p, TestService::Describe(), [](const std::string& m) { throw TestError(m); }) {}
};

// A service whose Hold keeps the thread that dispatches it (the server's I/O thread) until Release,
// as a process that is stopped keeps it, and whose Count answers how many times it ran.
class GateService : public juv::wyv::rr::RrEntity {
 public:
  const InterfaceDesc& GetInterfaceDescription() const override { return Describe(); }
  static const InterfaceDesc& Describe() {
    static const InterfaceDesc iface = [] {
      InterfaceDesc d;
      d.name = "test::Gate";
      auto self = [](juv::wyv::rr::RrEntity& e) -> GateService& { return dynamic_cast<GateService&>(e); };
      d.commands.push_back({"Hold", {}, "", [self](auto& e, const nlohmann::json&) { return self(e).Hold(); }});
      d.commands.push_back({"Count", {}, "", [self](auto& e, const nlohmann::json&) {
                              return boost::make_ready_future(std::to_string(++self(e).m_counted));
                            }});
      return d;
    }();
    return iface;
  }
  juv::wyv::future<std::string> Hold() {
    std::unique_lock lock(m_mutex);
    m_holding = true;
    m_changed.notify_all();
    // Bounded, so that a failing test ends: the test releases it within its own waits.
    m_changed.wait_for(lock, 30s, [&] { return m_released; });
    return boost::make_ready_future(std::string(m_released ? "released" : "not released within 30 s"));
  }
  bool Holding() {
    std::lock_guard lock(m_mutex);
    return m_holding;
  }
  void Release() {
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }
  int Counted() const { return m_counted.load(); }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_holding = false;
  bool m_released = false;
  std::atomic<int> m_counted{0};
};

class GateClient : public juv::wyv::rr::ClientBase {
 public:
  GateClient(const std::string& uri, const juv::wyv::rr::qos::QosList& qos, const juv::wyv::Properties& p)
      : ClientBase(uri, qos, p, GateService::Describe(), nullptr) {}
};

juv::wyv::rr::qos::QosList ReplyTime(std::chrono::milliseconds t) {
  return {std::make_shared<juv::wyv::rr::qos::ReplyTime>(t)};
}

// A server's options with the heartbeat times given (the others as the programs have them). The
// time-out leaves a peer's socket a second to answer, so that a loaded host does not close it.
juv::wyv::rr::Server::Options Heartbeats(std::chrono::milliseconds interval, std::chrono::milliseconds timeout) {
  juv::wyv::rr::Server::Options options;
  options.heartbeatInterval = interval;
  options.heartbeatTimeout = timeout;
  return options;
}

struct Served {
  explicit Served(const juv::wyv::rr::Server::Options& options = {})
      : endpoint(fmt::format("hmq.rr://127.0.0.1:{}/app/", vorn::testing::FreeTcpPort())), server(endpoint, true, options) {
    server.RegisterService("Cmds", service);
  }
  int Port() const { return juv::wyv::rr::ParseEndpoint(endpoint).port; }
  std::unique_ptr<TestClient> Client(std::chrono::milliseconds replyTime = 2000ms) {
    return juv::wyv::rr::createClient<TestClient>(endpoint + "Cmds", ReplyTime(replyTime));
  }
  std::string endpoint;
  std::shared_ptr<TestService> service = std::make_shared<TestService>();
  juv::wyv::rr::Server server;
};

// Sends `burst` again and again, each send picking up where the last left off, until the server
// stops reading the peer: a send makes no progress for a second after the server dropped a reply
// for the peer's full queue (a send that stalls before any drop is a slow server, not a stopped
// one). `afterEachSend` runs after each send. False when the server read `rounds` bursts, or took
// nothing for 30 sends in a row without a drop (a closed connection takes nothing at once).
bool SendUntilTheServerStopsReading(vorn::testing::ZmtpPeer& peer, const std::string& burst,
                                    const juv::wyv::rr::Server& server, int rounds,
                                    const std::function<void()>& afterEachSend = [] {}) {
  std::string_view pending;
  int idle = 0;
  for (int round = 0; round < rounds && idle < 30;) {
    if (pending.empty()) {
      pending = burst;
      ++round;
    }
    const bool dropped = server.DroppedReplyCount() > 0;
    std::size_t sent = 0;
    const bool whole = peer.SendRaw(pending, 1000ms, &sent);
    afterEachSend();
    if (whole) {
      pending = {};
    } else if (sent == 0 && dropped) {
      return true;
    } else {
      pending.remove_prefix(sent);
      idle = sent == 0 ? idle + 1 : 0;
    }
  }
  return false;
}

// The next `n` replies a raw peer gets, by their ids; fewer when one did not come within 5 s (the
// test fails then, naming which).
std::map<std::uint64_t, juv::wyv::rr::envelope::Reply> ReadReplies(vorn::testing::ZmtpPeer& peer, int n) {
  std::map<std::uint64_t, juv::wyv::rr::envelope::Reply> replies;
  for (int i = 0; i < n; ++i) {
    const auto answer = peer.ReadMessage(5000ms);
    if (!answer || answer->size() != 2) {
      ADD_FAILURE() << "answer " << i + 1 << " of " << n << " did not come within 5 s";
      break;
    }
    auto reply = juv::wyv::rr::envelope::DecodeReply(answer->back());
    replies[reply.id] = reply;
  }
  return replies;
}

TEST(RequestReply, CallsReachTheirServiceAndReturnItsReply) {
  Served s;
  auto client = s.Client();
  EXPECT_EQ(client->Call("Echo", nlohmann::json::array({"hello"})), "hello");
  EXPECT_EQ(client->Call("Add", nlohmann::json::array({40, 2})), "42");
  EXPECT_EQ(client->Call("Later", nlohmann::json::array({20, "late"})), "late") << "a reply completed by another thread";
  EXPECT_EQ(client->getReplyTime(), 2000ms);
  ASSERT_NE(client->getWyv(), nullptr);
  EXPECT_EQ(client->getWyv()->getName(), "hmq");
  EXPECT_EQ(s.server.ServicePaths(), (std::vector<std::string>{"/app/Cmds"}));
}

TEST(RequestReply, BadRequestsGetErrorRepliesAndTheServerGoesOn) {
  Served s;
  auto client = s.Client();
  struct Case { const char* command; nlohmann::json args; std::string error; };
  const Case cases[] = {
      {"Nope", nlohmann::json::array(), "Unknown command 'Nope' of service 'Cmds' (test::Cmds; commands: Echo, Add, Later, Never, Big, Drop, Fail, Crash, Keep, Size, Origin, Left)"},
      {"Add", nlohmann::json::array({1}), "Add takes 2 arguments (a: int32, b: int32), got 1"},
      {"Add", nlohmann::json::array({1, "2"}), "Add argument 2 (b): expected int32, got \"2\""},
      {"Add", nlohmann::json::array({1, 2147483648LL}), "Add argument 2 (b): expected int32, got 2147483648"},
      {"Echo", nlohmann::json::array({nlohmann::json::object()}), "Echo argument 1 (text): expected string, got {}"},
      {"Crash", nlohmann::json::array(), "/app/Cmds.Crash failed: out of cheese"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(vorn::testing::ThrownText<juv::wyv::rr::RemoteException>([&] { client->Call(c.command, c.args); }), c.error);
  }
  EXPECT_EQ(vorn::testing::ThrownText<TestError>([&] { client->Call("Fail", nlohmann::json::array()); }),
            "the device is unplugged") << "the interface's error comes back as the interface's type";

  auto other = juv::wyv::rr::createClient<TestClient>(s.endpoint + "Other", ReplyTime(2000ms));
  EXPECT_EQ(vorn::testing::ThrownText<juv::wyv::rr::RemoteException>([&] { other->Call("Echo", nlohmann::json::array({"x"})); }),
            fmt::format("Unknown service 'Other' at {} (services: Cmds)", s.endpoint));
  EXPECT_EQ(s.server.BadRequestCount(), 6u);
  EXPECT_EQ(client->Call("Echo", nlohmann::json::array({"still serving"})), "still serving");
}

TEST(RequestReply, MalformedEnvelopesFromARawPeerAreAnswered) {
  Served s;
  zmq::context_t ctx;
  zmq::socket_t raw(ctx, zmq::socket_type::req);
  raw.set(zmq::sockopt::linger, 0);
  raw.set(zmq::sockopt::rcvtimeo, 2000);
  raw.connect(juv::wyv::rr::ParseEndpoint(s.endpoint).TcpAddress());
  const std::string kBadDeadline =
      R"(The request's "deadline" must be an integer of TAI nanoseconds since 1970 (a signed 64-bit value))";
  const std::string kBadTimeout = R"(The request's "timeout" must be a whole number of milliseconds from 0 to 4294967295)";
  struct Case { std::string request; std::uint64_t id; std::string error; };
  const Case cases[] = {
      {"not json", 0, "The request is not a JSON document"},
      {"[1,2]", 0, "The request must be a JSON object"},
      {R"({"v":1,"id":-3,"service":"/app/Cmds","command":"Echo"})", 0, "The request has no valid id (an unsigned integer)"},
      {R"({"v":2,"id":9,"service":"/app/Cmds","command":"Echo"})", 9, "Unsupported envelope version 2 (this side speaks 1)"},
      {R"({"v":1,"id":10,"command":"Echo"})", 10, "The request has no \"service\" text"},
      {R"({"v":1,"id":11,"service":"/app/Cmds","command":"Echo","args":{}})", 11, "The request's \"args\" must be an array"},
      {std::string(40, '[') + std::string(40, ']'), 0, "The request nests deeper than 32 levels"},
      {R"({"v":1,"id":12,"service":"/app/Cmds","command":"Echo","args":["x"],"deadline":"soon"})", 12, kBadDeadline},
      {R"({"v":1,"id":13,"service":"/app/Cmds","command":"Echo","args":["x"],"deadline":1.5e18})", 13, kBadDeadline},
      {R"({"v":1,"id":14,"service":"/app/Cmds","command":"Echo","args":["x"],"deadline":18446744073709551615})", 14,
       kBadDeadline},
      {R"({"v":1,"id":15,"service":"/app/Cmds","command":"Echo","args":["x"],"timeout":-1})", 15, kBadTimeout},
      {R"({"v":1,"id":16,"service":"/app/Cmds","command":"Echo","args":["x"],"timeout":2.5})", 16, kBadTimeout},
      {R"({"v":1,"id":17,"service":"/app/Cmds","command":"Echo","args":["x"],"timeout":4294967296})", 17, kBadTimeout},
      {R"({"v":1,"id":18,"service":"/app/Cmds","command":"Echo","args":["x"],"timeout":"5s"})", 18, kBadTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_TRUE(raw.send(zmq::buffer(c.request)));
    zmq::message_t answer;
    ASSERT_TRUE(raw.recv(answer)) << "no answer within 2 s";
    const auto reply = juv::wyv::rr::envelope::DecodeReply(answer.to_string_view());
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.id, c.id);
    EXPECT_EQ(reply.errorKind, "request");
    EXPECT_EQ(reply.errorMessage, c.error);
  }
}

// A request whose turn comes after its deadline is refused with an error of kind "expired" and its
// service never sees it; one whose deadline is ahead, or that has none, is carried out. A request
// that says how long its caller still waits (timeout) is judged by that alone, from its arrival:
// whatever the deadline its caller's clock gave it beside, however far behind or ahead, it is carried
// out. The refusals are counted, and their first is logged at WARN (the rest counted in its spell).
TEST(RequestReply, ARequestWhoseTurnComesAfterItsDeadlineIsRefusedUnrun) {
  Served s;
  vorn::common::LogCapture log;
  zmq::context_t ctx;
  zmq::socket_t raw(ctx, zmq::socket_type::req);
  raw.set(zmq::sockopt::linger, 0);
  raw.set(zmq::sockopt::rcvtimeo, 2000);
  raw.connect(juv::wyv::rr::ParseEndpoint(s.endpoint).TcpAddress());
  const std::int64_t now = hirlo::Hirlo::now().time_since_epoch().count();
  constexpr std::int64_t kSecond = 1'000'000'000;
  struct Case {
    const char* what;
    std::optional<std::int64_t> deadline;
    std::optional<std::string> past;  // refused: the deadline as the error names it; else carried out
    std::optional<std::uint32_t> timeout = std::nullopt;
  };
  const auto shown = [](std::int64_t t) { return hirlo::ToString(hirlo::Hirlo::time_point(hirlo::Hirlo::duration(t))); };
  const Case cases[] = {
      {"a second past", now - kSecond, shown(now - kSecond)},
      {"the epoch", 0, "1970-01-01T00:00:00.000000000 TAI"},
      {"the earliest there is", std::numeric_limits<std::int64_t>::min(), shown(std::numeric_limits<std::int64_t>::min())},
      {"a minute ahead", now + 60 * kSecond, std::nullopt},
      {"the latest there is", std::numeric_limits<std::int64_t>::max(), std::nullopt},
      {"none", std::nullopt, std::nullopt},
      {"an hour past, and a caller that still waits 5 s", now - 3600 * kSecond, std::nullopt, 5000},
      {"the earliest there is, and a caller that still waits 1 s", std::numeric_limits<std::int64_t>::min(),
       std::nullopt, 1000},
      {"a caller that still waits 5 s", std::nullopt, std::nullopt, 5000},
  };
  std::uint64_t id = 0;
  std::uint64_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Keep holds its request until the test answers it: a refused one leaves nothing held.
    const std::string request =
        juv::wyv::rr::envelope::EncodeRequest(++id, "/app/Cmds", "Keep", nlohmann::json::array({"four"}), c.deadline,
                                              c.timeout);
    ASSERT_TRUE(raw.send(zmq::buffer(request)));
    if (c.past) {
      zmq::message_t answer;
      ASSERT_TRUE(raw.recv(answer)) << "no answer within 2 s";
      const auto reply = juv::wyv::rr::envelope::DecodeReply(answer.to_string_view());
      EXPECT_FALSE(reply.ok);
      EXPECT_EQ(reply.id, id);
      EXPECT_EQ(reply.errorKind, "expired");
      EXPECT_EQ(reply.errorMessage.rfind("Cmds.Keep not carried out: its turn came ", 0), 0u) << reply.errorMessage;
      EXPECT_NE(reply.errorMessage.find(" ms after its deadline, " + *c.past + " (its caller no longer waits for the reply)"),
                std::string::npos)
          << reply.errorMessage;
      EXPECT_FALSE(s.service->AnswerOldest()) << "the service was handed a request past its deadline";
      ++refused;
    } else {
      ASSERT_TRUE(vorn::testing::WaitFor([&] { return s.service->AnswerOldest(); }, 2s))
          << "the service was not handed the request within 2 s";
      zmq::message_t answer;
      ASSERT_TRUE(raw.recv(answer)) << "no answer within 2 s";
      const auto reply = juv::wyv::rr::envelope::DecodeReply(answer.to_string_view());
      EXPECT_TRUE(reply.ok) << reply.errorMessage;
      EXPECT_EQ(reply.text, "4");
    }
    EXPECT_EQ(s.server.ExpiredRequestCount(), refused);
  }
  EXPECT_EQ(s.server.BadRequestCount(), 0u);
  EXPECT_EQ(log.Count(log4cplus::WARN_LOG_LEVEL, "refused: Cmds.Keep not carried out: its turn came "), 1u)
      << "one line for the spell\n" << log.Dump();
}

// A call that timed out because the server did not take its request up in time (here its I/O thread
// is held by another request, as a stopped process holds it) is not carried out when the server
// takes it up later; a probe whose caller still wants it carried out within a longer wait of its
// own (CarryOutTime) is.
TEST(RequestReply, ACallThatTimedOutIsNotCarriedOutWhenTheServerTakesItUpLater) {
  Served s;
  vorn::common::LogCapture log;
  auto gate = std::make_shared<GateService>();
  s.server.RegisterService("Gate", gate);
  auto holder = juv::wyv::rr::createClient<GateClient>(s.endpoint + "Gate", ReplyTime(30000ms));
  auto patient = juv::wyv::rr::createClient<GateClient>(s.endpoint + "Gate", ReplyTime(10000ms));
  auto hasty = juv::wyv::rr::createClient<GateClient>(s.endpoint + "Gate", ReplyTime(300ms));
  const juv::wyv::rr::qos::QosList probeQos{std::make_shared<juv::wyv::rr::qos::ReplyTime>(300ms),
                                            std::make_shared<juv::wyv::rr::qos::CarryOutTime>(30000ms)};
  auto prober = juv::wyv::rr::createClient<GateClient>(s.endpoint + "Gate", probeQos);
  // Each client's connection is made (its handshake done) before the server's thread is held.
  ASSERT_EQ(patient->Call("Count", nlohmann::json::array()), "1");
  ASSERT_EQ(hasty->Call("Count", nlohmann::json::array()), "2");
  ASSERT_EQ(prober->Call("Count", nlohmann::json::array()), "3");
  std::string held;
  std::thread hold([&] { held = holder->Call("Hold", nlohmann::json::array()); });
  const bool holding = vorn::testing::WaitFor([&] { return gate->Holding(); }, 5s);
  std::string timedOut;
  std::string probeTimedOut;
  if (holding) {
    timedOut = vorn::testing::ThrownText<juv::wyv::rr::TimeoutException>(
        [&] { hasty->Call("Count", nlohmann::json::array()); });
    probeTimedOut = vorn::testing::ThrownText<juv::wyv::rr::TimeoutException>(
        [&] { prober->Call("Count", nlohmann::json::array()); });
  }
  gate->Release();
  hold.join();
  ASSERT_TRUE(holding) << "Hold did not reach the service within 5 s";
  EXPECT_EQ(held, "released");
  EXPECT_EQ(timedOut, fmt::format("No reply from {}Gate to Count within 300 ms", s.endpoint));
  EXPECT_EQ(probeTimedOut, fmt::format("No reply from {}Gate to Count within 300 ms", s.endpoint));
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return s.server.ExpiredRequestCount() == 1 && gate->Counted() == 4; }, 5s))
      << "the server refused " << s.server.ExpiredRequestCount() << " requests past their deadline and counted "
      << gate->Counted() << " within 5 s (expected: the hasty call refused, the probe carried out)";
  EXPECT_EQ(patient->Call("Count", nlohmann::json::array()), "5");
  EXPECT_EQ(s.server.ExpiredRequestCount(), 1u);
  // The refusal says what the server measured: the request's wait in its socket, from its arrival
  // (the kernel's stamp), against the time its caller still waited when it sent it (its 300 ms less
  // the wait for its connection).
  EXPECT_EQ(log.Count(log4cplus::WARN_LOG_LEVEL, "refused: Gate.Count not carried out: its turn came "), 1u) << log.Dump();
  EXPECT_EQ(log.Count(log4cplus::WARN_LOG_LEVEL, " ms after it reached this host, past the "), 1u) << log.Dump();
}

// Requests that waited together in the server's socket (its I/O thread held, as a stopped process
// holds it) are each judged from the time the oldest of them came: a request whose caller stopped
// waiting is refused, though the same client sent another after it just before the server read them
// (the kernel dates a read by its newest bytes, which would make the old request look fresh); the
// later one, whose caller waits on, is carried out.
TEST(RequestReply, ARequestThatWaitedBehindALaterOneOfItsClientIsJudgedFromItsOwnArrival) {
  Served s;
  vorn::common::LogCapture log;
  auto gate = std::make_shared<GateService>();
  s.server.RegisterService("Gate", gate);
  auto holder = juv::wyv::rr::createClient<GateClient>(s.endpoint + "Gate", ReplyTime(30000ms));
  vorn::testing::ZmtpPeer peer(s.Port());
  const auto request = [](std::uint64_t id, std::uint32_t timeout) {
    return vorn::testing::ZmtpPeer::Request(juv::wyv::rr::envelope::EncodeRequest(
        id, "/app/Gate", "Count", nlohmann::json::array(), std::nullopt, timeout));
  };
  ASSERT_TRUE(peer.SendRaw(request(1, 5000)));
  const auto first = peer.ReadMessage(5000ms);
  ASSERT_TRUE(first && first->size() == 2) << "no answer to the first request within 5 s";
  ASSERT_TRUE(juv::wyv::rr::envelope::DecodeReply(first->back()).ok);

  std::string held;
  std::thread hold([&] { held = holder->Call("Hold", nlohmann::json::array()); });
  const bool holding = vorn::testing::WaitFor([&] { return gate->Holding(); }, 5s);
  if (holding) {
    // The old request's caller waits 300 ms; its time passes while it waits in the socket. The new
    // one, whose caller waits 30 s, lands right behind it before the server reads again.
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_TRUE(peer.SendRaw(request(2, 300)));
    std::this_thread::sleep_until(sent + 600ms);
    EXPECT_TRUE(peer.SendRaw(request(3, 30000)));
  }
  gate->Release();
  hold.join();
  ASSERT_TRUE(holding) << "Hold did not reach the service within 5 s";
  auto replies = ReadReplies(peer, 2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_FALSE(replies[2].ok) << "the request whose caller waited 300 ms was carried out 600 ms after it came: "
                              << replies[2].text;
  EXPECT_EQ(replies[2].errorKind, "expired");
  EXPECT_EQ(replies[2].errorMessage.rfind("Gate.Count not carried out: its turn came ", 0), 0u)
      << replies[2].errorMessage;
  EXPECT_TRUE(replies[3].ok) << replies[3].errorMessage;
  EXPECT_EQ(gate->Counted(), 2) << "the service counted the first and the last request only";
  EXPECT_EQ(s.server.ExpiredRequestCount(), 1u);
}

// What a request carries of its caller's wait, as its handler sees it: a call's own reply time (a
// keep-alive waiting 1 s on a client of 5 s carried 5000 ms, and its refusal said "its caller waits
// 5000 ms"), the client's carry-out time when longer, nothing for a request that only keeps its
// connection busy, and, made on behalf of a request the calling thread serves, at most what that
// request's caller still waits; nothing is sent once that caller no longer waits.
TEST(RequestReply, ARequestCarriesTheTimeItsCallerStillWaits) {
  Served s;
  auto client = s.Client(5000ms);
  const juv::wyv::rr::qos::QosList probeQos{std::make_shared<juv::wyv::rr::qos::ReplyTime>(2000ms),
                                            std::make_shared<juv::wyv::rr::qos::CarryOutTime>(30000ms)};
  auto prober = juv::wyv::rr::createClient<TestClient>(s.endpoint + "Cmds", probeQos);
  const auto onBehalf = [&](std::chrono::milliseconds waited, std::chrono::milliseconds timeout) {
    const juv::wyv::rr::RequestWait wait("VornCmds.SetCOpt",
                                         juv::wyv::rr::Arrival::At(std::chrono::steady_clock::now() - waited), timeout);
    const juv::wyv::rr::OnBehalfOf relay(wait);
    return client->Call("Left", nlohmann::json::array());
  };
  struct Case {
    const char* what;
    std::function<std::string()> call;
    long long most;   // the wait the handler sees at most; -1: none
    long long least;  // and more than this
  };
  const Case cases[] = {
      {"the client's reply time", [&] { return client->Call("Left", nlohmann::json::array()); }, 5000, 1000},
      {"a call's own reply time", [&] { return client->Call("Left", nlohmann::json::array(), 1000ms); }, 1000, 0},
      {"a carry-out time longer than the reply time", [&] { return prober->Call("Left", nlohmann::json::array()); },
       30000, 5000},
      {"a query (a keep-alive, a status asked again and again)", [&] { return client->Query("Left", 1000ms); }, -1,
       -1},
      {"on behalf of a request whose caller waits 300 ms, 100 ms of them past", [&] { return onBehalf(100ms, 300ms); },
       200, 0},
      {"on behalf of a request without a bound", [&] {
         const juv::wyv::rr::OnBehalfOf relay{juv::wyv::rr::RequestWait()};
         return client->Call("Left", nlohmann::json::array());
       }, 5000, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string left = c.call();
    if (c.most < 0) {
      EXPECT_EQ(left, "none");
      continue;
    }
    ASSERT_NE(left, "none");
    EXPECT_LE(std::stoll(left), c.most);
    EXPECT_GT(std::stoll(left), c.least);
  }
  // On behalf of a request whose caller no longer waits: not sent.
  const auto requests = s.server.RequestCount();
  EXPECT_EQ(vorn::testing::ThrownText<juv::wyv::rr::TimeoutException>([&] { onBehalf(400ms, 300ms); }),
            fmt::format("Left not sent to {}Cmds: its caller no longer waits for the reply", s.endpoint));
  EXPECT_NE(client->Call("Left", nlohmann::json::array(), 1000ms), "none");
  EXPECT_EQ(s.server.RequestCount(), requests + 1) << "the request whose caller no longer waited was sent";
}

// A call made while no server serves its endpoint waits for a connection within its reply time and
// sends nothing when none comes: a server that comes up later never carries it out (before, ZeroMQ
// kept the request and sent it on the first connection with the whole of its wait: a vornsup started
// 6 s later carried out an Init whose caller had been told "No reply ... within 2000 ms"). A call
// whose server comes up within its wait is served, its request carrying the time its caller still
// waits then, not its whole reply time.
TEST(RequestReply, ACallMadeBeforeTheServerIsUpIsSentOnlyOnAConnectionWithTheTimeItsCallerStillWaits) {
  const std::string endpoint = fmt::format("hmq.rr://127.0.0.1:{}/app/", vorn::testing::FreeTcpPort());
  auto gateClient = juv::wyv::rr::createClient<GateClient>(endpoint + "Gate", ReplyTime(300ms));
  EXPECT_EQ(vorn::testing::ThrownText<juv::wyv::rr::TimeoutException>(
                [&] { gateClient->Call("Count", nlohmann::json::array()); }),
            fmt::format("No reply from {}Gate to Count within 300 ms", endpoint));
  EXPECT_FALSE(gateClient->linked());
  const auto serve = [&](juv::wyv::rr::Server& server) {
    server.RegisterService("Gate", std::make_shared<GateService>());
    server.RegisterService("Cmds", std::make_shared<TestService>());
  };
  {
    juv::wyv::rr::Server server(endpoint, false);
    serve(server);
    server.StartServing();
    EXPECT_EQ(gateClient->Call("Count", nlohmann::json::array(), 5000ms), "1")
        << "the call that gave up before the server was up was carried out when it came up";
  }
  // The server comes up 300 ms into a call of 3 s, made by a client that has had no connection.
  auto client = juv::wyv::rr::createClient<TestClient>(endpoint + "Cmds", ReplyTime(3000ms));
  std::optional<juv::wyv::rr::Server> later;
  const auto called = std::chrono::steady_clock::now();
  std::thread up([&] {
    std::this_thread::sleep_until(called + 300ms);  // the server's late start is the case
    later.emplace(endpoint, false);
    serve(*later);
    later->StartServing();
  });
  std::string left;
  try {
    left = client->Call("Left", nlohmann::json::array());
  } catch (const std::exception& e) {
    left = e.what();
  }
  up.join();
  ASSERT_TRUE(!left.empty() && left.find_first_not_of("0123456789") == std::string::npos) << left;
  EXPECT_LE(std::stoll(left), 2700) << "the request left with more than its caller still waited";
  EXPECT_GT(std::stoll(left), 0);
}

// A connection the server does not read while it waits on its own requests in progress (here 8 held
// by the service; many busy clients make every connection wait so, and so does a process stopped
// with a request in progress) dates the bytes it reads afterwards from its last read that left its
// socket empty, not from a look after it was watched again: a request whose caller waits 300 ms,
// followed 400 ms later by one whose caller waits 30 s, is refused (its caller may no longer wait),
// the later one carried out. Dated from the look after, the old request looked fresh and was carried
// out behind its caller's back.
TEST(RequestReply, ABlockedConnectionsBytesAreDatedFromItsLastReadNotFromWhenItWasWatchedAgain) {
  Served s;
  vorn::testing::ZmtpPeer peer(s.Port());
  const auto request = [](std::uint64_t id, const char* command, const char* text, std::uint32_t timeout) {
    return vorn::testing::ZmtpPeer::Request(juv::wyv::rr::envelope::EncodeRequest(
        id, "/app/Cmds", command, nlohmann::json::array({text}), std::nullopt, timeout));
  };
  std::string burst;
  for (std::uint64_t id = 1; id <= juv::wyv::rr::Server::kMaxInProgressPerPeer; ++id) {
    burst += request(id, "Keep", "held", 30000);
  }
  burst += request(9, "Echo", "waits its turn", 30000);
  ASSERT_TRUE(peer.SendRaw(burst));
  // The 8 held are in progress, the ninth waits: the connection is not read.
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return s.server.RequestCount() == 9; }, 5s)) << s.server.RequestCount();
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(peer.SendRaw(request(10, "Echo", "stale", 300)));
  std::this_thread::sleep_until(sent + 400ms);  // its caller's wait passes
  ASSERT_TRUE(peer.SendRaw(request(11, "Echo", "fresh", 30000)));
  ASSERT_TRUE(peer.Delivered());
  s.service->AnswerKept();
  auto replies = ReadReplies(peer, 11);
  ASSERT_EQ(replies.size(), 11u);
  EXPECT_TRUE(replies[9].ok) << replies[9].errorMessage;
  EXPECT_FALSE(replies[10].ok) << "the request whose caller waited 300 ms was carried out 400 ms after it came: "
                               << replies[10].text;
  EXPECT_EQ(replies[10].errorKind, "expired");
  EXPECT_EQ(replies[10].errorMessage.rfind("Cmds.Echo not carried out: its turn came ", 0), 0u)
      << replies[10].errorMessage;
  EXPECT_TRUE(replies[11].ok) << replies[11].errorMessage;
  EXPECT_EQ(replies[11].text, "fresh");
  EXPECT_EQ(s.server.ExpiredRequestCount(), 1u);
}

// A step of the host's clock (here of this process's reading of it: the kernel's stamps keep the
// host's) between a request's arrival and its read, the server's I/O thread held meanwhile: a step
// back does not make a request whose caller gave up look fresh (dated by its stamp's age against the
// clock's reading, it was taken as arriving at its read and carried out), and a step ahead does not
// make one whose caller waits look expired (dated a second early, it was refused).
TEST(RequestReply, AStepOfTheHostsClockBetweenArrivalAndReadNeitherRunsAStaleRequestNorRefusesAFreshOne) {
  struct Case {
    const char* what;
    std::chrono::seconds step;
    std::uint32_t timeout;
    std::chrono::milliseconds held;  // after the request was sent
    bool carriedOut;
  };
  const Case cases[] = {
      {"a step back of a second, the caller's 300 ms past", -1s, 300, 450ms, false},
      {"a step ahead of a second, the caller's 1000 ms not past", 1s, 1000, 0ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Served s;
    auto gate = std::make_shared<GateService>();
    s.server.RegisterService("Gate", gate);
    auto holder = juv::wyv::rr::createClient<GateClient>(s.endpoint + "Gate", ReplyTime(30000ms));
    vorn::testing::ZmtpPeer peer(s.Port());
    std::string held;
    std::thread hold([&] { held = holder->Call("Hold", nlohmann::json::array()); });
    const bool holding = vorn::testing::WaitFor([&] { return gate->Holding(); }, 5s);
    const auto sent = std::chrono::steady_clock::now();
    if (holding) {
      EXPECT_TRUE(peer.SendRaw(vorn::testing::ZmtpPeer::Request(juv::wyv::rr::envelope::EncodeRequest(
          1, "/app/Gate", "Count", nlohmann::json::array(), std::nullopt, c.timeout))));
      EXPECT_TRUE(peer.Delivered());
      std::this_thread::sleep_until(sent + c.held);
      juv::wyv::rr::detail::ArrivalDating::ShiftSystemClockForTests(c.step);
    }
    gate->Release();
    hold.join();
    const auto answer = peer.ReadMessage(5000ms);
    juv::wyv::rr::detail::ArrivalDating::ShiftSystemClockForTests(-c.step);
    ASSERT_TRUE(holding) << "Hold did not reach the service within 5 s";
    ASSERT_TRUE(answer && answer->size() == 2) << "no answer within 5 s";
    const auto reply = juv::wyv::rr::envelope::DecodeReply(answer->back());
    if (c.carriedOut) {
      EXPECT_TRUE(reply.ok) << reply.errorMessage;
      EXPECT_EQ(gate->Counted(), 1);
    } else {
      EXPECT_FALSE(reply.ok) << reply.text;
      EXPECT_EQ(reply.errorMessage.rfind("Gate.Count not carried out: its turn came ", 0), 0u) << reply.errorMessage;
      EXPECT_NE(reply.errorMessage.find("(its caller no longer waits for the reply)"), std::string::npos)
          << "dated by its stamp, exactly: " << reply.errorMessage;
      EXPECT_EQ(gate->Counted(), 0);
    }
  }
}

// A service or command name that tries to forge a log record reaches the server's warning as one
// escaped, cut line; the caller's error reply carries its own text back as it came.
TEST(RequestReply, NamesOfUnknownServicesAndCommandsAreLoggedEscapedAndCut) {
  const std::string forged = "x\n2030-01-01T00:00:00.000+0000, ERROR, vornsup, FORGED" + std::string(4000, 'A');
  struct Case {
    const char* what;
    std::string uri;
    std::string command;
  };
  const Case cases[] = {{"service", forged, "Echo"}, {"command", "Cmds", forged}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Served s;  // a server of its own: its first refusal is logged in full
    vorn::common::LogCapture log;
    auto client = juv::wyv::rr::createClient<TestClient>(s.endpoint + c.uri, ReplyTime(2000ms));
    const auto text =
        vorn::testing::ThrownText<juv::wyv::rr::RemoteException>([&] { client->Call(c.command, nlohmann::json::array()); });
    EXPECT_NE(text.find(forged), std::string::npos) << "the reply is the caller's own text";
    const auto records = log.Records();
    std::vector<std::string> lines;
    for (const auto& r : records) {
      if (r.message.find("FORGED") != std::string::npos) lines.push_back(r.message);
    }
    ASSERT_EQ(lines.size(), 1u) << log.Dump();
    EXPECT_EQ(lines[0].find('\n'), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("x\\n2030-01-01T00:00:00.000+0000, ERROR, vornsup, FORGED"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("... [cut: "), std::string::npos) << lines[0];
    EXPECT_LE(lines[0].size(), 1200u);
  }
}

// A request of more frames than the envelope needs, of more bytes than the limit, or whose first
// frame is not the empty delimiter (a routing envelope to be sent back) disconnects its sender as
// soon as the frame header shows it; the server goes on serving.
TEST(RequestReply, ARequestOverTheLimitsOrOutOfItsFormDisconnectsItsSender) {
  Served s;
  const int port = s.Port();
  const std::string ping = juv::wyv::rr::envelope::EncodeRequest(1, "/app/Cmds", "Echo", nlohmann::json::array({"x"}));
  using vorn::testing::ZmtpPeer;
  constexpr std::size_t kLimit = juv::wyv::rr::Server::kMaxRequestBytes;
  struct Case {
    const char* what;
    std::string bytes;  // sent after the handshake
  };
  const Case cases[] = {
      {"three frames", ZmtpPeer::Frame("", true) + ZmtpPeer::Frame("", true) + ZmtpPeer::Frame(ping, false)},
      {"a body over the limit (its header only)", ZmtpPeer::Frame("", true) + ZmtpPeer::Header(kLimit + 1, false)},
      {"a body of 2^40 bytes announced", ZmtpPeer::Frame("", true) + ZmtpPeer::Header(std::uint64_t{1} << 40, false)},
      {"a first frame of 1000000 bytes", ZmtpPeer::Header(1000000, true)},
      {"no delimiter", ZmtpPeer::Frame(ping, false)},
  };
  std::uint64_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ZmtpPeer peer(port);
    ASSERT_TRUE(peer.SendRaw(ZmtpPeer::Request(ping)));
    const auto answer = peer.ReadMessage(2000ms);
    ASSERT_TRUE(answer.has_value()) << "a request within the limits is answered";
    EXPECT_EQ(answer->size(), 2u) << "the reply comes back behind the request's delimiter";
    peer.SendRaw(c.bytes);
    EXPECT_TRUE(peer.ClosedWithin(5000ms)) << "the sender stays connected";
    EXPECT_TRUE(vorn::testing::WaitFor([&] { return s.server.HeldBytes() == 0; }, 5s))
        << "the server still holds " << s.server.HeldBytes() << " bytes";
    EXPECT_EQ(s.server.RefusedPeerCount(), ++refused);
  }
  auto client = s.Client();
  EXPECT_EQ(client->Call("Echo", nlohmann::json::array({"still serving"})), "still serving");
  EXPECT_TRUE(vorn::testing::WaitFor([&] { return s.server.ConnectionCount() == 1; }, 5s))
      << "the server still holds " << s.server.ConnectionCount() << " connections, not the client's alone";
}

// The ZeroMQ sockets that clients use, as libzmq makes them: REQ, DEALER, DEALER with a routing id,
// DEALER sending heartbeats (PING with a time-to-live, which the server answers). Each is served, and
// stays connected through an idle spell of many heartbeat intervals, its second request served on
// the same connection.
TEST(RequestReply, ZeroMqClientsOfEveryKindAreServedAndStayConnected) {
  Served s(Heartbeats(100ms, 1000ms));
  struct Case {
    const char* what;
    zmq::socket_type type;
    std::function<void(zmq::socket_t&)> set;
  };
  const Case cases[] = {
      {"REQ", zmq::socket_type::req, [](zmq::socket_t&) {}},
      {"DEALER", zmq::socket_type::dealer, [](zmq::socket_t&) {}},
      {"DEALER with a routing id", zmq::socket_type::dealer, [](zmq::socket_t& z) { z.set(zmq::sockopt::routing_id, "operator-7"); }},
      {"DEALER with heartbeats", zmq::socket_type::dealer,
       [](zmq::socket_t& z) {
         z.set(zmq::sockopt::heartbeat_ivl, 50);
         z.set(zmq::sockopt::heartbeat_ttl, 2000);
         z.set(zmq::sockopt::heartbeat_timeout, 1000);
       }},
  };
  zmq::context_t ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zmq::socket_t z(ctx, c.type);
    z.set(zmq::sockopt::linger, 0);
    z.set(zmq::sockopt::rcvtimeo, 2000);
    c.set(z);
    z.connect(juv::wyv::rr::ParseEndpoint(s.endpoint).TcpAddress());
    const std::uint64_t timedOut = s.server.TimedOutCount();
    for (std::uint64_t id = 1; id <= 2; ++id) {
      if (c.type == zmq::socket_type::dealer) {
        ASSERT_TRUE(z.send(zmq::message_t(), zmq::send_flags::sndmore));
      }
      const auto request = juv::wyv::rr::envelope::EncodeRequest(id, "/app/Cmds", "Echo", nlohmann::json::array({c.what}));
      ASSERT_TRUE(z.send(zmq::buffer(request)));
      std::vector<zmq::message_t> reply;
      ASSERT_TRUE(zmq::recv_multipart(z, std::back_inserter(reply))) << "no reply to request " << id;
      const auto decoded = juv::wyv::rr::envelope::DecodeReply(reply.back().to_string_view());
      EXPECT_EQ(decoded.id, id);
      EXPECT_EQ(decoded.text, c.what);
      // Idle past a heartbeat's interval and time-out: a socket that did not answer would be closed.
      if (id == 1) std::this_thread::sleep_for(1300ms);
    }
    EXPECT_EQ(s.server.TimedOutCount(), timedOut) << "the idle client was closed as dead";
  }
}

// A connection that sends requests without waiting for their replies has at most a few of them in
// progress; the others wait, unread, until earlier ones are answered, and every one is answered in
// the end, none refused as busy. Another client is served meanwhile, though the pipelining one has
// more requests than the bound on a connection's requests in progress stuck in a service.
TEST(RequestReply, APipeliningConnectionGetsEveryReplyAndHoldsAFewRequestsInProgress) {
  Served s;
  using vorn::testing::ZmtpPeer;
  namespace env = juv::wyv::rr::envelope;
  constexpr auto kPerPeer = juv::wyv::rr::Server::kMaxInProgressPerPeer;
  ZmtpPeer stuck(s.Port());
  std::string burst;
  for (std::uint64_t id = 1; id <= kPerPeer + 5; ++id) burst += ZmtpPeer::Request(env::EncodeRequest(id, "/app/Cmds", "Never", nlohmann::json::array()));
  ASSERT_TRUE(stuck.SendRaw(burst));
  EXPECT_TRUE(vorn::testing::WaitFor([&] { return s.server.RequestCount() == kPerPeer + 5; }, 5s));
  EXPECT_FALSE(stuck.ReadMessage(300ms).has_value()) << "a request beyond the bound was answered, not kept waiting";
  EXPECT_EQ(s.Client()->Call("Echo", nlohmann::json::array({"served"})), "served") << "another client is served";

  ZmtpPeer pipelining(s.Port());
  constexpr std::uint64_t kRequests = 200;
  burst.clear();
  for (std::uint64_t id = 1; id <= kRequests; ++id) {
    burst += ZmtpPeer::Request(env::EncodeRequest(id, "/app/Cmds", "Later", nlohmann::json::array({id % 3, std::to_string(id)})));
  }
  ASSERT_TRUE(pipelining.SendRaw(burst));
  std::vector<bool> seen(kRequests + 1, false);
  std::string wrong;
  for (std::uint64_t n = 0; n < kRequests; ++n) {
    const auto answer = pipelining.ReadMessage(5000ms);
    ASSERT_TRUE(answer.has_value()) << "no reply after " << n << " of " << kRequests;
    const auto reply = env::DecodeReply(answer->back());
    if (!reply.ok || reply.text != std::to_string(reply.id) || reply.id == 0 || reply.id > kRequests || seen[reply.id]) {
      wrong = answer->back();
      break;
    }
    seen[reply.id] = true;
  }
  EXPECT_EQ(wrong, "") << "a reply that is not its request's";
}

// A connection that never reads its replies: a reply beyond what its queue may hold is dropped and
// counted, and the connection is then not read until its queue has drained, so that what the server
// holds stays within one queue and what one read brings, and the peer's own sends stall. Another
// client is served meanwhile; once the peer reads, it is read and served again.
TEST(RequestReply, AConnectionThatDoesNotReadIsNotReadUntilItsQueueDrains) {
  Served s;
  using vorn::testing::ZmtpPeer;
  using juv::wyv::rr::Server;
  ZmtpPeer silent(s.Port());
  const std::string echo = ZmtpPeer::Request(
      juv::wyv::rr::envelope::EncodeRequest(7, "/app/Cmds", "Echo", nlohmann::json::array({std::string(20000, 'x')})));
  std::string burst;
  for (int i = 0; i < 100; ++i) burst += echo;
  std::size_t mostHeld = 0;
  const bool stalled = SendUntilTheServerStopsReading(
      silent, burst, s.server, 1000, [&] { mostHeld = std::max(mostHeld, s.server.HeldBytes()); });
  ASSERT_TRUE(stalled) << "the server read " << s.server.RequestCount() << " requests of a peer that reads nothing";
  EXPECT_GT(s.server.DroppedReplyCount(), 0u);
  const auto requests = s.server.RequestCount();
  mostHeld = std::max(mostHeld, s.server.HeldBytes());
  EXPECT_LE(mostHeld, Server::kMaxQueuedReplyBytes + Server::kReadChunkBytes + echo.size())
      << "the server held more than one connection's queue of replies and one read of requests";
  auto client = s.Client();
  EXPECT_EQ(client->Call("Echo", nlohmann::json::array({"still served"})), "still served");
  EXPECT_EQ(s.server.RequestCount(), requests + 1) << "the peer that does not read was read";

  std::atomic<bool> reading{true};
  std::atomic<std::uint64_t> replies{0};
  std::thread reader([&] {
    while (reading) {
      if (silent.ReadMessage(200ms)) ++replies;
    }
  });
  EXPECT_TRUE(vorn::testing::WaitFor([&] { return s.server.RequestCount() > requests + 100; }, 10s))
      << "the peer read " << replies.load() << " replies and was not read again";
  reading = false;
  reader.join();
}

// A connection refused for a limit is closed at once, though its peer reads nothing and the server
// still has replies queued for it: its socket sees the end within a second.
TEST(RequestReply, ARefusedPeerThatDoesNotReadIsClosedAtOnce) {
  Served s;
  using vorn::testing::ZmtpPeer;
  ZmtpPeer silent(s.Port());
  const std::string echo = ZmtpPeer::Request(
      juv::wyv::rr::envelope::EncodeRequest(7, "/app/Cmds", "Echo", nlohmann::json::array({std::string(60000, 'x')})));
  std::string burst;
  for (int i = 0; i < 4; ++i) burst += echo;
  // A few replies at a time, until some wait in the server's queue (its socket took the others):
  // fewer than the queue holds, so that the server still reads the peer.
  std::uint64_t sent = 0;
  for (int round = 0; round < 500 && s.server.HeldBytes() == 0; ++round) {
    ASSERT_TRUE(silent.SendRaw(burst));
    sent += 4;
    ASSERT_TRUE(vorn::testing::WaitFor([&] { return s.server.RequestCount() == sent; }, 5s));
  }
  ASSERT_GT(s.server.HeldBytes(), 0u) << "no reply was ever queued";
  ASSERT_EQ(s.server.DroppedReplyCount(), 0u);
  ASSERT_TRUE(silent.SendRaw(ZmtpPeer::Frame("", true) + ZmtpPeer::Header(std::uint64_t{1} << 40, false)));
  EXPECT_TRUE(vorn::testing::WaitFor([&] { return s.server.RefusedPeerCount() == 1; }, 5s));
  EXPECT_TRUE(silent.ClosedWithin(1000ms)) << "the refused peer is still connected";
  EXPECT_TRUE(vorn::testing::WaitFor([&] { return s.server.ConnectionCount() == 0 && s.server.HeldBytes() == 0; }, 5s))
      << s.server.ConnectionCount() << " connections, " << s.server.HeldBytes() << " bytes held";
}

// A connection that does not complete its greeting and READY in time is closed: one that sends
// nothing, one that stops half-way through its greeting, one that stops before READY. A complete
// one stays.
TEST(RequestReply, AHandshakeNotCompletedInTimeIsClosed) {
  juv::wyv::rr::Server::Options options;
  options.handshakeTimeout = 1000ms;
  Served s(options);
  using vorn::testing::ZmtpPeer;
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {{"nothing", ""},
                        {"63 bytes of greeting", ZmtpPeer::Greeting().substr(0, 63)},
                        {"a greeting without READY", ZmtpPeer::Greeting()},
                        {"half a READY", ZmtpPeer::Greeting() + ZmtpPeer::ReadyCommand().substr(0, 9)}};
  std::vector<std::unique_ptr<ZmtpPeer>> peers;
  for (const auto& c : cases) peers.push_back(std::make_unique<ZmtpPeer>(s.Port(), ZmtpPeer::Raw{c.bytes}));
  ZmtpPeer complete(s.Port());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_TRUE(peers[i]->ClosedWithin(5000ms)) << "still open";
  }
  EXPECT_EQ(s.server.TimedOutCount(), std::size(cases));
  ASSERT_TRUE(complete.SendRaw(ZmtpPeer::Request(juv::wyv::rr::envelope::EncodeRequest(1, "/app/Cmds", "Echo", nlohmann::json::array({"x"})))));
  EXPECT_TRUE(complete.ReadMessage(2000ms).has_value()) << "the complete handshake was closed too";
}

// Dead-peer detection: a peer of ZMTP 3.1 that stays silent is sent a PING and closed when it does
// not answer; one that answers every PING, and a ZeroMQ socket (which answers by itself), stay
// connected however long they are idle.
TEST(RequestReply, ASilentPeerIsSentAPingAndClosedWhenItDoesNotAnswer) {
  Served s(Heartbeats(100ms, 1000ms));
  using vorn::testing::ZmtpPeer;
  auto client = s.Client();
  EXPECT_EQ(client->Call("Echo", nlohmann::json::array({"before"})), "before");
  ZmtpPeer answering(s.Port(), 5s, 1);
  ZmtpPeer mute(s.Port(), 5s, 1);
  ZmtpPeer old(s.Port(), 5s, 0);  // ZMTP 3.0 knows no PING: it is not asked
  const auto ping = answering.ReadFrame(5000ms);
  ASSERT_TRUE(ping.has_value()) << "no PING within 5 s";
  EXPECT_TRUE(ping->command);
  EXPECT_EQ(ping->body.substr(0, 5), "\x04PING");
  ASSERT_TRUE(answering.SendRaw(ZmtpPeer::Frame(std::string("\x04PONG", 5), false, true)));
  // From here on the answering peer answers each PING as it comes, as a ZeroMQ socket does.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{1};
  std::thread answerer([&] {
    while (!stop.load()) {
      const auto frame = answering.ReadFrame(50ms);
      if (frame && frame->command && frame->body.substr(0, 5) == "\x04PING" &&
          answering.SendRaw(ZmtpPeer::Frame(std::string("\x04PONG", 5), false, true))) {
        answered.fetch_add(1);
      }
    }
  });
  EXPECT_TRUE(mute.ClosedWithin(5000ms)) << "the peer that does not answer is still connected";
  // The ZeroMQ client was idle for many intervals: the same connection still serves it.
  EXPECT_EQ(client->Call("Echo", nlohmann::json::array({"after"})), "after");
  EXPECT_TRUE(vorn::testing::WaitFor([&] { return answered.load() >= 3; }, 5000ms))
      << "the answering peer was asked " << answered.load() << " times";
  EXPECT_EQ(s.server.TimedOutCount(), 1u) << "only the mute peer is closed";
  stop = true;
  answerer.join();
  EXPECT_FALSE(old.ClosedWithin(300ms));
}

// A request that never finishes (the service keeps it): the connection that sent it is busy.
std::string NeverRequest(std::uint64_t id) {
  return vorn::testing::ZmtpPeer::Request(
      juv::wyv::rr::envelope::EncodeRequest(id, "/app/Cmds", "Never", nlohmann::json::array()));
}

std::string EchoRequest(std::uint64_t id, const std::string& text) {
  return vorn::testing::ZmtpPeer::Request(
      juv::wyv::rr::envelope::EncodeRequest(id, "/app/Cmds", "Echo", nlohmann::json::array({text})));
}
std::string BigRequest(std::uint64_t id, unsigned bytes) {
  return vorn::testing::ZmtpPeer::Request(
      juv::wyv::rr::envelope::EncodeRequest(id, "/app/Cmds", "Big", nlohmann::json::array({bytes})));
}

using vorn::testing::Ms;
using vorn::testing::NoteHostStalled;

// Success when the host may have made the check fail: the witness was late, within the check's own
// window, by as much as the measurement went past its bound (said in the output: the attempt is made
// again). A failure naming what was seen and the server's `fault` otherwise.
::testing::AssertionResult HostStalled(const vorn::testing::StallWitness& witness,
                                       const vorn::testing::StallWitness::Overrun& check, int attempt,
                                       const std::string& seen, const std::string& fault) {
  const auto judged = witness.Judge(check);
  if (!judged.hostStalled) {
    return ::testing::AssertionFailure() << seen << " (" << judged.text << "): " << fault;
  }
  NoteHostStalled(fmt::format("host_stalled_{}", attempt),
                 fmt::format("attempt {}: {} ({}): the host stalled; made again", attempt, seen, judged.text));
  return ::testing::AssertionSuccess();
}

// Connections beyond the bound, while every connection has a request in progress (none is idle),
// wait their turn in the listening socket, first come first served, with one log line for the
// spell and no busy loop; the server serves those it has, and the first that waited takes the first
// place that frees.
TEST(RequestReply, AtTheBoundWithNoneIdleNewConnectionsWaitTheirTurn) {
  juv::wyv::rr::Server::Options options;
  options.maxConnections = 4;
  Served s(options);
  using vorn::testing::ZmtpPeer;
  EXPECT_EQ(s.server.ConnectionBound(), 4u);
  vorn::common::LogCapture log;
  std::vector<std::unique_ptr<ZmtpPeer>> kept;
  for (int i = 0; i < 4; ++i) {
    kept.push_back(std::make_unique<ZmtpPeer>(s.Port()));
    ASSERT_TRUE(kept.back()->SendRaw(NeverRequest(1)));
  }
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return s.server.RequestCount() == 4; }, 5s));
  std::vector<std::unique_ptr<ZmtpPeer>> beyond;
  for (int i = 0; i < 20; ++i) beyond.push_back(std::make_unique<ZmtpPeer>(s.Port(), ZmtpPeer::Raw{""}));
  EXPECT_FALSE(beyond.front()->Greeted(500ms)) << "a connection beyond the bound was accepted";
  EXPECT_FALSE(beyond.back()->ClosedWithin(100ms)) << "a connection beyond the bound was closed";
  EXPECT_EQ(s.server.ConnectionCount(), 4u);
  EXPECT_EQ(s.server.MadeRoomCount(), 0u);
  EXPECT_EQ(s.server.TurnedAwayCount(), 0u);
  EXPECT_EQ(log.Count(log4cplus::WARN_LOG_LEVEL,
                      "connections are open (at most 4), none of them idle: new connections wait in the listening "
                      "socket until one is"),
            1u)
      << log.Dump();
  ASSERT_TRUE(kept[0]->SendRaw(EchoRequest(2, "x")));
  EXPECT_TRUE(kept[0]->ReadMessage(2000ms).has_value()) << "a busy connection is not served at the bound";
  kept[0].reset();
  EXPECT_TRUE(beyond.front()->Greeted(2000ms)) << "the first that waited did not take the place that freed";
  EXPECT_FALSE(beyond[1]->Greeted(300ms)) << "a later one took it";
  kept.clear();
  beyond.clear();
  EXPECT_EQ(s.Client()->Call("Echo", nlohmann::json::array({"in again"})), "in again");
}

// At the bound, a new connection takes the place of an idle one (silent for a second at least): one
// still in its handshake first, then the one silent longest, whatever its kind (a ZeroMQ client that
// was served once, a peer of ZMTP 3.0 that is never pinged). A ZeroMQ client whose idle connection
// was closed reconnects by itself and is served again; a connection with a request in progress, or
// silent for less than a second, is never closed for a newcomer.
TEST(RequestReply, AtTheBoundANewConnectionTakesThePlaceOfAnIdleOne) {
  juv::wyv::rr::Server::Options options;
  options.maxConnections = 4;
  Served s(options);
  using vorn::testing::ZmtpPeer;
  vorn::common::LogCapture log;
  auto zeromq = s.Client();
  ASSERT_EQ(zeromq->Call("Echo", nlohmann::json::array({"first"})), "first");
  ZmtpPeer quiet(s.Port());  // ZMTP 3.0: never pinged
  ZmtpPeer busy(s.Port());
  ASSERT_TRUE(busy.SendRaw(NeverRequest(1)));
  ZmtpPeer mute(s.Port(), ZmtpPeer::Raw{""});  // never greets
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return s.server.ConnectionCount() == 4 && s.server.RequestCount() == 2; }, 5s));
  // The silent handshake goes first once it has been silent for a second, though it is the youngest.
  std::this_thread::sleep_for(1100ms);

  ZmtpPeer first(s.Port());
  EXPECT_TRUE(mute.ClosedWithin(2000ms)) << "the connection still in its handshake was kept";
  EXPECT_EQ(s.server.MadeRoomCount(), 1u);
  // Then the one silent longest: the ZeroMQ client's.
  ZmtpPeer second(s.Port());
  EXPECT_TRUE(vorn::testing::WaitFor([&] { return s.server.MadeRoomCount() >= 2; }, 2s));
  // The ZeroMQ client reconnects by itself: its new connection takes the place of the peer silent
  // longest now.
  EXPECT_TRUE(quiet.ClosedWithin(2000ms)) << "the ZeroMQ client's reconnection did not take the idle peer's place";
  EXPECT_EQ(zeromq->Call("Echo", nlohmann::json::array({"again"})), "again") << "the ZeroMQ client was not served again";
  EXPECT_EQ(s.server.MadeRoomCount(), 3u);
  EXPECT_EQ(s.server.TurnedAwayCount(), 0u);
  ASSERT_TRUE(busy.SendRaw(EchoRequest(2, "still here")));
  const auto reply = busy.ReadMessage(2000ms);
  ASSERT_TRUE(reply.has_value()) << "the busy connection was closed";
  EXPECT_NE(reply->back().find("still here"), std::string::npos);
  EXPECT_EQ(log.Count(log4cplus::WARN_LOG_LEVEL, "closed the idle connection of peer"), 1u) << log.Dump();
}

// A connection silent for less than a second is not closed for a newcomer, which waits: its client
// may have its next request on the way (a ZeroMQ client writes its first one as soon as the
// handshake is done, and would not send it again). The second runs from the reply it was sent, or
// from the end of its handshake: one whose handshake took longer than a second is not idle the
// moment it ends, and the request it then sends is served. Once the second is over, the newcomer
// takes its place. The newcomer's wait is checked only when it ended within that second; when it did
// not, a witness thread tells whether the host stalled the test (the attempt is made again, and said
// in the output) or the server took that long (the test fails).
TEST(RequestReply, AConnectionJustServedOrJustGreetedIsNotClosedForANewcomer) {
  using vorn::testing::ZmtpPeer;
  struct Case {
    const char* what;
    // Connects the peer and brings it to the point where it was last active (after `since`).
    std::function<void(std::unique_ptr<ZmtpPeer>& peer, int port, std::chrono::steady_clock::time_point& since)> bring;
    bool thenRequest;  // the peer then sends a request, answered while the newcomer waits
  };
  const std::string ping = ZmtpPeer::Frame(std::string("\x04PING\x00\x10", 7), false, true);
  const Case cases[] = {
      {"just answered",
       [](std::unique_ptr<ZmtpPeer>& made, int port, auto& since) {
         made = std::make_unique<ZmtpPeer>(port);
         since = std::chrono::steady_clock::now();
         ASSERT_TRUE(made->SendRaw(EchoRequest(1, "x")));
         ASSERT_TRUE(made->ReadMessage(2000ms).has_value());
       },
       false},
      {"its handshake ended after more than a second, its request not sent yet",
       [&ping](std::unique_ptr<ZmtpPeer>& made, int port, auto& since) {
         made = std::make_unique<ZmtpPeer>(port, ZmtpPeer::Raw{""});
         ASSERT_TRUE(made->Greeted(2000ms));
         std::this_thread::sleep_for(1100ms);  // a handshake slower than the grace, as a loaded client's
         since = std::chrono::steady_clock::now();
         // Its greeting, READY and a PING: the server's PONG says it has read the end of the handshake.
         ASSERT_TRUE(made->SendRaw(ZmtpPeer::Greeting(1) + ZmtpPeer::ReadyCommand() + ping));
         for (;;) {
           const auto frame = made->ReadFrame(2000ms);
           ASSERT_TRUE(frame.has_value()) << "no PONG after the handshake";
           if (frame->command && frame->body.rfind("\x04PONG", 0) == 0) break;
         }
       },
       true},
  };
  juv::wyv::rr::Server::Options options;
  options.maxConnections = 1;
  vorn::testing::StallWitness witness;
  constexpr auto kCheckedWithin = 900ms;  // of the peer's last activity: the connection is not idle yet
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Served> s;
    std::unique_ptr<ZmtpPeer> served, newcomer;
    bool greeted = false, checked = false;
    for (int attempt = 1; attempt <= 3 && !checked; ++attempt) {
      newcomer.reset();
      served.reset();
      s = std::make_unique<Served>(options);
      auto since = std::chrono::steady_clock::now();
      c.bring(served, s->Port(), since);
      if (::testing::Test::HasFatalFailure()) return;
      newcomer = std::make_unique<ZmtpPeer>(s->Port(), ZmtpPeer::Raw{""});
      greeted = newcomer->Greeted(300ms);
      const auto waited = std::chrono::steady_clock::now();
      if (waited - since < kCheckedWithin) {
        EXPECT_FALSE(greeted) << "the newcomer took the place of a connection active less than a second before";
        EXPECT_EQ(s->server.MadeRoomCount(), 0u);
        checked = true;
        continue;
      }
      const std::string seen =
          fmt::format("{} ms from the peer's last activity to the end of the newcomer's first wait", Ms(waited - since));
      ASSERT_TRUE(HostStalled(witness, {since, waited, waited - since, kCheckedWithin}, attempt, seen, "the server was that slow"));
    }
    if (!checked) {
      NoteHostStalled("left_out", fmt::format("left out: that a newcomer waits while the connection ({}) is silent for "
                                              "less than a second (the host stalled every attempt)",
                                              c.what));
    }
    if (c.thenRequest && !greeted) {
      ASSERT_TRUE(served->SendRaw(EchoRequest(2, "on its way")));
      const auto reply = served->ReadMessage(2000ms);
      ASSERT_TRUE(reply.has_value()) << "the request sent after the handshake was lost";
      EXPECT_NE(reply->back().find("on its way"), std::string::npos);
    }
    EXPECT_TRUE(greeted || newcomer->Greeted(3000ms)) << "the newcomer did not take the place of the idle connection";
    EXPECT_TRUE(served->ClosedWithin(1000ms));
    EXPECT_EQ(s->server.MadeRoomCount(), 1u);
  }
}

// At the bound, the idle connection closed for a newcomer is shut for writing and read until its
// peer closes its end: requests its client wrote before it saw that end (they crossed it) cannot be
// answered any more, but they are counted and logged with the peer's address, not dropped by the
// kernel unseen; a heartbeat before them is not one of them, and the newcomer is served meanwhile.
TEST(RequestReply, RequestsThatCrossTheEndOfAnIdleConnectionClosedForANewcomerAreCountedAndLogged) {
  using vorn::testing::ZmtpPeer;
  struct Case {
    const char* what;
    std::string crossing;    // what the idle peer writes once its connection was closed
    std::uint64_t requests;  // of them
  };
  const std::string ping = ZmtpPeer::Frame(std::string("\x04PING\x00\x10", 7), false, true);
  const std::string request = EchoRequest(2, "crossed");
  const Case cases[] = {
      {"a request", request, 1},
      {"two requests in one write", request + EchoRequest(3, "crossed too"), 2},
      {"the first bytes of a request", request.substr(0, 5), 1},
      {"a heartbeat, then a request", ping + request, 1},
  };
  juv::wyv::rr::Server::Options options;
  options.maxConnections = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Served s(options);
    vorn::common::LogCapture log;
    ZmtpPeer idle(s.Port());
    std::this_thread::sleep_for(1100ms);  // silent for the server's grace: idle
    ZmtpPeer newcomer(s.Port());          // greeted once it took the idle one's place
    ASSERT_EQ(s.server.MadeRoomCount(), 1u);
    // The idle peer writes without having read the end the server sent, as a client whose request
    // left as its connection was closed.
    ASSERT_TRUE(idle.SendRaw(c.crossing)) << "the idle connection was closed for reading too";
    ASSERT_TRUE(vorn::testing::WaitFor([&] { return s.server.LateRequestCount() >= c.requests; }, 5s))
        << s.server.LateRequestCount() << " of the " << c.requests
        << " requests that crossed the end of the connection counted after 5 s";
    EXPECT_EQ(s.server.LateRequestCount(), c.requests);
    EXPECT_TRUE(idle.ClosedWithin(2000ms)) << "the idle peer did not see its connection end";
    // Counted before its line is written.
    const std::string line = fmt::format("{} request{} of peer 127.0.0.1:", c.requests, c.requests == 1 ? "" : "s");
    EXPECT_TRUE(vorn::testing::WaitFor([&] { return log.Count(log4cplus::WARN_LOG_LEVEL, line) > 0; }, 2s))
        << log.Dump();
    EXPECT_EQ(log.Count(log4cplus::WARN_LOG_LEVEL, line), 1u) << log.Dump();
    EXPECT_EQ(log.Count(log4cplus::WARN_LOG_LEVEL, "ms after its idle connection (silent for "), 1u) << log.Dump();
    ASSERT_TRUE(newcomer.SendRaw(EchoRequest(4, "served")));
    const auto reply = newcomer.ReadMessage(2000ms);
    ASSERT_TRUE(reply.has_value()) << "the newcomer was not served";
    EXPECT_NE(reply->back().find("served"), std::string::npos);
    EXPECT_EQ(s.server.RequestCount(), 1u) << "a request that crossed the end was served";
  }
}

// A peer that does not read its queued output is as idle as one that says nothing, once its queue
// has not drained for the time given; before that, with none idle, a newcomer waits its turn. The
// wait is checked only when the peer's queue filled and the newcomer's wait ended within that time
// of the peer's first send; when they did not, a witness thread tells whether the host stalled the
// test (the attempt is made again, and said in the output) or the server took that long (the test
// fails).
TEST(RequestReply, AConnectionWhoseOutputDoesNotDrainGivesWayAtTheBound) {
  juv::wyv::rr::Server::Options options;
  options.maxConnections = 2;
  options.undrainedOutputTime = 4000ms;
  using vorn::testing::ZmtpPeer;
  vorn::testing::StallWitness witness;
  std::string burst;
  for (int i = 0; i < 4; ++i) burst += EchoRequest(7, std::string(60000, 'x'));
  std::unique_ptr<Served> s;
  std::unique_ptr<ZmtpPeer> busy, silent, newcomer;
  bool early = false, checked = false;
  for (int attempt = 1; attempt <= 3 && !checked; ++attempt) {
    newcomer.reset();
    silent.reset();
    busy.reset();
    s = std::make_unique<Served>(options);
    busy = std::make_unique<ZmtpPeer>(s->Port());
    ASSERT_TRUE(busy->SendRaw(NeverRequest(1)));
    // A peer that sends until the server stops reading it: its queue is full and stays so.
    silent = std::make_unique<ZmtpPeer>(s->Port());
    const auto sending = std::chrono::steady_clock::now();  // the queue is younger than this
    const bool stalled = SendUntilTheServerStopsReading(*silent, burst, s->server, 2000);
    ASSERT_TRUE(stalled) << "the server read all that a peer that reads nothing sent";
    ASSERT_GT(s->server.DroppedReplyCount(), 0u);
    newcomer = std::make_unique<ZmtpPeer>(s->Port(), ZmtpPeer::Raw{""});
    early = newcomer->Greeted(500ms);
    const auto waited = std::chrono::steady_clock::now();
    if (waited - sending < options.undrainedOutputTime) {
      EXPECT_FALSE(early) << "a newcomer took the place of a connection whose queue is young";
      checked = true;
      continue;
    }
    const std::string seen = fmt::format("{} ms from the peer's first send to the end of the newcomer's first wait",
                                         Ms(waited - sending));
    ASSERT_TRUE(HostStalled(witness, {sending, waited, waited - sending, options.undrainedOutputTime}, attempt, seen,
                            "the server took that long to stop reading a peer that does not read"));
  }
  if (!checked) {
    NoteHostStalled("left_out", "left out: that a newcomer waits while the queue of the peer that does not read is "
                               "young (the host stalled every attempt)");
  }
  EXPECT_TRUE(early || newcomer->Greeted(8000ms)) << "the newcomer did not take the place of the peer that does not read";
  EXPECT_TRUE(silent->ClosedWithin(1000ms)) << "the peer that does not read kept its place";
  EXPECT_EQ(s->server.MadeRoomCount(), 1u);
  EXPECT_EQ(s->server.TurnedAwayCount(), 0u);
}

// A peer that floods PINGs with long contexts and never reads is owed one PONG of a few bytes at a
// time: what the server holds stays within a frame it is reading and a PONG, the replies of another
// connection are not dropped for room the PONGs took, and that connection is served meanwhile.
TEST(RequestReply, APeerThatFloodsPingsAndNeverReadsCostsAFewBytes) {
  Served s;
  using vorn::testing::ZmtpPeer;
  ZmtpPeer flooder(s.Port(), 5s, 1);
  std::string burst;
  for (int i = 0; i < 256; ++i) burst += ZmtpPeer::Frame(std::string("\x04PING\x00\x10", 7) + std::string(4089, 'c'), false, true);
  auto client = s.Client();
  const std::string large(20000, 'r');
  std::size_t mostHeld = 0;
  const auto end = std::chrono::steady_clock::now() + 3s;
  for (int round = 0; std::chrono::steady_clock::now() < end; ++round) {
    ASSERT_TRUE(flooder.SendRaw(burst)) << "the flooder's PINGs were not read (round " << round << ")";
    mostHeld = std::max(mostHeld, s.server.HeldBytes());
    if (round % 20 == 0) {
      ASSERT_EQ(client->Call("Echo", nlohmann::json::array({large})), large);
    }
  }
  // At most a PING being read and a PONG, beside the other client's request (its count may lag its
  // reply by a moment).
  EXPECT_LE(mostHeld, 4096 + 64 + large.size() + 256) << "the server held the PONGs of a peer that does not read";
  EXPECT_EQ(s.server.DroppedReplyCount(), 0u);
  // What came back: PONGs whose context is cut to 16 bytes.
  const auto pong = flooder.ReadFrame(2000ms);
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->body, std::string("\x04PONG", 5) + std::string(16, 'c'));
}

// A request begun and not completed in time closes its sender, with one line; one completed in time
// is served.
TEST(RequestReply, ARequestNotCompleteInTimeClosesItsSender) {
  juv::wyv::rr::Server::Options options;
  options.requestTimeout = 1000ms;
  Served s(options);
  using vorn::testing::ZmtpPeer;
  vorn::common::LogCapture log;
  const std::string request = EchoRequest(1, std::string(5000, 'y'));
  ZmtpPeer slow(s.Port());
  ZmtpPeer stopped(s.Port());
  ASSERT_TRUE(stopped.SendRaw(request.substr(0, request.size() - 10)));
  ASSERT_TRUE(slow.SendRaw(request.substr(0, 100)));
  ASSERT_TRUE(slow.SendRaw(request.substr(100)));
  EXPECT_TRUE(slow.ReadMessage(2000ms).has_value());
  EXPECT_TRUE(stopped.ClosedWithin(5000ms)) << "the sender of half a request is still connected";
  EXPECT_EQ(s.server.TimedOutCount(), 1u);
  EXPECT_TRUE(log.WaitFor(log4cplus::WARN_LOG_LEVEL, "disconnected: a request not complete within 1000 ms", 2000ms))
      << log.Dump();
  EXPECT_TRUE(vorn::testing::WaitFor([&] { return s.server.HeldBytes() == 0; }, 2s));

  // A peer that sends for three times the limit without a pause, its pieces ending within frames,
  // completes frame after frame: none of them took the limit, and it stays. When it was held up as
  // long as the limit inside a frame, or closed, a witness thread tells whether the host stalled it
  // (it is a slow peer indeed: the attempt is made again with a new peer, and said in the output)
  // or the server did, by not reading it (the test fails).
  vorn::testing::StallWitness witness;
  std::string frames;
  for (int i = 0; i < 16; ++i) frames += ZmtpPeer::Frame(std::string("\x04PING\x00\x10", 7) + std::string(4000, 's'), false, true);
  const std::size_t frameBytes = frames.size() / 16;
  const auto heldUpAfter = options.requestTimeout * 9 / 10;
  std::uint64_t timedOut = s.server.TimedOutCount();  // the sender of half a request
  bool judged = false;
  const std::size_t connections = s.server.ConnectionCount();
  for (int attempt = 1; attempt <= 3 && !judged; ++attempt) {
    auto streaming = std::make_unique<ZmtpPeer>(s.Port(), 5s, 1);
    const auto began = std::chrono::steady_clock::now();
    const auto until = began + 3 * options.requestTimeout;
    std::size_t at = 0;
    // The longest wait from the end of one send to the end of the next (the peer's pause and its send).
    std::chrono::steady_clock::duration longestGap{0};
    auto last = began, gapFrom = began, gapTo = began;
    // The peer's own part of a frame's time: its pauses between the sends of the frame's pieces, less
    // what the host took of them (the witness's lateness there, which counts once, as the host's), not
    // the sends themselves (a send waits while the server does not read). The most of any frame.
    std::chrono::steady_clock::duration ownInFrame{0}, mostOwnInFrame{0};
    bool open = true;
    while (open && std::chrono::steady_clock::now() < until) {
      const std::string piece = frames.substr(at, 1000);
      const auto sending = std::chrono::steady_clock::now();
      const auto pause =
          std::max(std::chrono::steady_clock::duration{0}, (sending - last) - witness.Within(last, sending).total);
      ownInFrame = at % frameBytes == 0 ? std::chrono::steady_clock::duration{0} : ownInFrame + pause;
      open = streaming->SendRaw(piece);
      const auto now = std::chrono::steady_clock::now();
      mostOwnInFrame = std::max(mostOwnInFrame, ownInFrame);
      if (open && (at / frameBytes + 1) * frameBytes <= at + piece.size()) ownInFrame = {};  // a frame ended in it
      at = (at + piece.size()) % frames.size();
      if (now - last > longestGap) {
        longestGap = now - last;
        gapFrom = last;
        gapTo = now;
      }
      last = now;
      std::this_thread::sleep_for(1ms);  // the pace of the stream, so that reads end within frames
    }
    if (open && longestGap < heldUpAfter) {
      ASSERT_TRUE(streaming->SendRaw(frames.substr(at) + EchoRequest(2, "still here")));
      const auto reply = streaming->ReadMessage(2000ms);
      ASSERT_TRUE(reply.has_value()) << "the streaming peer was closed";
      EXPECT_NE(reply->back().find("still here"), std::string::npos);
      judged = true;
      continue;
    }
    if (open) {
      // Held up: the longest wait went past the time after which the peer may rightly be closed.
      const std::string seen = fmt::format("the streaming peer's sends stalled for {} ms", Ms(longestGap));
      ASSERT_TRUE(HostStalled(witness, {gapFrom, gapTo, longestGap, heldUpAfter}, attempt, seen,
                              "the server held up a peer whose frames each came in time"));
    } else {
      // Closed (or a send waited 10 s): the server timed a frame at the limit at least, of which the
      // peer's own pauses took at most mostOwnInFrame; the rest is the host's or the server's. That
      // time ended at the close and the server looks at its times every 100 ms: the stall that would
      // explain it lies within the two limits before the close was seen.
      const std::string seen =
          fmt::format("the streaming peer was {} (its own pauses within a frame took {} ms at most, its longest wait "
                      "between two sends {} ms)",
                      streaming->Ended() ? "closed" : "not read for 10 s", Ms(mostOwnInFrame), Ms(longestGap));
      ASSERT_TRUE(HostStalled(witness,
                              {std::max(began, last - 2 * options.requestTimeout), last, options.requestTimeout,
                               mostOwnInFrame},
                              attempt, seen, "the server closed a peer whose frames each came in time"));
    }
    // A peer the host held up past the limit is closed rightly: counted once it is gone.
    streaming.reset();
    ASSERT_TRUE(vorn::testing::WaitFor([&] { return s.server.ConnectionCount() == connections; }, 2s));
    timedOut = s.server.TimedOutCount();
  }
  if (!judged) {
    NoteHostStalled("left_out", "left out: that a peer whose frames each come in time stays (the host stalled every attempt)");
    GTEST_SKIP() << "the host stalled the streaming peer in every attempt (see the notes above)";
  }
  EXPECT_EQ(s.server.TimedOutCount(), timedOut) << "a peer whose frames each came in time was closed";
}

// Requests begun and never completed that hold the bound on all requests: a new client whose request
// takes the total past it is served, and the connection holding the most of an unfinished request
// gives way, not the newcomer.
TEST(RequestReply, AtTheBoundOnHeldRequestsTheLargestUnfinishedRequestGivesWay) {
  Served s;
  using vorn::testing::ZmtpPeer;
  using juv::wyv::rr::Server;
  constexpr std::size_t kHolding = Server::kMaxRequestBytes - 10;
  const std::size_t holders = Server::kMaxHeldRequestBytes / (kHolding - Server::kRequestShareBytes);
  std::vector<std::unique_ptr<ZmtpPeer>> held;
  const std::string part = ZmtpPeer::Frame("", true) + ZmtpPeer::Header(Server::kMaxRequestBytes, false) +
                           std::string(kHolding, 'h');
  for (std::size_t i = 0; i < holders; ++i) {
    held.push_back(std::make_unique<ZmtpPeer>(s.Port()));
    ASSERT_TRUE(held.back()->SendRaw(part));
  }
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return s.server.HeldBytes() >= holders * kHolding; }, 10s))
      << s.server.HeldBytes() << " bytes held";
  EXPECT_EQ(s.server.RefusedPeerCount(), 0u) << "the holders alone are within the bound";
  // A request that takes the total past the bound.
  const std::size_t room = Server::kMaxHeldRequestBytes - holders * (kHolding - Server::kRequestShareBytes);
  const std::string text(room + Server::kRequestShareBytes + 65536, 'n');
  ZmtpPeer newcomer(s.Port());
  ASSERT_TRUE(newcomer.SendRaw(EchoRequest(1, text)));
  const auto reply = newcomer.ReadMessage(10000ms);
  ASSERT_TRUE(reply.has_value()) << "the newcomer's request was not answered";
  EXPECT_NE(reply->back().find(text), std::string::npos);
  EXPECT_EQ(s.server.RefusedPeerCount(), 1u);
  std::size_t closed = 0;
  for (auto& peer : held) closed += peer->ClosedWithin(100ms) ? 1 : 0;
  EXPECT_EQ(closed, 1u) << "one holder gives way";
}

// Each reason a peer is refused for has its first line at once, though other peers were refused for
// other reasons just before (an operator whose client uses CURVE learns why); a reason that repeats
// writes no more lines, and peers that invent reasons write a bounded number of lines.
TEST(RequestReply, EachReasonForRefusingAPeerHasItsOwnLine) {
  Served s;
  using vorn::testing::ZmtpPeer;
  vorn::common::LogCapture log;
  struct Case {
    const char* what;
    std::string bytes;
    const char* line;
  };
  const Case cases[] = {
      {"HTTP", "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(40, ' '), "not a ZeroMQ peer (no ZMTP signature)"},
      {"CURVE", ZmtpPeer::Greeting(0, "CURVE"), "security mechanism 'CURVE' is not served (NULL only)"},
      {"PLAIN", ZmtpPeer::Greeting(0, "PLAIN"), "security mechanism 'PLAIN' is not served (NULL only)"},
      {"PUB", ZmtpPeer::Greeting() + ZmtpPeer::ReadyCommand("PUB"), "a PUB socket cannot talk to a ROUTER (DEALER or REQ)"},
      {"SUB", ZmtpPeer::Greeting() + ZmtpPeer::ReadyCommand("SUB"), "a SUB socket cannot talk to a ROUTER (DEALER or REQ)"},
      {"a bad READY", ZmtpPeer::Greeting() + ZmtpPeer::Frame(std::string("\x05READY\x0bSocket-Type", 17), false, true),
       "a malformed READY command"},
  };
  for (int repeat = 0; repeat < 3; ++repeat) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      ZmtpPeer peer(s.Port(), ZmtpPeer::Raw{c.bytes});
      ASSERT_TRUE(peer.ClosedWithin(2000ms));
      if (repeat == 0) {
        EXPECT_TRUE(log.WaitFor(log4cplus::WARN_LOG_LEVEL, c.line, 1000ms)) << log.Dump();
      }
    }
  }
  for (const auto& c : cases) EXPECT_EQ(log.Count(log4cplus::WARN_LOG_LEVEL, c.line), 1u) << c.what << "\n" << log.Dump();
  // Invented socket types: one reason between them, whatever their names.
  for (char a = 'A'; a <= 'Z'; ++a) {
    for (char b = 'A'; b <= 'B'; ++b) {
      ZmtpPeer peer(s.Port(), ZmtpPeer::Raw{ZmtpPeer::Greeting() + ZmtpPeer::ReadyCommand(std::string{'X', a, b})});
      ASSERT_TRUE(peer.ClosedWithin(2000ms));
    }
  }
  std::size_t lines = 0;
  for (const auto& r : log.Records()) lines += r.logger == "wyv.rr" ? 1 : 0;
  EXPECT_EQ(lines, std::size(cases) + 1) << log.Dump();
  EXPECT_EQ(log.Count(log4cplus::WARN_LOG_LEVEL, "an unknown socket type cannot talk to a ROUTER (DEALER or REQ)"), 1u);
}

// Without a descriptor for a waiting connection, the server takes it with its spare descriptor and
// closes it at once, counting it; when even the spare could not be made, it pauses accepting without
// counting anything, and makes the spare again once descriptors are free.
//
// Runs in a fresh process of its own (the test program started again for this test alone), where
// nothing but the test and its server opens or closes descriptors: in the test process, the ZeroMQ
// context's threads close the sockets of a client an earlier test has just dropped some time after
// the client is gone, and a descriptor freed so after the test filled the table gives the server a
// spare it must not have. The lowered limit and the descriptors that fill it end with that process.
// Exits 0 when every check held; else 1, with the checks that did not on stderr.
[[noreturn]] void RunOutOfDescriptors() {
  std::string failed;
  auto check = [&](bool held, const char* what) {
    if (!held) failed += fmt::format("{}\n", what);
  };
  vorn::common::RaiseDescriptorLimit();  // before the test lowers the limit: a server would raise it again
  {
    // A server that serves a peer, before the descriptors run out: the undefined-behaviour
    // sanitizer's check of an object's dynamic type opens a pipe the first time it meets the type,
    // which it cannot once no descriptor is left (it then reports the server's thread as invalid).
    const int port = vorn::testing::FreeTcpPort();
    juv::wyv::rr::Server before(fmt::format("hmq.rr://127.0.0.1:{}/app/", port), true);
    vorn::testing::ZmtpPeer peer(port);
    // And a line through the console's appender, whose line buffer is such a type too.
    VORN_LOG_AT(log4cplus::Logger::getRoot(), log4cplus::FATAL_LOG_LEVEL, "descriptors run out next");
  }
  // Sockets of the clients, made before the descriptors run out.
  std::vector<int> clients;
  for (int i = 0; i < 2; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  std::vector<int> filler;
  auto fill = [&](std::size_t leave) {
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    for (std::size_t i = 0; i < leave && !filler.empty(); ++i) {
      ::close(filler.back());
      filler.pop_back();
    }
  };
  auto release = [&] {
    for (int fd : filler) ::close(fd);
    filler.clear();
  };
  // A limit a little above what the process has open, so that filling it is quick.
  std::size_t open = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
  rlimit low{};
  if (::getrlimit(RLIMIT_NOFILE, &low) != 0) std::_Exit(2);
  low.rlim_cur = std::min<rlim_t>(low.rlim_cur, open + 256);
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) std::_Exit(2);
  const std::string endpoint = fmt::format("hmq.rr://127.0.0.1:{}/app/", vorn::testing::FreeTcpPort());
  fill(3);  // the listening socket, the epoll set and the eventfd: no spare
  auto server = std::make_unique<juv::wyv::rr::Server>(endpoint, true);
  auto connect = [&](int fd) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(juv::wyv::rr::ParseEndpoint(endpoint).port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  };
  check(connect(clients[0]), "the first client could not connect: it waits in the listening socket");
  pollfd first{clients[0], POLLIN, 0};
  check(::poll(&first, 1, 500) == 0, "the first client was closed without a spare descriptor");
  check(server->TurnedAwayCount() == 0, "a connection was turned away without a spare descriptor");
  release();
  // The waits below are for the server's thread to take its turn, which a loaded host can hold back
  // for seconds: what they check is what the server did, not how soon.
  check(vorn::testing::WaitFor([&] { return server->ConnectionCount() == 1; }, 20s), "the first client was not accepted");
  fill(0);  // the spare was made again when accepting began again
  check(connect(clients[1]), "the second client could not connect");
  pollfd second{clients[1], POLLIN, 0};
  check(::poll(&second, 1, 20000) == 1, "the second client was not turned away within 20 s");
  check(server->TurnedAwayCount() == 1, "not one connection was turned away");
  release();
  server.reset();
  std::fputs(failed.c_str(), stderr);
  std::_Exit(failed.empty() ? 0 : 1);
}

TEST(RequestReply, WithoutDescriptorsTheSpareTurnsAConnectionAwayAndIsMadeAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunOutOfDescriptors(), ::testing::ExitedWithCode(0), "");
}

// Ten seconds (or more, until 10,000 were answered) of malformed requests as fast as one connection
// sends them, and of peers of the wrong kind reconnecting in a loop, write a few lines with counts, not
// one per request or connection.
TEST(RequestReply, AFloodOfBadRequestsAndRefusedPeersWritesAFewLines) {
  Served s;
  using vorn::testing::ZmtpPeer;
  vorn::common::LogCapture log;
  std::atomic<bool> flooding{true}, readerEnded{false};
  std::atomic<std::uint64_t> answered{0}, reconnected{0};
  std::thread reader;
  {
    ZmtpPeer bad(s.Port());
    reader = std::thread([&] {
      while (flooding && bad.ReadMessage(10s)) ++answered;
      readerEnded = true;  // the flood's connection closed, or no reply for 10 s
    });
    std::thread router([&] {
      while (flooding) {
        ZmtpPeer wrongKind(s.Port(), ZmtpPeer::Raw{ZmtpPeer::Greeting() + ZmtpPeer::ReadyCommand("ROUTER")});
        if (wrongKind.ClosedWithin(2000ms)) ++reconnected;
      }
    });
    std::string burst;
    for (int i = 0; i < 1000; ++i) burst += ZmtpPeer::Request("not json");
    // Ten seconds at least, and until the counts below are reached (a loaded host serves fewer in ten
    // seconds), within 50 s: inside a minute, so each cause's spell has not yet come to its line with
    // the count.
    // The server reads no more of the connection while it answers the requests it has read, which
    // took a loaded host over ten seconds: the sender waits for room in short spells, and sends the
    // rest of a burst it could not send whole.
    const auto begun = std::chrono::steady_clock::now();
    std::string_view rest;
    while (!readerEnded) {
      if (rest.empty()) rest = burst;
      std::size_t sent = 0;
      bad.SendRaw(rest, 500ms, &sent);
      rest.remove_prefix(sent);
      const auto now = std::chrono::steady_clock::now();
      if (now >= begun + 50s || (now >= begun + 10s && answered >= 10000 && reconnected >= 100)) break;
    }
    flooding = false;
    router.join();
    reader.join();
  }
  std::size_t lines = 0;
  for (const auto& r : log.Records()) lines += r.logger == "wyv.rr" ? 1 : 0;
  EXPECT_GE(answered.load(), 10000u) << "the flood was not served";
  EXPECT_GE(reconnected.load(), 100u);
  EXPECT_LE(lines, 30u) << answered.load() << " bad requests and " << reconnected.load() << " refused peers wrote "
                        << lines << " lines:\n" << log.Dump();
  EXPECT_EQ(s.Client()->Call("Echo", nlohmann::json::array({"served"})), "served");
}

// The call after one that timed out gets its own reply, not the late reply of the one before, which
// comes while it waits: 3.4 s after its call, 0.4 s into the next call's wait, which its own reply
// ends a second later. (A reply time of 150 ms there failed at a load of 36 to 90: the next call's
// request came to the server 714 ms after the call, refused as past its deadline.)
TEST(RequestReply, ASilentServiceMakesTheCallTimeOutAndALateReplyIsDropped) {
  Served s;
  auto client = s.Client(150ms);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(vorn::testing::ThrownText<juv::wyv::rr::TimeoutException>([&] { client->Call("Never", nlohmann::json::array()); }),
            fmt::format("No reply from {}Cmds to Never within 150 ms", s.endpoint));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
  EXPECT_THROW(client->Call("Drop", nlohmann::json::array()), juv::wyv::rr::TimeoutException)
      << "a dropped promise is not answered";
  auto patient = s.Client(3000ms);
  EXPECT_THROW(patient->Call("Later", nlohmann::json::array({3400, "too late"})), juv::wyv::rr::TimeoutException);
  EXPECT_EQ(patient->Call("Later", nlohmann::json::array({1000, "fresh"})), "fresh");
}

// A program binds its endpoint first and registers its services after: a request that comes in
// meanwhile waits in the socket and is answered by its service, not told that it is unknown.
TEST(RequestReply, ARequestBeforeServingStartsWaitsForTheRegisteredService) {
  const std::string endpoint = fmt::format("hmq.rr://127.0.0.1:{}/app/", vorn::testing::FreeTcpPort());
  juv::wyv::rr::Server server(endpoint, /*serveNow=*/false);
  auto client = juv::wyv::rr::createClient<TestClient>(endpoint + "Cmds", ReplyTime(5000ms));
  auto reply = std::async(std::launch::async, [&] { return client->Call("Echo", nlohmann::json::array({"early"})); });
  EXPECT_EQ(reply.wait_for(200ms), std::future_status::timeout) << "answered before the server serves";
  server.RegisterService("Cmds", std::make_shared<TestService>());
  server.StartServing();
  server.StartServing();  // a second start changes nothing
  EXPECT_EQ(reply.get(), "early");
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(RequestReply, AClientWithoutServerTimesOut) {
  auto client = juv::wyv::rr::createClient<TestClient>(
      fmt::format("hmq.rr://127.0.0.1:{}/Cmds", vorn::testing::FreeTcpPort()), ReplyTime(100ms));
  EXPECT_THROW(client->Call("Echo", nlohmann::json::array({"x"})), juv::wyv::rr::TimeoutException);
  client->close();
  EXPECT_TRUE(client->isClosed());
  EXPECT_EQ(vorn::testing::ThrownText<juv::wyv::WyvException>([&] { client->Call("Echo", nlohmann::json::array({"x"})); }),
            fmt::format("Request/reply client of {} is closed", client->getUri()));
}

TEST(RequestReply, ConcurrentCallersEachGetTheirOwnReply) {
  Served s;
  constexpr int kCallers = 8, kCalls = 20;
  std::vector<std::thread> callers;
  std::atomic<int> right{0};
  std::vector<std::string> wrong(kCallers);
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      // What is judged is whose reply each caller gets, not its time: a slow build's late reply is
      // waited for, and a failure is reported, never thrown out of the thread.
      auto client = s.Client(30000ms);
      for (int k = 0; k < kCalls; ++k) {
        const std::string text = fmt::format("caller {} call {}", c, k);
        try {
          // Replies complete in another order than the requests arrived.
          const auto reply = client->Call("Later", nlohmann::json::array({(k * 7 + c) % 5, text}));
          if (reply == text) ++right;
          else wrong[static_cast<std::size_t>(c)] = reply + " for " + text;
        } catch (const std::exception& e) {
          wrong[static_cast<std::size_t>(c)] = std::string(e.what()) + " for " + text;
          return;
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(right.load(), kCallers * kCalls);
  for (const auto& w : wrong) EXPECT_EQ(w, "");
}

// Replies completed by one worker thread, as an application's event loop completes them, while
// more requests keep arriving: the worker sends each reply itself, and a request whose arrival that
// send took notice of must still be served (else its caller times out).
TEST(RequestReply, RepliesSentFromAnotherThreadDoNotHoldBackArrivingRequests) {
  class QueuedService : public juv::wyv::rr::RrEntity {
   public:
    QueuedService() : m_worker([this] { Work(); }) {}
    ~QueuedService() override {
      {
        std::lock_guard lock(m_mutex);
        m_stop = true;
      }
      m_wake.notify_one();
      m_worker.join();
    }
    const InterfaceDesc& GetInterfaceDescription() const override {
      static const InterfaceDesc iface = [] {
        InterfaceDesc d;
        d.name = "test::Queued";
        d.commands.push_back({"Echo", {{"text", TypeDesc::Basic(K::kString)}}, "answered by the worker",
                              [](juv::wyv::rr::RrEntity& e, const nlohmann::json& a) {
                                return dynamic_cast<QueuedService&>(e).Queue(a[0].get<std::string>());
                              }});
        return d;
      }();
      return iface;
    }
    juv::wyv::future<std::string> Queue(std::string text) {
      juv::wyv::promise<std::string> p;
      auto f = p.get_future();
      {
        std::lock_guard lock(m_mutex);
        m_queue.emplace_back(std::move(p), std::move(text));
      }
      m_wake.notify_one();
      return f;
    }

   private:
    void Work() {
      std::unique_lock lock(m_mutex);
      for (;;) {
        m_wake.wait(lock, [&] { return m_stop || !m_queue.empty(); });
        if (m_stop) return;
        auto [p, text] = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        p.set_value(text);
        lock.lock();
      }
    }
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::pair<juv::wyv::promise<std::string>, std::string>> m_queue;
    bool m_stop = false;
    std::thread m_worker;
  };
  class QueuedClient : public juv::wyv::rr::ClientBase {
   public:
    QueuedClient(const std::string& uri, const juv::wyv::rr::qos::QosList& qos, const juv::wyv::Properties& p)
        : ClientBase(uri, qos, p, QueuedService().GetInterfaceDescription(), nullptr) {}
  };

  const std::string endpoint = fmt::format("hmq.rr://127.0.0.1:{}/", vorn::testing::FreeTcpPort());
  juv::wyv::rr::Server server(endpoint);
  server.RegisterService("Queued", std::make_shared<QueuedService>());
  constexpr int kCallers = 4, kCalls = 300;
  std::vector<std::thread> callers;
  std::vector<std::string> failures(kCallers);
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      auto client = juv::wyv::rr::createClient<QueuedClient>(endpoint + "Queued", ReplyTime(3000ms));
      for (int k = 0; k < kCalls && failures[static_cast<std::size_t>(c)].empty(); ++k) {
        const std::string text = fmt::format("caller {} call {}", c, k);
        try {
          if (const auto reply = client->Call("Echo", nlohmann::json::array({text})); reply != text) {
            failures[static_cast<std::size_t>(c)] = "got '" + reply + "' for '" + text + "'";
          }
        } catch (const std::exception& e) {
          failures[static_cast<std::size_t>(c)] = text + ": " + e.what();
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(server.RequestCount(), std::uint64_t{kCallers * kCalls});
}

TEST(RequestReply, EndpointsAndReplyTimesAreChecked) {
  struct Case { const char* uri; const char* host; int port; const char* path; };
  const Case good[] = {{"hmq.rr://127.0.0.1:14002/", "127.0.0.1", 14002, "/"},
                       {"hmq.rr://localhost:14001/vornsup/", "127.0.0.1", 14001, "/vornsup/"},
                       {"hmq.rr://0.0.0.0:1/x", "*", 1, "/x"},
                       {"hmq.rr://host.example:65535", "host.example", 65535, "/"}};
  for (const auto& c : good) {
    SCOPED_TRACE(c.uri);
    const auto e = juv::wyv::rr::ParseEndpoint(c.uri);
    EXPECT_EQ(e.host, c.host);
    EXPECT_EQ(e.port, c.port);
    EXPECT_EQ(e.path, c.path);
  }
  struct Bad { const char* uri; const char* reason; };
  const Bad bad[] = {{"tcp://127.0.0.1:1/", "it must begin with \"hmq.rr://\""},
                     {"hmq.rr://127.0.0.1/", "no port (HOST:PORT)"},
                     {"hmq.rr://:14002/", "no host"},
                     {"hmq.rr://127.0.0.1:0/", "port '0' is not a number from 1 to 65535"},
                     {"hmq.rr://127.0.0.1:70000/", "port '70000' is not a number from 1 to 65535"},
                     {"hmq.rr://127.0.0.1:12x/", "port '12x' is not a number from 1 to 65535"}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(vorn::testing::ThrownText<juv::wyv::WyvException>([&] { juv::wyv::rr::ParseEndpoint(c.uri); }),
              fmt::format("Malformed request/reply endpoint '{}': {}", c.uri, c.reason));
  }
  for (int ms : {0, -5}) {
    EXPECT_EQ(vorn::testing::ThrownText<std::invalid_argument>([&] { juv::wyv::rr::qos::ReplyTime(std::chrono::milliseconds(ms)); }),
              fmt::format("Reply time must be above 0 ms, got {} ms", ms));
  }
  EXPECT_EQ(juv::wyv::rr::qos::ReplyTimeOf({}), 5000ms);
  EXPECT_THROW(TestClient("hmq.rr://127.0.0.1:1/", {}, {}), juv::wyv::WyvException) << "a URI without a service name";
}

TEST(RequestReply, ASecondServerOnTheSamePortFailsClearly) {
  Served s;
  const auto text = vorn::testing::ThrownText<juv::wyv::WyvException>([&] { juv::wyv::rr::Server again(s.endpoint); });
  EXPECT_NE(text.find("Cannot serve request/reply endpoint '" + s.endpoint + "'"), std::string::npos) << text;
  EXPECT_NE(text.find("Address already in use"), std::string::npos) << text;
}

// A client of the one-command service of the last-reply server (tools/lastReplyServer.cpp).
class LastClient : public juv::wyv::rr::ClientBase {
 public:
  LastClient(const std::string& uri, const juv::wyv::rr::qos::QosList& qos)
      : ClientBase(uri, qos, {}, Describe(), nullptr) {}
  static const InterfaceDesc& Describe() {
    static const InterfaceDesc iface = [] {
      InterfaceDesc d;
      d.name = "test::Last";
      d.commands.push_back({"Last", {}, "", nullptr});
      return d;
    }();
    return iface;
  }
};

// A process that answers a request from another thread and then ends at once (an application
// answering its exit command) still delivers that reply: the server sends what was completed
// before its destruction and lets it leave before the socket closes. Several processes, as the
// reply and the end of the process race.
TEST(RequestReply, AReplyCompletedRightBeforeTheProcessEndsReachesItsCaller) {
  constexpr int kRounds = 12;
  vorn::testing::TempDir dir;
  int answered = 0;
  std::string lost;
  for (int round = 0; round < kRounds; ++round) {
    const std::string endpoint = fmt::format("hmq.rr://127.0.0.1:{}/app/", vorn::testing::FreeTcpPort());
    vorn::testing::Program server(WYV_RR_LAST_REPLY_SERVER, {endpoint}, dir.Path(), fmt::format("server{}", round));
    ASSERT_TRUE(server.WaitForOutput("serving")) << "round " << round << ": " << server.Out() << server.Err();
    LastClient client(endpoint + "Last", ReplyTime(5000ms));
    std::string reply;
    try {
      reply = client.Call("Last", nlohmann::json::array());
    } catch (const std::exception& e) {
      reply = e.what();
    }
    EXPECT_EQ(server.Wait(), 0) << "round " << round << ": " << server.Err();
    if (reply == "bye") {
      ++answered;
    } else if (lost.empty()) {
      lost = fmt::format("round {}: {}", round, reply);
    }
  }
  EXPECT_EQ(answered, kRounds) << "first lost reply: " << lost;
}

// A client that sends requests far faster than they are answered has a few of them taken as
// requests at a time (those in progress and a few waiting, each counted with its entry's cost); the
// others wait as the bytes they came as, or in its own socket. Requests without a body are no
// cheaper: thousands of them in one read make no entry each.
TEST(RequestReply, AFewRequestsOfAConnectionWaitAndEachCountsItsEntry) {
  using juv::wyv::rr::Server;
  Served s;
  using vorn::testing::ZmtpPeer;
  ZmtpPeer pipeliner(s.Port());
  std::string burst;
  for (std::uint64_t i = 1; i <= Server::kMaxInProgressPerPeer; ++i) burst += NeverRequest(i);
  for (int i = 0; i < 16000; ++i) burst += ZmtpPeer::Request("");
  ASSERT_TRUE(pipeliner.SendRaw(burst, 5000ms));
  const std::size_t taken = Server::kMaxInProgressPerPeer + Server::kMaxWaitingPerPeer;
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return s.server.RequestCount() >= taken; }, 5s))
      << s.server.RequestCount() << " requests taken";
  // Another client is served meanwhile; by then the server has read what it reads of the burst.
  EXPECT_EQ(s.Client()->Call("Echo", nlohmann::json::array({"beside"})), "beside");
  EXPECT_EQ(s.server.RequestCount(), taken + 1) << "more requests of the burst were taken than may wait";
  EXPECT_GE(s.server.HeldBytes(), Server::kMaxWaitingPerPeer * Server::kRequestOverheadBytes)
      << "the waiting requests, empty as they are, count nothing";
  EXPECT_LE(s.server.HeldBytes(), Server::kReadChunkBytes + Server::kRequestShareBytes);
}

// A request that still waits for room among the requests in progress when its client leaves goes
// with the connection unrun; each is counted among the dropped replies and named in a line, the
// 1st and 10th of them only.
TEST(RequestReply, ARequestLeftWaitingByAClientThatLeftIsCountedAndNamed) {
  using juv::wyv::rr::Server;
  using vorn::testing::ZmtpPeer;
  Served s;
  vorn::common::LogCapture log;
  std::string burst;
  for (std::uint64_t i = 1; i <= Server::kMaxInProgressPerPeer; ++i) burst += NeverRequest(i);
  burst += EchoRequest(99, "left behind");
  const auto dropped = s.server.DroppedReplyCount();
  constexpr int kClients = 12;
  for (int i = 0; i < kClients; ++i) {
    const auto requests = s.server.RequestCount();
    auto peer = std::make_unique<ZmtpPeer>(s.Port());  // a client killed, or closing with replies unread
    ASSERT_TRUE(peer->SendRaw(burst, 5000ms));
    ASSERT_TRUE(vorn::testing::WaitFor(
        [&] { return s.server.RequestCount() >= requests + Server::kMaxInProgressPerPeer + 1; }, 10s))
        << "client " << i << ": " << s.server.RequestCount() - requests << " requests taken, not "
        << Server::kMaxInProgressPerPeer + 1;
    peer->Reset();  // its Echo waits behind its eight requests in progress
  }
  EXPECT_TRUE(vorn::testing::WaitFor([&] { return s.server.DroppedReplyCount() >= dropped + kClients; }, 10s))
      << s.server.DroppedReplyCount() - dropped << " of the " << kClients << " requests left waiting counted";
  const std::string line = "request '/app/Cmds' 'Echo' of a client that left was dropped, not run: it still waited "
                           "for room among the requests in progress (";
  EXPECT_TRUE(log.WaitFor(log4cplus::WARN_LOG_LEVEL, line + "10 such requests dropped so far)", 5000ms)) << log.Dump();
  EXPECT_EQ(log.Count(log4cplus::WARN_LOG_LEVEL, line), 2u) << log.Dump();
  EXPECT_EQ(log.Count(log4cplus::WARN_LOG_LEVEL, line + "1 such request dropped so far)"), 1u) << log.Dump();
  EXPECT_EQ(s.Client()->Call("Echo", nlohmann::json::array({"served"})), "served");
}

// Traffic is commands and whole requests: a command between a request's delimiter and its body
// breaks the request, and its sender is reset at once, with the reason in the log.
TEST(RequestReply, ACommandInsideARequestResetsItsSender) {
  Served s;
  using vorn::testing::ZmtpPeer;
  vorn::common::LogCapture log;
  const std::string commands[] = {std::string("\x04PING\x00\x10", 7), std::string("\x04PONG", 5),
                                  std::string("\x05HELLO", 6), std::string("\x06INVENT", 7)};
  for (const auto& command : commands) {
    SCOPED_TRACE(command.substr(1));
    ZmtpPeer peer(s.Port(), 5s, 1);
    ASSERT_TRUE(peer.SendRaw(ZmtpPeer::Frame("", true) + ZmtpPeer::Frame(command, false, true)));
    EXPECT_TRUE(peer.ClosedWithin(2000ms)) << "a peer that sent a command inside a request is still connected";
  }
  EXPECT_EQ(s.server.RefusedPeerCount(), std::size(commands));
  EXPECT_TRUE(log.WaitFor(log4cplus::WARN_LOG_LEVEL, "disconnected: a command frame inside a message", 1000ms))
      << log.Dump();
  EXPECT_EQ(s.Client()->Call("Echo", nlohmann::json::array({"served"})), "served");
}

// At the bound, neither heartbeats nor a request that does not come whole make a connection busy: a
// peer that sends PINGs between requests and nothing else, or one that began a request and trickles
// or stalls it, gives its place to a newcomer within about a second.
TEST(RequestReply, PeersSendingOnlyHeartbeatsOrPartsOfARequestGiveWayAtTheBound) {
  using vorn::testing::ZmtpPeer;
  struct Case {
    const char* what;
    std::string first;  // sent once
    std::string beat;   // then every 100 ms
  };
  const std::string request = EchoRequest(1, std::string(200, 'r'));
  const Case cases[] = {
      {"PINGs between requests", "", ZmtpPeer::Frame(std::string("\x04PING\x00\x10", 7), false, true)},
      {"a request begun, then nothing", request.substr(0, 20), ""},
      {"a request trickled a byte at a time", request.substr(0, 20), "r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    juv::wyv::rr::Server::Options options;
    options.maxConnections = 1;
    Served s(options);
    ZmtpPeer holder(s.Port(), 5s, 1);
    ASSERT_TRUE(holder.SendRaw(c.first));
    std::atomic<bool> beating{!c.beat.empty()};
    std::thread beat([&] {
      while (beating && holder.SendRaw(c.beat, 1000ms)) std::this_thread::sleep_for(100ms);  // the peer's pace
    });
    ZmtpPeer newcomer(s.Port(), ZmtpPeer::Raw{""});
    EXPECT_TRUE(newcomer.Greeted(5000ms)) << "the peer kept its place at the bound";
    EXPECT_TRUE(holder.ClosedWithin(2000ms));
    beating = false;
    beat.join();
    EXPECT_EQ(s.server.MadeRoomCount(), 1u);
  }
}

// A reply larger than a connection's bound is answered with an error that names the bound (counted,
// logged once), and the connection goes on; one within the bound is sent whole.
TEST(RequestReply, AReplyLargerThanAConnectionsBoundIsAnsweredWithAnError) {
  using juv::wyv::rr::Server;
  Served s;
  vorn::common::LogCapture log;
  auto client = s.Client(5000ms);
  for (int i = 0; i < 3; ++i) {
    try {
      const std::string reply = client->Call("Big", nlohmann::json::array({1310720}));
      ADD_FAILURE() << "a reply of " << reply.size() << " bytes went out beyond the bound";
    } catch (const juv::wyv::rr::RemoteException& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind("reply of 13107", 0), 0u) << text;
      EXPECT_NE(text.find(fmt::format(" bytes exceeds the bound of {}", Server::kMaxQueuedReplyBytes)), std::string::npos)
          << text;
    }
  }
  EXPECT_EQ(client->Call("Echo", nlohmann::json::array({"after"})), "after");
  EXPECT_EQ(client->Call("Big", nlohmann::json::array({1000000})).size(), 1000000u);
  EXPECT_EQ(s.server.DroppedReplyCount(), 3u);
  EXPECT_EQ(log.Count(log4cplus::WARN_LOG_LEVEL, "exceeds the bound of 1048576: an error reply was sent instead"), 1u)
      << log.Dump();
}

// Peers that ask for replies and never read them (a receive buffer of 4 KiB), each connecting again
// with the same asks when the server ends its connection, until destroyed.
class NonReaders {
 public:
  NonReaders(int port, std::size_t count, std::string asks)
      : m_thread([this, port, count, asks = std::move(asks)] { Run(port, count, asks); }) {}
  ~NonReaders() {
    m_running = false;
    m_thread.join();
  }
  NonReaders(const NonReaders&) = delete;
  NonReaders& operator=(const NonReaders&) = delete;
  std::size_t Reconnects() const { return m_reconnects.load(); }
  // Peers whose every ask was sent.
  std::size_t Asked() const { return m_asked.load(); }

 private:
  void Run(int port, std::size_t count, const std::string& asks) {
    std::vector<std::unique_ptr<vorn::testing::ZmtpPeer>> peers(count);
    while (m_running) {
      for (auto& p : peers) {
        if (!m_running) break;
        if (p && !p->Ended()) continue;
        try {
          if (p) ++m_reconnects;
          p = std::make_unique<vorn::testing::ZmtpPeer>(port, 5000ms);
          p->SetReceiveBuffer(4096);
          if (p->SendRaw(asks, 1000ms)) ++m_asked;
        } catch (const std::exception&) {
          p.reset();  // no greeting within its time: made again in the next round
        }
      }
      std::this_thread::sleep_for(10ms);  // the peers' round
    }
  }

  std::atomic<bool> m_running{true};
  std::atomic<std::size_t> m_reconnects{0};
  std::atomic<std::size_t> m_asked{0};
  std::thread m_thread;  // last: starts once the members above are made
};

// Waits until the queued replies are at their bound and the peers that do not read are known as such:
// one has given way (its queue stood still), or the total has stood still for a second and a half.
bool TotalPinnedByNonReaders(const juv::wyv::rr::Server& server, const NonReaders& peers) {
  std::size_t lastHeld = 0;
  auto lastChange = std::chrono::steady_clock::now();
  return vorn::testing::WaitFor(
      [&] {
        const std::size_t held = server.HeldBytes();
        const auto now = std::chrono::steady_clock::now();
        if (held != lastHeld) {
          lastHeld = held;
          lastChange = now;
        }
        return held + 2 * 1024 * 1024 >= juv::wyv::rr::Server::kMaxQueuedReplyBytesTotal &&
               (peers.Reconnects() > 0 || now - lastChange >= 1500ms);
      },
      30s);
}

// At the bound on queued replies, a connection that does not read gives way to a fresh client's
// reply: beside 48 peers that ask for replies of 19 to 190 KB, 5 MB each (more than a connection's
// bound and what the kernel holds for it), read none of them and ask again when they give way, the
// fresh client's reply of 40 KB goes out whole. (Its client waits 30 s: the reply waits for a queue
// that stood still for Options::undrainedOutputTime, 5 s, and its request for its turn behind the
// requests of the others read before it, which a loaded host carries out slowly: 15 s on two cores
// beside busy loops in the sanitizer's build.)
TEST(RequestReply, AtTheBoundOnQueuedRepliesAConnectionThatDoesNotReadGivesWay) {
  using juv::wyv::rr::Server;
  Served s;
  vorn::common::LogCapture log;
  std::string asks;
  std::uint64_t id = 1;
  for (int round = 0; round < 4; ++round) {
    for (unsigned bytes : {190000u, 190000u, 190000u, 190000u, 100000u, 100000u, 100000u, 100000u, 50000u, 50000u,
                           19000u, 19000u, 19000u, 19000u}) {
      asks += BigRequest(id++, bytes);
    }
  }
  NonReaders readers(s.Port(), 48, asks);
  ASSERT_TRUE(TotalPinnedByNonReaders(s.server, readers)) << s.server.HeldBytes() << " bytes held";
  // Within the total, beside the requests each reader's stream keeps.
  EXPECT_LE(s.server.HeldBytes(), Server::kMaxQueuedReplyBytesTotal + 48 * (Server::kReadChunkBytes + 4096));
  auto client = s.Client(30000ms);
  EXPECT_EQ(client->Call("Big", nlohmann::json::array({40000})).size(), 40000u);
  EXPECT_TRUE(log.WaitFor(log4cplus::WARN_LOG_LEVEL,
                          "ms when the replies queued for all connections reached 33554432 bytes", 1000ms))
      << log.Dump();
  EXPECT_NE(log.Dump().find("it read none of its replies ("), std::string::npos) << log.Dump();
  EXPECT_GE(s.server.RefusedPeerCount(), 1u);
}

// A connection whose queue shrinks, however slowly, is not idle: at the bound, a newcomer waits while
// its client reads a long series of replies, and takes its place once it stops reading. That the
// newcomer waited is checked only when the reader never waited as long as 8/10 of the time after
// which a queue that does not shrink is idle; when it did, a witness thread tells whether the host
// stalled the reader (the attempt is made again, and said in the output) or the server stopped
// writing to it (the test fails).
TEST(RequestReply, AConnectionReadingItsRepliesSlowlyKeepsItsPlace) {
  juv::wyv::rr::Server::Options options;
  options.maxConnections = 1;
  options.undrainedOutputTime = 1000ms;
  using vorn::testing::ZmtpPeer;
  vorn::testing::StallWitness witness;
  const auto checkedBelow = options.undrainedOutputTime * 8 / 10;
  std::string asks;
  for (std::uint64_t i = 1; i <= 9; ++i) asks += BigRequest(i, 100000);
  std::unique_ptr<Served> s;
  std::unique_ptr<ZmtpPeer> reader, newcomer;
  bool checked = false;
  for (int attempt = 1; attempt <= 3 && !checked; ++attempt) {
    newcomer.reset();
    reader.reset();
    s = std::make_unique<Served>(options);
    reader = std::make_unique<ZmtpPeer>(s->Port());
    reader->SetReceiveBuffer(65536);
    ASSERT_TRUE(reader->SendRaw(asks));
    newcomer = std::make_unique<ZmtpPeer>(s->Port(), ZmtpPeer::Raw{""});
    // 3 s of reading 8 KiB every 50 ms: about 500 KB of the 900 KB of replies.
    const auto start = std::chrono::steady_clock::now();
    auto last = start, gapFrom = start, gapTo = start;
    std::chrono::steady_clock::duration longestGap{0};
    std::size_t read = 0;
    while (std::chrono::steady_clock::now() - start < 3s) {
      read += reader->Drain(8192, 1000ms);
      const auto now = std::chrono::steady_clock::now();
      if (now - last > longestGap) {
        longestGap = now - last;
        gapFrom = last;
        gapTo = now;
      }
      last = now;
      std::this_thread::sleep_for(50ms);  // the reader's pace
    }
    if (longestGap < checkedBelow) {
      ASSERT_GT(read, 100000u) << "the reader got nothing to read";
      EXPECT_FALSE(newcomer->Greeted(0ms)) << "a newcomer took the place of a connection that reads its replies";
      EXPECT_EQ(s->server.MadeRoomCount(), 0u);
      checked = true;
      continue;
    }
    // The reader's queue may rightly have been taken for one that does not drain (and the reader
    // closed before it read much).
    const std::string seen = fmt::format("the reader waited {} ms between two reads of its replies", Ms(longestGap));
    ASSERT_TRUE(HostStalled(witness, {gapFrom, gapTo, longestGap, checkedBelow}, attempt, seen,
                            "the server stopped writing to a connection that reads its replies"));
  }
  if (!checked) {
    NoteHostStalled("left_out", "left out: that a connection reading its replies slowly keeps its place (the host "
                               "stalled every attempt)");
  }
  // It stops reading: its queue no longer shrinks, and the newcomer takes its place.
  EXPECT_TRUE(newcomer->Greeted(5000ms)) << "the newcomer did not take the place of a connection that stopped reading";
  EXPECT_TRUE(reader->ClosedWithin(2000ms));
  EXPECT_EQ(s->server.MadeRoomCount(), 1u);
}

// Peers inventing mechanism names, 50 a second for a minute, make one reason between them: a CURVE
// peer in the middle of the flood is named in the log within a second, and the flood writes a few
// lines.
TEST(RequestReply, ARealRefusalIsNamedWithinASecondAmidAFloodOfInventedNames) {
  Served s;
  using vorn::testing::ZmtpPeer;
  vorn::common::LogCapture log;
  auto invented = [](int i) {  // letters only: numbers do not make a reason of their own anyway
    std::string name = "X";
    for (int n = i; n > 0; n /= 26) name += static_cast<char>('A' + n % 26);
    return name;
  };
  std::atomic<bool> flooding{true};
  std::atomic<int> sent{0};
  std::thread flood([&] {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; flooding && std::chrono::steady_clock::now() - start < 60s; ++i) {
      ZmtpPeer peer(s.Port(), ZmtpPeer::Raw{ZmtpPeer::Greeting(0, invented(i))});
      (void)peer.ClosedWithin(2000ms);
      ++sent;
      std::this_thread::sleep_until(start + i * 20ms);  // 50 a second
    }
  });
  // In the middle of the minute.
  const bool midway = vorn::testing::WaitFor([&] { return sent.load() >= 1500; }, 50s);
  EXPECT_TRUE(midway) << sent.load() << " sent";
  if (midway) {
    {
      ZmtpPeer curve(s.Port(), ZmtpPeer::Raw{ZmtpPeer::Greeting(0, "CURVE")});
      EXPECT_TRUE(curve.ClosedWithin(2000ms));
    }
    EXPECT_TRUE(log.WaitFor(log4cplus::WARN_LOG_LEVEL, "security mechanism 'CURVE' is not served (NULL only)", 1000ms))
        << "a CURVE peer amid " << sent.load() << " invented mechanisms was not named within a second";
  } else {
    flooding = false;  // the flood did not go at its pace: stop it rather than wait out its minute
  }
  flood.join();
  std::size_t lines = 0;
  for (const auto& r : log.Records()) lines += r.logger == "wyv.rr" ? 1 : 0;
  EXPECT_GE(sent.load(), 2500);
  EXPECT_LE(lines, 4u) << sent.load() << " invented mechanisms and a CURVE peer wrote " << lines << " lines:\n"
                       << log.Dump();
}

// A handler sees the connection its request came on: each connection its own number, the same for
// every request of one connection, and none outside a handler.
TEST(RequestReplyCosts, HandlersSeeTheConnectionTheirRequestCameOn) {
  Served s;
  auto first = s.Client();
  auto second = s.Client();
  const std::string a = first->Call("Origin", nlohmann::json::array());
  const std::string b = second->Call("Origin", nlohmann::json::array());
  EXPECT_NE(a, "0");
  EXPECT_NE(b, "0");
  EXPECT_NE(a, b);
  EXPECT_EQ(first->Call("Origin", nlohmann::json::array()), a);
  Served other;  // another server of the process numbers its connections apart
  EXPECT_NE(other.Client()->Call("Origin", nlohmann::json::array()), a);
  EXPECT_EQ(juv::wyv::rr::RequestOrigin(), 0u);
}

std::string KeepRequest(std::uint64_t id, const std::string& text) {
  return vorn::testing::ZmtpPeer::Request(
      juv::wyv::rr::envelope::EncodeRequest(id, "/app/Cmds", "Keep", nlohmann::json::array({text})));
}

// A request in progress holds its bytes until its reply is sent: 40 requests of 1 MB each, kept in
// progress by their service until the test lets it answer, would pass the bound on what requests may
// hold. Those beyond it wait in their senders' sockets, unread (nobody is refused for sending whole
// requests), the server holds no more than the bound, and another client is served; as the replies
// are sent, the others are read, and every one is answered. Then nothing is held.
TEST(RequestReplyCosts, RequestsInProgressCountAgainstTheBoundUntilTheirRepliesAreSent) {
  using juv::wyv::rr::Server;
  using vorn::testing::ZmtpPeer;
  Served s;
  constexpr int kPeers = 40;
  const std::string text(1'000'000, 't');
  // What each counts beyond its share in progress: its body (the request less its two frame headers)
  // and the overhead.
  const std::size_t each = KeepRequest(1, text).size() - 2 - 9 + Server::kRequestOverheadBytes - Server::kRequestShareBytes;
  const std::size_t fit = Server::kMaxHeldRequestBytes / each;
  std::vector<std::unique_ptr<ZmtpPeer>> peers;
  std::vector<std::future<bool>> sent;
  std::size_t mostHeld = 0;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<ZmtpPeer>(s.Port()));
    sent.push_back(std::async(std::launch::async, [&peer = *peers.back(), request = KeepRequest(1, text)] {
      return peer.SendRaw(request, 30000ms);
    }));
  }
  ASSERT_TRUE(vorn::testing::WaitFor(
      [&] {
        mostHeld = std::max(mostHeld, s.server.HeldBytes());
        return s.server.RequestCount() >= fit;
      },
      10s))
      << s.server.RequestCount() << " requests taken, " << s.server.RefusedPeerCount() << " peers refused";
  EXPECT_EQ(s.Client()->Call("Echo", nlohmann::json::array({"beside"})), "beside");
  mostHeld = std::max(mostHeld, s.server.HeldBytes());
  EXPECT_EQ(s.server.RequestCount(), fit + 1) << "requests in progress held more than the bound";
  EXPECT_EQ(s.server.RefusedPeerCount(), 0u);
  EXPECT_LE(mostHeld, Server::kMaxHeldRequestBytes + kPeers * Server::kRequestShareBytes + Server::kReadChunkBytes);
  // The replies: each peer gets its count, the service answering what it holds as it comes.
  std::atomic<bool> answering{true};
  std::thread answerer([&] {
    while (answering) {
      s.service->AnswerKept();
      std::this_thread::sleep_for(20ms);  // the service's pace
    }
  });
  std::size_t answered = 0;
  for (auto& peer : peers) {
    const auto reply = peer->ReadMessage(10000ms);
    if (!reply) continue;
    EXPECT_NE(reply->back().find("\"1000000\""), std::string::npos) << reply->back();
    ++answered;
  }
  answering = false;
  answerer.join();
  for (auto& f : sent) EXPECT_TRUE(f.get()) << "a peer could not send its whole request";
  EXPECT_EQ(answered, static_cast<std::size_t>(kPeers));
  EXPECT_EQ(s.server.RefusedPeerCount(), 0u);
  EXPECT_TRUE(vorn::testing::WaitFor([&] { return s.server.HeldBytes() == 0; }, 5s))
      << s.server.HeldBytes() << " bytes held after every reply was sent";
}

// Clients that pipeline requests of 1 MiB and read their replies are never reset for the bound on
// what requests hold: 30 connections each sending 8 of them at once (240 MiB against a bound of
// 32 MiB) wait for room in turn. Their service holds the requests until the server holds what the
// bound lets it (an operator's fresh connection and request beside them are answered within a second),
// then answers one
// every 5 ms: 240 of 240 replies, and what the server holds stays within the bound (beside each
// connection's share).
TEST(RequestReplyCosts, ClientsPipeliningRequestsOfAMebibyteGetEveryReplyWithinTheBound) {
  using juv::wyv::rr::Server;
  using vorn::testing::ZmtpPeer;
  constexpr int kClients = 30;
  constexpr int kEach = 8;
  Served s;
  const std::string text(Server::kMaxRequestBytes - 200, 'g');
  std::string burst;
  for (std::uint64_t id = 1; id <= kEach; ++id) burst += KeepRequest(id, text);
  std::atomic<std::size_t> mostHeld{0};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      mostHeld = std::max(mostHeld.load(), s.server.HeldBytes());
      std::this_thread::sleep_for(2ms);  // the sampling period
    }
  });
  std::vector<std::unique_ptr<ZmtpPeer>> clients;
  std::vector<std::future<int>> replies;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<ZmtpPeer>(s.Port()));
    replies.push_back(std::async(std::launch::async, [&peer = *clients.back(), &burst] {
      std::thread sender([&] { (void)peer.SendRaw(burst, 30000ms); });
      int read = 0;
      while (read < kEach && peer.ReadMessage(30000ms).has_value()) ++read;
      sender.join();
      return read;
    }));
  }
  // The operator's bound. The server parses each request on its I/O thread as it completes, so the
  // operator's request may wait for those that complete with it; the sanitizers' build parses many
  // times slower (0.07 s beside them in the optimised build, 0.5 to 1.9 s in the sanitizers' as
  // measured on a loaded host), and is held to 3 s.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr auto kOperatorBound = 3000ms;
#else
  constexpr auto kOperatorBound = 1000ms;
#endif
  // At the bound: the requests in progress hold all but a request's worth of it.
  const bool atTheBound = vorn::testing::WaitFor(
      [&] { return s.server.HeldBytes() + 2 * Server::kMaxRequestBytes >= Server::kMaxHeldRequestBytes; }, 30s);
  EXPECT_TRUE(atTheBound) << s.server.HeldBytes() << " bytes held, " << s.server.RequestCount() << " requests taken";
  vorn::testing::StallWitness witness;
  std::string late;
  for (int attempt = 1; atTheBound && attempt <= 3; ++attempt) {
    // A fresh connection of the operator's: its handshake and its request, as the server serves them
    // (a client library's own start on a loaded host is not the server's time).
    const auto from = std::chrono::steady_clock::now();
    const auto waitsFrom = vorn::testing::CpuWaits::Of(::getpid(), "rr-io");
    std::string reply;
    try {
      ZmtpPeer operatorPeer(s.Port());
      if (operatorPeer.SendRaw(EchoRequest(1, "operator"))) {
        if (const auto answer = operatorPeer.ReadMessage(5000ms)) reply = answer->back();
      }
    } catch (const std::exception& e) {
      reply = e.what();
    }
    const auto took = std::chrono::steady_clock::now() - from;
    EXPECT_NE(reply.find("\"reply\":\"operator\""), std::string::npos) << reply;
    std::cout << fmt::format("the operator's request beside them: {} ms\n", Ms(took));
    if (took <= kOperatorBound) {
      late.clear();
      break;
    }
    // The server's I/O thread parses the requests that complete: a host that gives it less than a CPU
    // keeps it waiting for one, which the witness, a sleeper, hardly sees.
    const auto judged = witness.Judge({from, from + took, took, kOperatorBound});
    const auto waited = vorn::testing::CpuWaits::Of(::getpid(), "rr-io").LongestSince(waitsFrom);
    late = fmt::format("the operator's request took {} ms ({}; the server's I/O thread waited {} ms for a CPU)",
                       Ms(took), judged.text, waited.count());
    if (!judged.hostStalled && waited < took - kOperatorBound) break;
    NoteHostStalled(fmt::format("operator_stalled_{}", attempt), fmt::format("attempt {}: {}: the host stalled; made again", attempt, late));
    late.clear();
  }
  EXPECT_EQ(late, "") << "beside 30 clients pipelining requests of 1 MiB";
  std::atomic<bool> answering{true};
  std::thread answerer([&] {
    while (answering) {
      s.service->AnswerOldest();
      std::this_thread::sleep_for(5ms);  // the service's pace: what a request of 1 MiB costs an event loop
    }
  });
  int answered = 0;
  for (auto& r : replies) answered += r.get();
  answering = false;
  answerer.join();
  sampling = false;
  sampler.join();
  EXPECT_EQ(answered, kClients * kEach);
  EXPECT_LE(mostHeld.load(), Server::kMaxHeldRequestBytes + (kClients + 1) * Server::kRequestShareBytes + Server::kReadChunkBytes)
      << "what the server held";
  EXPECT_EQ(s.server.RefusedPeerCount(), 0u);
  EXPECT_EQ(s.server.TimedOutCount(), 0u);
  for (auto& c : clients) EXPECT_FALSE(c->Ended()) << "a client that pipelined whole requests was reset";
  std::cout << fmt::format("30 clients x 8 requests of 1 MiB: {} of {} replies, {} bytes held at most\n", answered,
                           kClients * kEach, mostHeld.load());
}

// A connection holds the room its received bytes take, never a size announced: peers that each send
// a request's header announcing 1,000,000 bytes and part of it, then nothing or a byte every 500 ms
// (connecting again when closed), hold no more than what they sent, and a client that sends 8
// requests of 200 KB at once and reads the replies takes at most twice its time alone for a round,
// the median of nine, and is never reset:
//   - 300 peers that sent 100 bytes, then nothing;
//   - 40 peers that sent 100 bytes, then a byte every 500 ms: their requests grow, but their bytes
//     do not come as a whole request's do, so none is granted the room it announced (each was granted
//     all it announced with its next byte, and the client waited for their 10 s request clocks);
//   - 40 peers that sent 200 KB at once (granted the room they announced, as their bytes came), then
//     a byte every 500 ms: once the client waits for room, each gives back what it was granted and
//     did not receive.
// The trickling peers' request clocks are longer than the test, so that none of them ends by its
// time while the client waits.
// A median past that bound only through rounds the host stalled (the witness's lateness within a
// round, or the time the server's thread waited for a CPU in it, covers how far it went past) is
// measured again, three times at most, with a note.
// A round of the server's thread reads the connections with nothing begun first: a small request
// that becomes ready beside connections whose requests of a megabyte are begun (their bytes ready
// before it) is read before any of theirs. The server's thread is held by a service (Gate.Hold) while
// the bytes come, so that all are ready at the next round; held again by the small request, the
// bytes the server holds show whether a begun request was read before it. Before, the connections
// were read in the order they became ready, each a chunk of 64 KiB, the small request after them.
TEST(RequestReplyCosts, AConnectionWithNothingBegunIsReadBeforeThoseWithARequestBegun) {
  using juv::wyv::rr::Server;
  using vorn::testing::ZmtpPeer;
  constexpr std::size_t kLarge = 6;
  constexpr std::size_t kFirst = 200'000;  // of each large request, read before the server is held
  Served s;
  auto gate = std::make_shared<GateService>(), smallGate = std::make_shared<GateService>();
  s.server.RegisterService("Gate", gate);
  s.server.RegisterService("SmallGate", smallGate);
  const auto hold = [](const char* service) {
    return ZmtpPeer::Request(
        juv::wyv::rr::envelope::EncodeRequest(1, fmt::format("/app/{}", service), "Hold", nlohmann::json::array()));
  };
  const std::string large = vorn::testing::ZmtpPeer::Request(juv::wyv::rr::envelope::EncodeRequest(
      2, "/app/Cmds", "Size", nlohmann::json::array({std::string(Server::kMaxRequestBytes - 200, 'l')})));
  std::vector<std::unique_ptr<ZmtpPeer>> peers;
  for (std::size_t i = 0; i < kLarge; ++i) {
    peers.push_back(std::make_unique<ZmtpPeer>(s.Port()));
    ASSERT_TRUE(peers.back()->SendRaw(large.substr(0, kFirst), 5000ms));
  }
  // All of them but their delimiters (2 bytes each), which the server does not keep.
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return s.server.HeldBytes() >= kLarge * (kFirst - 2); }, 10s))
      << "the server held " << s.server.HeldBytes() << " bytes of the " << kLarge * kFirst << " sent after 10 s";
  ZmtpPeer holder(s.Port()), small(s.Port());
  ASSERT_TRUE(holder.SendRaw(hold("Gate")));
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return gate->Holding(); }, 10s)) << "the server's thread was not held";
  // The rest of each large request, a chunk of it at least in the server's socket, then the small one.
  std::atomic<std::size_t> chunksSent{0};
  std::vector<std::thread> senders;
  for (auto& peer : peers) {
    senders.emplace_back([&, &peer = *peer] {
      const bool first = peer.SendRaw(large.substr(kFirst, Server::kReadChunkBytes), 10000ms);
      ++chunksSent;
      if (first) (void)peer.SendRaw(large.substr(kFirst + Server::kReadChunkBytes), 30000ms);
    });
  }
  const bool sent = vorn::testing::WaitFor([&] { return chunksSent.load() == kLarge; }, 10s);
  ASSERT_TRUE(small.SendRaw(hold("SmallGate")));
  const std::size_t heldBefore = s.server.HeldBytes();
  gate->Release();
  const bool smallRead = vorn::testing::WaitFor([&] { return smallGate->Holding(); }, 10s);
  const std::size_t heldAtSmall = s.server.HeldBytes();
  smallGate->Release();
  for (auto& t : senders) t.join();
  ASSERT_TRUE(sent) << chunksSent.load() << " of " << kLarge << " large senders sent a chunk more in 10 s";
  ASSERT_TRUE(smallRead) << "the small request was not read within 10 s of the server's release";
  EXPECT_LT(heldAtSmall, heldBefore + Server::kReadChunkBytes / 2)
      << "the server held " << heldAtSmall - std::min(heldAtSmall, heldBefore)
      << " bytes more when it read the small request: a request begun was read before it";
  const auto released = small.ReadMessage(5000ms);
  ASSERT_TRUE(released.has_value()) << "the small request had no reply";
  EXPECT_NE(released->back().find("released"), std::string::npos) << released->back();
  for (std::size_t i = 0; i < kLarge; ++i) {
    const auto reply = peers[i]->ReadMessage(10000ms);
    ASSERT_TRUE(reply.has_value()) << "large request " << i << " had no reply";
    EXPECT_NE(reply->back().find(std::to_string(Server::kMaxRequestBytes - 200)), std::string::npos)
        << "large request " << i << ": " << reply->back().substr(0, 200);
  }
}

TEST(RequestReplyCosts, PeersThatAnnounceMoreThanTheySendHoldNoRoomAndABehavingClientKeepsItsPace) {
  using juv::wyv::rr::Server;
  using vorn::testing::ZmtpPeer;
  struct Case {
    const char* what;
    std::size_t peers;
    std::size_t sent;                    // of the 1,000,000 bytes announced, at once
    bool trickles;                       // a byte every 500 ms after them
    std::size_t mostHeld;                // what the peers' requests hold between them, at most
  };
  const Case cases[] = {
      {"300 peers that sent 100 bytes, then nothing", 300, 100, false, 300 * 200},
      {"40 peers that sent 100 bytes, then a byte every 500 ms", 40, 100, true, 40 * 200},
      {"40 peers that sent 200 KB, then a byte every 500 ms", 40, 200'000, true, 40 * 201'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Peers that trickle are not ended by their requests' clocks while the test runs: the client is
    // not to wait for those clocks to make its room.
    Server::Options options;
    if (c.trickles) {
      options.requestTimeout = 60s;
      options.requestWallTimeout = 120s;
    }
    Served s(options);
    ZmtpPeer client(s.Port());
    std::string round;
    for (std::uint64_t id = 1; id <= 8; ++id) {
      round += ZmtpPeer::Request(juv::wyv::rr::envelope::EncodeRequest(
          id, "/app/Cmds", "Size", nlohmann::json::array({std::string(200000, 'n')})));
    }
    std::string failure;
    auto timeRound = [&] {
      const auto from = std::chrono::steady_clock::now();
      std::thread sender([&] {
        if (!client.SendRaw(round, 30000ms)) failure = "the round could not be sent";
      });
      int read = 0;
      for (; read < 8 && failure.empty(); ++read) {
        const auto reply = client.ReadMessage(10000ms);
        if (!reply || reply->back().find("\"200000\"") == std::string::npos) break;
      }
      sender.join();
      if (read < 8 && failure.empty()) failure = fmt::format("{} of 8 replies", read);
      return std::chrono::steady_clock::now() - from;
    };
    struct Round {
      std::chrono::steady_clock::time_point from;
      std::chrono::steady_clock::duration took;
      std::chrono::milliseconds serverWaited;  // for a CPU, the server's thread (rr-io)
    };
    auto timeRounds = [&](int count) {
      std::vector<Round> rounds;
      for (int i = 0; i < count && failure.empty(); ++i) {
        const auto waits = vorn::testing::CpuWaits::Of(::getpid(), "rr-io");
        const auto from = std::chrono::steady_clock::now();
        const auto took = timeRound();
        rounds.push_back({from, took, vorn::testing::CpuWaits::Of(::getpid(), "rr-io").LongestSince(waits)});
      }
      return rounds;
    };
    auto median = [](const std::vector<Round>& rounds) {
      std::vector<std::chrono::steady_clock::duration> took;
      for (const auto& r : rounds) took.push_back(r.took);
      std::sort(took.begin(), took.end());
      return took.empty() ? std::chrono::steady_clock::duration{} : took[took.size() / 2];
    };
    (void)timeRounds(2);  // warm up
    const auto alone = median(timeRounds(9));

    const ZmtpPeer::Raw announce{ZmtpPeer::Greeting() + ZmtpPeer::ReadyCommand() + ZmtpPeer::Frame("", true) +
                                 ZmtpPeer::Header(1'000'000, false) + std::string(c.sent, 'a')};
    std::atomic<std::size_t> connects{0};
    std::atomic<int> trickled{0};  // the rounds of a byte each sent
    // Stopped and joined when the case ends, however it ends.
    std::jthread announcers([&](const std::stop_token& stop) {
      std::vector<std::unique_ptr<ZmtpPeer>> peers(c.peers);
      auto nextByte = std::chrono::steady_clock::now() + 500ms;
      while (!stop.stop_requested()) {
        for (auto& p : peers) {
          if (p && !p->Ended()) continue;
          p = std::make_unique<ZmtpPeer>(s.Port(), announce);
          ++connects;
        }
        if (c.trickles && std::chrono::steady_clock::now() >= nextByte) {
          // A byte each, as far as the socket takes it at once (a peer the server does not read
          // keeps its byte in its socket).
          for (auto& p : peers) (void)p->SendRaw("t", 0ms);
          nextByte += 500ms;
          ++trickled;
        }
        std::this_thread::sleep_for(50ms);  // the announcers' look for those closed, and their pace
      }
    });
    ASSERT_TRUE(vorn::testing::WaitFor([&] { return s.server.ConnectionCount() >= c.peers + 1; }, 20s))
        << s.server.ConnectionCount() << " connections";
    ASSERT_TRUE(vorn::testing::WaitFor([&] { return s.server.HeldBytes() >= c.peers * c.sent; }, 20s))
        << "the peers' bytes were not all read: " << s.server.HeldBytes() << " bytes held, not " << c.peers * c.sent;
    // Two rounds of their bytes after the first: each peer's request grew since it began.
    if (c.trickles) {
      ASSERT_TRUE(vorn::testing::WaitFor([&] { return trickled >= 2; }, 5s));
    }
    vorn::testing::StallWitness witness;
    std::chrono::steady_clock::duration beside{};
    for (int attempt = 1; failure.empty(); ++attempt) {
      const auto rounds = timeRounds(9);
      beside = median(rounds);
      if (beside <= 2 * alone || !failure.empty()) break;
      // The median is past the bound when five rounds or more are: those the host stalled are left aside.
      std::size_t over = 0, stalled = 0;
      std::string other;
      for (const auto& r : rounds) {
        if (r.took <= 2 * alone) continue;
        ++over;
        const auto judged = witness.Judge({r.from, r.from + r.took, r.took, 2 * alone});
        if (judged.hostStalled || r.serverWaited >= r.took - 2 * alone) {
          ++stalled;
        } else if (other.empty()) {
          other = fmt::format("; one not stalled took {} ms ({}; the server's thread waited {} ms for a CPU)",
                              Ms(r.took), judged.text, r.serverWaited.count());
        }
      }
      const auto text = fmt::format("a round beside the peers took {} ms (median), {} ms alone: {} of 9 rounds past "
                                    "twice that, {} of them stalled by the host{}",
                                    Ms(beside), Ms(alone), over, stalled, other);
      if (over - stalled > rounds.size() / 2) {
        ADD_FAILURE() << text;
        break;
      }
      if (attempt > 3) {
        NoteHostStalled("left_out", fmt::format("left out: that a round beside {} takes at most twice its time alone "
                                                "(the host stalled it 4 times)",
                                                c.what));
        break;
      }
      NoteHostStalled(fmt::format("host_stalled_{}", attempt),
                      fmt::format("attempt {}: {}: the host stalled; made again", attempt, text));
    }
    const std::size_t held = s.server.HeldBytes();
    announcers.request_stop();
    announcers.join();
    EXPECT_EQ(failure, "");
    EXPECT_FALSE(client.Ended()) << "the behaving client was reset";
    EXPECT_EQ(s.server.RefusedPeerCount(), 0u);
    EXPECT_LE(held, c.mostHeld) << "what the peers' requests held, beside the client's";
    std::cout << fmt::format("a round of 8 requests of 200 KB: {} us alone, {} us beside {} ({} connections made); {} "
                             "bytes held\n",
                             std::chrono::duration_cast<std::chrono::microseconds>(alone).count(),
                             std::chrono::duration_cast<std::chrono::microseconds>(beside).count(), c.what,
                             connects.load(), held);
  }
}

// At the bound on what requests hold, only bytes that make no progress give way: a request begun whose
// sender sent nothing more for a second. Connections holding whole requests that wait their turn (here
// behind requests in progress of all connections at their bound) do not, nor one holding a few bytes
// of a frame (within its share), nor the one whose request finds no room: it waits, unread, until the
// request that does not grow has given way, then its request is read.
TEST(RequestReplyCosts, AtTheBoundOnHeldRequestsOnlyARequestThatDoesNotGrowGivesWay) {
  using juv::wyv::rr::Server;
  using juv::wyv::rr::envelope::EncodeRequest;
  using vorn::testing::ZmtpPeer;
  // The request that does not grow is not to end by its time limits while a slow build sends the
  // others.
  Server::Options options;
  options.requestTimeout = 60s;
  options.requestWallTimeout = 120s;
  Served s(options);
  vorn::common::LogCapture log;
  // 32 connections keep 8 requests each in progress: all connections' requests in progress are at
  // their bound, so a connection's requests after its first wait.
  std::vector<std::unique_ptr<ZmtpPeer>> blockers;
  std::string nevers;
  for (std::uint64_t id = 1; id <= Server::kMaxInProgressPerPeer; ++id) nevers += NeverRequest(id);
  for (std::uint32_t i = 0; i < Server::kMaxInProgress / Server::kMaxInProgressPerPeer; ++i) {
    blockers.push_back(std::make_unique<ZmtpPeer>(s.Port()));
    ASSERT_TRUE(blockers.back()->SendRaw(nevers));
  }
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return s.server.RequestCount() >= Server::kMaxInProgress; }, 10s));
  // A request of 1 MiB begun: 100 KB of it, then nothing. It holds what it received (had its room been
  // granted as its bytes came, it gives back what it lacks once another connection waits for room).
  const std::size_t heldBefore = s.server.HeldBytes();
  ZmtpPeer stalled(s.Port());
  ASSERT_TRUE(stalled.SendRaw(ZmtpPeer::Frame("", true) + ZmtpPeer::Header(Server::kMaxRequestBytes, false) +
                              std::string(100000, 's')));
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return s.server.HeldBytes() >= heldBefore + 100000; }, 10s))
      << "the stalled request was not read: " << s.server.HeldBytes() - heldBefore << " bytes of it held";
  const std::size_t stalledBeyond = s.server.HeldBytes() - heldBefore - Server::kRequestShareBytes;
  // 34 holders each keep one request in progress and one of about 1 MB waiting behind it: with what
  // the stalled request holds, 20,000 bytes less than the bound beyond their shares.
  const std::size_t neverCost =
      EncodeRequest(1, "/app/Cmds", "Never", nlohmann::json::array()).size() + Server::kRequestOverheadBytes;
  auto echoCost = [](std::size_t text) {
    return EncodeRequest(9, "/app/Cmds", "Echo", nlohmann::json::array({std::string(text, 'w')})).size() +
           Server::kRequestOverheadBytes;
  };
  constexpr std::size_t kHolders = 34;
  const std::size_t eachBeyond = (Server::kMaxHeldRequestBytes - 20000 - stalledBeyond) / kHolders;
  const std::size_t text = eachBeyond + Server::kRequestShareBytes - neverCost - echoCost(0);
  ASSERT_EQ(neverCost + echoCost(text) - Server::kRequestShareBytes, eachBeyond);
  const std::size_t before = s.server.HeldBytes();
  std::vector<std::unique_ptr<ZmtpPeer>> holders;
  for (std::size_t i = 0; i < kHolders; ++i) {
    holders.push_back(std::make_unique<ZmtpPeer>(s.Port()));
    ASSERT_TRUE(holders.back()->SendRaw(NeverRequest(1) + EchoRequest(9, std::string(text, 'w'))));
  }
  const std::size_t held = before + kHolders * (eachBeyond + Server::kRequestShareBytes);
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return s.server.HeldBytes() >= held; }, 10s))
      << s.server.HeldBytes() << " bytes held, not " << held;
  // A few bytes of a frame, within its share.
  ZmtpPeer trickler(s.Port());
  ASSERT_TRUE(trickler.SendRaw(ZmtpPeer::Frame("", true) + ZmtpPeer::Header(100, false).substr(0, 1)));
  ASSERT_EQ(s.Client()->Call("Echo", nlohmann::json::array({"after the trickler"})), "after the trickler");
  EXPECT_EQ(s.server.RefusedPeerCount(), 0u) << "the holders alone are within the bound";
  // A request of 40 KB behind one in progress finds no room: it waits until the stalled request, 100 KB
  // of 1 MiB that did not grow for a second, gives way (what it held is the room the waiting one lacks).
  const auto requests = s.server.RequestCount();
  ZmtpPeer reader(s.Port());
  ASSERT_TRUE(reader.SendRaw(NeverRequest(1) + EchoRequest(9, std::string(40000, 'r'))));
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return s.server.RequestCount() == requests + 2; }, 10s))
      << "the waiting request was not read: " << s.server.RequestCount() - requests << " of 2 requests taken";
  EXPECT_EQ(s.server.RefusedPeerCount(), 1u);
  EXPECT_TRUE(stalled.ClosedWithin(1000ms)) << "the request that did not grow did not give way";
  EXPECT_TRUE(log.WaitFor(log4cplus::WARN_LOG_LEVEL, "and its request begun did not grow for", 1000ms)) << log.Dump();
  std::size_t closed = 0;
  for (auto& h : holders) closed += h->ClosedWithin(100ms) ? 1 : 0;
  EXPECT_EQ(closed, 0u) << "a connection holding whole requests that wait their turn gave way";
  EXPECT_FALSE(trickler.ClosedWithin(100ms)) << "a connection holding a few bytes of a frame gave way";
  EXPECT_FALSE(reader.ClosedWithin(100ms)) << "the connection that waited for room gave way";
}

// A request begun must be complete within its wall time, read or not: a peer that keeps itself unread
// (its queue full, drained a little at a time) with a request begun is closed once the request's
// first byte is that old, whether the server read that byte with the requests that filled its queue,
// or the byte waits in its socket, sent once its queue was full (the server does not read it).
TEST(RequestReplyCosts, ARequestBegunIsClosedAfterItsWallTimeThoughItsSenderKeepsItselfUnread) {
  using vorn::testing::ZmtpPeer;
  juv::wyv::rr::Server::Options options;
  options.requestWallTimeout = 2000ms;
  const std::string part = ZmtpPeer::Frame("", true) + ZmtpPeer::Header(1 << 20, false) + std::string(50000, 'r');
  for (const bool sentBehindItsQueue : {false, true}) {
    SCOPED_TRACE(sentBehindItsQueue ? "begun once its queue was full" : "begun with the requests that filled its queue");
    Served s(options);
    vorn::common::LogCapture log;
    ZmtpPeer drainer(s.Port());
    drainer.SetReceiveBuffer(4096);
    // Two replies of 900 KB fill its queue (the second answered with an error: not read until it
    // drained), and 50 KB of a request of 1 MiB follow, in the same breath or once the server no
    // longer reads it.
    const std::string asks = BigRequest(1, 900000) + BigRequest(2, 900000);
    if (sentBehindItsQueue) {
      ASSERT_TRUE(drainer.SendRaw(asks));
      ASSERT_TRUE(vorn::testing::WaitFor([&] { return s.server.DroppedReplyCount() == 1; }, 5s))
          << "the second reply did not find the queue full";
    }
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(drainer.SendRaw(sentBehindItsQueue ? part : asks + part));
    // It reads 8 KiB every 200 ms: its queue shrinks, so it is neither idle nor read.
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - begun < 8s) {
      drainer.Drain(8192, 200ms);
      closed = drainer.Ended();
      std::this_thread::sleep_for(200ms);  // the drainer's pace
    }
    EXPECT_TRUE(closed) << "a request begun 8 s ago, against a wall time of 2 s, was not ended";
    EXPECT_EQ(s.server.TimedOutCount(), 1u);
    EXPECT_TRUE(log.WaitFor(log4cplus::WARN_LOG_LEVEL, "a request not complete within 2000 ms of its first byte", 1000ms))
        << log.Dump();
  }
}

// A client that pipelines whole requests and reads its replies is never closed for the time they wait
// on the server: the caps on a request's time (1 s of being read, 1 s in all, here) run neither
// while its whole requests wait their turn (kept as they came), nor while a request it began waits
// behind its requests in progress (the server does not read it meanwhile). Its service answers one
// request every 150 ms.
TEST(RequestReplyCosts, AClientPipeliningWholeRequestsIsNotClosedForTheTimeTheyWaitOnTheServer) {
  using juv::wyv::rr::Server;
  using vorn::testing::ZmtpPeer;
  Server::Options options;
  options.requestTimeout = 1000ms;
  options.requestWallTimeout = 1000ms;
  Served s(options);
  // The replies the peer reads while the service answers one request every `pace`.
  auto readReplies = [&](ZmtpPeer& peer, std::uint64_t count, std::chrono::milliseconds pace) {
    std::atomic<bool> answering{true};
    std::thread answerer([&] {
      while (answering) {
        s.service->AnswerOldest();
        std::this_thread::sleep_for(pace);  // the service's pace
      }
    });
    std::uint64_t read = 0;
    while (read < count && peer.ReadMessage(5000ms).has_value()) ++read;
    answering = false;
    answerer.join();
    return read;
  };
  // 17 whole requests at once: 8 in progress, 8 waiting (for 1.2 s), one kept as its bytes. Answered
  // in 2.6 s.
  {
    ZmtpPeer pipelining(s.Port());
    std::string burst;
    for (std::uint64_t id = 1; id <= 17; ++id) burst += KeepRequest(id, "pipelined");
    ASSERT_TRUE(pipelining.SendRaw(burst));
    EXPECT_EQ(readReplies(pipelining, 17, 150ms), 17u) << "the pipelining client lost replies";
    EXPECT_FALSE(pipelining.Ended());
  }
  // 9 whole requests and half of a 10th: the half waits behind the 8 in progress, held 2 s, its rest
  // sent meanwhile (it waits in the socket), then all are answered.
  {
    ZmtpPeer pipelining(s.Port());
    std::string burst;
    for (std::uint64_t id = 1; id <= 10; ++id) burst += KeepRequest(id, "pipelined");
    const std::size_t half = burst.size() - KeepRequest(10, "pipelined").size() / 2;
    const auto requests = s.server.RequestCount();
    ASSERT_TRUE(pipelining.SendRaw(burst.substr(0, half)));
    ASSERT_TRUE(vorn::testing::WaitFor([&] { return s.server.RequestCount() == requests + 9; }, 5s));
    EXPECT_FALSE(pipelining.ClosedWithin(2000ms)) << "a request begun behind 8 in progress was closed for its time";
    ASSERT_TRUE(pipelining.SendRaw(burst.substr(half)));
    EXPECT_EQ(readReplies(pipelining, 10, 10ms), 10u) << "the pipelining client lost replies";
  }
  EXPECT_EQ(s.server.TimedOutCount(), 0u);
}

// Peers that never read keep the total of queued replies at its bound, reconnecting when they give
// way; a client reading a reply of 900 KB at 12.5 MB/s (a 100 Mbit/s link) is never reset: its queue
// drains fast, so it never gives way, however large it is. It gets its reply whole, or (twice in ten
// at most) an error reply when no queue of the peers, reconnected at once, stood still for a second
// yet. Its request of 900 KB is read in turn with the peers' requests (a chunk each): the reply's
// first byte may wait for that turn (30 s at most; the first try meets the peers' first 115 MB of
// requests, which the thread sanitizer's build reads and answers in up to 5 s on two cores),
// and the reply then comes with no pause of 2 s. A reset, or a reply that stops, is the host's only
// when the witness, or the waits for a CPU of the reader's thread since its request and of the
// server's thread from the reply's first byte (a moment at which both waited counted once), cover
// the second that a queue must stand still to give way.
TEST(RequestReplyCosts, AClientReadingItsReplyDoesNotGiveWayToPeersThatDoNotRead) {
  using juv::wyv::rr::Server;
  using vorn::testing::ZmtpPeer;
  vorn::common::RaiseDescriptorLimit();
  Served s;
  std::string asks;
  for (std::uint64_t id = 1; id <= 5; ++id) asks += BigRequest(id, 100000);
  NonReaders peers(s.Port(), 230, asks);
  const bool pinned = TotalPinnedByNonReaders(s.server, peers);
  EXPECT_TRUE(pinned) << s.server.HeldBytes() << " bytes held";
  const std::size_t replyBytes = 2 + 9 + juv::wyv::rr::envelope::EncodeReply(7, std::string(900000, 'b')).size();
  vorn::testing::StallWitness witness;
  // The reader reads on this thread; the kernel's account of its waits for a CPU and of the server's
  // I/O thread's.
  vorn::testing::WaitTimeline path({vorn::testing::WaitTimeline::ThisThread("the reader's thread"),
                                    {"the server's thread", ::getpid(), "rr-io"}});
  int whole = 0;
  int errors = 0;
  std::string fault;
  std::vector<long long> turns;  // from each request sent to its reply's first byte, ms
  for (int attempt = 1; pinned && fault.empty() && whole + errors < 10 && attempt <= 13; ++attempt) {
    std::size_t read = 0;
    bool reset = false;
    auto sent = std::chrono::steady_clock::now();
    auto replied = sent;  // its first byte read, or its request's sending
    try {
      ZmtpPeer reader(s.Port(), 5000ms);
      reader.SetReceiveBuffer(65536);  // what a reader across a network holds, not loopback's megabytes
      if (!reader.SendRaw(BigRequest(7, 900000))) {
        fault = fmt::format("try {}: the server did not take the reader's request within 10 s", attempt);
        break;
      }
      sent = std::chrono::steady_clock::now();
      read = reader.Drain(1, 30000ms);  // its turn
      reset = reader.Ended();
      if (read == 0 && !reset) {
        fault = fmt::format("try {}: the reader got no byte of a reply within 30 s of its request", attempt);
        break;
      }
      // Reset before a byte came: what the kernel held of its reply went with the reset.
      replied = read > 0 ? std::chrono::steady_clock::now() : sent;
      if (read > 0) {
        turns.push_back(vorn::testing::Ms(replied - sent));
        read += reader.DrainAt(replyBytes - read, 12'500'000, 2000ms);
        reset = reader.Ended();
      }
    } catch (const std::exception& e) {
      fault = fmt::format("try {}: {}", attempt, e.what());
      break;
    }
    if (read == replyBytes) {
      ++whole;
      continue;
    }
    if (read > 0 && read < 1000 && !reset) {
      ++errors;  // an error reply: no queue stood still long enough yet to give way to it
      continue;
    }
    // A reader reset stood still (its queue too) for a second where it reads every 5 ms, or read as
    // slowly for a second; a reply that stopped left it waiting 2 s. The host is blamed only when the
    // witness too was kept from running that long within the reply's span, or the reader's thread and
    // the server's waited that long for a CPU there (a thread that reads at a pace the witness, a
    // light sleeper, hardly shares the wait of). The reply's span begins before its first byte is
    // read: the reader's own waits for a CPU since its request count too (a reader held as the reply
    // began reads nothing of it), not the server's while it read the others' requests. A reader reset
    // before any byte came is judged over the whole span from its request.
    const auto end = std::chrono::steady_clock::now();
    const auto judged = witness.Judge({replied, end, 1000ms, 5ms});
    const auto before = read > 0 ? path.Within(sent, replied, 0) : std::chrono::steady_clock::duration::zero();
    const vorn::testing::WaitTimeline::Excuse excuse{1000ms - 5ms, before + path.Within(replied, end)};
    const std::string what = fmt::format(
        "the reader got {} of {} bytes and was {} ({}; before its first byte the reader's thread waited {} ms for a "
        "CPU, and from it {}: {} ms in all, which covers {} of the {} ms over the bound)",
        read, replyBytes, reset ? "reset" : "left waiting", judged.text, vorn::testing::Ms(before),
        path.Describe(replied, end - replied), vorn::testing::Ms(excuse.waited), vorn::testing::Ms(excuse.Excused()),
        vorn::testing::Ms(excuse.overrun));
    if (!judged.hostStalled && !excuse.Covers()) {
      fault = fmt::format("try {}: {}", attempt, what);
      break;
    }
    NoteHostStalled(fmt::format("reader_stalled_{}", attempt),
                    fmt::format("try {}: {}: the host stalled; made again", attempt, what));
  }
  if (!turns.empty()) {
    std::sort(turns.begin(), turns.end());
    std::cout << fmt::format("the reader's first byte came {} to {} ms after its request (median {} ms, {} tries); "
                             "{} whole replies, {} error replies\n",
                             turns.front(), turns.back(), turns[turns.size() / 2], turns.size(), whole, errors);
  }
  EXPECT_EQ(fault, "");
  EXPECT_EQ(whole + errors, pinned ? 10 : 0);
  EXPECT_GE(whole, pinned ? 8 : 0) << errors << " replies were answered with an error for want of room";
  EXPECT_GT(peers.Reconnects(), 0u) << "no peer that does not read gave way";
}

TEST(RequestReply, TheHmqBindingLoadsByName) {
  auto binding = juv::wyv::loadWyv("hmq", {{"k", "v"}});
  EXPECT_EQ(binding->getName(), "hmq");
  EXPECT_EQ(binding->getDefaultProperties().at("k"), "v");
}

}  // namespace

}  // namespace
}  // namespace vorn_requestReply_test
