/*
 * Plays the AO tasks and the mode commands against the VornHandoverManager singleton, one step at
 * a time, and checks how the M4 command source passes between GZO and INS. A test hands step lists
 * to Run, which changes the control mode through VornTelescopeStateManager and reports reference
 * shapes and commands to the manager. The outcome is read from the manager's state and source, the
 * RuntimeMonitor record, the captured log and the mode changes an observer collected. Both
 * managers outlive a test, so the fixture resets them before and after it, the telescope state
 * first.
 */
#include "zarnlib/vornHandoverManager.hpp"

#include "zarnlib/runtimeMonitor.hpp"
#include "zarnlib/vornTelescopeStateManager.hpp"

#include "sek/config.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace vornHandoverManager_test {
namespace {

using namespace std::chrono_literals;
using hirlo::Hirlo;
using vorn::common::kDebugLevel;
using vorn::common::kInfoLevel;
using vorn::common::LogCapture;
using vorn::defs::AoCommandSource;
using vorn::defs::VornControlMode;
using vorn::zarn::RuntimeMonitor;
using vorn::zarn::VornHandoverManager;
using vorn::zarn::VornTelescopeStateManager;
using M = VornControlMode;
using S = AoCommandSource;

namespace {

// What the AO tasks and the mode commands do, one step at a time.
struct Step {
  // Run reads mode for kMode alone and valid for kIns alone. INS and GZO commands are reported
  // under the control mode in force at that moment, whatever mode the step itself holds.
  enum Kind { kMode, kRefShape, kIns, kGzo } kind;
  M mode = M::TEL_DRIVEN;  // kMode: the new mode
  bool valid = true;       // kIns
};
Step Mode(M m) { return {Step::kMode, m}; }
const Step kRefShape{Step::kRefShape};
const Step kValidIns{Step::kIns, M::INS_DRIVEN_CASCADE, true};
const Step kInvalidIns{Step::kIns, M::INS_DRIVEN_CASCADE, false};
const Step kGzo{Step::kGzo};

using Line = std::pair<int, std::string>;  // level, message

class Handover : public ::testing::Test {
 protected:
  void SetUp() override {
    sek::Config config("zarn", "ERROR");
    RuntimeMonitor::CreateInstance(config);
    // The order matters: the telescope state's reset drops the registered observers, then the
    // manager's reset registers its own again. The fixture's observer comes last, or the first
    // reset would remove it too.
    VornTelescopeStateManager::Reset();
    VornHandoverManager::GetInstance().Reset();
    VornTelescopeStateManager::AttachControlModeObserver([this](M o, M n) { observed.emplace_back(o, n); });
  }
  // The observer above points at this fixture, which ends with the test: removed with the mode and
  // the hand-over as at the start, before a later test of the process changes the mode.
  void TearDown() override {
    VornTelescopeStateManager::Reset();
    VornHandoverManager::GetInstance().Reset();
  }

  static void Run(const std::vector<Step>& steps) {
    auto& h = VornHandoverManager::GetInstance();
    for (const auto& s : steps) {
      switch (s.kind) {
        case Step::kMode: VornTelescopeStateManager::SetCurrentControlMode(s.mode); break;
        case Step::kRefShape: h.RegisterM4RefShapeUpdate(); break;
        case Step::kIns: h.RegisterInsCommandReceived(s.valid, VornTelescopeStateManager::GetCurrentControlMode()); break;
        case Step::kGzo: h.RegisterGzoCommandReceived(VornTelescopeStateManager::GetCurrentControlMode()); break;
      }
    }
  }

  // The handover manager's own lines, in order.
  static std::vector<Line> HandoverLines(const LogCapture& log) {
    std::vector<Line> lines;
    for (const auto& r : log.Records()) {
      // Two patterns are needed because the line with the measured times starts with "Handover
      // completed" and lacks the HandoverStateManager prefix the others carry.
      if (r.message.find("HandoverStateManager") != std::string::npos || r.message.find("Handover completed") != std::string::npos) {
        lines.emplace_back(r.level, r.message);
      }
    }
    return lines;
  }

  // Mode changes as the observer got them, as pairs of old and new mode. The table test empties it
  // after a case's before steps, so that only the checked steps count.
  std::vector<std::pair<M, M>> observed;
};

// A prefix only: each expected line appends the old and the new source, as in "OFF -> NONE".
const std::string kSource = "HandoverStateManager::SetM4CmdSource(): CmdSource change ";
const std::string kStart = "HandoverStateManager: starting handover sequence, update M4 reference shape";
const std::string kShape = "HandoverStateManager: updated M4 reference shape, wait for a valid command from INS";
const std::string kFirstIns = "HandoverStateManager: handover sequence, received first valid command from INS, discarding...";
const std::string kInsControl = "HandoverStateManager: handover completed, INS has control";
const std::string kBack = "HandoverStateManager: handback to GZO started, waiting for the first commands";
const std::string kFirstGzo = "HandoverStateManager: handback sequence, received first command from GZO, discarding...";
const std::string kGzoControl = "HandoverStateManager: handback completed, GZO has control";
const std::string kVariant = "HandoverStateManager: changing control mode variant, no handover/handback";
const std::string kInit = "HandoverStateManager: initialize M4 cmd source, GZO has control";

}  // namespace

// The expected states follow the handover: 0 before it or after a completed handback, 1 once
// started, 2 with the reference shape in, 3 after the first valid INS command, which is discarded,
// and 4 when the second gives INS control.
TEST_F(Handover, SequencesMoveTheStateSourceAndControlState) {
  const std::vector<Step> toIns = {Mode(M::INS_DRIVEN_CASCADE), kRefShape, kValidIns, kValidIns};
  struct Case {
    const char* name;
    std::vector<Step> before;  // brings the manager where the case starts; not checked
    std::vector<Step> steps;
    std::int32_t state;
    S source;
    // 1 while a handover still waits for a step, 0 once it has completed or when the mode change
    // needed none.
    std::uint8_t modeChangeInProgress;
    std::vector<Line> log;
  };
  // In the second case, the INS command sent in state 1 is ignored; the shape then leads to 2 and
  // the two valid commands to 3 and 4. In the third, only one of four commands is valid, so it
  // stops at 3 with the source NONE. In the last, the handback has already set the source to NONE,
  // so the new handover logs its start but no further source change.
  const Case cases[] = {
      {"start-up in TEL_DRIVEN: the first GZO cycle gives the source its first value, once",
       {},
       {kGzo, kGzo, kGzo},
       0, S::GZO_TEL, 0,
       {{kInfoLevel, kSource + "OFF -> GZO/TEL"}, {kDebugLevel, kInit}}},
      {"TEL_DRIVEN -> INS_DRIVEN_CASCADE: a command before the reference shape changes nothing",
       {},
       {Mode(M::INS_DRIVEN_CASCADE), kValidIns, kRefShape, kValidIns, kValidIns},
       4, S::INS, 0,
       {{kInfoLevel, kSource + "OFF -> NONE"},
        {kInfoLevel, kStart},
        {kInfoLevel, kShape},
        {kInfoLevel, kFirstIns},
        {kInfoLevel, kSource + "NONE -> INS"},
        {kDebugLevel, kInsControl}}},
      {"invalid INS commands never advance the handover",
       {},
       {Mode(M::INS_DRIVEN_SEQUENTIAL), kRefShape, kInvalidIns, kInvalidIns, kValidIns, kInvalidIns},
       3, S::NONE, 1,
       {{kInfoLevel, kSource + "OFF -> NONE"}, {kInfoLevel, kStart}, {kInfoLevel, kShape}, {kInfoLevel, kFirstIns}}},
      {"INS_DRIVEN_SEQUENTIAL -> INS_DRIVEN_CASCADE: state kept, change completed at once",
       {Mode(M::INS_DRIVEN_SEQUENTIAL), kRefShape},
       {Mode(M::INS_DRIVEN_CASCADE)},
       2, S::NONE, 0,
       {{kInfoLevel, kVariant}}},
      {"TEL_DRIVEN -> HIGH_ORDER_CASCADE: no handover, change completed at once",
       {kGzo},
       {Mode(M::HIGH_ORDER_CASCADE), kGzo},
       0, S::GZO_TEL, 0,
       {{kInfoLevel, kVariant}}},
      {"INS_DRIVEN_CASCADE -> TEL_DRIVEN_WITH_HESP_TT: two GZO cycles hand back",
       toIns,
       {Mode(M::TEL_DRIVEN_WITH_HESP_TT), kRefShape, kValidIns, kGzo, kGzo, kGzo},
       0, S::GZO_TEL, 0,
       {{kInfoLevel, kSource + "INS -> NONE"},
        {kInfoLevel, kBack},
        {kInfoLevel, kFirstGzo},
        {kInfoLevel, kSource + "NONE -> GZO/TEL"},
        {kDebugLevel, kGzoControl}}},
      {"a handback interrupted by a new handover starts the handover again",
       toIns,
       {Mode(M::TEL_DRIVEN), kGzo, Mode(M::INS_DRIVEN_SEQUENTIAL)},
       1, S::NONE, 1,
       {{kInfoLevel, kSource + "INS -> NONE"}, {kInfoLevel, kBack}, {kInfoLevel, kFirstGzo}, {kInfoLevel, kStart}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework calls SetUp once per test, not per case. Without this call a case would start
    // from the state, source and mode the previous one left.
    SetUp();
    Run(c.before);
    observed.clear();
    // Capturing starts after the before steps, so their lines need not be listed in the case.
    LogCapture log;
    Run(c.steps);
    const auto& h = VornHandoverManager::GetInstance();
    EXPECT_EQ(h.state.load(), c.state);
    EXPECT_EQ(h.m4_cmd_source.load(), c.source);
    const auto recorded = RuntimeMonitor::GetStateData()->GetTopicData();
    EXPECT_EQ(recorded.ao_cmd_source, static_cast<std::int32_t>(c.source));
    EXPECT_EQ(recorded.mode_change_in_progress, c.modeChangeInProgress);
    EXPECT_EQ(HandoverLines(log), c.log) << log.Dump();

    // Every mode change of the case reached the observers, old mode first.
    std::vector<std::pair<M, M>> changes;
    // The before steps only move the starting mode. After toIns, for example, the change to
    // TEL_DRIVEN_WITH_HESP_TT is expected as the single pair INS_DRIVEN_CASCADE,
    // TEL_DRIVEN_WITH_HESP_TT. A step that set the mode already in force would be expected as a
    // pair as well.
    M current = M::TEL_DRIVEN;
    for (const auto& s : c.before) if (s.kind == Step::kMode) current = s.mode;
    for (const auto& s : c.steps) {
      if (s.kind == Step::kMode) {
        changes.emplace_back(current, s.mode);
        current = s.mode;
      }
    }
    EXPECT_EQ(observed, changes);
  }
}

// The stamps are made up, so the figures can be checked exactly: 4000 - 1500 = 2500 us between
// them. A wrongly counted call would show: the stamp 100 us early would make it 2600, the one 200
// us late 2300, and the INS-phase stamp of source NONE 2490.
TEST_F(Handover, TheFirstInsCommandAfterAHandoverLogsTheTimesOnce) {
  Run({Mode(M::INS_DRIVEN_CASCADE)});
  const auto start = Hirlo::now();  // the handover started before this
  auto& h = VornHandoverManager::GetInstance();
  const auto tNone = start + 1500us;
  const auto tIns = start + 4000us;
  h.RecordM4CommandSentTimestamp(tNone - 100us, M::TEL_DRIVEN, S::NONE);  // not an INS mode: ignored
  h.RecordM4CommandSentTimestamp(tNone, M::INS_DRIVEN_CASCADE, S::NONE);
  h.RecordM4CommandSentTimestamp(tNone + 200us, M::INS_DRIVEN_CASCADE, S::NONE);  // not the first
  Run({kRefShape, kValidIns, kValidIns});

  LogCapture log;
  h.RecordM4CommandSentTimestamp(tIns - 10us, M::INS_DRIVEN_CASCADE, S::NONE);  // INS has control: only INS counts
  h.RecordM4CommandSentTimestamp(tIns, M::INS_DRIVEN_CASCADE, S::INS);
  h.RecordM4CommandSentTimestamp(tIns + 1ms, M::INS_DRIVEN_CASCADE, S::INS);
  const auto lines = HandoverLines(log);
  ASSERT_EQ(lines.size(), 1u) << log.Dump();
  EXPECT_EQ(lines[0].first, kDebugLevel);
  // The escapes in the raw string are the regex's own and match real tabs and newlines. Both
  // groups take digits only, so a figure given as n/a fails the match.
  const std::regex text(R"(\t-> Handover completed:\n\t\tTime to NONE cmd = (\d+) us\n\t\tTime to INS cmd = (\d+) us)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0].second, m, text)) << lines[0].second;
  const long none = std::stol(m[1]);
  const long ins = std::stol(m[2]);
  // Only a lower bound holds here, since the handover began some unknown time before start was
  // taken. That time is in both figures and cancels in their difference.
  EXPECT_GE(none, 1500);
  EXPECT_EQ(ins - none, 2500) << "both are measured from the start of the handover";
}

// The whole handover runs without any sent command of source NONE being recorded, so the first INS
// command must still log its line, with n/a in place of the first time.
TEST_F(Handover, WithoutACommandOfSourceNoneTheFirstFigureIsNotAvailable) {
  Run({Mode(M::INS_DRIVEN_SEQUENTIAL), kRefShape, kValidIns, kValidIns});
  LogCapture log;
  VornHandoverManager::GetInstance().RecordM4CommandSentTimestamp(Hirlo::now(), M::INS_DRIVEN_SEQUENTIAL, S::INS);
  const auto lines = HandoverLines(log);
  ASSERT_EQ(lines.size(), 1u) << log.Dump();
  EXPECT_NE(lines[0].second.find("Time to NONE cmd = n/a\n"), std::string::npos) << lines[0].second;
}

TEST_F(Handover, ResetRegistersTheObserverOnceMoreAfterTheTelescopeStateReset) {
  Run({Mode(M::INS_DRIVEN_CASCADE), kRefShape});
  VornTelescopeStateManager::Reset();
  VornHandoverManager::GetInstance().Reset();
  auto& h = VornHandoverManager::GetInstance();
  EXPECT_EQ(h.state.load(), 0);
  EXPECT_EQ(h.m4_cmd_source.load(), S::OFF);
  // The manager's own source is back at OFF by now, but the reset does not write that to the
  // monitor's record.
  EXPECT_EQ(RuntimeMonitor::GetStateData()->GetTopicData().ao_cmd_source, 0) << "a reset records nothing";

  LogCapture log;
  Run({Mode(M::INS_DRIVEN_SEQUENTIAL)});
  // Without a registration the mode change would not reach the manager and the state would stay at
  // 0.
  EXPECT_EQ(h.state.load(), 1);
  EXPECT_EQ(log.Count(kInfoLevel, kStart), 1u) << "exactly one registration: " << log.Dump();
}

}  // namespace
}  // namespace vornHandoverManager_test
