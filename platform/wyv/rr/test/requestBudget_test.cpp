// What the request budget counts and who gives way for it, with the connections' streams fed by the
// test and the clock in its hands.
#include "connection.hpp"

#include "wyv/rr/server.hpp"

#include "vorn/testing/zmtpPeer.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vorn_requestBudget_test {
namespace {

using namespace std::chrono_literals;
using juv::wyv::rr::Server;
using juv::wyv::rr::detail::Clock;
using juv::wyv::rr::detail::Connection;
using juv::wyv::rr::detail::Hub;
using juv::wyv::rr::detail::HubLock;
using vorn::testing::ZmtpPeer;

// Connections whose streams the test feeds (their sockets' other ends are never read nor written).
struct Connections {
  explicit Connections(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
      peers.push_back(fds[1]);
      auto c = std::make_shared<Connection>(i + 10, fds[0], "peer", t0, juv::wyv::rr::zmtp::Limits{Server::kMaxRequestBytes, 4096});
      std::vector<std::string> requests;
      if (!c->stream.Feed(ZmtpPeer::Greeting() + ZmtpPeer::ReadyCommand(), requests)) throw std::runtime_error("handshake");
      all.emplace(c->id, c);
      order.push_back(c);
    }
  }
  ~Connections() {
    for (auto& c : order) ::close(c->fd);
    for (int fd : peers) ::close(fd);
  }
  // The connection read `bytes` of a request of 1 MiB whose header came (none of it complete).
  void Begin(Connection& c, std::size_t bytes) {
    std::vector<std::string> requests;
    ASSERT_TRUE(c.stream.Feed(ZmtpPeer::Frame("", true) + ZmtpPeer::Header(Server::kMaxRequestBytes, false) +
                                  std::string(bytes, 'b'),
                              requests));
    ASSERT_TRUE(requests.empty());
  }

  Hub hub{"hmq.rr://127.0.0.1:1/test/"};
  Clock::time_point t0 = Clock::now();
  std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> all;
  std::vector<std::shared_ptr<Connection>> order;
  std::vector<int> peers;
};

// A size announced is not room held: a connection that read a header announcing 1 MiB and 100 bytes
// of it holds those bytes, and what it counts beyond its share is nothing; the room it lacks is
// granted only when its bytes are read on (Readable), and counted from then on.
TEST(RequestBudget, ASizeAnnouncedHoldsNoRoomUntilItsBytesAreRead) {
  Connections cs(1);
  auto& c = *cs.order[0];
  cs.Begin(c, 100);
  HubLock lock(cs.hub);
  EXPECT_TRUE(cs.hub.budget.Count(c, lock)) << "a request that would pass its share has no room granted";
  EXPECT_LT(cs.hub.budget.Held(), 200u);
  const std::size_t readable = cs.hub.budget.Readable(c, lock);
  EXPECT_GE(readable, Server::kMaxRequestBytes - 100) << "its room is granted once its bytes are read on";
  EXPECT_FALSE(cs.hub.budget.Count(c, lock)) << "granted";
}

// Waiting connections whose requests begun hold all the room beyond their shares, with nothing in
// progress and no room granted: no room would ever free. Once the first has waited a second, those
// behind it give way, the one that frees the most first, as few as make the first one's room; with a
// request in progress (whose end will free room), nobody does.
TEST(RequestBudget, WaitersThatHoldAllTheRoomWithNothingInProgressGiveWayBehindTheFirst) {
  constexpr std::size_t kWaiters = 40;
  Connections cs(kWaiters);
  // Each read 850 KB or more of its request: 40 of them pass the bound between them.
  for (std::size_t i = 0; i < kWaiters; ++i) cs.Begin(*cs.order[i], 850'000 + i * 1000);
  HubLock lock(cs.hub);
  for (auto& c : cs.order) ASSERT_TRUE(cs.hub.budget.Count(*c, lock));
  for (auto& c : cs.order) {
    ASSERT_EQ(cs.hub.budget.Readable(*c, lock), 0u) << "no room: it waits";
    cs.hub.budget.Wait(c, lock, cs.t0);
  }
  ASSERT_TRUE(cs.hub.budget.Resume(lock).empty());
  const auto noProgress = [](Connection&) { return std::string(); };  // each sends on, as far as it is read
  EXPECT_TRUE(cs.hub.budget.WhoGivesWay(cs.all, lock, noProgress, cs.t0 + 900ms).empty())
      << "gave way before the first had waited a second";
  const auto giveWay = cs.hub.budget.WhoGivesWay(cs.all, lock, noProgress, cs.t0 + 1100ms);
  ASSERT_EQ(giveWay.size(), 1u) << "one frees more than the first one lacks";
  EXPECT_EQ(giveWay[0].who, cs.order.back()) << "the one that frees the most";
  EXPECT_NE(giveWay[0].why.find("its request begun waited for room that no request in progress would free (the first "
                                "of those waiting waited 1100 ms)"),
            std::string::npos)
      << giveWay[0].why;

  // A request in progress: its end will free room, so nobody gives way.
  cs.hub.budget.Began(*cs.order[0], 1000, lock);
  EXPECT_TRUE(cs.hub.budget.WhoGivesWay(cs.all, lock, noProgress, cs.t0 + 5s).empty());
}

}  // namespace
}  // namespace vorn_requestBudget_test
