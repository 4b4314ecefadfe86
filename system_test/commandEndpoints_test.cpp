// The command endpoints of vornsup and of the zarn it launches stay reachable, whatever one local
// client holds (tools/hostileClients.hpp): clients that hold every connection (ZeroMQ clients served
// once and idle since, silent peers, sockets that never greet and reconnect at once), peers that
// pipeline requests and never read, a peer that floods PINGs and never reads, peers that begin
// requests of 1 MiB and never end them. Beside each, a fresh client's GetStatus is answered on
// both endpoints, every time, within its reply time of 5 s; the PING flood costs the programs a few
// MB at most.
#include "skolt/descriptorLimit.hpp"
#include "systemTestSupport.hpp"
#include "tools/hostileClients.hpp"
#include "vorn/testing/cpuWait.hpp"
#include "vorn/testing/stallWitness.hpp"
#include "vorn/testing/testSupport.hpp"


#include "wyv/rr/endpoint.hpp"
#include "wyv/rr/errors.hpp"
#include "wyv/rr/server.hpp"

#include <gtest/gtest.h>


#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <sstream>
#include <tuple>

namespace vorn_commandEndpoints_test {
namespace {

namespace {

using namespace std::chrono_literals;
using systemtest::RawPeers;
using vorn::testing::StatusKiB;
using vorn::testing::Ms;
using vorn::testing::NoteHostStalled;
using vorn::testing::ZmtpPeer;

// The most that the kernel's buffers of a TCP connection can hold, both ends together (the largest
// receive buffer and the largest send buffer): a peer that sent more was read.
std::uint64_t SocketBuffersMost() {
  auto largest = [](const char* file) {
    std::ifstream in(file);
    std::uint64_t least = 0, initial = 0, most = 0;
    in >> least >> initial >> most;
    return most;
  };
  return largest("/proc/sys/net/ipv4/tcp_rmem") + largest("/proc/sys/net/ipv4/tcp_wmem");
}

// The queues of the connection from `peerPort` to `serverPort` on loopback (/proc/net/tcp): what
// waits unread in the server's socket, and what waits in the peer's socket, not yet sent or not yet
// acknowledged.
struct Queues {
  std::uint64_t serverUnread = 0;
  std::uint64_t peerUnsent = 0;
};

// The queues of that connection, or nothing when either end is not seen open.
std::optional<Queues> QueuesOf(int serverPort, int peerPort) {
  std::optional<std::uint64_t> serverUnread, peerUnsent;
  for (const auto& socket : vorn::testing::TcpSockets()) {
    if (socket.state != vorn::testing::kTcpEstablished) continue;
    if (socket.localPort == serverPort && socket.remotePort == peerPort) serverUnread = socket.receiveQueue;
    if (socket.localPort == peerPort && socket.remotePort == serverPort) peerUnsent = socket.sendQueue;
  }
  if (!serverUnread || !peerUnsent) return std::nullopt;
  return Queues{*serverUnread, *peerUnsent};
}

// Peers that send the hello, then the flood whenever their socket takes more, and never read (a
// receive buffer of 4 KiB) nor reconnect.
RawPeers::Behaviour NotReading(std::string hello, std::string flood) {
  RawPeers::Behaviour b;
  b.hello = std::move(hello);
  b.flood = std::move(flood);
  b.drain = false;
  b.reconnect = false;
  b.receiveBuffer = 4096;
  return b;
}

struct Endpoints {
  struct One {
    const char* name;
    std::string endpoint;  // hmq.rr://127.0.0.1:<port>/<path>/
    int port;
    std::string servicePath;  // "/vornsup/StdCmds"
    pid_t pid;                // the program serving it
  };
  std::vector<One> all;
};

Endpoints Of(systemtest::System& sys) {
  Endpoints e;
  for (const auto& [name, endpoint, pid] :
       {std::tuple<const char*, std::string, pid_t>{"vornsup", sys.Endpoint(), sys.Supervisor().Pid()},
        std::tuple<const char*, std::string, pid_t>{"zarn", sys.ZarnEndpoint(), sys.ZarnPid()}}) {
    const auto parsed = juv::wyv::rr::ParseEndpoint(endpoint);
    std::string path = parsed.path;
    if (path.empty() || path.back() != '/') path += '/';
    if (path.front() != '/') path.insert(path.begin(), '/');
    e.all.push_back({name, endpoint, parsed.port, path + "StdCmds", pid});
  }
  return e;
}

// Six fresh clients' GetStatus, one every `spacing` (30 s in all by default), on every endpoint at
// once: each answered within 5 s, a try the host stalled made again (systemtest::TryFreshClients).
void ExpectFreshClientsServed(const Endpoints& endpoints, const std::string& beside,
                              std::chrono::milliseconds spacing = 5s) {
  const vorn::testing::StallWitness witness;
  std::vector<std::future<systemtest::FreshTries>> tries;
  for (const auto& e : endpoints.all) {
    tries.push_back(std::async(std::launch::async, [&e, &witness, spacing] {
      return systemtest::TryFreshClients(e.endpoint, 6, spacing, witness, e.pid);
    }));
  }
  for (std::size_t i = 0; i < tries.size(); ++i) {
    const auto result = tries[i].get();
    std::string failures;
    for (const auto& f : result.failures) failures += "\n  " + f;
    for (std::size_t k = 0; k < result.stalled.size(); ++k) {
      NoteHostStalled(fmt::format("fresh_client_stalled_{}_{}", endpoints.all[i].name, k + 1),
                      fmt::format("attempt {}: a fresh GetStatus of {} beside {}: {}: the host stalled; made again",
                                  k + 1, endpoints.all[i].name, beside, result.stalled[k]));
    }
    EXPECT_EQ(result.answered, 6) << endpoints.all[i].name << " beside " << beside << ":" << failures;
    std::cout << fmt::format("{} beside {}: {} of 6 fresh GetStatus answered, the slowest in {} ms\n",
                             endpoints.all[i].name, beside, result.answered, result.longest.count());
  }
}

// The lines of the request/reply servers in the programs' output.
std::string ServerLines(const systemtest::System& sys);

// Every one of the idle ZeroMQ clients of each endpoint gets its reply: none is lost to the room
// made for the others. On a host that runs the test alone they have it within a second or two.
// Time can fail it two ways on a loaded host: the replies come slowly, or a client whose request
// did not follow its handshake within the server's grace (1 s of silence, Occupancy::kIdleGrace) is
// closed for a newcomer as its request leaves, and the request crosses the end of the connection
// (the server counts and logs it, but cannot answer it, and libzmq does not send it again). Each
// client queues its request as it connects (IdleZeroMqClients), so that only a host that keeps the
// clients from their sends that long does so. The wait goes on past kServedBound only while the
// stall witness covers the overrun (the host kept the witness from running at least that long since
// the wait began, and so the programs and the clients too), up to kServedLongest: served late so, or
// still waiting then, the test says which check it left out; a wait the witness does not cover
// fails. Once no reply came for kNoProgress past the bound, the clients left are lost: excused (left
// out) only when the witness was kept from running for the grace or more in all while the replies
// came, or one of the clients' ZeroMQ threads (which write each request as its handshake ends)
// waited that long for a CPU (vorn/testing/cpuWait.hpp); otherwise the programs lost them and the
// test fails.
void ExpectEveryClientServed(std::vector<std::unique_ptr<systemtest::IdleZeroMqClients>>& clients,
                             const Endpoints& endpoints, const vorn::testing::StallWitness& witness,
                             const systemtest::System& sys) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kServedBound{20000}, kServedLongest{90000}, kNoProgress{10000};
  constexpr std::chrono::milliseconds kGrace{1000};  // Occupancy::kIdleGrace
  const auto start = Clock::now();
  auto lastReply = start;
  auto next = start + 10s;
  // The clients' own ZeroMQ threads, which send each request after its handshake: a host that keeps
  // them from a CPU for the server's grace makes a request come too late for its connection.
  const auto zmqAtStart = vorn::testing::CpuWaits::Of(::getpid(), "ZMQbg");
  auto zmqAtLastReply = zmqAtStart;
  auto served = [&] {
    std::string text;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      text += fmt::format("{}{} served {} of {}", i ? ", " : "", endpoints.all[i].name, clients[i]->Served(),
                          clients[i]->Count());
    }
    return text;
  };
  enum class End { kAllServed, kLongest, kNotCovered, kNoProgress } ended;
  while (true) {
    bool any = false;
    bool all = true;
    for (auto& c : clients) {
      any = c->TakeReplies() || any;
      all = all && c->AllServed();
    }
    const auto now = Clock::now();
    if (any) {
      lastReply = now;
      zmqAtLastReply = vorn::testing::CpuWaits::Of(::getpid(), "ZMQbg");
    }
    if (all) {
      ended = End::kAllServed;
      break;
    }
    if (now - start > kServedBound) {
      if (now - lastReply >= kNoProgress) {
        ended = End::kNoProgress;
        break;
      }
      if (!witness.Judge({start, now, now - start, kServedBound}).hostStalled) {
        ended = End::kNotCovered;
        break;
      }
      if (now - start >= kServedLongest) {
        ended = End::kLongest;
        break;
      }
    }
    if (now >= next) {
      std::cout << fmt::format("after {} ms: {}\n", Ms(now - start), served());
      next += 10s;
    }
    if (!any) std::this_thread::sleep_for(10ms);  // the polling period
  }
  const auto end = Clock::now();
  const auto took = end - start;
  std::cout << fmt::format("{} ZeroMQ clients on each endpoint: {} in {} ms; meanwhile {}\n", clients.front()->Count(),
                           served(), Ms(took), witness.Within(start, end).Describe());
  const auto slow = witness.Judge({start, end, took, kServedBound});
  switch (ended) {
    case End::kAllServed:
      if (took <= kServedBound) return;
      if (slow.hostStalled) {
        NoteHostStalled("zeromq_clients_served_late",
             fmt::format("left out: that every ZeroMQ client is served within {} ms: they were, in {} ms, while the "
                         "host stalled the test ({})",
                         kServedBound.count(), Ms(took), slow.text));
        return;
      }
      ADD_FAILURE() << served() << " in " << Ms(took) << " ms, where they are within " << kServedBound.count() << " ms ("
                    << slow.text << ")";
      return;
    case End::kLongest:
      NoteHostStalled("zeromq_clients_served_left_out",
           fmt::format("left out: that every ZeroMQ client is served: {} after {} ms, while the host stalled the test "
                       "all along ({})",
                       served(), Ms(took), slow.text));
      return;
    case End::kNotCovered:
      ADD_FAILURE() << served() << " after " << Ms(took) << " ms, where every one is served within "
                    << kServedBound.count() << " ms (" << slow.text << "); the request/reply servers wrote:\n"
                    << ServerLines(sys);
      return;
    case End::kNoProgress: {
      // Replies no longer come: the clients left are lost, which the host excuses only when it kept the
      // clients from their requests for the server's grace while they were served: the witness was
      // late that long, or one of the clients' ZeroMQ threads waited that long for a CPU.
      const auto whileReplying = witness.Within(start, lastReply);
      const auto zmqWaited = zmqAtLastReply.LongestSince(zmqAtStart);
      if (whileReplying.Covers(kGrace) || zmqWaited >= kGrace) {
        NoteHostStalled("zeromq_clients_served_left_out",
             fmt::format("left out: that no ZeroMQ client is lost to the room made for the others: {} after {} ms, "
                         "the last reply {} ms after the start, and while the replies came {}, and a ZeroMQ thread of "
                         "the clients waited {} ms for a CPU",
                         served(), Ms(took), Ms(lastReply - start), whileReplying.Describe(), zmqWaited.count()));
        return;
      }
      ADD_FAILURE() << served() << " after " << Ms(took) << " ms, and no reply came after " << Ms(lastReply - start)
                    << " ms: requests were lost, while the host ran the test on time (while the replies came, "
                    << whileReplying.Describe() << ", and the clients' ZeroMQ threads waited " << zmqWaited.count()
                    << " ms at most for a CPU); the request/reply servers wrote:\n"
                    << ServerLines(sys);
      return;
    }
  }
}

// The lines of the request/reply servers in the programs' output.
std::string ServerLines(const systemtest::System& sys) {
  std::istringstream output(sys.Output());
  std::string lines;
  for (std::string line; std::getline(output, line);) {
    if (line.find("Request/reply server") != std::string::npos) lines += line + "\n";
  }
  return lines;
}

// The request/reply servers' lines in the programs' output: a few per cause and reason, not one per
// client.
void ExpectFewServerLines(const systemtest::System& sys) {
  const std::string output = sys.Output();
  std::size_t lines = 0;
  for (auto at = output.find("Request/reply server"); at != std::string::npos; at = output.find("Request/reply server", at + 1)) {
    ++lines;
  }
  EXPECT_LE(lines, 60u) << output;
  std::cout << fmt::format("{} lines of the request/reply servers in the programs' output\n", lines);
}

}  // namespace

// More clients than the bound on connections hold every slot of both endpoints, each kind in turn:
// a fresh client takes the place of an idle one and is served, every time.
TEST(SystemCommandEndpoints, AFreshClientIsServedBesideClientsThatHoldEverySlot) {
  vorn::common::RaiseDescriptorLimit();  // enough sockets for the attacks on both endpoints
  vorn::testing::StallWitness witness;
  systemtest::System sys;
  ASSERT_TRUE(sys.StartOperational());
  const auto endpoints = Of(sys);
  constexpr std::size_t kHolders = juv::wyv::rr::Server::kMaxConnections + 76;

  {
    std::vector<std::unique_ptr<systemtest::IdleZeroMqClients>> clients;
    for (const auto& e : endpoints.all) {
      clients.push_back(std::make_unique<systemtest::IdleZeroMqClients>(fmt::format("tcp://127.0.0.1:{}", e.port),
                                                                          e.servicePath, kHolders));
    }
    ExpectEveryClientServed(clients, endpoints, witness, sys);
    ExpectFreshClientsServed(endpoints, fmt::format("{} ZeroMQ clients served once, then idle", kHolders));
  }
  struct Case {
    const char* what;
    std::string hello;
  };
  const Case cases[] = {
      {"peers of ZMTP 3.0 that greet, then stay silent and reconnect at once", ZmtpPeer::Greeting() + ZmtpPeer::ReadyCommand()},
      {"sockets that never greet and reconnect at once", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<RawPeers>> peers;
    for (const auto& e : endpoints.all) {
      RawPeers::Behaviour holding;
      holding.hello = c.hello;
      peers.push_back(std::make_unique<RawPeers>(e.port, kHolders, holding));
    }
    ASSERT_TRUE(vorn::testing::WaitFor(
        [&] {
          return std::all_of(peers.begin(), peers.end(), [](const auto& p) { return p->Connects() >= kHolders; });
        },
        90s))
        << "the test's own peers did not connect";
    ExpectFreshClientsServed(endpoints, fmt::format("{} {}", kHolders, c.what));
  }
  ExpectFewServerLines(sys);
  systemtest::ExpectCleanExit(sys);
}

// Peers that send and never read, and peers that begin requests and never end them: a fresh client
// is served every time; a peer that floods PINGs costs the programs a few MB at most.
TEST(SystemCommandEndpoints, AFreshClientIsServedBesidePeersThatDoNotReadOrDoNotFinish) {
  vorn::common::RaiseDescriptorLimit();  // enough sockets for the attacks on both endpoints
  systemtest::System sys;
  ASSERT_TRUE(sys.StartOperational());
  const auto endpoints = Of(sys);
  {
    constexpr std::size_t kPipelining = 300;
    std::vector<std::unique_ptr<RawPeers>> peers;
    for (const auto& e : endpoints.all) {
      std::string burst;
      for (int i = 0; i < 64; ++i) burst += systemtest::GetStatusRequest(e.servicePath, static_cast<std::uint64_t>(i + 1));
      peers.push_back(std::make_unique<RawPeers>(
          e.port, kPipelining,
          NotReading(ZmtpPeer::Greeting() + ZmtpPeer::ReadyCommand(), burst)));
    }
    ExpectFreshClientsServed(endpoints, fmt::format("{} peers that pipeline requests and never read", kPipelining));
  }
  {
    const std::string ping = ZmtpPeer::Frame(std::string("\x04PING\x00\x10", 7) + std::string(4089, 'p'), false, true);
    std::string burst;
    for (int i = 0; i < 16; ++i) burst += ping;
    const int pids[] = {sys.Supervisor().Pid(), sys.ZarnPid()};
    std::uint64_t before[2];
    for (int i = 0; i < 2; ++i) before[i] = StatusKiB(pids[i], "VmRSS");
    std::vector<std::unique_ptr<RawPeers>> flooders;
    for (const auto& e : endpoints.all) {
      flooders.push_back(std::make_unique<RawPeers>(
          e.port, 1, NotReading(ZmtpPeer::Greeting(1) + ZmtpPeer::ReadyCommand(), burst)));
    }
    auto tries = std::async(std::launch::async, [&] { ExpectFreshClientsServed(endpoints, "a peer flooding PINGs", 2s); });
    std::uint64_t most[2] = {before[0], before[1]};
    // The looks at the flood's connection while it was open: how many, and in how many the flooder's
    // own socket held a send buffer's worth or more while the server's had next to nothing unread.
    // A server that stops reading leaves what its receive buffer took unread (tens of KB, also when
    // that buffer never grew); a flooder whose own TCP holds its sends back leaves the server's socket
    // empty while its own send queue stays full.
    constexpr std::uint64_t kFlooderQueueFull = 64 * 1024, kServerNothingUnread = 4 * 1024;
    int looks[2] = {0, 0}, flooderStalled[2] = {0, 0};
    std::optional<Queues> last[2];  // at the last look while it was open
    std::chrono::steady_clock::duration open[2] = {};  // since the start, at that last look
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + 12s;
    while (std::chrono::steady_clock::now() < end) {
      for (std::size_t i = 0; i < 2; ++i) {
        most[i] = std::max(most[i], StatusKiB(pids[i], "VmRSS"));
        const auto ports = flooders[i]->LocalPorts();
        if (ports.empty()) continue;
        if (const auto queues = QueuesOf(endpoints.all[i].port, ports.front())) {
          ++looks[i];
          if (queues->peerUnsent >= kFlooderQueueFull && queues->serverUnread < kServerNothingUnread) ++flooderStalled[i];
          last[i] = queues;
          open[i] = std::chrono::steady_clock::now() - start;
        }
      }
      std::this_thread::sleep_for(100ms);  // the sampling period
    }
    tries.get();
    for (std::size_t i = 0; i < 2; ++i) {
      const auto& f = *flooders[i];
      const char* name = endpoints.all[i].name;
      // The flooder's own TCP can hold its sends back: it never reads, so once its small receive buffer
      // is full it drops the server's segments (PONGs, and the acknowledgements they carry) and backs
      // off as if its own were lost. Then the server's socket has nothing unread: it read all that
      // reached it, and closes the flooder once a PING begun stays incomplete for 10 s. Told from a
      // server that stopped reading by most looks, not the last one.
      const bool readOnAndOn = f.BytesSent() > SocketBuffersMost();
      const bool flooderHeldBack = !readOnAndOn && looks[i] > 0 && 2 * flooderStalled[i] > looks[i];
      const std::string seen = fmt::format(
          "{} MB sent; in {} of {} looks the flooder's socket held {} KiB or more unsent and the server's had under "
          "{} KiB unread (at the last look: {} bytes unsent, {} unread)",
          f.BytesSent() >> 20, flooderStalled[i], looks[i], kFlooderQueueFull / 1024, kServerNothingUnread / 1024,
          last[i] ? std::to_string(last[i]->peerUnsent) : std::string("-"),
          last[i] ? std::to_string(last[i]->serverUnread) : std::string("-"));
      if (flooderHeldBack) {
        const std::string text = fmt::format(
            "left out: that {} read more than the sockets hold of a PING flood: the flooder's own TCP held its sends "
            "back ({})",
            name, seen);
        vorn::testing::NoteHostStalled(fmt::format("{}_flooder_held_back", name), text);
      } else {
        EXPECT_TRUE(readOnAndOn) << name << " did not read the flood: no more than the sockets hold ("
                                 << SocketBuffersMost() << " bytes) was sent, and the flooder was not the one held back: "
                                 << seen << "; the request/reply servers wrote:\n"
                                 << ServerLines(sys);
      }
      if (flooderHeldBack && f.Closed() > 0) {
        // Seen open at a look a sampling period or so before the close, at 10 s at the earliest.
        EXPECT_GE(open[i], 9s) << name << " closed the flooder before a PING begun had its 10 s";
      }
      EXPECT_LE(f.Closed(), flooderHeldBack ? 1u : 0u) << name;
      EXPECT_LE(most[i], before[i] + 8 * 1024) << name << ": resident memory "
                                               << before[i] << " KiB before the flood, " << most[i] << " KiB at most during it";
      std::cout << fmt::format("{}: {} MB of PINGs in 12 s, resident memory {} KiB before, {} KiB at most\n", name,
                               f.BytesSent() >> 20, before[i], most[i]);
    }
    flooders.clear();
  }
  {
    // 34 peers each send the delimiter and all but 10 bytes of a request of 1 MiB, then nothing.
    std::vector<std::unique_ptr<ZmtpPeer>> holders;
    const std::string part = ZmtpPeer::Frame("", true) + ZmtpPeer::Header(1 << 20, false) + std::string((1 << 20) - 10, 'h');
    for (const auto& e : endpoints.all) {
      for (int i = 0; i < 34; ++i) {
        holders.push_back(std::make_unique<ZmtpPeer>(e.port));
        holders.back()->SendRaw(part);  // one that gives way is closed meanwhile
      }
    }
    for (const auto& e : endpoints.all) {
      SCOPED_TRACE(e.name);
      ZmtpPeer newcomer(e.port);
      const std::string name(300000, 'n');
      ASSERT_TRUE(newcomer.SendRaw(ZmtpPeer::Request(
          juv::wyv::rr::envelope::EncodeRequest(7, e.servicePath, name, nlohmann::json::array()))));
      const auto reply = newcomer.ReadMessage(30000ms);
      ASSERT_TRUE(reply.has_value()) << "a request of 300 KB beside 34 unfinished ones of 1 MiB was not answered";
      EXPECT_NE(reply->back().find("Unknown command"), std::string::npos) << reply->back().substr(0, 200);
    }
  }
  ExpectFewServerLines(sys);
  systemtest::ExpectCleanExit(sys);
}


// Peers that each send 64 KiB of requests without a body and read nothing, 300 on each endpoint,
// three rounds in a row: what the programs hold stays bounded while they do, and is given back
// once they have gone.
TEST(SystemCommandEndpoints, EmptyRequestsFromManyPeersCostBoundedMemoryGivenBackWhenTheyLeave) {
  vorn::common::RaiseDescriptorLimit();  // enough sockets for the attacks on both endpoints
  systemtest::System sys;
  ASSERT_TRUE(sys.StartOperational());
  const auto endpoints = Of(sys);
  constexpr std::size_t kPeers = 300;
  std::string burst = ZmtpPeer::Greeting() + ZmtpPeer::ReadyCommand();
  for (int i = 0; i < 16384; ++i) burst += ZmtpPeer::Request("");
  const int pids[] = {sys.Supervisor().Pid(), sys.ZarnPid()};
  std::uint64_t before[2], most[2];
  for (int i = 0; i < 2; ++i) most[i] = before[i] = StatusKiB(pids[i], "VmRSS");
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<RawPeers>> peers;
    for (const auto& e : endpoints.all) {
      peers.push_back(std::make_unique<RawPeers>(e.port, kPeers, NotReading(burst, "")));
    }
    const auto end = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < end) {
      for (int i = 0; i < 2; ++i) most[i] = std::max(most[i], StatusKiB(pids[i], "VmRSS"));
      std::this_thread::sleep_for(100ms);  // the sampling period
    }
    for (std::size_t i = 0; i < peers.size(); ++i) {
      EXPECT_GT(peers[i]->BytesSent(), kPeers * 4096) << endpoints.all[i].name << ": the peers' requests were not read";
    }
  }
  std::this_thread::sleep_for(10s);  // what is left 10 s after the peers have gone
  for (int i = 0; i < 2; ++i) {
    const std::uint64_t after = StatusKiB(pids[i], "VmRSS");
    const auto& name = endpoints.all[static_cast<std::size_t>(i)].name;
    EXPECT_LE(most[i], before[i] + 64 * 1024) << name << ": resident memory " << before[i] << " KiB before, " << most[i]
                                              << " KiB at most while 300 peers sent empty requests";
    EXPECT_LE(after, before[i] + 16 * 1024) << name << ": resident memory " << before[i] << " KiB before, " << after
                                            << " KiB 10 s after the peers had gone";
    std::cout << fmt::format("{}: 3 rounds of {} peers sending 64 KiB of empty requests: resident memory {} KiB before, "
                             "{} KiB at most, {} KiB 10 s after\n",
                             name, kPeers, before[i], most[i], after);
  }
  ExpectFewServerLines(sys);
  systemtest::ExpectCleanExit(sys);
}

// 1,100 peers on each endpoint that begin a request and then send a command frame inside it every 8
// to 9.5 s, reconnecting at once when closed: each is reset within 11 s of its first byte, and once
// the first of them are, fresh clients are served, each within its 5 s.
TEST(SystemCommandEndpoints, PeersSendingCommandsInsideRequestsAreResetAndFreshClientsServed) {
  vorn::common::RaiseDescriptorLimit();  // enough sockets for the attacks on both endpoints
  systemtest::System sys;
  ASSERT_TRUE(sys.StartOperational());
  const auto endpoints = Of(sys);
  constexpr std::size_t kPeers = juv::wyv::rr::Server::kMaxConnections + 76;
  const std::string beats[] = {ZmtpPeer::Frame(std::string("\x04PING\x00\x00", 7), false, true),
                               ZmtpPeer::Frame(std::string("\x04PONG", 5), false, true),
                               ZmtpPeer::Frame(std::string("\x06INVENT", 7), false, true)};
  std::vector<std::unique_ptr<RawPeers>> peers;
  for (const auto& e : endpoints.all) {
    for (std::size_t k = 0; k < std::size(beats); ++k) {
      RawPeers::Behaviour b;
      b.hello = ZmtpPeer::Greeting(1) + ZmtpPeer::ReadyCommand() + ZmtpPeer::Frame("", true);  // a request begun
      b.beat = beats[k];
      b.beatEvery = 8000ms;
      b.beatJitter = 1500ms;
      peers.push_back(std::make_unique<RawPeers>(e.port, kPeers / std::size(beats) + 1, b));
    }
  }
  // The first wave is reset within 11 s of the server's first bytes to it.
  ASSERT_TRUE(vorn::testing::WaitFor(
      [&] {
        return std::all_of(peers.begin(), peers.end(), [&](const auto& p) { return p->Closed() >= kPeers / std::size(beats); });
      },
      30s))
      << "the peers were not closed";
  ExpectFreshClientsServed(endpoints, fmt::format("{} peers sending commands inside requests", kPeers), 2s);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const auto& name = endpoints.all[i / std::size(beats)].name;
    EXPECT_LE(peers[i]->LongestLife(), 11000ms) << name << ": a peer sending commands inside a request stayed "
                                                << peers[i]->LongestLife().count() << " ms";
    std::cout << fmt::format("{}: peers sending commands inside requests reset after {} ms at most, {} resets\n", name,
                             peers[i]->LongestLife().count(), peers[i]->Closed());
  }
  peers.clear();
  ExpectFewServerLines(sys);
  systemtest::ExpectCleanExit(sys);
}

// Replies that cannot be sent are answered: a GetConfig whose reply exceeds a connection's bound
// gets an error naming the bound; beside 48 peers that ask for replies of 19 to 190 KB and read none
// of them until the total is full, a fresh client gets its reply of 40 KB.
TEST(SystemCommandEndpoints, RepliesBeyondTheBoundsAreAnsweredAndAFreshClientGetsItsLargeReply) {
  systemtest::System sys;
  ASSERT_TRUE(sys.StartOperational());
  const auto endpoints = Of(sys);
  const auto& supervisor = endpoints.all[0];
  auto vorn = sys.Vorn();
  // The key whose line is the longest: the fewest keys for a reply of a given size.
  std::string key, line;
  for (const char* k : {"cfg/sm_scxml", "cfg/log_properties", "cfg/pesk_uri_prefix", "cfg/vorn_start_nwcfg"}) {
    const std::string l = vorn->GetConfig(k);
    if (l.size() > line.size()) {
      key = k;
      line = l;
    }
  }
  ASSERT_GT(line.size(), key.size() + 4) << line;
  auto keysFor = [&](std::size_t bytes) {
    std::string keys = key;
    for (std::size_t n = 1; n * line.size() < bytes; ++n) keys += " " + key;
    return keys;
  };
  try {
    const std::string reply = vorn->GetConfig(keysFor(1310720));
    ADD_FAILURE() << "a reply of " << reply.size() << " bytes went out beyond the bound";
  } catch (const juv::wyv::rr::RemoteException& e) {
    EXPECT_NE(std::string(e.what()).find("exceeds the bound of 1048576"), std::string::npos) << e.what();
  }
  EXPECT_EQ(vorn->GetConfig(key), line) << "the client's connection went on";

  std::string asks;
  std::uint64_t id = 1;
  const std::string path = supervisor.servicePath.substr(0, supervisor.servicePath.rfind('/') + 1) + "VornCmds";
  for (int round = 0; round < 4; ++round) {
    for (std::size_t bytes : {190000u, 190000u, 190000u, 190000u, 100000u, 100000u, 100000u, 100000u, 50000u, 50000u,
                              19000u, 19000u, 19000u, 19000u}) {
      asks += ZmtpPeer::Request(juv::wyv::rr::envelope::EncodeRequest(id++, path, "GetConfig",
                                                                      nlohmann::json::array({keysFor(bytes)})));
    }
  }
  std::vector<std::unique_ptr<ZmtpPeer>> readers;
  for (int i = 0; i < 48; ++i) {
    readers.push_back(std::make_unique<ZmtpPeer>(supervisor.port));
    readers.back()->SetReceiveBuffer(4096);
    ASSERT_TRUE(readers.back()->SendRaw(asks, 30000ms));
  }
  // The total is full once a reader gives way to another's reply.
  ASSERT_TRUE(vorn::testing::WaitFor(
      [&] { return std::any_of(readers.begin(), readers.end(), [](auto& r) { return r->Ended(); }); }, 60s))
      << "no reader gave way: the replies of 48 readers did not fill the total";
  const auto begun = std::chrono::steady_clock::now();
  const std::string reply = vorn->GetConfig(keysFor(40000));
  EXPECT_GE(reply.size(), 40000u);
  std::cout << fmt::format("vornsup beside 48 readers of replies they never read: a fresh reply of {} bytes in {} ms\n",
                           reply.size(),
                           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun)
                               .count());
  readers.clear();
  ExpectFewServerLines(sys);
  systemtest::ExpectCleanExit(sys);
}

}  // namespace
}  // namespace vorn_commandEndpoints_test
