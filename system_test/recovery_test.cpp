// The usual recovery as an operator meets it, with zarn killed (signal 9), or stopped (signal 19) and
// continued, at any moment: what vornsup answers, its GetStatus, the points "mon/vorn_start/running"
// and "pid" and the processes that run agree after every command, a failed start never takes back
// what a later command reached, and a zarn that answers late never takes vornsup out of Operational.
//
// The built vornsup (shipped configuration and chart, the test's endpoints and databases) launches
// the built zarn on a configuration with nothing but its endpoint, its database and its publisher
// (no stream: it starts and stops in a fraction of a second), so that a case can launch and kill it
// a few hundred times. Both use the bare shared-memory names in the namespaces of this program.
#include "supervisorTestSupport.hpp"

#include "pesk/pykPesk.hpp"
#include "stdif/stdCmds.hpp"
#include "vornif/vornCmds.hpp"
#include "vorn/testing/program.hpp"
#include "vorn/testing/stallWitness.hpp"
#include "vorn/testing/testSupport.hpp"
#include "wyv/wyv.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorn_recovery_test {
namespace {

using namespace std::chrono_literals;
using vorn::testing::ChildrenOf;
using vorn::testing::ProcessState;
using vorn::testing::WaitFor;
using Clock = std::chrono::steady_clock;

constexpr const char* kOperational = "On;Operational";
constexpr const char* kReady = "On;NotOperational;Ready";
// Operational while zarn has left its status unanswered for 5 s, and its loop stalled (stopped, it
// writes no record of its loop: shown after 5 s without progress).
constexpr const char* kNotAnswering = "On;Operational;ZarnNotAnswering";
constexpr const char* kLoopStalled = "On;Operational;ZarnLoopStalled";
constexpr const char* kNotAnsweringStalled = "On;Operational;ZarnNotAnswering;ZarnLoopStalled";

// vornsup and the zarn it launches.
class Pair {
 public:
  Pair()
      : m_endpoint(fmt::format("hmq.rr://127.0.0.1:{}/vornsup/", vorn::testing::FreeTcpPort())),
        m_zarnEndpoint(fmt::format("hmq.rr://127.0.0.1:{}/", vorn::testing::FreeTcpPort())) {
    ::setenv("CFGPATH", VORNSUP_CONFIG_ROOT ":" VORN_SOURCE_ROOT ":" VORN_EXAMPLE_DATA_DIR, 1);
    vornsup_test::UseLoopbackDds();
    juv::wyv::loadWyvForUri(m_endpoint, {});
    const auto zarnConfig = m_dir.Path() / "zarn.yaml";
    std::ofstream(zarnConfig) << "cfg:\n  req_endpoint: \"" << m_zarnEndpoint << "\"\n  pesk_db: "
                              << (m_dir.Path() / "zarn.db").string() << "\n  publish_period_ms: 100\n";
    const std::vector<std::string> args{
        "-c", VORNSUP_CONFIG_ROOT "/config/vornsup/config.yaml",
        "-s", "cfg/req_endpoint=" + m_endpoint,
        "-s", "cfg/pesk_db=" + Db(),
        "-s", "cfg/ps_endpoint=dds.ps:///" + vorn::testing::UniquePrefix(),
        "-s", std::string("cfg/vorn_start_command=") + ZARN_PROGRAM,
        "-s", "cfg/vorn_start_params=-c",
        "-s", "cfg/vorn_start_nwcfg=" + zarnConfig.string(),
        "-s", "cfg/req_endpoint_zarn=" + m_zarnEndpoint,
        "-s", "cfg/vorn_stop_timeout_ms=3000"};
    m_vornsup = std::make_unique<vorn::testing::Program>(VORNSUP_PROGRAM, args, m_dir.Path(), "vornsup");
    if (!vornsup_test::WaitServing(m_endpoint, *m_vornsup)) {
      ADD_FAILURE() << "vornsup did not serve within 10 s:\n" << Output();
    }
  }
  ~Pair() {
    if (m_vornsup->Wait(0ms) == -1) {
      m_vornsup->Kill(SIGTERM);
      if (m_vornsup->Wait(30s) == -1) m_vornsup->Kill(SIGKILL);
    }
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  // A client of vornsup's "StdCmds" (a connection of its own).
  std::unique_ptr<stdif::StdCmdsSync> Client() const {
    return std::make_unique<stdif::StdCmdsSync>(m_endpoint + "StdCmds", vornsup_test::ReplyTime(60s));
  }
  // A client of vornsup's "VornCmds".
  std::unique_ptr<vornif::VornCmdsSync> VornClient() const {
    return std::make_unique<vornif::VornCmdsSync>(m_endpoint + "VornCmds", vornsup_test::ReplyTime(60s));
  }
  std::string Point(const std::string& path) const {
    const auto record = juv::pesk::PykPesk(Db()).ReadRecord(network::uri(vornsup_test::kPrefix + path));
    return record.type.empty() ? "(none)" : record.value;
  }
  // vornsup's children that run (a killed one that is not reaped yet is a zombie: not counted).
  std::vector<pid_t> Running() const {
    std::vector<pid_t> running;
    for (const pid_t pid : ChildrenOf(m_vornsup->Pid())) {
      const auto state = ProcessState(pid);
      if (!state.empty() && state != "Z") running.push_back(pid);
    }
    return running;
  }
  // A child of vornsup that runs the zarn program (exec done); 0 when none.
  pid_t RunningZarn() const {
    static const std::filesystem::path zarn = std::filesystem::canonical(ZARN_PROGRAM);
    for (const pid_t pid : Running()) {
      std::error_code ec;
      if (std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec) == zarn) return pid;
    }
    return 0;
  }
  // Signal 9 to every zarn that runs; how many.
  std::size_t KillZarn() const {
    const auto running = Running();
    for (const pid_t pid : running) ::kill(pid, SIGKILL);
    return running.size();
  }
  // Signal 19 to every zarn that runs; which.
  std::vector<pid_t> StopZarn() const {
    const auto running = Running();
    for (const pid_t pid : running) ::kill(pid, SIGSTOP);
    return running;
  }
  // Signal 18 to those of them that vornsup has not reaped meanwhile (it may have stopped one for
  // good: its pid is then no longer its child, and may be another process's).
  void ContinueZarn(const std::vector<pid_t>& stopped) const {
    const auto children = ChildrenOf(m_vornsup->Pid());
    for (const pid_t pid : stopped) {
      if (std::find(children.begin(), children.end(), pid) != children.end()) ::kill(pid, SIGCONT);
    }
  }
  const std::string& ZarnEndpoint() const { return m_zarnEndpoint; }

  // Empty when vornsup's status, its launch points and the processes agree: Operational with one
  // zarn running, its pid in the points, itself Operational; Ready with no child at all (none
  // running, none left unreaped) and the points saying so. Otherwise what was seen.
  // zarnReply: how long zarn's own status is waited for.
  std::string Disagreement(stdif::StdCmdsSync& client, std::chrono::milliseconds zarnReply = 5s) const {
    const std::string status = client.GetStatus();
    const auto children = ChildrenOf(m_vornsup->Pid());
    const auto running = Running();
    const std::string pointRunning = Point("mon/vorn_start/running"), pointPid = Point("mon/vorn_start/pid");
    std::string zarnStatus = "-";
    if (status == kOperational && running.size() == 1 && children.size() == 1 && pointRunning == "true" &&
        pointPid == std::to_string(running.front())) {
      try {
        zarnStatus = stdif::StdCmdsSync(m_zarnEndpoint + "StdCmds", vornsup_test::ReplyTime(zarnReply)).GetStatus();
      } catch (const std::exception& e) {
        zarnStatus = std::string("(no answer: ") + e.what() + ")";
      }
      if (zarnStatus == kOperational) return {};
    } else if (status == kReady && children.empty() && pointRunning == "false" && pointPid == "0") {
      return {};
    }
    std::string pids;
    for (const pid_t pid : children) pids += fmt::format(" {}({})", pid, ProcessState(pid));
    return fmt::format("vornsup says {}; its children:{}; points running {}, pid {}; zarn says {}", status,
                       pids.empty() ? " none" : pids, pointRunning, pointPid, zarnStatus);
  }
  // Waits (bounded) for the agreement after a kill: vornsup notices a zarn that ended within a cycle
  // of its state publisher. The disagreement last seen when it does not come. (A zarn that had not
  // taken the signal yet when it was counted does not answer: it is asked again soon.)
  std::string AgreementAfterKill(stdif::StdCmdsSync& client, std::chrono::milliseconds bound = 10s) const {
    std::string seen;
    WaitFor([&] { return (seen = Disagreement(client, 500ms)).empty(); }, bound);
    return seen.empty() ? Disagreement(client) : seen;
  }

  // Waits (up to 30 s) until zarn answers its status: it is online.
  void WaitZarnAnswers() const {
    stdif::StdCmdsSync zarn(m_zarnEndpoint + "StdCmds", vornsup_test::ReplyTime(200ms));
    WaitFor(
        [&] {
          try {
            zarn.GetStatus();
            return true;
          } catch (const std::exception&) {
            return false;
          }
        },
        30s);
  }

  vorn::testing::Program& Vornsup() { return *m_vornsup; }
  std::string Out() const { return m_vornsup->Out(); }
  std::string Output() const { return "--- vornsup/zarn output:\n" + m_vornsup->Out() + "--- errors:\n" + m_vornsup->Err(); }

 private:
  std::string Db() const { return (m_dir.Path() / "vornsup.db").string(); }

  vorn::testing::TempDir m_dir;
  std::string m_endpoint, m_zarnEndpoint;
  std::unique_ptr<vorn::testing::Program> m_vornsup;
};

// Whether a reply is one vornsup may give to the command while zarn is killed, or stopped and
// continued, at any moment; the refusal of a stale child ("already running") and an unanswered
// request are not.
// A Handover whose request reached a stopped zarn behind the supervisor's keep-alive requests came
// at a moment zarn cannot tell within the stop (their bytes waited unread together): zarn refuses it,
// not carried out, when vornsup may no longer wait, and says that it may, never that vornsup no
// longer waits (vornsup, which relays the refusal, still waits).
constexpr const char* kRefusedWhileWaiting =
    "Error calling Handover in ZARN ZarnCmds.SetMode not carried out: its turn came ";
constexpr const char* kMayNoLongerWait = "its caller may no longer wait for the reply)";

bool RefusedAsItsCallerMayNoLongerWait(const std::string& reply) {
  const std::string tail = kMayNoLongerWait;
  return reply.rfind(kRefusedWhileWaiting, 0) == 0 && reply.size() > tail.size() &&
         reply.compare(reply.size() - tail.size(), tail.size(), tail) == 0;
}

bool Expected(const std::string& command, const std::string& reply, const std::string& zarnEndpoint) {
  const auto starts = [&](const std::string& head) { return reply.rfind(head, 0) == 0; };
  // zarn stopped for 5 s shows (its status unanswered, its loop without progress); Operational all
  // the same.
  if (command == "GetStatus") {
    return reply == kOperational || reply == kReady || reply == kNotAnswering || reply == kLoopStalled ||
           reply == kNotAnsweringStalled;
  }
  if (reply == "OK" || starts("Request rejected in state ")) return true;
  if (command == "Handover") {
    // Before a service is connected, or after it was stopped; the guiding state before the first
    // Enable made it; zarn stopped (or killed) while the command waited for it; killed, its
    // connection gone with it, and no other made while the command waited.
    return reply == "Error: ZARN disconnected" || reply == "ControlState not initialized" ||
           reply == "Error calling Handover in ZARN No reply from " + zarnEndpoint +
                        "ZarnCmds to SetMode within 5000 ms" ||
           starts("Error calling Handover in ZARN No connection to " + zarnEndpoint +
                  "ZarnCmds could be made within 5000 ms");
  }
  // Stop before the first Enable: guiding's state is made when the telemetry is first attached.
  if (command == "Stop") return reply == "ControlState object not initialized - failed to update state";
  if (command != "Enable") return false;
  // A zarn killed while it was brought online (the end comes before the connection or while Init
  // and Enable are under way), or while its telemetry was attached.
  return (starts(fmt::format("Error launching ZARN/GNU Radio: {} (pid ", ZARN_PROGRAM)) &&
          reply.find(") ended by signal 9 (SIGKILL) before it was online") != std::string::npos) ||
         reply == "Error connecting to ZARN" || starts("Error initializing ZARN ");
}

// The order of the report, as a table: from Ready, Enable (A); 0.1 s later Disable (or Init); the
// zarn A launched killed with signal 9 at a moment of its start (as it appears, 0.2 s later, once
// it answers its status); 0.05 s after the kill Enable (B). Whatever A answered, B's zarn runs
// Operational and vornsup says so, and the usual recovery works afterwards.
TEST(SystemRecovery, AFailedStartsLateErrorNeverDemotesALaterSuccessfulEnable) {
  struct Case {
    const char* name;
    const char* between;  // "Disable" or "Init"
    std::chrono::milliseconds killAfter;  // after zarn appears
    bool online;          // the kill waits until zarn answers its status, then killAfter
  };
  const Case cases[] = {
      {"killed as it appears, Disable", "Disable", 0ms, false},
      {"killed 0.2 s after it appears, Disable", "Disable", 200ms, false},
      {"killed 0.2 s after it appears, Init", "Init", 200ms, false},
      {"killed once it answers, Disable", "Disable", 0ms, true},
      {"killed once it answers, Init", "Init", 0ms, true},
  };
  Pair pair;
  auto operatorClient = pair.Client();
  ASSERT_EQ(operatorClient->Init(), "OK");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(pair.Disagreement(*operatorClient), "") << "not Ready before the case";
    const std::size_t from = pair.Out().size();
    std::string replyA, replyBetween, replyB;
    auto clientA = pair.Client(), clientBetween = pair.Client(), clientB = pair.Client();
    const auto start = Clock::now();
    std::thread a([&] { replyA = clientA->Enable(); });
    std::thread between([&] {
      std::this_thread::sleep_until(start + 100ms);
      replyBetween = std::string(c.between) == "Init" ? clientBetween->Init() : clientBetween->Disable();
    });
    pid_t first = 0;
    const bool appeared = WaitFor([&] { return (first = pair.RunningZarn()) > 0; }, 30s);
    if (appeared && c.online) pair.WaitZarnAnswers();
    std::this_thread::sleep_for(c.killAfter);
    const auto killed = Clock::now();
    if (first > 0) ::kill(first, SIGKILL);
    // B 0.05 s after the kill, and never before the command between (sent 0.1 s after A).
    std::this_thread::sleep_until(std::max(killed + 50ms, start + 150ms));
    std::thread b([&] { replyB = clientB->Enable(); });
    a.join();
    between.join();
    b.join();
    ASSERT_TRUE(appeared) << "A's zarn did not appear within 30 s\n" << pair.Output();
    std::printf("[  CASE    ] %s: A answered '%s', %s '%s', B '%s'\n", c.name, replyA.c_str(), c.between,
                replyBetween.c_str(), replyB.c_str());
    EXPECT_TRUE(Expected("Enable", replyA, pair.ZarnEndpoint())) << replyA;
    EXPECT_TRUE(replyBetween == "OK" || replyBetween == "Request rejected in state Ready") << replyBetween;
    EXPECT_TRUE(replyB == "OK" || replyB == "Request rejected in state Operational") << replyB;
    const std::string seen = pair.AgreementAfterKill(*operatorClient);
    EXPECT_EQ(seen, "") << pair.Output();
    // The last of the commands decides: the stop of the command between after the last launch
    // leaves Ready; else the last launch runs, whichever Enable made it. (The commands were sent in
    // the order A, between, B; a host that held the one between past B shows in the output.)
    // The lines themselves, not a summary of the log's bound that quotes them ("No more lines like
    // "Disconnect from VORN" ..."). Those lines are bounded like every line a client's request
    // causes: once the bound has held one back (its note or summary is in the output; a later spell
    // starts silently only within a minute of a summary), the order is not known from the log, and
    // the state only has to agree with the processes (checked above).
    const std::string all = pair.Out();
    const std::string out = all.substr(from);
    const auto lastLaunch = out.rfind(", vornsup, Launching: "), lastStop = out.rfind(", vornsup, Disconnect from VORN");
    const bool launchLast = lastLaunch != std::string::npos && (lastStop == std::string::npos || lastStop < lastLaunch);
    bool withheld = false;
    for (std::size_t at = 0, end; at < all.size() && !withheld; at = end + 1) {
      end = std::min(all.find('\n', at), all.size());
      const std::string_view line(all.data() + at, end - at);
      const bool ours = line.find("Launching: ") != line.npos || line.find("Disconnect from VORN") != line.npos;
      withheld = ours && (line.find("counted, not written") != line.npos || line.find("No more lines like") != line.npos);
    }
    const std::string status = operatorClient->GetStatus();
    if (!withheld) {
      EXPECT_EQ(status, launchLast ? kOperational : kReady) << out;
    } else if (status != (launchLast ? kOperational : kReady)) {
      std::printf("[  NOTE    ] %s: vornsup says %s; the log's bound held back lines of the launches and stops, so "
                  "which command came last is not known from them\n",
                  c.name, status.c_str());
    }
    const bool running = status == kOperational;
    if (running) {
      EXPECT_NE(pair.RunningZarn(), first) << "the killed zarn runs on";
    } else {
      std::printf("[  NOTE    ] %s: the command between was taken after B: Ready is right\n", c.name);
    }
    EXPECT_EQ(out.find("the supervisor left Operational on an error"), std::string::npos)
        << "an error took an Operational back that its own command had not failed\n" << out;
    // The usual recovery from there: an Enable where it is taken, then Disable, Enable and Init.
    if (!running) {
      EXPECT_EQ(operatorClient->Enable(), "OK") << pair.Output();
    }
    EXPECT_EQ(operatorClient->Enable(), "Request rejected in state Operational") << "refused by the state, not a stale child";
    EXPECT_EQ(operatorClient->Disable(), "OK");
    EXPECT_EQ(pair.Disagreement(*operatorClient), "");
    EXPECT_EQ(operatorClient->Enable(), "OK") << pair.Output();
    EXPECT_EQ(pair.Disagreement(*operatorClient), "");
    EXPECT_EQ(operatorClient->Init(), "OK");
    if (HasFailure()) break;
  }
  EXPECT_EQ(operatorClient->Exit(), "OK");
  EXPECT_EQ(pair.Vornsup().Wait(30s), 0) << pair.Output();
}

// Sequences of the standard commands (Init, Enable, Disable, Stop, GetStatus) and Handover from three
// clients at once, each after a random pause of up to 0.1 s, with zarn killed (signal 9) at a random
// moment in a sixth of them, and stopped (signal 19) in an eighth of the others: at up to 0.4 s
// after a zarn runs, which is often while it starts or stops. A stopped zarn is continued after up
// to 2.5 s, or in a quarter of the stops after 5.5 to 6.5 s, past vornsup's wait of 5 s for an
// answer (and past the 5 s after which GetStatus names a zarn that does not answer its status); a
// fourth client sends a Handover while zarn is stopped. (Each stop
// costs a launch at the next Enable, half a second to a second: the mix keeps them to some forty.)
// After every sequence vornsup's status, its launch points and the processes agree (after a kill or
// a stop, once vornsup has noticed it: within a cycle of its state publisher, or once the continued
// zarn answered its status again), every reply is one that the commands may give: never the refusal
// of a stale child, and a sequence without a kill never takes vornsup out of Operational on an
// error. The seed is printed, and VORN_RECOVERY_SEED=<seed> replays it; VORN_RECOVERY_SEQUENCES=<n>
// runs another number of sequences (200 by default).
TEST(SystemRecovery, RandomCommandsFromSeveralClientsWithZarnKilledOrStoppedAtRandomMoments) {
  const char* seedSetting = std::getenv("VORN_RECOVERY_SEED");
  const char* sequencesSetting = std::getenv("VORN_RECOVERY_SEQUENCES");
  const std::uint64_t seed = seedSetting != nullptr ? std::strtoull(seedSetting, nullptr, 10) : std::random_device{}();
  const int sequences = sequencesSetting != nullptr ? std::atoi(sequencesSetting) : 200;
  std::printf("[  SEED    ] %d sequences with the seed %llu (VORN_RECOVERY_SEED=%llu replays them)\n", sequences,
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);
  const auto pick = [&](std::uint64_t n) { return rng() % n; };

  Pair pair;
  auto check = pair.Client();
  ASSERT_EQ(check->Init(), "OK");
  constexpr int kClients = 3;
  std::vector<std::unique_ptr<stdif::StdCmdsSync>> clients;
  std::vector<std::unique_ptr<vornif::VornCmdsSync>> vornClients;
  for (int i = 0; i <= kClients; ++i) {  // and one for the Handover while zarn is stopped
    clients.push_back(pair.Client());
    vornClients.push_back(pair.VornClient());
  }
  // Enable most, so that the service is launched again soon after each stop; GetStatus as an
  // operator's display asks it; Handover, a command that waits for zarn's answer.
  const std::vector<std::string> commands{"Enable",    "Enable",    "Enable",    "Enable",    "Disable",
                                          "Init",      "Stop",      "Stop",      "Stop",      "GetStatus",
                                          "GetStatus", "GetStatus", "GetStatus", "GetStatus", "Handover",
                                          "Handover"};
  const auto call = [](stdif::StdCmdsSync& client, vornif::VornCmdsSync& vornClient,
                       const std::string& command) -> std::string {
    try {
      if (command == "Enable") return client.Enable();
      if (command == "Disable") return client.Disable();
      if (command == "Init") return client.Init();
      if (command == "Stop") return client.Stop();
      if (command == "Handover") {
        auto mode = vorntypes::VornMode::Create();
        mode->setCtrlMode(vorntypes::CtrlMode::INS_DRIVEN_SEQUENTIAL);
        mode->setCamera(vorntypes::Camera::IMG_GP1);
        return vornClient.Handover(mode);
      }
      return client.GetStatus();
    } catch (const std::exception& e) {
      return std::string("(no reply: ") + e.what() + ")";
    }
  };

  struct Sent {
    std::string command;
    std::chrono::milliseconds after;
    std::string reply;
  };
  std::size_t kills = 0, stops = 0, operational = 0, launchFailures = 0, lateAnswers = 0;
  std::vector<pid_t> seen;
  const auto began = Clock::now();
  int n = 0;
  for (; n < sequences && !HasFailure(); ++n) {
    std::vector<Sent> sent(1 + pick(kClients));
    std::string plan = fmt::format("sequence {} of seed {}:", n, seed);
    for (auto& s : sent) {
      s.command = commands[pick(commands.size())];
      s.after = std::chrono::milliseconds(pick(100));
      plan += fmt::format(" {} at {} ms,", s.command, s.after.count());
    }
    const bool kill = pick(6) == 0;
    const bool stop = !kill && pick(8) == 0;
    const auto killAfter = std::chrono::milliseconds(pick(400));
    const auto stoppedFor = std::chrono::milliseconds(pick(4) == 0 ? 5500 + pick(1000) : pick(2500));
    if (kill) {
      plan += fmt::format(" zarn killed {} ms after it runs", killAfter.count());
    } else if (stop) {
      plan += fmt::format(" zarn stopped {} ms after it runs, for {} ms", killAfter.count(), stoppedFor.count());
    } else {
      plan += " no kill";
    }
    SCOPED_TRACE(plan);
    const std::size_t outFrom = pair.Out().size();

    const auto start = Clock::now();
    std::atomic<std::size_t> pending{sent.size()};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      threads.emplace_back([&, i] {
        std::this_thread::sleep_until(start + sent[i].after);
        sent[i].reply = call(*clients[i], *vornClients[i], sent[i].command);
        --pending;
      });
    }
    std::size_t killed = 0;
    std::vector<pid_t> stopped;
    std::string handoverDuringStop;
    if (kill || stop) {
      WaitFor([&] { return !pair.Running().empty() || pending == 0; }, 120s);
      if (!pair.Running().empty()) {
        std::this_thread::sleep_for(killAfter);
        if (kill) {
          killed = pair.KillZarn();
        } else {
          // A Handover sent while zarn is stopped: in Operational it waits for zarn's answer, which
          // comes late or not within vornsup's 5 s.
          stopped = pair.StopZarn();
          std::thread during(
              [&] { handoverDuringStop = call(*clients[kClients], *vornClients[kClients], "Handover"); });
          std::this_thread::sleep_for(stoppedFor);
          pair.ContinueZarn(stopped);
          during.join();
        }
      }
    }
    for (auto& t : threads) t.join();
    kills += killed;
    stops += stopped.size();
    for (const auto& s : sent) {
      // A Handover sent as zarn was stopped, refused by zarn as vornsup may no longer wait (above).
      if (!stopped.empty() && s.command == "Handover" && RefusedAsItsCallerMayNoLongerWait(s.reply)) {
        ++lateAnswers;
        continue;
      }
      EXPECT_TRUE(Expected(s.command, s.reply, pair.ZarnEndpoint())) << s.command << " answered: " << s.reply;
      if (s.command == "Enable" && s.reply.rfind("Error launching", 0) == 0) ++launchFailures;
      if (s.command == "Handover" && s.reply.rfind("Error calling Handover", 0) == 0) ++lateAnswers;
    }
    if (!stopped.empty() && RefusedAsItsCallerMayNoLongerWait(handoverDuringStop)) {
      ++lateAnswers;
    } else if (!stopped.empty()) {
      EXPECT_TRUE(Expected("Handover", handoverDuringStop, pair.ZarnEndpoint()))
          << "Handover while zarn was stopped answered: " << handoverDuringStop;
      if (handoverDuringStop.rfind("Error calling Handover", 0) == 0) ++lateAnswers;
    }
    for (const pid_t pid : pair.Running()) {
      if (std::find(seen.begin(), seen.end(), pid) == seen.end()) seen.push_back(pid);
    }
    const std::string disagreement =
        killed > 0 || !stopped.empty() ? pair.AgreementAfterKill(*check) : pair.Disagreement(*check);
    EXPECT_EQ(disagreement, "") << pair.Output();
    if (killed == 0) {
      const std::string out = pair.Out().substr(outFrom);
      EXPECT_EQ(out.find("left Operational on an error"), std::string::npos)
          << "vornsup left Operational on an error without a kill\n" << out;
    }
    if (check->GetStatus() == kOperational) ++operational;
  }
  std::printf("%d sequences in %.1f s: %zu zarn killed, %zu stopped and continued, %zu launch failures answered, %zu "
              "Handovers answered late, %zu zarn seen running, Operational after %zu sequences\n",
              n, std::chrono::duration<double>(Clock::now() - began).count(), kills, stops, launchFailures, lateAnswers,
              seen.size(), operational);
  const auto last = pair.Running();
  EXPECT_EQ(check->Exit(), "OK");
  EXPECT_EQ(pair.Vornsup().Wait(30s), 0) << pair.Output();
  for (const pid_t pid : last) EXPECT_EQ(ProcessState(pid), "") << "zarn outlived vornsup";
}

}  // namespace
}  // namespace vorn_recovery_test
