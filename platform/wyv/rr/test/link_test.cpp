// What becomes of a reply offered to a connection's link, with the clock in the test's hands: the
// link writes to one end of a socket pair whose other end is the peer, and the test decides when the
// peer reads.
#include "connection.hpp"

#include "wyv/rr/server.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace vorn_link_test {
namespace {

using namespace std::chrono_literals;
using juv::wyv::rr::Server;
using juv::wyv::rr::detail::Clock;
using juv::wyv::rr::detail::Hub;
using juv::wyv::rr::detail::HubLock;
using juv::wyv::rr::detail::Link;
using juv::wyv::rr::detail::ReadRate;
using juv::wyv::rr::detail::ReplyFate;

// A link on one end of a socket pair whose buffers are full: the socket takes nothing more until the
// peer reads.
class Peer {
 public:
  Peer(std::uint64_t id, Clock::time_point now) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    m_server = fds[0];
    m_peer = fds[1];
    ::fcntl(m_peer, F_SETFL, O_NONBLOCK);
    // A small send buffer: the socket takes about what the peer read, no more.
    const int small = 4096;
    ::setsockopt(m_server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::string fill(1024, 'f');
    while (::send(m_server, fill.data(), fill.size(), MSG_DONTWAIT) > 0) {
    }
    link = std::make_unique<Link>(id, m_server, now);
  }
  ~Peer() {
    if (m_peer >= 0) ::close(m_peer);
    // The link's descriptor is closed by Link::Close, or here.
    if (!m_closedByLink) ::close(m_server);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The peer reads what its socket holds (at most `most` bytes); the bytes read.
  std::size_t Read(std::size_t most) {
    std::vector<char> buffer(most);
    std::size_t read = 0;
    while (read < most) {
      const ssize_t n = ::recv(m_peer, buffer.data(), most - read, MSG_DONTWAIT);
      if (n <= 0) break;
      read += static_cast<std::size_t>(n);
    }
    return read;
  }
  // The peer goes away.
  void Leave() {
    ::close(m_peer);
    m_peer = -1;
  }
  void ClosedByLink() { m_closedByLink = true; }

  std::unique_ptr<Link> link;

 private:
  int m_server = -1;
  int m_peer = -1;
  bool m_closedByLink = false;
};

// Queued replies reach their bound: what the other connections have queued is set beside it.
struct Fixture {
  Hub hub{"hmq.rr://127.0.0.1:1/test/"};
  Clock::time_point t0 = Clock::now();
};

// A reply that can never be sent is answered with the error naming its size, counted once among the
// dropped replies, whatever else goes wrong with it: its connection's queue full as well, or its
// peer gone.
TEST(Link, AReplyLargerThanTheBoundIsAnsweredAsSuchAndCountedOnce) {
  Fixture f;
  HubLock lock(f.hub);
  auto& state = f.hub.State(lock);
  const std::string tooLarge(2 << 20, 'L');
  {
    Peer full(2, f.t0);
    // A reply that leaves its queue a few bytes short of the bound.
    const std::string almost(Server::kMaxQueuedReplyBytes - 40, 'a');
    ASSERT_EQ(full.link->WriteReply(f.hub, state, 1, almost, f.t0).kind, ReplyFate::kWritten);
    const ReplyFate fate = full.link->WriteReply(f.hub, state, 2, tooLarge, f.t0);
    EXPECT_EQ(fate.kind, ReplyFate::kTooLarge) << "its reason was taken for one of a connection that does not read";
    EXPECT_EQ(f.hub.dropped.load(), 1u);
    full.link->Close(f.hub, state, true);
    full.ClosedByLink();
  }
  {
    Peer gone(3, f.t0);
    gone.Read(1 << 20);  // its socket takes the reply's error at once ...
    gone.Leave();        // ... but the peer has gone
    const ReplyFate fate = gone.link->WriteReply(f.hub, state, 3, tooLarge, f.t0);
    EXPECT_EQ(fate.kind, ReplyFate::kDropped);
    EXPECT_EQ(f.hub.dropped.load(), 2u) << "a reply answered with an error and then not written was counted twice";
    gone.link->Close(f.hub, state, true);
    gone.ClosedByLink();
  }
  EXPECT_EQ(state.outBytes, 0u);
}

// At the bound on queued replies the connection that gives way is a peer that does not read (the one
// standing still longest), then the slowest reader at the rate it read lately; a queue that drains
// within a few seconds never does, and when none may, the new reply is answered with an error. (A
// socket pair's peer takes what its socket took: the rate's steps are the test's reads.)
TEST(Link, AtTheBoundTheQueueThatWouldDrainLastGivesWay) {
  Fixture f;
  HubLock lock(f.hub);
  auto& state = f.hub.State(lock);
  const std::string reply(400000, 'r');
  std::array<std::unique_ptr<Peer>, 4> peers;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    peers[i] = std::make_unique<Peer>(10 + i, f.t0);
    ASSERT_EQ(peers[i]->link->WriteReply(f.hub, state, 1, reply, f.t0).kind, ReplyFate::kWritten);
  }
  auto& [stillLong, stillShort, slow, fast] = peers;
  // Over the next second: `fast` reads its queue at 200 KB/s, `slow` at 40 KB/s; `stillShort` reads
  // a little once, at 800 ms, then nothing; `stillLong` reads nothing.
  for (int ms = 10; ms <= 1000; ms += 10) {
    const auto now = f.t0 + std::chrono::milliseconds(ms);
    fast->Read(2000);
    fast->link->Flush(f.hub, state, now);
    if (ms % 100 == 0) {
      slow->Read(4000);
      slow->link->Flush(f.hub, state, now);
    }
    if (ms == 800) {
      stillShort->Read(4000);
      stillShort->link->Flush(f.hub, state, now);
    }
  }
  const auto now = f.t0 + 1000ms;
  ASSERT_GT(fast->link->Queued(), 0u);
  EXPECT_EQ(fast->link->Draining(now).stalled, Clock::duration::zero());
  EXPECT_EQ(stillLong->link->Draining(now).stalled, 1000ms);
  // A little read at 800 ms: not standing still, but at that rate its queue would take half a minute.
  EXPECT_EQ(stillShort->link->Draining(now).stalled, Clock::duration::zero());
  EXPECT_GT(stillShort->link->Draining(now).drainTime, 30s);
  EXPECT_GT(slow->link->Draining(now).drainTime, ReadRate::kDrainGrace);
  EXPECT_LT(slow->link->Draining(now).drainTime, stillShort->link->Draining(now).drainTime);
  EXPECT_LT(fast->link->Draining(now).drainTime, ReadRate::kDrainGrace);

  // A reply of 100 KB to a new connection, the total at its bound: those that give way, in order.
  const std::size_t others = state.outBytes;
  auto offer = [&](std::uint64_t id) {
    Peer newcomer(id, f.t0);
    state.outBytes = Server::kMaxQueuedReplyBytesTotal - 1000;  // the other connections' queues
    const std::size_t before = state.outBytes;
    const ReplyFate fate = newcomer.link->WriteReply(f.hub, state, 1, std::string(100000, 'n'), now);
    const std::size_t freed = before - (state.outBytes - newcomer.link->Queued());
    newcomer.link->Close(f.hub, state, true);
    newcomer.ClosedByLink();
    state.outBytes = others - freed;
    return fate.kind;
  };
  std::vector<std::string> gaveWay;
  auto who = [&] {
    std::vector<std::string> names;
    const char* labels[] = {"stillLong", "stillShort", "slow", "fast"};
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (peers[i]->link->Gone()) names.push_back(labels[i]);
    }
    return names;
  };
  EXPECT_EQ(offer(20), ReplyFate::kWritten);
  EXPECT_EQ(who(), (std::vector<std::string>{"stillLong"}));
  EXPECT_EQ(offer(21), ReplyFate::kWritten);
  EXPECT_EQ(who(), (std::vector<std::string>{"stillLong", "stillShort"}));
  EXPECT_EQ(offer(22), ReplyFate::kWritten);
  EXPECT_EQ(who(), (std::vector<std::string>{"stillLong", "stillShort", "slow"}));
  EXPECT_EQ(offer(23), ReplyFate::kNoRoom) << "a queue that drains within a few seconds gave way";
  EXPECT_EQ(who(), (std::vector<std::string>{"stillLong", "stillShort", "slow"}));
  EXPECT_EQ(state.evicted.size(), 3u);
  for (auto& p : peers) {
    p->link->Close(f.hub, state, true);
    p->ClosedByLink();
  }
}

// A queue is judged by its peer's reading while something was owed to it, from step to step: a link
// idle for seconds before its reply of 900 KB, then read at 8 MB/s, drains in a fraction of a second;
// one read in steps of 95 KB every quarter second (as loopback's TCP lets a reader at 400 KB/s take
// them) drains in about 2 s between its steps, not standing still; neither may give way. A trickle
// may.
TEST(Link, AQueueIsJudgedByItsPeersReadingWhileItWasOwed) {
  struct Case {
    const char* what;
    std::chrono::milliseconds idle;   // from the link's start to its reply
    std::size_t step;                 // what the peer reads at a time
    std::chrono::milliseconds every;  // and how often
    int steps;
    std::chrono::milliseconds judgedAfter;  // the last step
    bool mayGiveWay;
  };
  const Case cases[] = {
      {"an idle link that then reads fast", 5000ms, 80000, 10ms, 1, 0ms, false},
      {"a 400 KB/s link, between two steps", 0ms, 95000, 240ms, 4, 150ms, false},
      {"a trickle", 0ms, 1000, 200ms, 5, 50ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    HubLock lock(f.hub);
    auto& state = f.hub.State(lock);
    Peer peer(30, f.t0);
    auto now = f.t0 + c.idle;
    ASSERT_EQ(peer.link->WriteReply(f.hub, state, 1, std::string(900000, 'r'), now).kind, ReplyFate::kWritten);
    for (int i = 0; i < c.steps; ++i) {
      now += c.every;
      // The peer reads a step's bytes, the socket taking what it freed each time.
      for (std::size_t read = 0; read < c.step;) {
        const std::size_t n = peer.Read(c.step - read);
        if (n == 0) break;
        read += n;
        peer.link->Flush(f.hub, state, now);
      }
    }
    const auto drain = peer.link->Draining(now + c.judgedAfter);
    EXPECT_EQ(drain.MayGiveWay(), c.mayGiveWay) << "standing still for " << drain.stalled.count() << " ns, draining in "
                                                << drain.drainTime.count() << " ns";
    peer.link->Close(f.hub, state, true);
    peer.ClosedByLink();
  }
}

}  // namespace
}  // namespace vorn_link_test
