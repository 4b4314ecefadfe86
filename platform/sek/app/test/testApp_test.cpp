// The test application and the command-line client as separate processes on 127.0.0.1.
#include "vorn/testing/program.hpp"

#include "stdif/stdCmds.hpp"
#include "vorn/testing/cpuWait.hpp"
#include "vorn/testing/stallWitness.hpp"
#include "vorn/testing/testSupport.hpp"
#include "vorn/testing/zmtpPeer.hpp"
#include "wyv/rr/endpoint.hpp"
#include "wyv/rr/envelope.hpp"
#include "wyv/rr/qos.hpp"
#include "wyv/rr/server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <numeric>
#include <sstream>
#include <iostream>
#include <thread>

namespace vorn_testApp_test {
namespace {

namespace {

using namespace std::chrono_literals;
using vorn::testing::Program;
using vorn::testing::StatusKiB;

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A percentile of the samples.
std::chrono::microseconds Percentile(std::vector<std::chrono::microseconds> samples, std::size_t percent) {
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, samples.size() * percent / 100)];
}
std::chrono::microseconds P99(std::vector<std::chrono::microseconds> samples) { return Percentile(std::move(samples), 99); }

struct Reply {
  int code;
  std::string out;
  std::string err;
};

class TestApp : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint = fmt::format("hmq.rr://127.0.0.1:{}/test/", vorn::testing::FreeTcpPort());
    WriteConfig(TEST_APP_CHART);
  }

  void WriteConfig(const std::string& chart) {
    std::ofstream(dir.Path() / "config.yaml") << "cfg:\n  sm_scxml: " << chart << "\n  req_endpoint: " << endpoint
                                              << "\n  log_level: INFO\n";
  }

  // measuresMemory: the test bounds the application's resident memory. In the address-sanitizer
  // build the application then runs without the sanitizer's quarantine (freed memory it keeps
  // resident to catch a use after free, up to 256 MiB), so that what is measured is the program's.
  std::unique_ptr<Program> StartApp(std::vector<std::string> extra = {}, bool measuresMemory = false) {
    std::vector<std::string> args{"-c", (dir.Path() / "config.yaml").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> env;
#ifdef __SANITIZE_ADDRESS__
    if (measuresMemory) {
      const char* options = std::getenv("ASAN_OPTIONS");
      env.push_back(std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") +
                    ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
    }
#else
    (void)measuresMemory;
#endif
    return std::make_unique<Program>(SEK_TEST_APP, args, dir.Path(), fmt::format("app{}", ++runs), env);
  }

  Reply Call(std::vector<std::string> args) {
    Program p(VORNCTL, args, dir.Path(), fmt::format("vornctl{}", ++runs));
    const int code = p.Wait();
    std::string out = p.Out();
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return {code, out, p.Err()};
  }
  Reply Call(const std::string& service, const std::string& command, std::vector<std::string> args = {}) {
    args.insert(args.begin(), {endpoint, service, command});
    return Call(args);
  }

  vorn::testing::TempDir dir;
  std::string endpoint;
  int runs = 0;
};

TEST_F(TestApp, AnswersItsCommandsThroughTheChartAndEndsOnSigterm) {
  auto app = StartApp();
  ASSERT_TRUE(app->WaitForOutput("ready")) << "the application did not start within 10 s:\n" << app->Err();

  struct Step { const char* service; const char* command; std::vector<std::string> args; const char* reply; };
  const Step steps[] = {
      {"StdCmds", "GetStatus", {}, "NotReady"},
      {"StdCmds", "Enable", {}, "Request rejected in state NotReady"},
      {"StdCmds", "Init", {}, "OK"},
      {"StdCmds", "GetStatus", {}, "Ready"},
      {"StdCmds", "Init", {}, "Request rejected in state Ready"},
      {"StdCmds", "Enable", {}, "first reply"},
      {"ZarnCmds", "SetCRef", {"320", "240", "16", "32"}, "ref 320 240 16 32"},
      {"ZarnCmds", "SetCRef", {R"({"refPosX":1,"refPosY":2,"centBoxWidth":3,"centBoxHeight":4})"}, "ref 1 2 3 4"},
      {"StdCmds", "Disable", {}, "failing"},           // the action then posts the Error event
      {"StdCmds", "GetStatus", {}, "NotReady"},        // which took its transition back
      {"ZarnCmds", "SetCRef", {"1", "2", "3", "4"}, "Request rejected in state NotReady"},
      {"StdCmds", "Init", {}, "OK"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(fmt::format("{} {}", s.service, s.command));
    const auto r = Call(s.service, s.command, s.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, s.reply);
  }
  EXPECT_NE(app->Out().find("second reply refused: Reply or Exception was already sent."), std::string::npos) << app->Out();
  EXPECT_NE(app->Err().find("ERROR, sek/"), std::string::npos) << app->Err();
  EXPECT_NE(app->Err().find("Reply or Exception was already sent."), std::string::npos) << app->Err();

  EXPECT_EQ(Call("AppCmds", "LoadConfig").out, "OK");
  std::filesystem::remove(dir.Path() / "config.yaml");
  EXPECT_NE(Call("AppCmds", "LoadConfig").out.find("Error loading configuration: Configuration file '"), std::string::npos);
  const auto level = Call("AppCmds", "SetLogLevel", {"LOUD"});
  EXPECT_EQ(level.code, 1);
  EXPECT_NE(level.err.find("'LOUD' is not a log level"), std::string::npos) << level.err;

  const auto listed = Call("AppCmds", "ListActions");
  EXPECT_NE(listed.out.find("TestActions.ReplyTwice"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("activities: TestActivity"), std::string::npos) << listed.out;

  app->Kill(SIGTERM);
  EXPECT_EQ(app->Wait(), 0) << "the signal event ends the chart, the process exits normally:\n" << app->Err();
  const auto out = app->Out();
  EXPECT_NE(out.find("signal event TestEvents.SigTerm handled in state Ready"), std::string::npos) << out;
  EXPECT_NE(out.find("ended in state Off"), std::string::npos) << out;
  // The activity ran twice in Ready: stopped when Disable's Error event left Ready, and at the end.
  EXPECT_EQ(Count(out, "activity started"), 2u) << out;
  EXPECT_EQ(Count(out, "activity stopped"), 2u) << out;
}

TEST_F(TestApp, BadRequestsGetErrorRepliesAndASilentServiceTimesOut) {
  auto app = StartApp();
  ASSERT_TRUE(app->WaitForOutput("ready")) << app->Err();
  ASSERT_EQ(Call("StdCmds", "Init").out, "OK");

  const auto silent = Call({"--timeout", "300", endpoint, "ZarnCmds", "GetCRef"});
  EXPECT_EQ(silent.code, 3);
  EXPECT_NE(silent.err.find("No reply from " + endpoint + "ZarnCmds to GetCRef within 300 ms"), std::string::npos) << silent.err;

  struct Case { std::vector<std::string> args; int code; std::string err; };
  const Case cases[] = {
      {{"--json", R"(["x"])", endpoint, "ZarnCmds", "SetCRef"}, 1,
       "SetCRef argument 1 (ref): expected vorntypes::RefPos, got \"x\""},
      {{"--json", "[]", endpoint, "ZarnCmds", "Bogus"}, 1, "Unknown command 'Bogus' of service 'ZarnCmds'"},
      {{"--json", "[]", endpoint, "NoSuchCmds", "Ping"}, 1, "Unknown service 'NoSuchCmds' at "},
      {{endpoint, "ZarnCmds", "SetCRef", "1", "2", "x", "4"}, 2, "SetCRef ref.centBoxWidth: 'x' is not a uint32"},
      {{endpoint, "ZarnCmds", "SetCRef", "1"}, 2, "SetCRef ref.refPosY is missing (uint32)"},
      {{endpoint, "ZarnCmds", "Bogus"}, 2, "service ZarnCmds has no command 'Bogus'"},
      {{"--timeout", "0", endpoint, "StdCmds", "GetStatus"}, 2, "Reply time must be above 0 ms, got 0 ms"},
      {{"--timeout", "-20", endpoint, "StdCmds", "GetStatus"}, 2, "Reply time must be above 0 ms, got -20 ms"},
      {{"tcp://127.0.0.1:1/", "StdCmds", "GetStatus"}, 2,
       "Malformed request/reply endpoint 'tcp://127.0.0.1:1/': it must begin with \"hmq.rr://\""},
      {{"--help", "Bogus"}, 2, "vornctl: unknown service 'Bogus' (services: StdCmds, AppCmds, ZarnCmds, VornCmds)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const auto r = Call(c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_EQ(Call("StdCmds", "GetStatus").out, "Ready") << "the server goes on serving";
  EXPECT_EQ(Call("StdCmds", "Exit").out, "OK") << "Exit is answered before the process ends";
  EXPECT_EQ(app->Wait(), 0) << app->Err();
}

TEST_F(TestApp, ConcurrentCallsEachGetTheirOwnReply) {
  auto app = StartApp();
  ASSERT_TRUE(app->WaitForOutput("ready")) << app->Err();
  ASSERT_EQ(Call("StdCmds", "Init").out, "OK");
  constexpr int kCallers = 8;
  std::vector<std::unique_ptr<Program>> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.push_back(std::make_unique<Program>(
        VORNCTL, std::vector<std::string>{endpoint, "ZarnCmds", "SetCRef", std::to_string(i), std::to_string(10 * i), "7", "9"},
        dir.Path(), fmt::format("caller{}", i)));
  }
  for (int i = 0; i < kCallers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(callers[static_cast<std::size_t>(i)]->Wait(), 0) << callers[static_cast<std::size_t>(i)]->Err();
    EXPECT_EQ(callers[static_cast<std::size_t>(i)]->Out(), fmt::format("ref {} {} 7 9\n", i, 10 * i));
  }
  app->Kill(SIGTERM);
  EXPECT_EQ(app->Wait(), 0);
}

// One request of the delimiter and 255 frames of just under 1 MiB each: the application refuses it
// on the second frame's header and disconnects its sender, before the frames are kept; its memory
// stays as it was (within 8 MiB) and it goes on serving. Run in the optimised build only
// (scripts/test).
TEST_F(TestApp, ARequestOverTheSizeLimitInItsFramesDisconnectsItsSenderAndCostsNoMemory) {
  auto app = StartApp({}, true);
  ASSERT_TRUE(app->WaitForOutput("ready")) << app->Err();
  ASSERT_EQ(Call("StdCmds", "GetStatus").out, "NotReady");
  const std::uint64_t before = StatusKiB(app->Pid(), "VmRSS");
  vorn::testing::ZmtpPeer peer(juv::wyv::rr::ParseEndpoint(endpoint).port);
  const std::string frame(1024 * 1024 - 16, 'x');
  int sent = peer.SendRaw(vorn::testing::ZmtpPeer::Frame("", true)) ? 1 : 0;
  while (sent < 256 && peer.SendRaw(vorn::testing::ZmtpPeer::Frame(frame, sent < 255))) ++sent;
  EXPECT_LT(sent, 256) << "every frame was taken";
  EXPECT_TRUE(peer.ClosedWithin(std::chrono::seconds(5))) << "the sender stays connected";
  const std::uint64_t peak = StatusKiB(app->Pid(), "VmHWM");
  EXPECT_LT(peak, before + 8 * 1024) << "VmRSS before " << before << " KiB, VmHWM after " << peak << " KiB";
  EXPECT_EQ(Call("StdCmds", "GetStatus").out, "NotReady") << "the application goes on serving";
  EXPECT_NE(app->Err().find("disconnected: a message of more than 2 frames"), std::string::npos) << app->Err();
  app->Kill(SIGTERM);
  EXPECT_EQ(app->Wait(), 0);
}

// A client sends up to 10^6 GetStatus requests, each answered through the event loop, and never
// reads a reply. The application reads it until its queue of replies is full, then no more (the
// client's sends stall, and it stops after 10 s without progress): its resident memory stays within
// the bound docs/request-reply.md states (32 MiB above what it held before). Meanwhile eight more
// clients flood it with GetStatus, each keeping as many in progress as the server takes of one
// connection and sending the next as each reply comes, so that the server reads and answers
// requests all the while another client's GetStatus is measured: that client keeps its latency (its
// 99th percentile within twice the unloaded one of the same run, or 50 ms), and the server was
// reading throughout the measurement (in its first 1.5 s and in the rest, each flooder got more
// replies than it can have had requests in progress when that part began). Run in the optimised
// build only (scripts/test): the sanitizers' own memory would be measured.
TEST_F(TestApp, AFloodOfUnreadRequestsKeepsMemoryBoundedAndAnotherClientsLatency) {
  auto app = StartApp({}, true);
  ASSERT_TRUE(app->WaitForOutput("ready")) << app->Err();
  stdif::StdCmdsSync other(endpoint + "StdCmds", {std::make_shared<juv::wyv::rr::qos::ReplyTime>(std::chrono::seconds(5))});
  // Calls until `more` (asked before each call) says no, 1000 calls at least, so that a few stalls of
  // a busy machine do not make the 99th percentile.
  auto measure = [&](const std::function<bool()>& more) {
    std::vector<std::chrono::microseconds> samples;
    for (;;) {
      const bool again = more();
      if (samples.size() >= 1000 && (!again || samples.size() >= 100000)) break;
      const auto start = std::chrono::steady_clock::now();
      try {
        const auto status = other.GetStatus();
        if (status != "NotReady") ADD_FAILURE() << "GetStatus answered " << status;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "GetStatus failed after " << samples.size() << " calls: " << e.what();
        samples.push_back(std::chrono::seconds(5));
        break;
      }
      samples.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start));
    }
    return samples;
  };
  measure([] { return false; });  // warm up
  const auto unloaded = P99(measure([] { return false; }));
  const std::uint64_t before = StatusKiB(app->Pid(), "VmRSS");

  using vorn::testing::ZmtpPeer;
  const int port = juv::wyv::rr::ParseEndpoint(endpoint).port;
  const std::string request = ZmtpPeer::Request(
      juv::wyv::rr::envelope::EncodeRequest(9, "/test/StdCmds", "GetStatus", nlohmann::json::array()));
  // The flood that is never read goes on until 10^6 requests are sent and the other client has
  // measured while it ran.
  constexpr int kRequests = 1000000;
  std::atomic<int> sent{0};
  std::atomic<bool> flooding{true}, measured{false};
  std::thread flood([&] {
    ZmtpPeer peer(port);
    std::string burst;
    for (int i = 0; i < 1000; ++i) burst += request;
    while ((sent < kRequests || !measured) && peer.SendRaw(burst)) sent += 1000;
    flooding = false;
  });
  // The flooders that keep the server reading: never more requests in progress than it serves of
  // one connection at a time, so that none of theirs waits and none is refused.
  constexpr int kFlooders = 8;
  constexpr std::uint32_t kInProgress = juv::wyv::rr::Server::kMaxInProgressPerPeer;
  std::vector<std::atomic<std::uint64_t>> replies(kFlooders);
  std::atomic<std::uint64_t> busy{0}, lost{0};
  std::atomic<bool> reading{true};
  std::vector<std::thread> flooders;
  for (int i = 0; i < kFlooders; ++i) {
    flooders.emplace_back([&, i] {
      try {
        ZmtpPeer peer(port);
        std::string burst;
        for (std::uint32_t k = 0; k < kInProgress; ++k) burst += request;
        if (!peer.SendRaw(burst)) throw std::runtime_error("not read");
        while (reading) {
          const auto answer = peer.ReadMessage(std::chrono::seconds(5));
          if (!answer) throw std::runtime_error("no reply within 5 s");
          ++replies[static_cast<std::size_t>(i)];
          if (answer->back().find("Server busy") != std::string::npos) ++busy;
          if (!peer.SendRaw(request)) throw std::runtime_error("not read");
        }
      } catch (const std::exception&) {
        ++lost;
      }
    });
  }
  const auto replied = [&] {
    std::vector<std::uint64_t> counts;
    for (const auto& r : replies) counts.push_back(r.load());
    return counts;
  };
  const auto total = [](const std::vector<std::uint64_t>& counts) {
    return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0});
  };
  EXPECT_TRUE(vorn::testing::WaitFor([&] { return (sent >= 20000 || !flooding) && total(replied()) >= 10000; },
                                     std::chrono::seconds(20)))
      << sent.load() << " requests of the unread flood sent, " << total(replied()) << " replies to the flooders";
  // The measurement: 1000 calls and 3 s at least, while the unread flood stands; the flooders'
  // replies counted in its first 1.5 s and in the rest.
  constexpr auto kWindow = std::chrono::seconds(3);
  const auto first = replied();
  std::vector<std::uint64_t> middle;
  const auto began = std::chrono::steady_clock::now();
  const auto samples = measure([&] {
    const auto elapsed = std::chrono::steady_clock::now() - began;
    if (middle.empty() && elapsed >= kWindow / 2) middle = replied();
    return flooding.load() && sent < kRequests && elapsed < kWindow;
  });
  const auto last = replied();
  const auto ended = std::chrono::steady_clock::now();
  if (middle.empty()) middle = last;  // the unread flood ended first (checked below)
  measured = true;
  reading = false;
  for (auto& t : flooders) t.join();
  flood.join();
  const std::uint64_t peak = StatusKiB(app->Pid(), "VmHWM");
  EXPECT_GE(sent.load(), 20000) << "the flood did not get through";
  EXPECT_EQ(lost.load(), 0u) << "flooders closed, not read or not answered within 5 s";
  EXPECT_EQ(busy.load(), 0u) << "of " << total(last) << " replies to the flooders";
  EXPECT_GE(ended - began, kWindow) << "the unread flood stalled for 10 s before the measurement ended";
  for (std::size_t i = 0; i < last.size(); ++i) {
    const std::uint64_t parts[] = {middle[i] - first[i], last[i] - middle[i]};
    for (int h = 0; h < 2; ++h) {
      EXPECT_GT(parts[h], kInProgress)
          << "flooder " << i << " got " << parts[h] << " replies in " << (h == 0 ? "the first 1.5 s" : "the rest")
          << " of the measurement, no more than it can have had in progress when that began: the server did not "
          << "read it meanwhile";
    }
  }
  const auto loaded = P99(samples);
  // Twice the unloaded figure; where the machine's own scheduling noise is larger than that (two
  // cores, other load: the floods themselves keep the application's threads busy), 50 ms.
  EXPECT_LE(loaded, std::max(2 * unloaded, std::chrono::microseconds(50000)))
      << "GetStatus p99 " << loaded.count() << " us under the flood, " << unloaded.count() << " us without ("
      << samples.size() << " calls)";
  EXPECT_LT(peak, before + 32 * 1024) << "VmRSS before " << before << " KiB, VmHWM after " << peak << " KiB";
  std::cout << fmt::format("GetStatus p99 {} us unloaded, {} us under the flood ({} calls in {} ms, while the "
                           "server answered {} requests of {} flooders; {} requests of the unread flood sent before "
                           "it stalled); VmRSS before {} KiB, VmHWM after {} KiB\n",
                           unloaded.count(), loaded.count(), samples.size(),
                           std::chrono::duration_cast<std::chrono::milliseconds>(ended - began).count(),
                           total(last) - total(first), kFlooders, sent.load(), before, peak);
  EXPECT_EQ(other.GetStatus(), "NotReady");
  app->Kill(SIGTERM);
  EXPECT_EQ(app->Wait(), 0);
}

// Requests that would have the server send megabytes back to clients that never read: a first frame
// of 1,000,000 bytes (a routing envelope, refused on its header: a request begins with the empty
// delimiter) and a request of 1,000,000 bytes whose error reply carries its command name back. Three
// connections send them without reading; the application's memory stays within the bound that
// docs/request-reply.md states (32 MiB above what it held before) and it goes on serving. Run in the
// optimised build only (scripts/test).
TEST_F(TestApp, RequestsWhoseRepliesEchoMegabytesToClientsThatDoNotReadCostBoundedMemory) {
  auto app = StartApp({}, true);
  ASSERT_TRUE(app->WaitForOutput("ready")) << app->Err();
  ASSERT_EQ(Call("StdCmds", "GetStatus").out, "NotReady");
  using vorn::testing::ZmtpPeer;
  const std::string getStatus = juv::wyv::rr::envelope::EncodeRequest(1, "/test/StdCmds", "GetStatus", nlohmann::json::array());
  struct Case {
    const char* what;
    std::string request;
    int count;  // per connection
  };
  const Case cases[] = {
      {"a first frame of 1000000 bytes", ZmtpPeer::Frame(std::string(1000000, 'e'), true) + ZmtpPeer::Frame(getStatus, false), 300},
      {"an unknown command of 1000000 bytes",
       ZmtpPeer::Request(juv::wyv::rr::envelope::EncodeRequest(2, "/test/StdCmds", std::string(1000000, 'c'), nlohmann::json::array())),
       100},
  };
  const std::uint64_t before = StatusKiB(app->Pid(), "VmRSS");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<ZmtpPeer>> peers;
    for (int i = 0; i < 3; ++i) peers.push_back(std::make_unique<ZmtpPeer>(juv::wyv::rr::ParseEndpoint(endpoint).port));
    std::vector<std::thread> senders;
    std::atomic<int> sent{0};
    for (auto& peer : peers) {
      senders.emplace_back([&, p = peer.get()] {
        for (int n = 0; n < c.count && p->SendRaw(c.request); ++n) ++sent;
      });
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(Call("StdCmds", "GetStatus").out, "NotReady") << "the application goes on serving";
    std::cout << fmt::format("{}: {} requests sent; VmRSS before {} KiB, VmHWM after {} KiB\n", c.what, sent.load(),
                             before, StatusKiB(app->Pid(), "VmHWM"));
  }
  const std::uint64_t peak = StatusKiB(app->Pid(), "VmHWM");
  EXPECT_LT(peak, before + 32 * 1024) << "VmRSS before " << before << " KiB, VmHWM after " << peak << " KiB";
  app->Kill(SIGTERM);
  EXPECT_EQ(app->Wait(), 0);
}

// The CPU time (user and system) a process has used so far.
std::chrono::milliseconds CpuTime(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stoull(field);  // utime, stime
  }
  return std::chrono::milliseconds(ticks * 1000 / static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK)));
}

// 1,100 connections that never send a greeting, against an application started with the usual soft
// limit of 1024 descriptors: the server raises it, keeps a bound on connections, makes room for those
// beyond by closing the oldest silent ones and closes the others when their handshake time (5 s) is
// over, without a busy loop; a new client gets its GetStatus within the handshake time and a second,
// and every connection is closed within the handshake time of its acceptance (all were accepted by
// the time the new client was; those beyond the bound waited for the oldest to give way). A time past
// its bound that the stall witness or the CPU wait of the application's request/reply thread covers
// makes the attempt again with new connections, three times at most, with a note. Run in the
// optimised build only (scripts/test): it measures the application's CPU.
TEST_F(TestApp, IdleConnectionsAreClosedWithoutABusyLoopAndANewClientIsServed) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 1400) GTEST_SKIP() << "this process may not open 1,100 connections (hard limit " << limit.rlim_max << ")";
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  std::vector<std::string> args{"-c", (dir.Path() / "config.yaml").string()};
  Program app(SEK_TEST_APP, args, dir.Path(), "idle-app", {}, [] {
    rlimit usual{};
    ::getrlimit(RLIMIT_NOFILE, &usual);
    usual.rlim_cur = std::min<rlim_t>(1024, usual.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &usual);
  });
  ASSERT_TRUE(app.WaitForOutput("ready")) << app.Err();
  ASSERT_EQ(Call("StdCmds", "GetStatus").out, "NotReady");

  using vorn::testing::CpuWaits;
  using vorn::testing::Ms;
  using vorn::testing::ZmtpPeer;
  constexpr auto kServedWithin = std::chrono::seconds(5 + 1), kClosedWithin = std::chrono::seconds(5 + 3);
  vorn::testing::StallWitness witness;
  // A check of a time bound over [from, from + took]: held, or past it (a failure, or with a text for
  // the note when the host stalled it).
  const auto timely = [&](const char* what, std::chrono::steady_clock::time_point from,
                          std::chrono::steady_clock::duration took, std::chrono::steady_clock::duration bound,
                          const CpuWaits& waitsFrom, std::string& stalled) {
    if (took <= bound) return true;
    const auto judged = witness.Judge({from, from + took, took, bound});
    const auto waited = CpuWaits::Of(app.Pid(), "rr-io").LongestSince(waitsFrom);
    const auto text = fmt::format("{} after {} ms ({}; the application's request/reply thread waited {} ms for a CPU)",
                                  what, Ms(took), judged.text, waited.count());
    if (judged.hostStalled || waited >= took - bound) {
      stalled = text;
    } else {
      ADD_FAILURE() << text;
    }
    return false;
  };
  int attempt = 1;
  for (;; ++attempt) {
    std::vector<std::unique_ptr<ZmtpPeer>> idle;
    for (int i = 0; i < 1100; ++i) idle.push_back(std::make_unique<ZmtpPeer>(juv::wyv::rr::ParseEndpoint(endpoint).port, ZmtpPeer::Raw{""}));
    const auto cpuBefore = CpuTime(app.Pid());
    const auto waitsFrom = CpuWaits::Of(app.Pid(), "rr-io");
    const auto start = std::chrono::steady_clock::now();
    stdif::StdCmdsSync client(endpoint + "StdCmds", {std::make_shared<juv::wyv::rr::qos::ReplyTime>(std::chrono::seconds(15))});
    std::string status;
    try {
      status = client.GetStatus();
    } catch (const std::exception& e) {
      status = e.what();
    }
    const auto served = std::chrono::steady_clock::now() - start;
    const auto cpu = CpuTime(app.Pid()) - cpuBefore;
    EXPECT_EQ(status, "NotReady");
    // At rest the application uses a few percent of a core; a busy loop, the whole core.
    EXPECT_LE(cpu * 5, std::chrono::duration_cast<std::chrono::milliseconds>(served))
        << "the application used " << cpu.count() << " ms of CPU in " << Ms(served) << " ms";
    std::string stalled;
    const bool servedInTime = timely("a new client was served", start, served, kServedWithin, waitsFrom, stalled);
    // Each connection is closed within the handshake time of its acceptance; past it, the test waits
    // up to 30 s more to see when the last one was.
    int open = 0;
    auto lastClosed = start;
    for (auto& peer : idle) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + kClosedWithin + std::chrono::seconds(30) -
                                                                              std::chrono::steady_clock::now());
      if (!peer->ClosedWithin(std::max(left, std::chrono::milliseconds(1)))) {
        ++open;
      } else {
        lastClosed = std::max(lastClosed, std::chrono::steady_clock::now());
      }
    }
    EXPECT_EQ(open, 0) << "connections left open 30 s after the handshake time";
    const bool closedInTime =
        open > 0 || timely("the last idle connection was closed", start, lastClosed - start, kClosedWithin, waitsFrom, stalled);
    std::cout << fmt::format("a new client served after {} ms; the application used {} ms of CPU meanwhile; the last "
                             "idle connection closed after {} ms\n",
                             Ms(served), cpu.count(), Ms(lastClosed - start));
    if ((servedInTime && closedInTime) || stalled.empty()) break;
    if (attempt > 3) {
      vorn::testing::NoteHostStalled("left_out", "left out: that a new client is served and idle connections are closed "
                                                 "in time beside 1,100 of them (the host stalled it 4 times)");
      break;
    }
    vorn::testing::NoteHostStalled(fmt::format("host_stalled_{}", attempt),
                                   fmt::format("attempt {}: {}: the host stalled; made again", attempt, stalled));
  }
  const auto err = app.Err();
  EXPECT_LE(Count(err, "wyv.rr"), 10u * static_cast<std::size_t>(attempt)) << err;
  app.Kill(SIGTERM);
  EXPECT_EQ(app.Wait(), 0);
}

// One call of a client that the test times, and what the host took of its span: the longest that
// the application's request/reply thread (which answers GetStatus) or this process's ZeroMQ threads
// (the client's) waited for a CPU meanwhile, as the kernel counts it.
struct TimedCall {
  std::chrono::steady_clock::time_point from;
  std::chrono::microseconds took;
  std::chrono::milliseconds cpuWait;
};

// Calls `call` `count` times, each timed with the CPU waits around it (read outside its span).
std::vector<TimedCall> TimeCalls(pid_t app, int count, const std::function<void()>& call) {
  using vorn::testing::CpuWaits;
  std::vector<TimedCall> calls;
  for (int i = 0; i < count; ++i) {
    const auto server = CpuWaits::Of(app, "rr-io");
    const auto client = CpuWaits::Of(::getpid(), "ZMQbg");
    const auto from = std::chrono::steady_clock::now();
    call();
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - from);
    const auto waited = std::max(CpuWaits::Of(app, "rr-io").LongestSince(server),
                                 CpuWaits::Of(::getpid(), "ZMQbg").LongestSince(client));
    calls.push_back({from, took, waited});
  }
  return calls;
}

std::vector<std::chrono::microseconds> Durations(const std::vector<TimedCall>& calls) {
  std::vector<std::chrono::microseconds> took;
  for (const auto& c : calls) took.push_back(c.took);
  return took;
}

// A 99th percentile of timed calls judged against its bound: it holds; or it holds only when the
// calls past the bound that the host stalled are left aside (the witness's lateness within a call's
// own span, or the CPU wait counted in it, covers how far it went past); or it fails.
struct PercentileJudgement {
  enum { kHeld, kHostStalled, kFailed } verdict;
  std::string text;
};
PercentileJudgement JudgeP99(const std::vector<TimedCall>& calls, std::chrono::microseconds bound,
                             const vorn::testing::StallWitness& witness) {
  const std::size_t n = calls.size();
  const std::size_t allowed = n - 1 - std::min(n - 1, n * 99 / 100);  // calls the 99th percentile leaves above it
  std::size_t over = 0, stalled = 0;
  std::string worst;
  std::chrono::microseconds worstTook{0};
  for (const auto& c : calls) {
    if (c.took <= bound) continue;
    ++over;
    const auto judged = witness.Judge({c.from, c.from + c.took, c.took, bound});
    if (judged.hostStalled || c.cpuWait >= c.took - bound) {
      ++stalled;
    } else if (c.took > worstTook) {
      worstTook = c.took;
      worst = fmt::format("{} us ({}; the threads that serve it waited {} ms for a CPU)", c.took.count(), judged.text,
                          c.cpuWait.count());
    }
  }
  const auto text = fmt::format("p99 {} us against {} us: {} of {} calls past the bound, {} of them stalled by the "
                                "host{}",
                                P99(Durations(calls)).count(), bound.count(), over, n, stalled,
                                worst.empty() ? "" : "; the longest of the others " + worst);
  if (over <= allowed) return {PercentileJudgement::kHeld, text};
  return {over - stalled <= allowed ? PercentileJudgement::kHostStalled : PercentileJudgement::kFailed, text};
}

// Forty connections that each keep 16 GetStatus requests in flight, and a client that sends one at a
// time: every one of its replies comes, none "Server busy", its 99th percentile within twice its
// unloaded figure, or 50 ms (the machine's own scheduling noise on two loaded cores), or what a full
// queue of requests in progress ahead of it costs at this build's and host's own speed (256 times its
// unloaded median: the sanitizers' build is several times slower); and the pipelining clients get
// their replies without a busy error too. A percentile past its bound only through the calls the
// host stalled (the stall witness, or the CPU waits of the threads that serve them) is measured
// again, three times at most, with a note. Run in the optimised build in CI (scripts/test).
TEST_F(TestApp, BesidePipeliningClientsAOneAtATimeClientGetsEveryReplyInTime) {
  auto app = StartApp();
  ASSERT_TRUE(app->WaitForOutput("ready")) << app->Err();
  vorn::testing::StallWitness witness;
  stdif::StdCmdsSync one(endpoint + "StdCmds", {std::make_shared<juv::wyv::rr::qos::ReplyTime>(std::chrono::seconds(5))});
  int failed = 0;
  std::string firstFailure;
  auto measure = [&](int calls) {
    return TimeCalls(app->Pid(), calls, [&] {
      try {
        if (const auto status = one.GetStatus(); status != "NotReady") throw std::runtime_error("answered " + status);
      } catch (const std::exception& e) {
        if (failed++ == 0) firstFailure = e.what();
      }
    });
  };
  measure(300);  // warm up
  const auto unloadedSamples = Durations(measure(300));
  const auto unloaded = P99(unloadedSamples);
  // What the server's bounds let stand ahead of the one-at-a-time client: the requests of all
  // connections in progress, each costing about what one call costs this process unloaded (its
  // median, measured in the same run: the build's and the host's own speed).
  const auto queueAhead = static_cast<long>(juv::wyv::rr::Server::kMaxInProgress) * Percentile(unloadedSamples, 50);
  const auto bound = std::max({2 * unloaded, std::chrono::microseconds(50000), queueAhead});

  using vorn::testing::ZmtpPeer;
  constexpr int kPipelining = 40, kInFlight = 16;
  std::atomic<bool> running{true};
  std::atomic<std::uint64_t> replies{0}, busy{0}, lost{0};
  std::vector<std::thread> pipelining;
  const std::string request = ZmtpPeer::Request(
      juv::wyv::rr::envelope::EncodeRequest(9, "/test/StdCmds", "GetStatus", nlohmann::json::array()));
  for (int i = 0; i < kPipelining; ++i) {
    pipelining.emplace_back([&] {
      ZmtpPeer peer(juv::wyv::rr::ParseEndpoint(endpoint).port);
      std::string burst;
      for (int k = 0; k < kInFlight; ++k) burst += request;
      if (!peer.SendRaw(burst)) return;
      while (running) {
        const auto answer = peer.ReadMessage(std::chrono::seconds(5));
        if (!answer) {
          ++lost;
          return;
        }
        ++replies;
        if (answer->back().find("Server busy") != std::string::npos) ++busy;
        if (!peer.SendRaw(request)) return;
      }
    });
  }
  EXPECT_TRUE(vorn::testing::WaitFor([&] { return replies >= 10000; }, std::chrono::seconds(20)));
  failed = 0;
  std::chrono::microseconds loaded{0};
  for (int attempt = 1;; ++attempt) {
    const auto calls = measure(300);
    loaded = P99(Durations(calls));
    const auto judged = JudgeP99(calls, bound, witness);
    if (judged.verdict == PercentileJudgement::kHeld) break;
    if (judged.verdict == PercentileJudgement::kFailed) {
      ADD_FAILURE() << "beside the pipelining clients: " << judged.text << " (" << unloaded.count()
                    << " us unloaded, " << queueAhead.count() << " us for a full queue ahead)";
      break;
    }
    if (attempt > 3) {
      vorn::testing::NoteHostStalled("left_out", "left out: that a one-at-a-time client's GetStatus p99 beside "
                                                 "pipelining clients is within its bound (the host stalled it 4 times)");
      break;
    }
    vorn::testing::NoteHostStalled(fmt::format("host_stalled_{}", attempt),
                                   fmt::format("attempt {}: a one-at-a-time client beside pipelining clients: {}: the "
                                               "host stalled; made again",
                                               attempt, judged.text));
  }
  running = false;
  for (auto& t : pipelining) t.join();
  EXPECT_EQ(failed, 0) << "first failure: " << firstFailure;
  EXPECT_EQ(busy.load(), 0u) << "of " << replies.load() << " replies to the pipelining clients";
  EXPECT_EQ(lost.load(), 0u) << "pipelining clients waited 5 s for a reply";
  std::cout << fmt::format("one-at-a-time GetStatus p99 {} us unloaded, {} us beside {} pipelining clients ({} replies "
                           "to them, {} busy)\n",
                           unloaded.count(), loaded.count(), kPipelining, replies.load(), busy.load());
  app->Kill(SIGTERM);
  EXPECT_EQ(app->Wait(), 0);
}

TEST_F(TestApp, StartUpFailuresNameTheirCause) {
  std::ofstream(dir.Path() / "bad.xml") << "<scxml><state id=\"A\"><transition event=\"x\"><action name=\"Nope\"/></transition></state></scxml>";
  struct Case { std::vector<std::string> args; std::string err; };
  const Case cases[] = {
      {{"--set", "cfg/sm_scxml=" + (dir.Path() / "bad.xml").string()}, "bad.xml:1: unknown action 'Nope'"},
      {{"--set", "cfg/sm_scxml=nowhere.xml"}, "cfg/sm_scxml: state chart 'nowhere.xml' not found"},
      {{"--set", "cfg/req_endpoint=hmq.rr://127.0.0.1/"}, "cfg/req_endpoint: Malformed request/reply endpoint 'hmq.rr://127.0.0.1/': no port"},
      {{"--set", "cfg/log_level=LOUD"}, "cfg/log_level: 'LOUD' is not a log level"},
      {{"--bogus"}, "Unknown option '--bogus'; see --help"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto app = StartApp(c.args);
    EXPECT_EQ(app->Wait(), 1);
    EXPECT_NE(app->Err().find(c.err), std::string::npos) << app->Err();
  }
  auto help = StartApp({"--help"});
  EXPECT_EQ(help->Wait(), 0);
  EXPECT_NE(help->Out().find("Usage: sek_test_app [options]"), std::string::npos) << help->Out();
  EXPECT_EQ(help->Out().find("ready"), std::string::npos) << "--help starts nothing";
}

}  // namespace

}  // namespace
}  // namespace vorn_testApp_test
