// What the request budget counts and who gives way for it, with the connections' streams fed by the
// test and the clock in its hands.
#include "connection.hpp"

#include "wyv/rr/server.hpp"

#include "vorn/testing/zmtpPeer.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
  // The connection read `bytes` of a request of `size` bytes whose header came (none of it complete).
  void Begin(Connection& c, std::size_t bytes, std::size_t size = Server::kMaxRequestBytes) {
    std::vector<std::string> requests;
    ASSERT_TRUE(c.stream.Feed(ZmtpPeer::Frame("", true) + ZmtpPeer::Header(size, false) + std::string(bytes, 'b'),
                              requests));
    ASSERT_TRUE(requests.empty());
  }
  // It read `bytes` more of the request begun.
  void More(Connection& c, std::size_t bytes) {
    std::vector<std::string> requests;
    ASSERT_TRUE(c.stream.Feed(std::string(bytes, 'b'), requests));
    ASSERT_TRUE(requests.empty());
  }

  Hub hub{"hmq.rr://127.0.0.1:1/test/"};
  Clock::time_point t0 = Clock::now();
  std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> all;
  std::vector<std::shared_ptr<Connection>> order;
  std::vector<int> peers;
};

// A size announced is not room held: a connection that read a header announcing `size` bytes and
// 100 bytes of it holds those bytes, and what it counts beyond its share is nothing. The room it lacks
// is granted only when its bytes come as a whole request's do (its socket holds the rest, or a read's
// worth), and counted from then on; a byte at a time is granted nothing: it is read as far as the
// room goes, and what it reads is counted as it comes.
TEST(RequestBudget, ASizeAnnouncedHoldsNoRoomUntilItsBytesCome) {
  struct Case {
    const char* what;
    std::size_t size;    // announced
    std::size_t unread;  // in its socket when it is read on
    bool granted;
  };
  const Case cases[] = {
      {"a byte of a request of 1 MiB", Server::kMaxRequestBytes, 1, false},
      {"less than a read's worth of a request of 1 MiB", Server::kMaxRequestBytes, Server::kReadChunkBytes - 1, false},
      {"a read's worth of a request of 1 MiB", Server::kMaxRequestBytes, Server::kReadChunkBytes, true},
      {"the rest of a request of 20,000 bytes", 20'000, 19'900, true},
      {"all but a byte of the rest of a request of 20,000 bytes", 20'000, 19'899, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Connections cs(1);
    auto& c = *cs.order[0];
    cs.Begin(c, 100, k.size);
    HubLock lock(cs.hub);
    EXPECT_TRUE(cs.hub.budget.Count(c, lock)) << "a request that would pass its share has no room granted";
    EXPECT_LT(cs.hub.budget.Held(), 200u);
    const auto unread = [&](const Connection&) { return k.unread; };
    const std::size_t readable = cs.hub.budget.Readable(c, lock, cs.t0, unread);
    EXPECT_GE(readable, k.size - 100) << "the room is there, nobody waits for it";
    EXPECT_EQ(!cs.hub.budget.Count(c, lock), k.granted);
  }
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
  // Their bytes come: each waits for all the room it lacks.
  const auto unread = [](const Connection&) { return Server::kReadChunkBytes; };
  for (auto& c : cs.order) {
    ASSERT_EQ(cs.hub.budget.Readable(*c, lock, cs.t0, unread), 0u) << "no room: it waits";
    cs.hub.budget.Wait(c, lock, cs.t0);
  }
  ASSERT_TRUE(cs.hub.budget.Resume(lock, cs.t0, unread).empty());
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

// While a connection waits for room and finds none, requests granted their room whose bytes stopped
// coming give back what they lack, the furthest behind first, as few as make the room: each of 32 was
// granted a request of 1 MiB as its bytes came, and they take the room; a 33rd waits. A request whose
// bytes came in step with the time since its grant (the whole within a second) keeps its room, as
// does one whose bytes wait in its socket for the server; of those that received nothing, one gives
// its room back and holds what it received. Nobody gives way, and the one that waited is granted its
// room. Later, with all but one in step, the one behind its pace gives its room back.
TEST(RequestBudget, RequestsWhoseBytesStopComingGiveBackTheirRoomToThoseThatWait) {
  constexpr std::size_t kGranted = 32;
  Connections cs(kGranted + 2);
  std::unordered_map<const Connection*, std::size_t> inSocket;
  const auto unread = [&](const Connection& c) { return inSocket.count(&c) > 0 ? inSocket.at(&c) : 0; };
  for (auto& c : cs.order) cs.Begin(*c, 100);
  HubLock lock(cs.hub);
  for (std::size_t i = 0; i < kGranted; ++i) {
    Connection& c = *cs.order[i];
    inSocket[&c] = Server::kReadChunkBytes;
    ASSERT_TRUE(cs.hub.budget.Count(c, lock));
    ASSERT_GT(cs.hub.budget.Readable(c, lock, cs.t0, unread), 0u) << "connection " << i;
    ASSERT_FALSE(cs.hub.budget.Count(c, lock)) << "connection " << i << " granted";
    inSocket[&c] = 0;  // read
  }
  const auto granted = [&] {
    std::size_t n = 0;
    for (std::size_t i = 0; i < kGranted; ++i) n += cs.hub.budget.Count(*cs.order[i], lock) ? 0 : 1;
    return n;
  };
  // Its bytes came: it waits for all the room it lacks.
  auto wait = [&](const std::shared_ptr<Connection>& c, Clock::time_point at) {
    inSocket[c.get()] = Server::kReadChunkBytes;
    ASSERT_TRUE(cs.hub.budget.Count(*c, lock));
    ASSERT_EQ(cs.hub.budget.Readable(*c, lock, at, unread), 0u) << "no room: it waits";
    cs.hub.budget.Wait(c, lock, at);
    ASSERT_TRUE(cs.hub.budget.Resume(lock, at, unread).empty());
  };
  const auto& waiter = cs.order[kGranted];
  wait(waiter, cs.t0);
  EXPECT_FALSE(cs.hub.budget.TakeBack(cs.all, lock, cs.t0, unread)) << "no time has passed since the grants";

  // 0 received 300 KB of its request since its grant, 1 holds bytes in its socket; the others
  // received nothing.
  Connection& steady = *cs.order[0];
  Connection& unreadYet = *cs.order[1];
  cs.More(steady, 300'000);
  (void)cs.hub.budget.Count(steady, lock);
  inSocket[&unreadYet] = 1;
  const std::size_t before = cs.hub.budget.Held();
  EXPECT_TRUE(cs.hub.budget.TakeBack(cs.all, lock, cs.t0 + 200ms, unread));
  EXPECT_EQ(cs.hub.budget.Held(), before) << "what they received is held still";
  EXPECT_EQ(granted(), kGranted - 1) << "one gave its room back, as the waiting one lacked one request's room";
  EXPECT_FALSE(cs.hub.budget.Count(steady, lock)) << "a request 300 KB of 1 MiB received in 200 ms gave its room back";
  EXPECT_FALSE(cs.hub.budget.Count(unreadYet, lock)) << "a request whose bytes wait in its socket gave its room back";
  const auto noProgress = [](Connection&) { return std::string("stalled"); };
  EXPECT_TRUE(cs.hub.budget.WhoGivesWay(cs.all, lock, noProgress, cs.t0 + 200ms).empty()) << "the room is there";
  const auto resumed = cs.hub.budget.Resume(lock, cs.t0 + 200ms, unread);
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0], waiter);
  EXPECT_FALSE(cs.hub.budget.Count(*waiter, lock)) << "the one that waited is granted its room";

  // 400 ms after the grants, another waits: every request granted but one received 500 KB (in step),
  // and 0 is still at 300 KB: it gives its room back.
  for (std::size_t i = 1; i <= kGranted; ++i) {
    if (!cs.hub.budget.Count(*cs.order[i], lock)) {
      cs.More(*cs.order[i], 500'000);
      (void)cs.hub.budget.Count(*cs.order[i], lock);
    }
  }
  inSocket[waiter.get()] = 0;
  wait(cs.order[kGranted + 1], cs.t0 + 400ms);
  EXPECT_TRUE(cs.hub.budget.TakeBack(cs.all, lock, cs.t0 + 400ms, unread));
  EXPECT_TRUE(cs.hub.budget.Count(steady, lock)) << "the request behind its pace kept its room";
  EXPECT_EQ(granted(), kGranted - 2) << "more than the request behind its pace gave their room back";
}

// A connection whose requests are in progress beyond its share, and whose own request begun stands
// still, gives way for those that wait only when its own bytes pass its share: its requests in
// progress are the services' to finish (closing it frees none of them), and a request begun within
// its share ends by its time limits. Beside connections whose requests in progress hold the rest,
// the room lacks 30 KB of what the first that waits needs, so that a few of the stalled ones would
// make it between them.
TEST(RequestBudget, AStalledRequestBegunWithinItsShareDoesNotGiveWayForItsRequestsInProgress) {
  struct Case {
    const char* what;
    std::size_t begun;       // bytes of its request begun (of 10,000, or of 1 MiB when more)
    std::size_t inProgress;  // bytes of its requests in progress
    bool givesWay;
  };
  const Case cases[] = {
      {"5 KB begun beside 200 KB in progress", 5'000, 200'000, false},
      {"15 KB begun beside 200 KB in progress", 15'000, 200'000, false},
      {"5 KB begun, nothing in progress", 5'000, 0, false},
      {"300 KB begun beside 200 KB in progress", 300'000, 200'000, true},
      {"300 KB begun, nothing in progress", 300'000, 0, true},
  };
  constexpr std::size_t kStalled = 20;
  constexpr std::size_t kHolders = 40;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Connections cs(kStalled + kHolders + 1);
    HubLock lock(cs.hub);
    std::size_t excess = 0;  // what all count beyond their shares
    const auto beyond = [&](Connection& c) {
      const std::size_t held = c.Shared(lock).share.Held();
      return held > Server::kRequestShareBytes ? held - Server::kRequestShareBytes : 0;
    };
    for (std::size_t i = 0; i < kStalled; ++i) {
      Connection& c = *cs.order[i];
      if (k.inProgress > 0) cs.hub.budget.Began(c, k.inProgress, lock);
      cs.Begin(c, k.begun, k.begun < 10'000 ? 10'000 : Server::kMaxRequestBytes);
      (void)cs.hub.budget.Count(c, lock);  // a byte at a time: nothing granted
      excess += beyond(c);
    }
    // The one that waits: a request of 1 MiB whose bytes came.
    const auto& waiter = cs.order.back();
    cs.Begin(*waiter, 100);
    const auto unread = [&](const Connection& c) { return &c == waiter.get() ? Server::kReadChunkBytes : 0; };
    ASSERT_TRUE(cs.hub.budget.Count(*waiter, lock));
    const std::size_t need =
        waiter->Shared(lock).share.Held() + waiter->stream.Announced() - Server::kRequestShareBytes;
    // The holders' requests in progress take the room but 30 KB of what it needs.
    const std::size_t target = Server::kMaxHeldRequestBytes - need + 30'000;
    ASSERT_LT(excess, target);
    for (std::size_t i = 0; i < kHolders && excess < target; ++i) {
      const std::size_t more = std::min<std::size_t>(target - excess, 1'000'000);
      cs.hub.budget.Began(*cs.order[kStalled + i], more + Server::kRequestShareBytes, lock);
      excess += more;
    }
    ASSERT_EQ(excess, target);
    ASSERT_EQ(cs.hub.budget.Readable(*waiter, lock, cs.t0, unread), 0u) << "no room: it waits";
    cs.hub.budget.Wait(waiter, lock, cs.t0);
    ASSERT_TRUE(cs.hub.budget.Resume(lock, cs.t0, unread).empty()) << "the room lacks 30 KB";

    const auto stalled = [](Connection&) { return std::string("its request begun did not grow for 1100 ms"); };
    const auto giveWay = cs.hub.budget.WhoGivesWay(cs.all, lock, stalled, cs.t0 + 1100ms);
    if (!k.givesWay) {
      EXPECT_TRUE(giveWay.empty()) << giveWay.size() << " gave way, the first: " << giveWay.front().why;
      continue;
    }
    ASSERT_EQ(giveWay.size(), 1u) << "one frees more than the 30 KB the room lacks";
    EXPECT_LT(std::find(cs.order.begin(), cs.order.begin() + kStalled, giveWay[0].who) - cs.order.begin(),
              static_cast<std::ptrdiff_t>(kStalled))
        << "a stalled one";
  }
}

}  // namespace
}  // namespace vorn_requestBudget_test
