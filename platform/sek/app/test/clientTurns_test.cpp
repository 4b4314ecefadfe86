#include "sek/clientTurns.hpp"
#include "sek/smAdapter.hpp"

#include "wyv/rr/endpoint.hpp"
#include "wyv/rr/envelope.hpp"
#include "wyv/rr/server.hpp"

#include "vorn/testing/testSupport.hpp"
#include "vorn/testing/zmtpPeer.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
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

// A service whose command posts its work to the application's loop through the state-machine
// adapter, as the programs' handlers do; each piece takes a few milliseconds of the loop and records
// the order it ran in.
class WorkService : public juv::wyv::rr::RrEntity {
 public:
  explicit WorkService(sek::SMAdapter& adapter) : m_adapter(adapter) {
    using juv::wyv::rr::TypeDesc;
    m_iface.name = "test::Work";
    m_iface.commands.push_back({"Work", {{"label", TypeDesc::Basic(TypeDesc::Kind::kString)}}, "",
                                [this](juv::wyv::rr::RrEntity&, const nlohmann::json& a) {
                                  return Work(a[0].get<std::string>());
                                }});
  }
  const juv::wyv::rr::InterfaceDesc& GetInterfaceDescription() const override { return m_iface; }

  std::vector<std::string> Ran() const {
    std::lock_guard lock(m_mutex);
    return m_ran;
  }
  std::size_t Handled() const { return m_handled.load(); }

 private:
  juv::wyv::future<std::string> Work(const std::string& label) {
    auto promise = std::make_shared<juv::wyv::promise<std::string>>();
    auto reply = promise->get_future();
    m_adapter.Post([this, promise, label] {
      std::this_thread::sleep_for(5ms);  // the command's own work on the loop
      {
        std::lock_guard lock(m_mutex);
        m_ran.push_back(label);
      }
      promise->set_value(label);
    });
    ++m_handled;
    return reply;
  }

  sek::SMAdapter& m_adapter;
  juv::wyv::rr::InterfaceDesc m_iface;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_ran;
  std::atomic<std::size_t> m_handled{0};
};

// Through the request/reply server: three connections that pipeline 8 requests each, and a fresh
// client's request after them; the fresh request runs after at most one piece of work of each other
// connection, where a queue in arrival order would run it after all 24.
TEST(ClientTurns, AFreshRequestRunsAfterOnePieceOfEachPipeliningConnection) {
  boost::asio::io_context io;
  sek::SMAdapter adapter(io);
  const std::string endpoint = fmt::format("hmq.rr://127.0.0.1:{}/app/", vorn::testing::FreeTcpPort());
  juv::wyv::rr::Server server(endpoint);
  auto service = std::make_shared<WorkService>(adapter);
  server.RegisterService("Work", service);
  const int port = juv::wyv::rr::ParseEndpoint(endpoint).port;
  auto request = [](std::uint64_t id, const std::string& label) {
    return vorn::testing::ZmtpPeer::Request(
        juv::wyv::rr::envelope::EncodeRequest(id, "/app/Work", "Work", nlohmann::json::array({label})));
  };
  // The loop is not running yet: the pipelined requests all wait in it.
  std::vector<std::unique_ptr<vorn::testing::ZmtpPeer>> pipelining;
  for (int c = 0; c < 3; ++c) {
    std::string burst;
    for (int i = 0; i < 8; ++i) burst += request(static_cast<std::uint64_t>(i + 1), fmt::format("p{}-{}", c, i));
    pipelining.push_back(std::make_unique<vorn::testing::ZmtpPeer>(port));
    ASSERT_TRUE(pipelining.back()->SendRaw(burst));
  }
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return service->Handled() == 24; }, 5s)) << service->Handled();
  vorn::testing::ZmtpPeer fresh(port);
  ASSERT_TRUE(fresh.SendRaw(request(1, "fresh")));
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return service->Handled() == 25; }, 5s)) << service->Handled();
  auto work = boost::asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  const auto reply = fresh.ReadMessage(10000ms);
  EXPECT_TRUE(vorn::testing::WaitFor([&] { return service->Ran().size() == 25; }, 10s)) << service->Ran().size();
  work.reset();
  io.stop();
  loop.join();
  ASSERT_TRUE(reply.has_value()) << "the fresh request was not answered";
  const auto ran = service->Ran();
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

}  // namespace
}  // namespace vorn_clientTurns_test
