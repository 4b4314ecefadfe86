#include "sek/actionMgr.hpp"
#include "sek/clientTurns.hpp"
#include "sek/events.hpp"
#include "sek/smAdapter.hpp"

#include "wyv/rr/endpoint.hpp"
#include "wyv/rr/envelope.hpp"
#include "wyv/rr/errors.hpp"
#include "wyv/rr/server.hpp"

#include "drelm/chart.hpp"
#include "skolt/logCapture.hpp"
#include "vorn/testing/testSupport.hpp"
#include "vorn/testing/zmtpPeer.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <log4cplus/loglevel.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorn_clientTurns_test {
namespace {

using namespace std::chrono_literals;

// The loop takes the clients' work in turn: a client that posted last runs after one piece of each
// other client, not after their backlog; each client's work keeps its order; work of no client
// (client 0) is posted to the loop at once, in its place.
TEST(ClientTurns, TheLoopTakesTheClientsWorkInTurnEachInItsOwnOrder) {
  boost::asio::io_context io;
  sek::ClientTurns turns(io);
  std::vector<std::string> ran;
  auto record = [&](std::string what) { return [&ran, what] { ran.push_back(what); }; };
  for (int i = 0; i < 4; ++i) turns.Post(1, record(fmt::format("a{}", i)));
  for (int i = 0; i < 2; ++i) turns.Post(2, record(fmt::format("b{}", i)));
  turns.Post(0, record("x"));
  turns.Post(3, record("c0"));
  EXPECT_EQ(turns.Queued(), 7u);
  io.run();
  EXPECT_EQ(ran, (std::vector<std::string>{"a0", "b0", "c0", "a1", "b1", "a2", "x", "a3"}));
  EXPECT_EQ(turns.Queued(), 0u);

  // Work a client posts from its own work goes behind the rest of its queue, in turn with the others.
  ran.clear();
  io.restart();
  turns.Post(1, [&] {
    ran.push_back("a0");
    turns.Post(1, record("a2"));
  });
  turns.Post(1, record("a1"));
  turns.Post(2, record("b0"));
  io.run();
  EXPECT_EQ(ran, (std::vector<std::string>{"a0", "b0", "a1", "a2"}));
}

TEST(ClientTurns, WorkLeftWhenTheTurnsGoIsDestroyedWithoutRunning) {
  boost::asio::io_context io;
  auto kept = std::make_shared<int>(0);
  bool ran = false;
  {
    sek::ClientTurns turns(io);
    turns.Post(5, [&ran, kept] { ran = true; });
    EXPECT_EQ(kept.use_count(), 2);
  }
  EXPECT_EQ(kept.use_count(), 1) << "the work was not destroyed with the turns";
  io.run();  // the turn left in the loop does nothing
  EXPECT_FALSE(ran);
}

// A client that left before its turn came: of its work queued, what only makes a reply (a query) is
// dropped, all of it at once (destroyed, not run, counted), and its commands run in its turns as if it
// were there; a client whose work closes its connection while it runs loses only the queries it
// queued after. A query of a client that stays runs. Each drop is logged with its name at the 1st,
// 10th, 100th ... drop.
TEST(ClientTurns, OfTheWorkOfAClientThatLeftOnlyWhatMakesAReplyIsDropped) {
  vorn::common::LogCapture log;
  boost::asio::io_context io;
  sek::ClientTurns turns(io);
  auto left1 = std::make_shared<std::atomic<bool>>(false);
  auto left2 = std::make_shared<std::atomic<bool>>(false);
  auto left4 = std::make_shared<std::atomic<bool>>(true);
  const juv::wyv::rr::OriginWatch watch1(left1), watch2(left2), watch4(left4);
  const sek::ClientTurns::Kind command{"Test.Do", false}, query{"Test.Look", true};
  std::vector<std::string> ran;
  auto kept = std::make_shared<int>(0);
  auto record = [&](std::string what) { return [&ran, kept, what] { ran.push_back(what); }; };
  for (int i = 0; i < 3; ++i) turns.Post(1, record(fmt::format("a{}", i)), watch1, i == 1 ? query : command);
  turns.Post(2, record("b0"), watch2, query);
  turns.Post(2, [&] {
    ran.push_back("b1");
    left2->store(true);  // its client leaves while its work runs
  }, watch2, command);
  turns.Post(2, record("b2"), watch2, query);
  turns.Post(2, record("b3"), watch2, command);
  turns.Post(3, record("c0"), {}, query);
  left1->store(true);
  EXPECT_EQ(turns.Queued(), 8u);
  io.run();
  EXPECT_EQ(ran, (std::vector<std::string>{"a0", "b0", "c0", "a2", "b1", "b3"}));
  EXPECT_EQ(turns.Dropped(), 2u);
  EXPECT_EQ(turns.Queued(), 0u);
  EXPECT_EQ(kept.use_count(), 1) << "the dropped work was not destroyed";
  EXPECT_EQ(log.Count(log4cplus::INFO_LOG_LEVEL,
                      "Request Test.Look of a client that left before its turn was dropped, not run: its reply was its "
                      "one effect (1 such request dropped so far)"),
            1u)
      << log.Dump();
  // 9 more: the 10th is logged, the others only counted.
  io.restart();
  for (int i = 0; i < 9; ++i) turns.Post(4, record("d"), watch4, query);
  io.run();
  EXPECT_EQ(turns.Dropped(), 11u);
  EXPECT_EQ(log.Count(log4cplus::INFO_LOG_LEVEL, "of a client that left before its turn was dropped"), 2u) << log.Dump();
  EXPECT_EQ(log.Count(log4cplus::INFO_LOG_LEVEL, "(10 such requests dropped so far)"), 1u) << log.Dump();
}

// The events of the service's commands, which the chart's action runs: a command, and a query whose
// reply is its one effect.
struct WorkEvent : sek::RequestEvent<WorkEvent, "TestEvents.Work", std::string> {
  using RequestEvent::RequestEvent;
};
struct LookEvent : sek::QueryEvent<LookEvent, "TestEvents.Look", std::string> { using QueryEvent::QueryEvent; };

// The work a command brings to the application's loop: it takes a few milliseconds of the loop and
// records the order it ran in.
class WorkDone {
 public:
  std::string Do(const std::string& label) {
    std::this_thread::sleep_for(5ms);  // the command's own work on the loop
    std::lock_guard lock(m_mutex);
    m_ran.push_back(label);
    return label;
  }
  std::vector<std::string> Ran() const {
    std::lock_guard lock(m_mutex);
    return m_ran;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_ran;
};

// How a command's handler brings its work to the loop: the two ways of the state-machine adapter.
enum class Way { kPost, kPostEvent };
const char* Name(Way way) { return way == Way::kPost ? "SMAdapter::Post" : "SMAdapter::PostEvent"; }

// A service whose commands post their work to the application's loop through the state-machine
// adapter, as the programs' handlers do: a function (Post), or an event whose chart action does the
// work and answers (PostEvent, the way of every command of both programs). Work is a command, Look
// a query (its reply is its one effect).
class WorkService : public juv::wyv::rr::RrEntity {
 public:
  WorkService(sek::SMAdapter& adapter, WorkDone& done, Way way) : m_adapter(adapter), m_done(done), m_way(way) {
    using juv::wyv::rr::TypeDesc;
    m_iface.name = "test::Work";
    for (const bool query : {false, true}) {
      m_iface.commands.push_back({query ? "Look" : "Work", {{"label", TypeDesc::Basic(TypeDesc::Kind::kString)}}, "",
                                  [this, query](juv::wyv::rr::RrEntity&, const nlohmann::json& a) {
                                    return Work(a[0].get<std::string>(), query);
                                  }});
    }
  }
  const juv::wyv::rr::InterfaceDesc& GetInterfaceDescription() const override { return m_iface; }
  std::size_t Handled() const { return m_handled.load(); }

 private:
  juv::wyv::future<std::string> Work(const std::string& label, bool query) {
    ++m_handled;
    if (m_way == Way::kPostEvent) {
      juv::wyv::future<std::string> reply;
      if (query) {
        auto event = std::make_shared<LookEvent>(label);
        reply = event->GetRequest().GetReplyFuture();
        m_adapter.PostEvent(std::move(event));
      } else {
        auto event = std::make_shared<WorkEvent>(label);
        reply = event->GetRequest().GetReplyFuture();
        m_adapter.PostEvent(std::move(event));
      }
      return reply;
    }
    auto promise = std::make_shared<juv::wyv::promise<std::string>>();
    auto reply = promise->get_future();
    m_adapter.Post([this, promise, label] { promise->set_value(m_done.Do(label)); },
                   {query ? "Work.Look" : "Work.Work", query},
                   [promise](const std::string& refusal) {
                     promise->set_exception(juv::wyv::rr::ExpiredException(refusal));
                   });
    return reply;
  }

  sek::SMAdapter& m_adapter;
  WorkDone& m_done;
  const Way m_way;
  juv::wyv::rr::InterfaceDesc m_iface;
  std::atomic<std::size_t> m_handled{0};
};

// The application's side: a loop (run by Run, stopped by the destructor), its state-machine adapter
// on a chart whose one state takes the work's event, and the request/reply server with the work
// service on a free port.
class WorkApplication {
 public:
  explicit WorkApplication(Way way) : m_service(std::make_shared<WorkService>(adapter, done, way)) {
    adapter.Load(drelm::Chart::Load(R"(<scxml initial="Idle">
        <state id="Idle"><transition event="TestEvents.Work TestEvents.Look"><action name="Work"/></transition></state>
      </scxml>)", "work.xml", m_registry));
    adapter.Start();
    server.RegisterService("Work", m_service);
  }
  ~WorkApplication() {
    m_work.reset();
    io.stop();
    if (m_loop.joinable()) m_loop.join();
  }
  // The loop runs from now on.
  void Run() {
    m_work.emplace(io.get_executor());
    m_loop = std::thread([this] { io.run(); });
  }
  std::size_t Handled() const { return m_service->Handled(); }
  static std::string Request(std::uint64_t id, const std::string& label, const char* command = "Work",
                             std::optional<std::uint32_t> timeout = std::nullopt) {
    return vorn::testing::ZmtpPeer::Request(juv::wyv::rr::envelope::EncodeRequest(
        id, "/app/Work", command, nlohmann::json::array({label}), std::nullopt, timeout));
  }

  WorkDone done;
  boost::asio::io_context io;
  sek::SMAdapter adapter{io};
  const std::string endpoint = fmt::format("hmq.rr://127.0.0.1:{}/app/", vorn::testing::FreeTcpPort());
  const int port = juv::wyv::rr::ParseEndpoint(endpoint).port;
  juv::wyv::rr::Server server{endpoint};

 private:
  class Registry : public drelm::Registry {
   public:
    explicit Registry(WorkDone& done) : m_done(done) {}
    std::shared_ptr<drelm::Action> findAction(const std::string& name) const override {
      return std::make_shared<sek::ActionCallback>(name, [this](drelm::Context* c) {
        if (const auto* e = sek::GetEvent<WorkEvent>(c)) e->GetRequest().SetReplyValue(m_done.Do(e->GetRequest().GetRequestPayload()));
        if (const auto* e = sek::GetEvent<LookEvent>(c)) e->GetRequest().SetReplyValue(m_done.Do(e->GetRequest().GetRequestPayload()));
      });
    }
    std::shared_ptr<drelm::Activity> findActivity(const std::string&) const override { return nullptr; }

   private:
    WorkDone& m_done;
  };
  Registry m_registry{done};
  std::shared_ptr<WorkService> m_service;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
  std::thread m_loop;
};

// Through the request/reply server: three connections that pipeline 8 requests each, and a fresh
// client's request after them; the fresh request runs after at most one piece of work of each other
// connection, where a queue in arrival order would run it after all 24. Both ways the adapter takes a
// handler's work keep its connection.
TEST(ClientTurns, AFreshRequestRunsAfterOnePieceOfEachPipeliningConnection) {
  for (const Way way : {Way::kPost, Way::kPostEvent}) {
    SCOPED_TRACE(Name(way));
    WorkApplication app(way);
    // The loop is not running yet: the pipelined requests all wait in it.
    std::vector<std::unique_ptr<vorn::testing::ZmtpPeer>> pipelining;
    for (int c = 0; c < 3; ++c) {
      std::string burst;
      for (int i = 0; i < 8; ++i) burst += WorkApplication::Request(static_cast<std::uint64_t>(i + 1), fmt::format("p{}-{}", c, i));
      pipelining.push_back(std::make_unique<vorn::testing::ZmtpPeer>(app.port));
      ASSERT_TRUE(pipelining.back()->SendRaw(burst));
    }
    ASSERT_TRUE(vorn::testing::WaitFor([&] { return app.Handled() == 24; }, 5s)) << app.Handled();
    vorn::testing::ZmtpPeer fresh(app.port);
    ASSERT_TRUE(fresh.SendRaw(WorkApplication::Request(1, "fresh")));
    ASSERT_TRUE(vorn::testing::WaitFor([&] { return app.Handled() == 25; }, 5s)) << app.Handled();
    app.Run();
    const auto reply = fresh.ReadMessage(10000ms);
    EXPECT_TRUE(vorn::testing::WaitFor([&] { return app.done.Ran().size() == 25; }, 10s)) << app.done.Ran().size();
    ASSERT_TRUE(reply.has_value()) << "the fresh request was not answered";
    const auto ran = app.done.Ran();
    const auto at = std::find(ran.begin(), ran.end(), "fresh") - ran.begin();
    EXPECT_LE(at, 3) << "the fresh request ran after " << at << " pieces of the pipelining connections' work";
    // Each connection's work in the order it sent it.
    for (int c = 0; c < 3; ++c) {
      std::vector<std::string> own;
      for (const auto& r : ran) {
        if (r.rfind(fmt::format("p{}-", c), 0) == 0) own.push_back(r);
      }
      EXPECT_TRUE(std::is_sorted(own.begin(), own.end())) << fmt::format("{}", fmt::join(own, ", "));
    }
  }
}

// Through the request/reply server: 20 clients each send a request and leave before the loop takes
// any, every other one a query (Look), the others a command (Work); a client that stays sends a query
// too. The commands of those that left run, in the order they came, and so does the staying client's
// query; the queries of those that left are dropped unrun. Every request of a client that left is
// counted among the dropped replies (nobody reads them), without a line of the server's.
TEST(ClientTurns, TheCommandsOfClientsThatLeftRunTheirQueriesAreDroppedAndAStayingClientsRun) {
  for (const Way way : {Way::kPost, Way::kPostEvent}) {
    SCOPED_TRACE(Name(way));
    vorn::common::LogCapture log;
    WorkApplication app(way);
    constexpr int kLeaving = 20;
    std::vector<std::string> commands;
    for (int i = 0; i < kLeaving; ++i) {
      vorn::testing::ZmtpPeer leaving(app.port);
      const bool query = i % 2 == 1;
      const std::string label = fmt::format("left{}", i);
      if (!query) commands.push_back(label);
      ASSERT_TRUE(leaving.SendRaw(WorkApplication::Request(1, label, query ? "Look" : "Work")));
      ASSERT_TRUE(vorn::testing::WaitFor([&] { return app.Handled() == static_cast<std::size_t>(i + 1); }, 5s))
          << app.Handled();
    }
    vorn::testing::ZmtpPeer staying(app.port);
    ASSERT_TRUE(staying.SendRaw(WorkApplication::Request(1, "stayed", "Look")));
    ASSERT_TRUE(vorn::testing::WaitFor(
        [&] { return app.Handled() == kLeaving + 1 && app.server.ConnectionCount() == 1; }, 5s))
        << app.Handled() << " requests handled, " << app.server.ConnectionCount() << " connections open";
    app.Run();
    const auto reply = staying.ReadMessage(10000ms);
    ASSERT_TRUE(reply.has_value()) << "the staying client's request was not answered";
    EXPECT_NE(reply->back().find("stayed"), std::string::npos) << reply->back();
    EXPECT_TRUE(vorn::testing::WaitFor([&] { return app.server.DroppedReplyCount() == kLeaving; }, 5s))
        << app.server.DroppedReplyCount() << " of " << kLeaving << " requests of clients that left counted as dropped";
    const auto ran = app.done.Ran();
    EXPECT_EQ(std::count(ran.begin(), ran.end(), "stayed"), 1);
    std::vector<std::string> ranCommands;
    for (const auto& r : ran) {
      if (r != "stayed") ranCommands.push_back(r);
    }
    EXPECT_EQ(ranCommands, commands) << "the commands of the clients that left, in the order they came";
    EXPECT_FALSE(log.Contains(log4cplus::WARN_LOG_LEVEL, "dropped without a reply")) << log.Dump();
    EXPECT_TRUE(log.Contains(log4cplus::INFO_LOG_LEVEL, "of a client that left before its turn was dropped, not run"))
        << log.Dump();
  }
}

// The loop held past a request's wait (a command that waits on a peer, a main thread stopped): when
// their turns come, a command and a query whose callers gave up are refused unrun (their clients get
// the error of kind "expired" that names them; the server counts the refusals and logs them as its
// own), while a command whose caller still waits runs; both ways the adapter takes a handler's work.
// Admitted while their callers waited, the stale ones were carried out behind their callers' backs.
TEST(ClientTurns, WorkWhoseCallerGaveUpWhileTheLoopWasHeldIsRefusedWhenItsTurnComes) {
  for (const Way way : {Way::kPost, Way::kPostEvent}) {
    SCOPED_TRACE(Name(way));
    vorn::common::LogCapture log;
    WorkApplication app(way);
    vorn::testing::ZmtpPeer hasty(app.port);
    vorn::testing::ZmtpPeer asking(app.port);
    vorn::testing::ZmtpPeer patient(app.port);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(hasty.SendRaw(WorkApplication::Request(1, "stale", "Work", 300)));
    ASSERT_TRUE(asking.SendRaw(WorkApplication::Request(1, "stale look", "Look", 300)));
    ASSERT_TRUE(patient.SendRaw(WorkApplication::Request(1, "fresh", "Work", 30000)));
    // Taken up (handled, their work posted) while their callers wait; the loop runs only later.
    ASSERT_TRUE(vorn::testing::WaitFor([&] { return app.Handled() == 3; }, 5s)) << app.Handled();
    std::this_thread::sleep_until(sent + 400ms);  // the hasty callers' 300 ms pass
    app.Run();
    for (auto* peer : {&hasty, &asking}) {
      const auto answer = peer->ReadMessage(5000ms);
      ASSERT_TRUE(answer && answer->size() == 2) << "no answer within 5 s";
      const auto reply = juv::wyv::rr::envelope::DecodeReply(answer->back());
      EXPECT_FALSE(reply.ok) << "carried out after its caller gave up: " << reply.text;
      EXPECT_EQ(reply.errorKind, "expired");
      const std::string command = peer == &hasty ? "Work.Work" : "Work.Look";
      EXPECT_EQ(reply.errorMessage.rfind(command + " not carried out: its turn came ", 0), 0u) << reply.errorMessage;
      EXPECT_NE(reply.errorMessage.find(" ms after it reached this host, past the 300 ms its caller waits for the reply "
                                        "(its caller no longer waits for the reply)"),
                std::string::npos)
          << reply.errorMessage;
    }
    const auto answer = patient.ReadMessage(5000ms);
    ASSERT_TRUE(answer && answer->size() == 2) << "the patient request was not answered within 5 s";
    const auto reply = juv::wyv::rr::envelope::DecodeReply(answer->back());
    EXPECT_TRUE(reply.ok) << reply.errorMessage;
    EXPECT_EQ(reply.text, "fresh");
    EXPECT_EQ(app.done.Ran(), std::vector<std::string>{"fresh"});
    EXPECT_EQ(app.server.ExpiredRequestCount(), 2u);
    EXPECT_EQ(log.Count(log4cplus::WARN_LOG_LEVEL, " not carried out: its turn came "), 1u)
        << "one line for the spell\n" << log.Dump();
  }
}

}  // namespace
}  // namespace vorn_clientTurns_test
