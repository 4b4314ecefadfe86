// The lines that clients' requests make the programs write stay bounded (skolt/boundedLine.hpp):
// five clients sending one command as fast as they are answered for 10 s, with words of their own
// where the command takes any, make vornsup (and zarn, through its own endpoint) write the program's
// bound of such lines (40 at once and 8 a second) and a few summaries, fewer than the bound of the
// command's line alone (20 a second) or of the five clients alone (20 at once and 4 a second each)
// would let through, where a line per request would be tens of thousands; an operator's AddLog a
// second is written whole, every line with its text, alone and beside five clients flooding AddLog.
#include "systemTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <thread>
#include <vector>

namespace vorn_requestLines_test {
namespace {

using namespace std::chrono_literals;

// The lines of vornsup's output (zarn writes into the same) so far.
std::size_t LinesWritten(systemtest::System& sys) {
  const std::string out = sys.Supervisor().Out() + sys.Supervisor().Err();
  return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
}

// How often the text occurs in the output.
std::size_t Occurrences(const std::string& output, const std::string& text) {
  std::size_t n = 0;
  for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size())) ++n;
  return n;
}

TEST(SystemRequestLines, ClientsAtFullSpeedWriteTheProgramsBoundAndAnOperatorsLinesAreAllWritten) {
  systemtest::System sys;
  ASSERT_TRUE(sys.StartOperational());

  // An operator's note a second for 10 s, beside `flooders` clients each sending AddLog as fast as it
  // is answered: each note written once, with its text, as it is.
  auto operatorNotes = [&](const char* tag, int flooders) {
    std::atomic<bool> flooding{flooders > 0};
    std::vector<std::thread> threads;
    for (int f = 0; f < flooders; ++f) {
      threads.emplace_back([&, f] {
        const auto vorn = sys.Vorn();
        for (int i = 0; flooding; ++i) vorn->AddLog(fmt::format("flood {} {}", f, i));
      });
    }
    const auto vorn = sys.Vorn();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_until(start + i * 1s);  // the operator's pace, not a wait for the program
      EXPECT_EQ(vorn->AddLog(fmt::format("{} note {} of 10", tag, i + 1)), "OK");
    }
    flooding = false;
    for (auto& t : threads) t.join();
    // A line leaves the program's output queue on a thread of its own, after the request that wrote
    // it is answered: the last notes may reach the output a moment after their replies.
    const auto noted = [&](int i) {
      return sys.Supervisor().Out().find(fmt::format("INFO, vornsup, AddLog: {} note {} of 10\n", tag, i + 1)) !=
             std::string::npos;
    };
    vorn::testing::WaitFor([&] { return noted(9); }, 5s);
    const std::string output = sys.Supervisor().Out();
    std::size_t written = 0;
    for (int i = 0; i < 10; ++i) {
      const std::size_t n = Occurrences(output, fmt::format("INFO, vornsup, AddLog: {} note {} of 10\n", tag, i + 1));
      EXPECT_EQ(n, 1u) << tag << " note " << i + 1 << "\n" << sys.Output().substr(0, 20'000);
      written += n;
    }
    std::cout << fmt::format("an operator's AddLog a second beside {} clients flooding AddLog: {} of 10 written\n",
                             flooders, written);
  };
  operatorNotes("operator", 0);
  operatorNotes("beside a flood, operator", 5);

  // Each command from five clients at once, as fast as they are answered, for 10 s: the lines the
  // programs wrote meanwhile (every line is written before its request is answered). The program's
  // bound lets through about 40 + 8 a second and a few summaries; without it, the bound of the
  // command's line (20 a second) or of the clients (20 + 4 a second each) would let through more
  // than kMostLines.
  constexpr int kClients = 5;
  constexpr std::size_t kMostLines = 165;
  auto badMode = vorntypes::VornMode::Create();
  badMode->setCtrlMode(static_cast<vorntypes::CtrlMode>(99));
  badMode->setCamera(static_cast<vorntypes::Camera>(1));  // a known camera: one line a request
  struct Case {
    const char* what;
    std::function<void(vornif::VornCmdsSync&, zarnif::ZarnCmdsSync&, int)> request;
    const char* line;   // a line each request made before the bound
    const char* ended;  // the start of the line that says how many copies were not written (it quotes a line)
    bool noted = true;  // the flood's first copy beyond a bound carries the started note
  };
  const Case cases[] = {
      {"vornsup: Ping", [&](auto& vorn, auto&, int) { vorn.Ping(); }, "Got Ping Command",
       "No more lines like \"Got Ping Command\""},
      {"vornsup: GetConfig of unknown keys, each another",
       [&](auto& vorn, auto&, int i) { vorn.GetConfig(fmt::format("cfg/no_such_key_{}", i)); },
       "Error while retrieving config: ", "No more lines like \"Error while retrieving config: "},
      // Its key's flood beside the operator ended within the minute: this one's spell starts silently,
      // its count written in the ended line.
      {"vornsup: AddLog, each with its own text", [&](auto& vorn, auto&, int i) { vorn.AddLog(fmt::format("flood {}", i)); },
       "AddLog: flood ", "No more lines like \"AddLog: ", false},
      {"zarn: SetMode of an unknown control mode", [&](auto&, auto& zarn, int) { zarn.SetMode(badMode); },
       "SetMode: Control Mode handler not implemented", "No more lines like \"SetMode: Control Mode handler not implemented"},
  };
  std::vector<std::size_t> notWritten;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = LinesWritten(sys);
    // The note of the first copy beyond the key's burst, or beyond a client's or the program's bound.
    constexpr const char* kStarted = "the rest are counted, not written";
    constexpr const char* kStartedByBound = "the rest like this are counted, not written";
    const std::size_t linesBefore = Occurrences(sys.Supervisor().Out(), c.line);
    const std::size_t startedBefore =
        Occurrences(sys.Supervisor().Out(), kStarted) + Occurrences(sys.Supervisor().Out(), kStartedByBound);
    std::atomic<int> requests{0};
    std::vector<std::thread> clients;
    const auto end = std::chrono::steady_clock::now() + 10s;
    for (int k = 0; k < kClients; ++k) {
      clients.emplace_back([&] {
        const auto vorn = sys.Vorn();
        const auto zarn = sys.Zarn();
        while (std::chrono::steady_clock::now() < end) c.request(*vorn, *zarn, requests++);
      });
    }
    for (auto& t : clients) t.join();
    const std::size_t written = LinesWritten(sys) - before;
    const std::string output = sys.Supervisor().Out();
    const std::size_t copies = Occurrences(output, c.line) - linesBefore;
    const auto sent = static_cast<std::size_t>(requests.load());
    std::cout << fmt::format("{}: {} requests from {} clients in 10 s, {} lines written, {} of them \"{}\"\n", c.what,
                             sent, kClients, written, copies, c.line);
    EXPECT_GT(sent, 2'000u) << "the clients were not at full speed";
    EXPECT_LE(written, kMostLines) << sys.Output().substr(0, 20'000);
    // The bound writes the line itself: the first copies, and the start of the count.
    EXPECT_GE(copies, 20u);
    if (c.noted) {
      EXPECT_GE(Occurrences(output, kStarted) + Occurrences(output, kStartedByBound), startedBefore + 1);
    }
    notWritten.push_back(sent - copies);
  }
  // Each flood's count, in its ended line: written 10 s after its last copy (the last one's by the
  // end of the program, which writes every count that waits).
  systemtest::ExpectCleanExit(sys);
  const std::string output = sys.Supervisor().Out();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    // The key's last ended line: this flood's (AddLog's flood beside the operator, 20 s before its
    // own, wrote one of its own before it).
    const auto at = output.rfind(cases[i].ended);
    ASSERT_NE(at, std::string::npos) << sys.Output().substr(output.size() > 20'000 ? output.size() - 20'000 : 0);
    const std::string line = output.substr(at, output.find('\n', at) - at);
    std::cout << line << "\n";
    EXPECT_NE(line.find(fmt::format(" ({} not written in the last", notWritten[i])), std::string::npos) << line;
    EXPECT_NE(line.find(" beyond 20 a second"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace vorn_requestLines_test
