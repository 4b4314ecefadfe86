// What a unit fed one value per write finds replaced in its slot (UnreadOverwrites over the slot's
// judgement on the unit's send grid): a value replaced by one for the same instant or an earlier one
// is superseded (counted, no stream error, no log line); one replaced by a value for a later instant
// left its instant without it, a miss: counted, dropped in the stream's error count, and a repeating
// condition (WARN at its start, INFO once it has not come for the hold time). First the unit's
// thread played by the test, which takes the slot as the unit does and gives each take its steady
// time; then the main-structure and pointing outputs themselves, held by the test in their
// resampler.
#include "telescopeStreamsSupport.hpp"

#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "vorn/defs/telescopeStreamTypes.hpp"
#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/msOutput.hpp"
#include "zarnlib/pfsOutput.hpp"
#include "zarnlib/resamplerManager.hpp"
#include "zarnlib/runtimeMonitor.hpp"
#include "zarnlib/sendFailures.hpp"
#include "zarnlib/streamState.hpp"
#include "zarnlib/tipTiltDataSync.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

namespace vorn_unreadOverwrites_test {
namespace {

using namespace std::chrono_literals;
using hirlo::Hirlo;
using vorn::common::LogCapture;
using vorn::common::shmif::DataStreamIdentifier;
using vorn::defs::FloatVectorTT;
using vorn::zarn::M5OutputDataSync;
using vorn::zarn::OutputStreamState;
using vorn::zarn::UnreadOverwrites;

constexpr int kWarnLevel = vorn::common::kWarnLevel;
constexpr int kInfoLevel = vorn::common::kInfoLevel;

// One step of a case: a write stamped `at` microseconds after a whole second of the TAI scale, the
// unit's start, or the unit's take at `at` seconds of its steady clock.
struct Step {
  enum Kind { kWrite, kStart, kTake } kind;
  std::int64_t at = 0;
};
Step W(std::int64_t us) { return {Step::kWrite, us}; }
Step T(std::int64_t s) { return {Step::kTake, s}; }
const Step kStart{Step::kStart, 0};

struct Case {
  const char* what;
  std::chrono::microseconds interval;  // the unit's send interval
  std::vector<Step> steps;
  std::uint64_t replaced;  // OverwrittenUnread
  std::uint64_t missed;    // MissedUnread, and the stream's errors (dropped)
  const char* warn;        // the one WARN line ("": none)
  std::size_t infos;
};

// The WARN lines of one and of two missed commands, the first of a unit.
constexpr const char* kMissedOne =
    "M5Output: 1 commands replaced in the slot before the unit took them, each by one for a later instant (their "
    "instants went without them; 1 so far)";
constexpr const char* kMissedTwo =
    "M5Output: 2 commands replaced in the slot before the unit took them, each by one for a later instant (their "
    "instants went without them; 2 so far)";

TEST(UnreadOverwrites, ASupersededValueIsCountedOnlyAndAMissedInstantIsDroppedAndToldAsARepeatingCondition) {
  const Case cases[] = {
      {"newer values for the same instant of a 1 ms grid", 1000us,
       {kStart, W(1200), T(0), W(2100), W(2300), W(2999), T(0)}, 2, 0, "", 0},
      {"a value for an earlier instant (a lag ended in the cell of the hand-on before)", 1000us,
       {kStart, W(2100), W(1500), T(0)}, 1, 0, "", 0},
      {"a starved unit: two values replaced, each by one for the next instant", 1000us,
       {kStart, W(1100), T(0), W(2100), W(3100), W(4100), T(0)}, 2, 2, kMissedTwo, 0},
      {"one spell: a WARN at its start, none within it, an INFO once it has not come for 10 s", 1000us,
       {kStart, W(1100), W(2100), T(0), W(3100), W(4100), T(5), W(5100), T(8), W(6100), T(16), W(7100), T(17)}, 2, 2,
       kMissedOne, 1},
      {"without a grid: the same stamp supersedes, a later one misses", 0us,
       {kStart, W(1000), W(1000), T(0), W(2000), W(2001), T(0)}, 2, 1, kMissedOne, 0},
      {"what the slot lost before the unit's start is not the unit's", 1000us,
       {W(1100), W(2100), W(3100), kStart, W(4100), T(0)}, 0, 0, "", 0},
  };
  const auto base = Hirlo::time_point(std::chrono::ceil<std::chrono::seconds>(Hirlo::now().time_since_epoch()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    M5OutputDataSync slot(false);
    OutputStreamState stream(DataStreamIdentifier::M5_OUTBOUND);
    UnreadOverwrites unread("M5Output", "commands");
    std::uint32_t id = 0;
    for (const Step& s : c.steps) {
      FloatVectorTT value{};
      vorn::defs::sample_id_t taken = 0;
      Hirlo::time_point stamp{};
      switch (s.kind) {
        case Step::kWrite:
          slot.SetData(FloatVectorTT{1.0f, 2.0f}, ++id, base + std::chrono::microseconds(s.at));
          break;
        case Step::kStart:
          // As a unit starts: what its slot holds belongs to the run before.
          slot.TakeLeftOver(taken, stamp);
          unread.Start(slot.GetAttribute(), c.interval);
          break;
        case Step::kTake:
          ASSERT_TRUE(slot.TakeData(value, taken, stamp)) << "a take without a write before it";
          unread.Taken(slot.GetAttribute(), stream, 1000s + std::chrono::seconds(s.at));
          break;
      }
    }
    EXPECT_EQ(unread.Total(), c.replaced);
    EXPECT_EQ(unread.MissedTotal(), c.missed);
    EXPECT_EQ(stream.GetTopicData().error_count, c.missed) << "each miss an error of the stream";
    EXPECT_EQ(stream.Dropped(), c.missed) << "each miss a sample dropped unsent";
    EXPECT_EQ(stream.GetTopicData().sample_count, 0u);
    const std::size_t warns = *c.warn == '\0' ? 0 : 1;
    EXPECT_EQ(log.CountAtLevel(kWarnLevel), warns) << log.Dump();
    if (warns != 0) {
      EXPECT_EQ(log.Count(kWarnLevel, c.warn), 1u) << log.Dump();
    }
    EXPECT_EQ(log.Count(kInfoLevel, "M5Output: takes its commands before their instants again ("), c.infos)
        << log.Dump();
    EXPECT_EQ(log.CountAtLevel(kInfoLevel), c.infos) << log.Dump();
  }
}

// A resampler that passes each sample on as it came, and whose AddSample waits for the gate: the
// test holds the unit's thread there, in the take of one correction, while it writes the next ones.
template <class T>
class GatedPassThrough final : public vorn::signal_processing::Resampler<T> {
 public:
  explicit GatedPassThrough(std::mutex& gate) : m_gate(gate) {}
  bool HasSamples() override {
    std::lock_guard lock(m_mutex);
    return !m_held.empty();
  }
  void AddSample(const T& sample) override {
    std::lock_guard gate(m_gate);
    std::lock_guard lock(m_mutex);
    m_held.push_back(sample);
  }
  std::optional<T> GetSample() override {
    std::lock_guard lock(m_mutex);
    if (m_held.empty()) return std::nullopt;
    T sample = m_held.front();
    m_held.pop_front();
    return sample;
  }

 private:
  std::mutex& m_gate;
  std::mutex m_mutex;
  std::deque<T> m_held;
};

class HeldOutputs : public vorn::testing::telescope::LibraryTest {};

// Corrections 2, 3 and 4 written while the unit's thread is held in its take of correction 1: 2 and
// 3 are replaced unread, and correction 4 goes out after 1. Each unit names itself in its line.
template <class Unit, class Slot, class Record>
void HoldTheUnitAndReplaceTwo(const char* name, const std::string& keys, std::chrono::microseconds step,
                              std::uint64_t missed, const std::shared_ptr<OutputStreamState>& stream,
                              const typename Slot::Attribute::value_type& value) {
  using namespace vorn::testing::telescope;
  using Sample = typename std::remove_cvref_t<decltype(*std::declval<Unit>().GetResampler())>::data_type;
  LogCapture log;
  std::mutex gate;
  vorn::zarn::ResamplerManager::GetInstance().RegisterResampler(
      {std::type_index(typeid(Sample)), vorn::zarn::ResamplerManager::kDefaultResamplerId, 0},
      std::make_shared<GatedPassThrough<Sample>>(gate));
  QuilpListener peer;
  Unit unit(Node(keys + peer.SendKeys() + "  send_time_bound: 60000 ms\n"));
  StartAndWait(unit);
  const auto before = stream->GetTopicData();
  const auto slot =
      vorn::zarn::DataSyncManager::GetInstance().GetOrRegisterDataSync<Slot>(Slot::InstanceTag::kDefault, false);
  const auto g = NextGridPoint(10ms);
  {
    std::unique_lock held(gate);
    slot->SetData(value, 1u, g + 1ms);
    ASSERT_TRUE(vorn::testing::WaitFor([&] { return !slot->GetAttribute().IsNewData(); }, 5s))
        << "the unit did not take correction 1 in 5 s";
    for (std::uint32_t id = 2; id <= 4; ++id) slot->SetData(value, id, g + 1100us + (id - 2) * step);
  }
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 2; ++i) {
    Record record{};
    const auto r = peer.Receive(record);
    ASSERT_FALSE(r.error) << r.error.message();
    ids.push_back(r.sampleId);
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 4}));
  unit.Stop();
  EXPECT_EQ(unit.OverwrittenUnread(), 2u);
  EXPECT_EQ(unit.MissedUnread(), missed);
  EXPECT_EQ(stream->GetTopicData().error_count - before.error_count, missed);
  EXPECT_EQ(stream->GetTopicData().sample_count - before.sample_count, 2u);
  const std::string line = fmt::format("{}: 2 corrections replaced in the slot before the unit took them, each by one "
                                       "for a later instant (their instants went without them; 2 so far)",
                                       name);
  EXPECT_EQ(log.Count(kWarnLevel, line), missed == 0 ? 0u : 1u) << log.Dump();
  EXPECT_EQ(log.Count(kWarnLevel, "replaced in the slot"), missed == 0 ? 0u : 1u) << log.Dump();
}

TEST_F(HeldOutputs, TheMainStructureAndPointingOutputsDropTheInstantsTheyMissedAndNameThemselves) {
  using vorn::zarn::MSOutput;
  using vorn::zarn::PfsOutput;
  struct Case {
    const char* what;
    bool ms;                         // else the pointing output
    std::chrono::microseconds step;  // between the stamps of corrections 2, 3 and 4
    std::uint64_t missed;
  };
  const Case cases[] = {
      {"MS, 1 ms grid: each replaced by one for the next instant", true, 1000us, 2},
      {"MS, 1 ms grid: each replaced by a newer one for the same instant", true, 200us, 0},
      {"PFS, no grid: each replaced by a later stamp", false, 1us, 2},
      {"PFS, no grid: each replaced by one of the same stamp", false, 0us, 0},
  };
  const auto& monitor = vorn::zarn::RuntimeMonitor::GetInstance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.ms) {
      HoldTheUnitAndReplaceTwo<MSOutput, vorn::zarn::MSOutputDataSync, vorn::defs::MsCorrection>(
          "MSOutput", "  busy: false\n  send_interval: 1 ms\n  send_offset: 0 us\n", c.step, c.missed,
          monitor.state_ms_outbound, FloatVectorTT{1.0f, 2.0f});
    } else {
      HoldTheUnitAndReplaceTwo<PfsOutput, vorn::zarn::PfsOutputDataSync, vorn::defs::PfsCorrection>(
          "PfsOutput", "  busy: false\n  send_interval: 0 us\n  send_offset: 0 us\n", c.step, c.missed,
          monitor.state_pfs_outbound, vorn::zarn::PfsOutputData{});
    }
  }
}

}  // namespace
}  // namespace vorn_unreadOverwrites_test
