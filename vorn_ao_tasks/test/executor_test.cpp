// The AO tasks executor: step order, the locks it takes, the answer steps, the reference shape and
// the field-stabilization reference triple.
#include "vorn/ao_tasks/executor.hpp"

#include "../src/timingText.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"

#include <cblas.h>
#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <regex>
#include <string>
#include <vector>

namespace vorn_executor_test {
namespace {

using namespace vorn::ao_tasks;
using vorn::defs::FloatVectorTT;
using vorn::defs::kInsCmdSize;
using vorn::defs::kM4AppliedSize;
using vorn::defs::M4_CMD_SIZE;
using vorn::defs::VornControlMode;
using hirlo::Hirlo;

namespace {

constexpr std::uint32_t kManaged = 4;

// Mode i drives actuator i; with the default thresholds nothing is limited.
M4SaturationManagement::Config Saturation(float velocity = 1e30f, float gap = 1e30f) {
  std::vector<float> p(M4_CMD_SIZE * kManaged, 0.0f);
  for (std::size_t i = 0; i < kManaged; ++i) p[i * kManaged + i] = 1.0f;
  return {true, kManaged, p, velocity, gap};
}

std::vector<float> Iota(std::size_t n, float start) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// The slot inputs of one cycle: the FS pair and the hesp command, each with its own mutex.
struct Slots {
  std::shared_mutex fsMutex, hespMutex;
  std::array<float, 2> fs{11.0f, 12.0f};
  std::vector<float> hesp = Iota(kM4AppliedSize, 1000.0f);
};

// Runs steps 0 to 3 of one cycle, with the split when ins is given; returns the M4 command.
std::vector<float> Command(Executor& e, Slots& s, VornControlMode mode, const std::vector<float>* ins) {
  e.Step0_SetControlMode(mode);
  if (ins) e.Step1_CommandSplitting(std::span<const float, kInsCmdSize>(*ins));
  Executor::SlotLock fs(s.fsMutex, std::defer_lock), hesp(s.hespMutex, std::defer_lock);
  e.Step2_CommandAssembly(fs, hesp, std::span<const float, 2>(s.fs), std::span<const float, kM4AppliedSize>(s.hesp));
  const auto cmd = e.Step3_ProcessM4SetpointData();
  return {cmd.begin(), cmd.end()};
}

std::vector<float> Answer(std::span<const float, kM4AppliedSize> a) { return {a.begin(), a.end()}; }

std::string Literal(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([|()\[\]\\.*+?^$])"), R"(\$&)");
}

class ExecutorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { openblas_set_num_threads(1); }
};

}  // namespace

TEST_F(ExecutorTest, AStepOutOfOrderStopsTheProcessNamingTheStateItNeeded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<float> ins(kInsCmdSize, 0.0f);
  const std::vector<float> applied(M4_CMD_SIZE, 0.0f);
  struct Case {
    const char* name;
    std::function<void(Executor&, Slots&)> steps;
    const char* assertion;
  };
  const auto assemble = [](Executor& e, Slots& s) {
    Executor::SlotLock fs(s.fsMutex, std::defer_lock), hesp(s.hespMutex, std::defer_lock);
    e.Step2_CommandAssembly(fs, hesp, std::span<const float, 2>(s.fs), std::span<const float, kM4AppliedSize>(s.hesp));
  };
  const Case cases[] = {
      {"step 0 twice", [](Executor& e, Slots&) { e.Step0_SetControlMode(VornControlMode::TEL_DRIVEN);
                                                 e.Step0_SetControlMode(VornControlMode::TEL_DRIVEN); },
       "m_state == State::DONE"},
      {"split first", [&](Executor& e, Slots&) { e.Step1_CommandSplitting(std::span<const float, kInsCmdSize>(ins)); },
       "m_state == State::STEP0"},
      {"assemble first", assemble, "m_state == State::STEP0 || m_state == State::STEP1"},
      {"command without assembly", [](Executor& e, Slots&) { e.Step0_SetControlMode(VornControlMode::TEL_DRIVEN);
                                                             e.Step3_ProcessM4SetpointData(); },
       "m_state == State::STEP2"},
      {"answer without command", [&](Executor& e, Slots&) {
         e.Step4a_ProcessM4SetpointAppliedData(std::span<const float, M4_CMD_SIZE>(applied)); },
       "m_state == State::STEP3"},
      {"invalid answer without command", [](Executor& e, Slots&) { e.Step4b_ProcessInvalidM4SetpointAppliedData(); },
       "m_state == State::STEP3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          Executor e({10}, Saturation());
          Slots s;
          c.steps(e, s);
        },
        Literal(c.assertion));
  }
}

TEST_F(ExecutorTest, AssemblyLocksTheInputsItsModeReads) {
  struct Case {
    VornControlMode mode;
    bool fs, hesp;
  };
  const Case cases[] = {
      {VornControlMode::TEL_DRIVEN, true, true},
      {VornControlMode::INS_DRIVEN_SEQUENTIAL, false, false},
      {VornControlMode::INS_DRIVEN_CASCADE, true, false},
      {VornControlMode::TEL_DRIVEN_WITH_HESP_TT, false, true},
      {VornControlMode::HIGH_ORDER_CASCADE, true, true},
      {VornControlMode::HIGH_ORDER_CASCADE_WITH_HESP_TT, false, true},
  };
  Executor e({10}, Saturation());
  Slots s;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    e.Step0_SetControlMode(c.mode);
    Executor::SlotLock fs(s.fsMutex, std::defer_lock), hesp(s.hespMutex, std::defer_lock);
    e.Step2_CommandAssembly(fs, hesp, std::span<const float, 2>(s.fs), std::span<const float, kM4AppliedSize>(s.hesp));
    EXPECT_EQ(fs.owns_lock(), c.fs);
    EXPECT_EQ(hesp.owns_lock(), c.hesp);
    e.Step3_ProcessM4SetpointData();
    e.Step4c_ProcessLastM4SetpointAppliedData();
    EXPECT_EQ(e.GetState(), Executor::State::DONE);
  }
}

TEST_F(ExecutorTest, AssemblyWithoutASplitUsesThePreviousSplit) {
  Executor e({10}, Saturation());
  Slots s;
  const auto ins = Iota(kInsCmdSize, 1.0f);
  const auto first = Command(e, s, VornControlMode::INS_DRIVEN_SEQUENTIAL, &ins);
  e.Step4c_ProcessLastM4SetpointAppliedData();
  EXPECT_EQ(first[0], 3.0f);  // the tip/tilt reference
  EXPECT_EQ(first[2], 5.0f);  // the first high-order value
  const auto second = Command(e, s, VornControlMode::INS_DRIVEN_SEQUENTIAL, nullptr);
  e.Step4c_ProcessLastM4SetpointAppliedData();
  EXPECT_EQ(second, first);
}

// The answer steps, by what they leave in the processed answer, the last applied setpoint and the
// reference triple; switch S19 clears the INS reference in INS_DRIVEN_SEQUENTIAL only.
TEST_F(ExecutorTest, AnswerStepsAndTheReferenceTriple) {
  const auto ins = Iota(kInsCmdSize, 1.0f);
  const auto applied = Iota(M4_CMD_SIZE, 100.0f);
  for (const auto mode : {VornControlMode::INS_DRIVEN_SEQUENTIAL, VornControlMode::INS_DRIVEN_CASCADE}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Executor e({10}, Saturation());
    Slots s;
    // Before any answer: zero.
    Command(e, s, mode, &ins);
    EXPECT_EQ(Answer(e.Step4c_ProcessLastM4SetpointAppliedData()), std::vector<float>(kM4AppliedSize, 0.0f));

    Command(e, s, mode, &ins);
    const auto valid = Answer(e.Step4a_ProcessM4SetpointAppliedData(std::span<const float, M4_CMD_SIZE>(applied)));
    EXPECT_EQ(valid, std::vector<float>(applied.begin(), applied.begin() + kM4AppliedSize));
    EXPECT_EQ(std::vector<float>(e.GetLastAppliedSetpoint().begin(), e.GetLastAppliedSetpoint().end()), applied);
    const auto& ref = e.GetFsRef();
    EXPECT_EQ(ref.tt_err_ins, (FloatVectorTT{1.0f, 2.0f}));
    const FloatVectorTT wantRef = mode == VornControlMode::INS_DRIVEN_SEQUENTIAL ? FloatVectorTT{} : FloatVectorTT{3.0f, 4.0f};
    EXPECT_EQ(ref.tt_ref_ins, wantRef);
    EXPECT_EQ(ref.m4_tt_applied, (FloatVectorTT{100.0f, 101.0f}));

    // No command sent: the last answer again, nothing else changes.
    Command(e, s, mode, &ins);
    EXPECT_EQ(Answer(e.Step4c_ProcessLastM4SetpointAppliedData()), valid);
    EXPECT_EQ(e.GetFsRef().m4_tt_applied, (FloatVectorTT{100.0f, 101.0f}));

    // Not awaited: the applied tip/tilt goes, the answer and the applied setpoint stay.
    Command(e, s, mode, &ins);
    e.Step4d_NotProcessM4SetpointAppliedData();
    EXPECT_EQ(e.GetFsRef().m4_tt_applied, FloatVectorTT{});
    EXPECT_EQ(e.GetLastAppliedSetpoint()[7], 107.0f);
    Command(e, s, mode, &ins);
    EXPECT_EQ(Answer(e.Step4c_ProcessLastM4SetpointAppliedData()), valid);

    // Invalid: everything zero.
    Command(e, s, mode, &ins);
    EXPECT_EQ(Answer(e.Step4b_ProcessInvalidM4SetpointAppliedData()), std::vector<float>(kM4AppliedSize, 0.0f));
    EXPECT_EQ(std::count(e.GetLastAppliedSetpoint().begin(), e.GetLastAppliedSetpoint().end(), 0.0f),
              static_cast<std::ptrdiff_t>(M4_CMD_SIZE));
    EXPECT_EQ(e.GetFsRef().m4_tt_applied, FloatVectorTT{});
  }
}

// With a velocity limit, delta scaling moves the managed modes by one factor from the last applied
// setpoint; after an invalid answer that setpoint is zero, so the command is the factor times the
// assembled one.
TEST_F(ExecutorTest, AfterAnInvalidAnswerSaturationStartsFromZero) {
  Executor e({10}, Saturation(/*velocity=*/1.0f));
  Slots s;
  s.fs = {0.0f, 0.0f};
  s.hesp.assign(kM4AppliedSize, 0.0f);
  s.hesp[2] = 2.0f;  // the assembled command: 0, 0, 2, 4, 0, ...
  s.hesp[3] = 4.0f;
  const auto applied = Iota(M4_CMD_SIZE, 50.0f);

  Command(e, s, VornControlMode::TEL_DRIVEN, nullptr);
  e.Step4a_ProcessM4SetpointAppliedData(std::span<const float, M4_CMD_SIZE>(applied));
  const auto fromApplied = Command(e, s, VornControlMode::TEL_DRIVEN, nullptr);
  e.Step4b_ProcessInvalidM4SetpointAppliedData();
  EXPECT_NE(fromApplied[2] / s.hesp[2], fromApplied[3] / s.hesp[3]) << "from a non-zero setpoint the ratios differ";

  const auto fromZero = Command(e, s, VornControlMode::TEL_DRIVEN, nullptr);
  e.Step4b_ProcessInvalidM4SetpointAppliedData();
  // Largest step 4 against a limit of 1: a quarter of the way from 0.
  EXPECT_FLOAT_EQ(fromZero[2], 0.5f);
  EXPECT_FLOAT_EQ(fromZero[3], 1.0f);
  EXPECT_EQ(fromZero[0], 0.0f);
}

// A shape taken at a handover is added to every command and subtracted from every answer: a zero
// assembled command leaves as the shape, and an answer equal to the shape reads as zero.
TEST_F(ExecutorTest, TheReferenceShapeIsTheLastAppliedSetpointOnceTaken) {
  Executor e({10}, Saturation());
  Slots s;
  const auto shape = Iota(M4_CMD_SIZE, -2000.0f);
  Command(e, s, VornControlMode::TEL_DRIVEN, nullptr);
  e.Step4a_ProcessM4SetpointAppliedData(std::span<const float, M4_CMD_SIZE>(shape));
  e.UpdateRefShape();

  const std::vector<float> zeroIns(kInsCmdSize, 0.0f);
  EXPECT_EQ(Command(e, s, VornControlMode::INS_DRIVEN_SEQUENTIAL, &zeroIns), shape);
  EXPECT_EQ(Answer(e.Step4a_ProcessM4SetpointAppliedData(std::span<const float, M4_CMD_SIZE>(shape))),
            std::vector<float>(kM4AppliedSize, 0.0f));
  EXPECT_EQ(e.GetFsRef().m4_tt_applied, FloatVectorTT{});
}

TEST_F(ExecutorTest, TimingsAreLoggedOnlyAtTrace) {
  using namespace vorn::common;
  Executor e({10}, Saturation());
  Slots s;
  Command(e, s, VornControlMode::TEL_DRIVEN, nullptr);
  e.Step4b_ProcessInvalidM4SetpointAppliedData();
  struct Case {
    int level;
    std::size_t executorLines, saturationLines;
  };
  const Case cases[] = {{kInfoLevel, 0, 0}, {kDebugLevel, 0, 0}, {kTraceLevel, 1, 1}};
  auto logger = GetLogger();
  const int previous = logger.getLogLevel();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    LogCapture log;
    logger.setLogLevel(c.level);
    e.PrintTimeStats();
    EXPECT_EQ(log.Count(kTraceLevel, "AoTasks data processing timings (task duration):\n\tcmd_splitting = "),
              c.executorLines)
        << log.Dump();
    EXPECT_EQ(log.Count(kDebugLevel, "M4 Saturation Management timings (steps duration) [delta cmd]:\n\tdelta_act_pos = "),
              c.saturationLines)
        << log.Dump();
  }
  logger.setLogLevel(previous);
}

TEST(TimingText, WholeMicrosecondsTruncatedTowardZero) {
  struct Case {
    std::int64_t ns;
    const char* text;
  };
  const Case cases[] = {{1999, "1 us"}, {-1500, "-1 us"}, {0, "0 us"}, {1000, "1 us"}, {2'500'000, "2500 us"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    const Hirlo::time_point t0(Hirlo::duration(1'000'000'000));
    EXPECT_EQ(detail::Microseconds(t0, t0 + Hirlo::duration(c.ns)), c.text);
  }
}

}  // namespace
}  // namespace vorn_executor_test
