// The lines that one client's requests make the programs write stay bounded (skolt/boundedLine.hpp):
// one client sending a command as fast as it is answered for 10 s, with words of its own where the
// command takes any, makes vornsup (and zarn, through its own endpoint) write a few hundred lines at
// most, where a line per request would be tens of thousands; an operator's AddLog a second is
// written whole, every line with its text.
#include "systemTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(SystemRequestLines, OneClientAtFullSpeedWritesFewLinesAndAnOperatorsLinesAreAllWritten) {
  systemtest::System sys;
  ASSERT_TRUE(sys.StartOperational());
  const auto vorn = sys.Vorn();
  const auto zarn = sys.Zarn();

  // An operator's note a second for 10 s: each written once, with its text, as it is.
  {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_until(start + i * 1s);  // the operator's pace, not a wait for the program
      ASSERT_EQ(vorn->AddLog(fmt::format("operator note {} of 10", i + 1)), "OK");
    }
    const std::string output = sys.Supervisor().Out();
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(Occurrences(output, fmt::format("INFO, vornsup, AddLog: operator note {} of 10\n", i + 1)), 1u)
          << "note " << i + 1 << "\n" << sys.Output();
    }
  }

  // Each command from one client, as fast as it is answered, for 10 s: the lines the programs wrote
  // meanwhile (every line is written before its request is answered).
  constexpr std::size_t kMostLines = 300;
  auto badMode = vorntypes::VornMode::Create();
  badMode->setCtrlMode(static_cast<vorntypes::CtrlMode>(99));
  badMode->setCamera(static_cast<vorntypes::Camera>(1));  // a known camera: one line a request
  struct Case {
    const char* what;
    std::function<void(int)> request;
    const char* line;   // a line each request made before the bound
    const char* ended;  // the start of the line that says how many copies were not written
  };
  const Case cases[] = {
      {"vornsup: Ping", [&](int) { vorn->Ping(); }, "Got Ping Command", "No more lines like \"Got Ping Command\""},
      {"vornsup: AddLog, each with its own text", [&](int i) { vorn->AddLog(fmt::format("flood {}", i)); },
       "AddLog: flood ", "No more lines like \"AddLog: {}\""},
      {"vornsup: GetConfig of unknown keys, each another",
       [&](int i) { vorn->GetConfig(fmt::format("cfg/no_such_key_{}", i)); }, "Error while retrieving config: ",
       "No more lines like \"Error while retrieving config: {}\""},
      {"zarn: SetMode of an unknown control mode", [&](int) { zarn->SetMode(badMode); },
       "SetMode: Control Mode handler not implemented", "No more lines like \"SetMode: {}\""},
  };
  std::vector<std::size_t> notWritten;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = LinesWritten(sys);
    // The note of the first copy beyond the key's burst, or beyond the bound of all kinds of line
    // (a flood that follows another finds that bound spent).
    constexpr const char* kStarted = "the rest are counted, not written";
    constexpr const char* kStartedByProgram = "the rest like this are counted, not written";
    const std::size_t linesBefore = Occurrences(sys.Supervisor().Out(), c.line);
    const std::size_t startedBefore =
        Occurrences(sys.Supervisor().Out(), kStarted) + Occurrences(sys.Supervisor().Out(), kStartedByProgram);
    std::size_t requests = 0;
    for (const auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      c.request(static_cast<int>(requests++));
    }
    const std::size_t written = LinesWritten(sys) - before;
    const std::string output = sys.Supervisor().Out();
    const std::size_t copies = Occurrences(output, c.line) - linesBefore;
    std::cout << fmt::format("{}: {} requests in 10 s, {} lines written, {} of them \"{}\"\n", c.what, requests, written,
                             copies, c.line);
    EXPECT_GT(requests, 2'000u) << "the client was not at full speed";
    EXPECT_LE(written, kMostLines) << sys.Output().substr(0, 20'000);
    // The bound writes the line itself: the first copies of each second, and the start of the count.
    EXPECT_GE(copies, 20u);
    EXPECT_GE(Occurrences(output, kStarted) + Occurrences(output, kStartedByProgram), startedBefore + 1);
    notWritten.push_back(requests - copies);
  }
  // Each flood's count, in its ended line: written 10 s after its last copy (the last one's by the
  // end of the program, which writes every count that waits).
  systemtest::ExpectCleanExit(sys);
  const std::string output = sys.Supervisor().Out();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const auto at = output.find(cases[i].ended);
    ASSERT_NE(at, std::string::npos) << sys.Output().substr(output.size() > 20'000 ? output.size() - 20'000 : 0);
    const std::string line = output.substr(at, output.find('\n', at) - at);
    std::cout << line << "\n";
    EXPECT_NE(line.find(fmt::format(" ({} not written in the last", notWritten[i])), std::string::npos) << line;
    EXPECT_NE(line.find(" beyond 20 a second"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace vorn_requestLines_test
