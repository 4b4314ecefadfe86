// Command splitting and the M4 command assembly by control mode.
#include "vorn/ao_tasks/commandAssembly.hpp"

#include "vorn/testing/thrownText.hpp"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <string>
#include <vector>

namespace vorn_commandAssembly_test {
namespace {

using namespace vorn::ao_tasks;
using vorn::defs::kInsCmdSize;
using vorn::defs::kM4AppliedSize;
using vorn::defs::M4_CMD_SIZE;
using vorn::defs::VornControlMode;

namespace {

// Inputs whose every value names where it came from.
struct Inputs {
  // The four sources cover separate value ranges, so a wrong source or a shifted index shows in
  // the value itself. The largest, 204863, lies far below 2^24, so each float holds its integer
  // exactly and the tests can compare with ==.
  std::array<float, 2> fs{1001.0f, 1002.0f};
  std::array<float, 2> ttRef{3001.0f, 3002.0f};
  std::vector<float> hesp = Iota(kM4AppliedSize, 100000.0f);
  std::vector<float> insHo = Iota(kInsHighOrderSize, 200000.0f);

  static std::vector<float> Iota(std::size_t n, float start) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
  }
};

enum class From { Fs, TtRef, Hesp, Ins };

// The value the command must hold at M4 index j when it comes from the source.
float Expected(const Inputs& in, From from, std::size_t j) {
  // Fs and TtRef hold two values and are valid only for j below 2. Ins has no tip/tilt part, so M4
  // index 2 reads insHo[0] = 200000; asking it for j below 2 would wrap the index.
  switch (from) {
    case From::Fs: return in.fs[j];
    case From::TtRef: return in.ttRef[j];
    case From::Hesp: return in.hesp[j];
    case From::Ins: return in.insHo[j - 2];
  }
  return -1.0f;
}

std::vector<float> Assemble(const CommandAssembly& block, const Inputs& in, VornControlMode mode) {
  // No source contains -7, and neither does the zero tail, so an element left unwritten cannot
  // pass for a correct one.
  std::vector<float> out(M4_CMD_SIZE, -7.0f);  // stale content the assembly must overwrite
  block.Work(std::span<const float, 2>(in.fs), std::span<const float, kM4AppliedSize>(in.hesp),
             std::span<const float, kInsHighOrderSize>(in.insHo), std::span<const float, 2>(in.ttRef),
             std::span<float, M4_CMD_SIZE>(out), mode);
  return out;
}

}  // namespace

TEST(CommandSplitting, CutsTheInstrumentCommandIntoItsThreeParts) {
  const CommandSplitting block;
  // Element i holds i + 1, so the 5 and 4868 expected below stand for indices 4 and 4867, the two
  // ends of the high-order part.
  const auto ins = Inputs::Iota(kInsCmdSize, 1.0f);
  std::array<float, 2> ttErr{}, ttRef{};
  std::vector<float> ho(kInsHighOrderSize, 0.0f);
  block.Work(std::span<const float, kInsCmdSize>(ins), ttErr, ttRef, std::span<float, kInsHighOrderSize>(ho));
  EXPECT_EQ(ttErr, (std::array<float, 2>{1.0f, 2.0f}));
  EXPECT_EQ(ttRef, (std::array<float, 2>{3.0f, 4.0f}));
  EXPECT_EQ(ho.front(), 5.0f);
  EXPECT_EQ(ho.back(), 4868.0f);
  EXPECT_TRUE(std::equal(ho.begin(), ho.end(), ins.begin() + 4));
}

// Every value of the command, by mode and k: [0, 1], [2, k - 1], [k, 4865] from the mode's sources,
// [4866, 5351] zero.
TEST(CommandAssembly, FillsEachRangeFromTheModesSource) {
  struct Case {
    VornControlMode mode;
    From tipTilt, cascade, rest;
  };
  // Only the two HIGH_ORDER modes change source at k; in the other rows cascade and rest are
  // equal, so the result must be the same for each k.
  const Case cases[] = {
      {VornControlMode::TEL_DRIVEN, From::Fs, From::Hesp, From::Hesp},
      {VornControlMode::INS_DRIVEN_SEQUENTIAL, From::TtRef, From::Ins, From::Ins},
      {VornControlMode::INS_DRIVEN_CASCADE, From::Fs, From::Ins, From::Ins},
      {VornControlMode::TEL_DRIVEN_WITH_HESP_TT, From::Hesp, From::Hesp, From::Hesp},
      {VornControlMode::HIGH_ORDER_CASCADE, From::Fs, From::Hesp, From::Ins},
      {VornControlMode::HIGH_ORDER_CASCADE_WITH_HESP_TT, From::Hesp, From::Hesp, From::Ins},
  };
  const Inputs in;
  // 3 and 52 are the smallest and largest values the constructor accepts. With 3 the cascade range
  // shrinks to index 2 alone.
  for (const std::uint32_t k : {3u, 4u, 52u}) {
    const CommandAssembly block({k});
    for (const auto& c : cases) {
      SCOPED_TRACE("k = " + std::to_string(k) + ", mode " + std::to_string(static_cast<int>(c.mode)));
      const auto out = Assemble(block, in, c.mode);
      std::size_t wrong = 0;
      for (std::size_t j = 0; j < M4_CMD_SIZE; ++j) {
        // The tests run in ascending order of j, so each range begins where the previous one ends.
        // With k = 4 in HIGH_ORDER_CASCADE, j = 3 expects hesp[3] = 100003 and j = 4 expects
        // insHo[2] = 200002.
        const float want = j < 2 ? Expected(in, c.tipTilt, j)
                           : j < k ? Expected(in, c.cascade, j)
                           : j < kM4AppliedSize ? Expected(in, c.rest, j)
                                                : 0.0f;
        // The counter rises on each mismatch, but only the first three are printed, so a wholly
        // wrong range does not flood the log and the total is still reported below.
        if (out[j] != want && wrong++ < 3) ADD_FAILURE() << "out[" << j << "] = " << out[j] << ", want " << want;
      }
      EXPECT_EQ(wrong, 0u);
    }
  }
}

// The Part's examples, spelled out.
TEST(CommandAssembly, CascadeModesSplitAtTheHespHighestMode) {
  const Inputs in;
  {
    const auto out = Assemble(CommandAssembly({3}), in, VornControlMode::HIGH_ORDER_CASCADE);
    EXPECT_EQ(out[0], 1001.0f);
    EXPECT_EQ(out[1], 1002.0f);
    EXPECT_EQ(out[2], in.hesp[2]);
    // The first index past the cascade range: the instrument's values continue at their own place,
    // index 3 - 2 = 1, and do not restart at insHo[0].
    EXPECT_EQ(out[3], in.insHo[1]);
    EXPECT_EQ(out[4865], in.insHo[4863]);
  }
  {
    const auto out = Assemble(CommandAssembly({52}), in, VornControlMode::HIGH_ORDER_CASCADE_WITH_HESP_TT);
    // Tip/tilt comes from hesp too in this mode, so a single comparison covers all 52 leading
    // values.
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 52, in.hesp.begin()));
    EXPECT_EQ(out[52], in.insHo[50]);
    EXPECT_EQ(out[4865], in.insHo[4863]);
  }
}

TEST(CommandAssembly, AModeOutsideOneToSixGivesAZeroCommand) {
  const Inputs in;
  const CommandAssembly block({10});
  for (const std::uint32_t mode : {0u, 7u, 255u}) {
    SCOPED_TRACE(mode);
    const auto out = Assemble(block, in, static_cast<VornControlMode>(mode));
    // Counting zeros over the full length also catches stale -7 values left by a mode that writes
    // nothing.
    EXPECT_EQ(std::count(out.begin(), out.end(), 0.0f), static_cast<std::ptrdiff_t>(M4_CMD_SIZE));
  }
}

TEST(CommandAssembly, RefusesAHespHighestModeOutsideThreeToFiftyTwo) {
  struct Case {
    std::uint32_t k;
    const char* error;
  };
  // 2 and 53 sit directly outside the accepted range. 4294967295 would turn into -1 in a signed
  // 32-bit conversion, which the exact error text would reveal.
  const Case cases[] = {
      {0, "ERR: Incorrect 'ho_cascade_modes' value = 0"},
      {2, "ERR: Incorrect 'ho_cascade_modes' value = 2"},
      {53, "ERR: Incorrect 'ho_cascade_modes' value = 53"},
      {4294967295u, "ERR: Incorrect 'ho_cascade_modes' value = 4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k);
    EXPECT_EQ(vorn::testing::ThrownText<std::runtime_error>([&] { CommandAssembly block({c.k}); }), c.error);
  }
  // Both ends of the range must be accepted and returned unchanged.
  EXPECT_EQ(CommandAssembly({3}).GetHespHighestMode(), 3u);
  EXPECT_EQ(CommandAssembly({52}).GetHespHighestMode(), 52u);
}

TEST(CommandAssembly, InputTestsDescribeTheTable) {
  struct Case {
    int mode;
    bool fs, hesp, insHo, ttRef;
  };
  // Rows 1 to 6 name the same sources, in the same order, as the table in
  // FillsEachRangeFromTheModesSource, so a change to a mode's sources belongs in both. Row 0
  // expects a mode outside the range to read no input, in line with the zero command it gets.
  const Case cases[] = {
      {1, true, true, false, false},  {2, false, false, true, true}, {3, true, false, true, false},
      {4, false, true, false, false}, {5, true, true, true, false},  {6, false, true, true, false},
      {0, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto mode = static_cast<VornControlMode>(c.mode);
    EXPECT_EQ(CommandAssembly::IsUsingU4FsTtInput(mode), c.fs);
    EXPECT_EQ(CommandAssembly::IsUsingHespCmdInput(mode), c.hesp);
    EXPECT_EQ(CommandAssembly::IsUsingInsHoInput(mode), c.insHo);
    EXPECT_EQ(CommandAssembly::IsUsingTtRefInput(mode), c.ttRef);
  }
}

}  // namespace
}  // namespace vorn_commandAssembly_test
