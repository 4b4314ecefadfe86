// What one client costs the others of a command endpoint in time and in who gives way, on the
// programs as they run: a client reading a large reply is not the one that gives way to peers that
// never read theirs; costly requests, pipelined or held in progress by hundreds of connections, keep
// a fresh client's GetStatus within a second or two and the program's memory bounded; a peer that
// keeps itself unread while its request is begun is closed once the request is 30 s old.
//
// GetConfig of vornsup is the costly request (many keys, each a line of the reply); zarn has no
// command that takes more than a few bytes of arguments after their check, so the cases are
// vornsup's.
#include "skolt/descriptorLimit.hpp"
#include "systemTestSupport.hpp"
#include "tools/hostileClients.hpp"

#include "vorn/testing/cpuWait.hpp"
#include "vorn/testing/stallWitness.hpp"
#include "wyv/rr/endpoint.hpp"
#include "wyv/rr/envelope.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

namespace vorn_commandTime_test {
namespace {

using namespace std::chrono_literals;
using systemtest::RawPeers;
using vorn::testing::StallWitness;
using vorn::testing::StatusKiB;
using vorn::testing::ZmtpPeer;

using vorn::testing::Ms;
using vorn::testing::NoteHostStalled;

// vornsup's GetConfig: the key whose line is the longest, and its line.
struct ConfigKeys {
  std::string key;
  std::string line;
  std::string path;  // the VornCmds service's path
  int port = 0;

  explicit ConfigKeys(systemtest::System& sys) {
    auto vorn = sys.Vorn();
    for (const char* k : {"cfg/sm_scxml", "cfg/log_properties", "cfg/pesk_uri_prefix", "cfg/vorn_start_nwcfg"}) {
      const std::string l = vorn->GetConfig(k);
      if (l.size() > line.size()) {
        key = k;
        line = l;
      }
    }
    const auto parsed = juv::wyv::rr::ParseEndpoint(sys.Endpoint());
    port = parsed.port;
    path = parsed.path;
    if (path.empty() || path.back() != '/') path += '/';
    if (path.front() != '/') path.insert(path.begin(), '/');
    path += "VornCmds";
  }
  // Keys whose reply is about `bytes`.
  std::string ForReply(std::size_t bytes) const {
    std::string keys = key;
    for (std::size_t n = 1; n * line.size() < bytes; ++n) keys += " " + key;
    return keys;
  }
  // Keys that make a request of about `bytes`.
  std::string OfSize(std::size_t bytes) const {
    std::string keys = key;
    while (keys.size() + key.size() + 1 < bytes) keys += " " + key;
    return keys;
  }
  std::string Request(std::uint64_t id, const std::string& keys) const {
    return ZmtpPeer::Request(juv::wyv::rr::envelope::EncodeRequest(id, path, "GetConfig", nlohmann::json::array({keys})));
  }
};

// One fresh client's GetStatus on the endpoint, and how long it took; the stall witness says whether
// the host stalled over it when it took longer than `bound`.
::testing::AssertionResult FreshGetStatusWithin(const std::string& endpoint, pid_t program,
                                                std::chrono::milliseconds bound, const StallWitness& witness,
                                                const std::string& beside) {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const auto waits = vorn::testing::CpuWaits::Of(program, "rr-io");
    const auto begun = std::chrono::steady_clock::now();
    std::string failure;
    try {
      stdif::StdCmdsSync client(endpoint + "StdCmds", {std::make_shared<juv::wyv::rr::qos::ReplyTime>(10s)});
      (void)client.GetStatus();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    const auto took = std::chrono::steady_clock::now() - begun;
    std::cout << fmt::format("a fresh GetStatus beside {}: {} in {} ms\n", beside,
                             failure.empty() ? "answered" : failure, Ms(took));
    if (failure.empty() && took <= bound) return ::testing::AssertionSuccess();
    // Excused only when the witness was late, within the same span, by at least the overrun, or
    // vornsup's request/reply thread (which reads and parses the costly requests, and answers the
    // status) waited that long for a CPU.
    const auto judged = witness.Judge({begun, begun + took, took, bound});
    const auto waited = vorn::testing::CpuWaits::Of(program, "rr-io").LongestSince(waits);
    const bool hostStalled = judged.hostStalled || waited >= took - bound;
    if (!failure.empty() || !hostStalled) {
      return ::testing::AssertionFailure() << "a fresh GetStatus beside " << beside << " took " << Ms(took) << " ms"
                                           << (failure.empty() ? "" : ": " + failure) << " (" << judged.text
                                           << "; vornsup's request/reply thread waited " << waited.count()
                                           << " ms for a CPU)";
    }
    NoteHostStalled(fmt::format("fresh_get_status_stalled_{}", attempt),
         fmt::format("attempt {}: a fresh GetStatus beside {} took {} ms ({}; vornsup's request/reply thread waited {} "
                     "ms for a CPU): the host stalled; made again",
                     attempt, beside, Ms(took), judged.text, waited.count()));
  }
  NoteHostStalled("left_out", fmt::format("left out: that a fresh GetStatus beside {} is answered within {} ms (the host stalled "
                               "every attempt)",
                               beside, bound.count()));
  return ::testing::AssertionSuccess();
}

// 230 peers ask for three replies of 100 KB each and never read them (a receive buffer of 4 KiB),
// connecting again at once when reset: they keep the replies queued for all connections at their
// bound, and give way to the replies of those that read once they have stood still for a second. A fresh client asks for a GetConfig of 900 KB and reads it at 12.5 MB/s (a 100 Mbit/s
// link), 20 times: it gets its reply whole every time; it is never the one that gives way, however
// much it has queued.
TEST(SystemCommandTime, AClientReadingALargeReplyIsNotResetBesidePeersThatDoNotRead) {
  vorn::common::RaiseDescriptorLimit();
  systemtest::System sys;
  ASSERT_TRUE(sys.StartOperational());
  const ConfigKeys config(sys);
  const std::string big = config.ForReply(900000);
  // The reply's size, read whole once beside nobody.
  std::size_t replyBytes = 0;
  {
    ZmtpPeer reader(config.port);
    ASSERT_TRUE(reader.SendRaw(config.Request(7, big)));
    const auto reply = reader.ReadMessage(10000ms);
    ASSERT_TRUE(reply.has_value());
    replyBytes = 2 + 9 + reply->back().size();
    ASSERT_GT(replyBytes, 800000u) << reply->back().substr(0, 300);
  }
  // Their replies of 100 KB are the server's own answers to a command whose name is 100 KB long, which
  // echo the name: made at once, as fast as the peers ask, where a GetConfig takes its turn in the
  // event loop.
  RawPeers::Behaviour notReading;
  notReading.hello = ZmtpPeer::Greeting() + ZmtpPeer::ReadyCommand();
  for (std::uint64_t id = 1; id <= 3; ++id) {
    notReading.hello += ZmtpPeer::Request(juv::wyv::rr::envelope::EncodeRequest(
        id, config.path, std::string(100000, static_cast<char>('a' + id)), nlohmann::json::array()));
  }
  notReading.drain = false;
  notReading.reconnect = true;
  notReading.receiveBuffer = 4096;
  const auto attack = std::chrono::steady_clock::now();
  RawPeers peers(config.port, 230, notReading);
  // Their replies fill the total. Once a peer has stood still for a second (it reads nothing), a
  // reply that needs room makes it give way; before that none may (a queue owed for less than a
  // second is too young to judge), and the peers ask for nothing more. So a probe that reads asks
  // for one such reply of its own at a time, until ten of them have given way.
  const std::string probeRequest = ZmtpPeer::Request(juv::wyv::rr::envelope::EncodeRequest(
      9, config.path, std::string(100000, 'p'), nlohmann::json::array()));
  const auto gaveWay = [&] {
    if (peers.Closed() >= 10) return true;
    ZmtpPeer probe(config.port, 10000ms);
    if (probe.SendRaw(probeRequest)) (void)probe.ReadMessage(5000ms);
    return peers.Closed() >= 10;
  };
  ASSERT_TRUE(vorn::testing::WaitFor(gaveWay, 60s))
      << "no peer that does not read gave way to a reader's reply: " << peers.Closed() << " closed";
  std::cout << fmt::format("the peers that do not read filled the total in {} ms\n", Ms(std::chrono::steady_clock::now() - attack));
  StallWitness witness;
  int whole = 0;
  int errors = 0;
  std::string fault;
  std::chrono::steady_clock::duration slowest{0};
  for (int attempt = 1; fault.empty() && whole + errors < 20 && attempt <= 25; ++attempt) {
    const auto from = std::chrono::steady_clock::now();
    ZmtpPeer reader(config.port, 10000ms);
    reader.SetReceiveBuffer(65536);  // what a reader across a network holds, not loopback's megabytes
    ASSERT_TRUE(reader.SendRaw(config.Request(7, big)));
    const std::size_t read = reader.DrainAt(replyBytes, 12'500'000, 5000ms);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - from);
    if (read == replyBytes) {
      ++whole;
      continue;
    }
    if (read > 0 && read < 1000 && !reader.Ended()) {
      ++errors;  // an error reply: no queue was slow enough to give way to it
      continue;
    }
    // A reader reset stood still (its queue too) for a second where it reads every 5 ms: the host is
    // blamed only when the witness too was kept from running that long in the try.
    const auto judged = witness.Judge({from, std::chrono::steady_clock::now(), 1000ms, 5ms});
    if (!judged.hostStalled) {
      fault = fmt::format("try {}: the reader got {} of {} bytes and was {} ({})", attempt, read, replyBytes,
                          reader.Ended() ? "reset" : "left waiting", judged.text);
      break;
    }
    NoteHostStalled(fmt::format("reader_stalled_{}", attempt),
         fmt::format("try {}: the reader was reset ({}): the host stalled; made again", attempt, judged.text));
  }
  EXPECT_EQ(fault, "");
  EXPECT_EQ(whole + errors, 20);
  EXPECT_GE(whole, 18) << errors << " replies were answered with an error for want of room";
  std::cout << fmt::format("a reader at 12.5 MB/s beside 230 peers that do not read: {} of {} replies of {} bytes "
                           "whole (the slowest in {} ms from its request), {} answered with an error; the peers were "
                           "reset {} times\n",
                           whole, whole + errors, replyBytes, Ms(slowest), errors, peers.Closed());
  systemtest::ExpectCleanExit(sys);
}

// Peers that keep a request begun, and costly requests, on vornsup's endpoint:
//   - 20 peers fill their queue with replies they read 24 KB at a time every 4 s (so it shrinks, and
//     they are not read meanwhile), with 5 KB of a request of 10 KB begun: each is closed once the
//     request is 30 s old, within 45 s (a request begun within its connection's share of the bound on
//     requests: one of 1 MiB would give way to the costly requests below first, its bytes making no
//     progress, RequestReplyCosts);
//   - meanwhile, 30 connections send 8 GetConfig requests of 1 MiB each, and read their replies: all
//     240 are answered, none of them is reset, a fresh GetStatus is answered within 1 s, and the
//     program's resident memory grows by 100 MB at most;
//   - then 300 connections, in waves of 30, each send one GetConfig of 1 MiB: the program's resident
//     memory grows by 100 MB at most, and a fresh GetStatus is answered within 2 s.
TEST(SystemCommandTime, CostlyRequestsAreServedInTurnWithinBoundsAndABegunRequestEndsInItsTime) {
  vorn::common::RaiseDescriptorLimit();
  systemtest::System sys;
  ASSERT_TRUE(sys.StartOperational());
  const ConfigKeys config(sys);
  StallWitness witness;

  // The slow drainers, read on a thread of their own.
  constexpr std::size_t kDrainers = 20;
  std::vector<std::unique_ptr<ZmtpPeer>> drainers;
  std::vector<std::chrono::steady_clock::time_point> begun(kDrainers), ended(kDrainers);
  std::atomic<std::size_t> endedCount{0};
  const std::string part = ZmtpPeer::Frame("", true) + ZmtpPeer::Header(10000, false) + std::string(5000, 'r');
  for (std::size_t i = 0; i < kDrainers; ++i) {
    drainers.push_back(std::make_unique<ZmtpPeer>(config.port));
    drainers.back()->SetReceiveBuffer(4096);
    begun[i] = std::chrono::steady_clock::now();
    ASSERT_TRUE(drainers.back()->SendRaw(config.Request(1, config.ForReply(600000)) +
                                         config.Request(2, config.ForReply(600000)) + part));
  }
  std::atomic<bool> draining{true};
  std::thread drainLoop([&] {
    auto next = std::chrono::steady_clock::now();
    for (int look = 0; draining; ++look) {
      for (std::size_t i = 0; i < kDrainers; ++i) {
        if (ended[i] != std::chrono::steady_clock::time_point{}) continue;
        if (look % 40 == 0) drainers[i]->Drain(24 * 1024, 0ms);  // a read every 4 s
        if (drainers[i]->Ended()) {
          ended[i] = std::chrono::steady_clock::now();
          ++endedCount;
        }
      }
      next += 100ms;
      std::this_thread::sleep_until(next);  // the drainers' pace: ten looks a second
    }
  });

  // 30 connections × 8 GetConfig of 1 MiB, sent at once, each reading its replies; once the server
  // holds what its bound on requests lets it, a fresh client's GetStatus.
  const std::string costly = config.OfSize(juv::wyv::rr::Server::kMaxRequestBytes - 200);
  const int pid = sys.Supervisor().Pid();
  {
    constexpr int kPipelining = 30;
    std::string burst;
    for (std::uint64_t id = 1; id <= 8; ++id) burst += config.Request(id, costly);
    const std::uint64_t before = StatusKiB(pid, "VmRSS");
    std::uint64_t most = before;
    std::vector<std::unique_ptr<ZmtpPeer>> pipelining;
    std::vector<std::future<int>> replies;
    for (int c = 0; c < kPipelining; ++c) {
      pipelining.push_back(std::make_unique<ZmtpPeer>(config.port));
      replies.push_back(std::async(std::launch::async, [&peer = *pipelining.back(), &burst] {
        std::thread sender([&] { (void)peer.SendRaw(burst, 30000ms); });
        int read = 0;
        while (read < 8 && peer.ReadMessage(30000ms).has_value()) ++read;
        sender.join();
        return read;
      }));
    }
    for (int look = 0; look < 10; ++look) {
      most = std::max(most, StatusKiB(pid, "VmRSS"));
      std::this_thread::sleep_for(100ms);  // the sampling period, while the requests come
    }
    EXPECT_TRUE(FreshGetStatusWithin(sys.Endpoint(), pid, 1000ms, witness, "30 connections sending 8 GetConfig of 1 MiB"));
    int answered = 0;
    for (auto& r : replies) {
      while (r.wait_for(100ms) != std::future_status::ready) most = std::max(most, StatusKiB(pid, "VmRSS"));
      answered += r.get();
    }
    std::size_t reset = 0;
    for (auto& p : pipelining) reset += p->Ended() ? 1 : 0;
    EXPECT_EQ(answered, kPipelining * 8) << "GetConfig requests of 1 MiB pipelined by clients that read their replies";
    EXPECT_EQ(reset, 0u) << "clients that pipelined GetConfig requests of 1 MiB and read their replies were reset";
    EXPECT_LE(most, before + 100 * 1024) << "resident memory " << before << " KiB before 30 x 8 GetConfig of 1 MiB, "
                                         << most << " KiB at most";
    std::cout << fmt::format("30 connections sending 8 GetConfig of 1 MiB each: {} of {} answered, {} reset; resident "
                             "memory {} KiB before, {} KiB at most\n",
                             answered, kPipelining * 8, reset, before, most);
  }

  // The drainers: each closed once its request is 30 s old.
  const bool allEnded = vorn::testing::WaitFor([&] { return endedCount.load() == kDrainers; }, 50s);
  draining = false;
  drainLoop.join();
  EXPECT_TRUE(allEnded) << endedCount.load() << " of " << kDrainers << " slow drainers with a request begun were closed";
  std::chrono::steady_clock::duration shortest = 1h, longest{0};
  for (std::size_t i = 0; i < kDrainers; ++i) {
    if (ended[i] == std::chrono::steady_clock::time_point{}) continue;
    const auto life = ended[i] - begun[i];
    shortest = std::min(shortest, life);
    longest = std::max(longest, life);
    EXPECT_LE(life, 45s) << "drainer " << i << " lived " << Ms(life) << " ms";
    EXPECT_GE(life, 29s) << "drainer " << i << " was closed after " << Ms(life) << " ms, before its request's time";
  }
  if (shortest < 29s) {
    // Why the server closed connections, as its log says.
    std::istringstream out(sys.Output());
    std::string closings;
    int shown = 0;
    for (std::string line; std::getline(out, line) && shown < 10;) {
      if (line.find(" disconnected: ") == std::string::npos) continue;
      closings += line + "\n";
      ++shown;
    }
    ADD_FAILURE() << "the server's lines of the connections it closed (the first 10):\n" << closings;
  }
  std::cout << fmt::format("{} slow drainers with a request begun: closed {} to {} ms after their first byte\n",
                           endedCount.load(), Ms(shortest), Ms(longest));
  EXPECT_NE(sys.Output().find("a request not complete within 30000 ms of its first byte"), std::string::npos)
      << sys.Output().substr(0, 20000);

  // 300 connections, in waves of 30, each with one GetConfig of 1 MiB.
  const std::uint64_t before = StatusKiB(pid, "VmRSS");
  std::uint64_t most = before;
  {
    std::vector<std::unique_ptr<ZmtpPeer>> holders;
    for (int wave = 0; wave < 10; ++wave) {
      std::vector<std::future<bool>> sent;
      for (int i = 0; i < 30; ++i) {
        holders.push_back(std::make_unique<ZmtpPeer>(config.port));
        sent.push_back(std::async(std::launch::async, [&peer = *holders.back(), &config, &costly] {
          return peer.SendRaw(config.Request(1, costly), 10000ms);
        }));
      }
      for (auto& s : sent) s.get();  // sent, or refused: the server closed the connection
      most = std::max(most, StatusKiB(pid, "VmRSS"));
    }
    EXPECT_TRUE(FreshGetStatusWithin(sys.Endpoint(), pid, 2000ms, witness,
                                     "300 connections with a GetConfig of 1 MiB each"));
    for (int look = 0; look < 20; ++look) {
      most = std::max(most, StatusKiB(pid, "VmRSS"));
      std::this_thread::sleep_for(100ms);  // the sampling period
    }
  }
  EXPECT_LE(most, before + 100 * 1024) << "resident memory " << before << " KiB before 300 GetConfig of 1 MiB, " << most
                                       << " KiB at most";
  std::cout << fmt::format("300 connections with a GetConfig of 1 MiB each: resident memory {} KiB before, {} KiB at "
                           "most\n",
                           before, most);
  systemtest::ExpectCleanExit(sys);
}

}  // namespace
}  // namespace vorn_commandTime_test
