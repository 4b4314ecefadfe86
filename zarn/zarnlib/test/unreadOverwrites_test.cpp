// What a unit fed one value per write finds replaced in its slot (UnreadOverwrites over the slot's
// judgement on the unit's send grid): a value replaced by one for the same instant or an earlier one
// is superseded (counted, no stream error, no log line); one replaced by a value for a later instant
// left its instant without it, a miss: counted, dropped in the stream's error count, and a repeating
// condition (WARN at its start, INFO once it has not come for the hold time). First the unit's
// thread played by the test, which takes the slot as the unit does and gives each take its steady
// time; then the main-structure and pointing outputs themselves, held by the test in their
// resampler, and the M4 and AO outputs, held in a send.
#include "datagramTestSupport.hpp"
#include "telescopeStreamsSupport.hpp"

#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "vorn/defs/telescopeStreamTypes.hpp"
#include "fenwa/brox.hpp"
#include "fenwa/quilp.hpp"
#include "zarnlib/aoOutput.hpp"
#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/m4Output.hpp"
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
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
// unit's start, or the unit's take at `at` seconds of its steady clock; a take may also be split
// into the take proper and the unit's look at what it found replaced (its thread held between).
struct Step {
  enum Kind { kWrite, kStart, kTake, kTakeOnly, kLook } kind;
  std::int64_t at = 0;
};
Step W(std::int64_t us) { return {Step::kWrite, us}; }
Step T(std::int64_t s) { return {Step::kTake, s}; }
const Step kTakeOnly{Step::kTakeOnly, 0};
Step L(std::int64_t s) { return {Step::kLook, s}; }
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
      {"writes between a take and the unit's look at it are the next take's: one line of both misses", 1000us,
       {kStart, W(1100), kTakeOnly, W(2100), W(3100), L(0), W(4100), T(0)}, 2, 2, kMissedTwo, 0},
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
        case Step::kTakeOnly:
          ASSERT_TRUE(slot.TakeData(value, taken, stamp)) << "a take without a write before it";
          break;
        case Step::kLook:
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

// A send socket whose first send waits (at most 10 s) until the test lets it go: the unit's thread is
// held there, in the send of command 1, while the test writes the next ones.
struct HeldFirstSend {
  explicit HeldFirstSend(std::uint16_t port)
      : socket(port, [this](std::size_t send) -> std::optional<std::errc> {
          if (send == 0) {
            inSend.set_value();
            released.wait_for(10s);
          }
          return std::nullopt;
        }) {}
  std::promise<void> inSend;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  vorn::testing::telescope::ScriptedTxSocket socket;
};

// Commands 2, 3 and 4 written while the M4 output (1 ms grid) or the AO output (no grid: each
// command's answer reckoned from its own time) is held in its send of command 1: 2 and 3 are replaced
// unread, and command 4 goes out after 1, its instant 300 ms ahead so that it is not late when taken.
// M4's instants are those the AO tasks give (send_time), the AO output's the instrument command's
// time; either unit names itself in its line.
TEST_F(HeldOutputs, TheAdaptiveMirrorAndInstrumentOutputsDropTheCommandsTheyMissedAndNameThemselves) {
  using namespace vorn::testing::telescope;
  using vorn::zarn::AoOutput;
  using vorn::zarn::AoOutputDataSync;
  using vorn::zarn::AoWavefrontCmdTimestamps;
  using vorn::zarn::M4Output;
  using vorn::zarn::M4OutputDataSync;
  struct Case {
    const char* what;
    bool m4;                         // else the AO output
    std::chrono::microseconds step;  // between the instants of commands 2, 3 and 4
    std::uint64_t missed;
  };
  const Case cases[] = {
      {"M4, 1 ms grid: each replaced by one for the next instant", true, 1000us, 2},
      {"M4, 1 ms grid: each replaced by a newer one for the same instant", true, 200us, 0},
      {"AO: each replaced by a command of a later time", false, 1us, 2},
      {"AO: each replaced by a command of the same time", false, 0us, 0},
  };
  auto& registry = vorn::zarn::DataSyncManager::GetInstance();
  const auto& monitor = vorn::zarn::RuntimeMonitor::GetInstance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    DatagramSink peer;
    HeldFirstSend held(peer.Port());
    const auto& stream = c.m4 ? monitor.state_m4_outbound : monitor.state_ins_ao_if_outbound;
    const auto before = stream->GetTopicData();
    std::unique_ptr<M4Output> m4;
    std::unique_ptr<AoOutput> ao;
    std::unique_ptr<fenwa::v1::quilp::Sender> aoQuilp;
    std::function<void(std::uint32_t, Hirlo::time_point)> write;
    const std::vector<float> values(vorn::defs::M4_CMD_SIZE, 1.0f);
    if (c.m4) {
      m4 = std::make_unique<M4Output>(Node(fmt::format("  busy: false\n  ip_dest: 127.0.0.1\n  udp_dest: {}\n  quilp_topic: "
                                                       "40\n  send_interval: 1 ms\n  send_offset: 0 us\n",
                                                       peer.Port())));
      m4->m_quilp_sender = std::make_unique<fenwa::v1::quilp::Sender>(m4->m_quilp_cfg, held.socket, nullptr);
      const auto slot = registry.GetOrRegisterDataSync<M4OutputDataSync>(M4OutputDataSync::InstanceTag::kDefault, false);
      write = [slot, &values](std::uint32_t id, Hirlo::time_point instant) {
        slot->SetData(std::span<const float, vorn::defs::M4_CMD_SIZE>(values.data(), values.size()), instant, id, Tai(0));
      };
      StartAndWait(*m4);
    } else {
      ao = std::make_unique<AoOutput>(Node(AoOutputYaml(peer.Port(), {100, 200, 300, 400}, "", kWideBound)));
      auto& m5 = ao->GetEndpoint(AoOutput::kM5PttAct);
      aoQuilp = std::make_unique<fenwa::v1::quilp::Sender>(m5.m_quilp_cfg, held.socket, nullptr);
      m5.m_brox_sender = std::make_unique<fenwa::v1::brox::Sender>(m5.m_brox_cfg, *aoQuilp);
      const auto slot = registry.GetOrRegisterDataSync<AoOutputDataSync>(AoOutputDataSync::InstanceTag::kDefault, false);
      write = [slot](std::uint32_t id, Hirlo::time_point instant) {
        slot->SetData(AoWavefrontCmdTimestamps{instant, Hirlo::now()}, id, Tai(0));
      };
      StartAndWait(*ao);
    }
    // Command 1 at once (M4: send instant 0; AO: the command's time now).
    write(1, c.m4 ? Tai(0) : Hirlo::now());
    const bool inSend = held.inSend.get_future().wait_for(5s) == std::future_status::ready;
    const auto ahead = c.m4 ? NextGridPoint(300ms) + 1100us : Hirlo::now() + 300ms;
    for (std::uint32_t id = 2; id <= 4; ++id) write(id, ahead + (id - 2) * c.step);
    held.release.set_value();
    ASSERT_TRUE(inSend) << "the unit did not send command 1 in 5 s";
    const bool bothSent = vorn::testing::WaitFor(
        [&] { return stream->GetTopicData().sample_count - before.sample_count >= 2; }, 5s);
    if (m4) m4->Stop();
    if (ao) ao->Stop();
    ASSERT_TRUE(bothSent) << "commands 1 and 4 did not both leave in 5 s\n" << log.Dump();
    std::set<std::uint32_t> ids;
    if (c.m4) {
      while (const auto d = peer.Next(0ms)) ids.insert(d->quilp.sample_id);
    } else {
      for (const auto& sample : ReceiveBroxSamples(peer, 8, 3000ms)) ids.insert(sample.sample_id);
    }
    EXPECT_EQ(ids, (std::set<std::uint32_t>{1, 4}));
    const std::uint64_t overwritten = c.m4 ? m4->OverwrittenUnread() : ao->OverwrittenUnread();
    const std::uint64_t missed = c.m4 ? m4->MissedUnread() : ao->MissedUnread();
    EXPECT_EQ(overwritten, 2u);
    EXPECT_EQ(missed, c.missed);
    EXPECT_EQ(stream->GetTopicData().error_count - before.error_count, c.missed)
        << "the commands whose instants went without them, dropped";
    EXPECT_EQ(stream->GetTopicData().sample_count - before.sample_count, 2u);
    const std::string line = fmt::format("{}: 2 {} replaced in the slot before the unit took them, each by one for a "
                                         "later instant (their instants went without them; 2 so far)",
                                         c.m4 ? "M4Output" : "AoOutput", c.m4 ? "commands" : "instrument commands");
    EXPECT_EQ(log.Count(kWarnLevel, line), c.missed == 0 ? 0u : 1u) << log.Dump();
    EXPECT_EQ(log.Count(kWarnLevel, "replaced in the slot"), c.missed == 0 ? 0u : 1u) << log.Dump();
  }
}

}  // namespace
}  // namespace vorn_unreadOverwrites_test
