// Steps of the TAI clock under running units (the clock of this process stepped through
// hirlo/testing.hpp, never the host's): the field-stabilization chain at 500 Hz (input bridge, a
// controller played by the test that answers each record at once, stamped on the clock, output
// bridge, the M5, main-structure and pointing outputs and their peers on 127.0.0.1) and the M4
// output, each through a step of a second back and one ahead. Their commands go on every quarter of
// a second, and nothing is refused as stamped far ahead (nor dropped as late) because of a step; a
// command stamped before a step and read after it goes out in the new scale. And the follower that
// carries a unit's stamps across a step, case by case.
#include "zarnlib/fieldStabilizationInput.hpp"
#include "zarnlib/fieldStabilizationOutput.hpp"
#include "zarnlib/m4Output.hpp"
#include "zarnlib/m5Output.hpp"
#include "zarnlib/msOutput.hpp"
#include "zarnlib/pfsOutput.hpp"
#include "zarnlib/timeBaseFollower.hpp"

#include "bridgeTestSupport.hpp"
#include "fsChainTestSupport.hpp"

#include "hirlo/testing.hpp"
#include "skolt/logCapture.hpp"
#include "vorn/defs/aoStreamTypes.hpp"
#include "vorn/defs/telescopeStreamTypes.hpp"
#include "vorn/testing/stallWitness.hpp"
#include "vorn/testing/threadState.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <future>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace vorn_clockSteps_test {
namespace {

using namespace vorn::zarn;
using namespace std::chrono_literals;
using bridgetest::BridgeEnv;
using bridgetest::Node;
using bridgetest::Running;
using hirlo::Hirlo;
using vorn::common::kErrorLevel;
using vorn::common::kWarnLevel;
using vorn::common::LogCapture;
using vorn::common::shmif::FieldStablizationTopicIn;
using vorn::common::shmif::FieldStablizationTopicOut;
using vorn::testing::WaitFor;
using Steady = std::chrono::steady_clock;

namespace {

// The far end of an output: the steady time at which each sample arrived (a sample of Message's
// size in `frames` frames).
template <class Message>
class Arrivals {
 public:
  explicit Arrivals(std::uint16_t frames = 1)
      : m_socket(SocketConfig(), nullptr), m_receiver(ReceiverConfig(frames), m_socket, nullptr), m_thread([this] { Run(); }) {}
  ~Arrivals() {
    m_running = false;
    m_thread.join();
  }
  std::string Keys() const { return fmt::format("  ip_dest: 127.0.0.1\n  udp_dest: {}\n", m_socket.LocalPort()); }
  std::vector<Steady::time_point> Times() const {
    std::lock_guard lock(m_mutex);
    return m_times;
  }
  std::size_t Count() const {
    std::lock_guard lock(m_mutex);
    return m_times.size();
  }

 private:
  static fenwa::v1::UdpRxSocket::Config SocketConfig() {
    fenwa::v1::UdpRxSocket::Config c;
    c.ip.listen = fenwa::v1::Ipv4("127.0.0.1");
    return c;
  }
  static fenwa::v1::quilp::Receiver::Config ReceiverConfig(std::uint16_t frames) {
    fenwa::v1::quilp::Receiver::Config c;
    c.num_frames = frames;
    return c;
  }
  void Run() {
    auto message = std::make_unique<Message>();
    while (m_running) {
      auto [ec, packet] = m_receiver.ReceiveSample(std::as_writable_bytes(std::span(message.get(), 1)), 20ms);
      if (ec || !packet) continue;
      std::lock_guard lock(m_mutex);
      m_times.push_back(Steady::now());
    }
  }

  fenwa::v1::UdpRxSocket m_socket;
  fenwa::v1::quilp::Receiver m_receiver;
  std::atomic<bool> m_running{true};
  mutable std::mutex m_mutex;  // guards m_times
  std::vector<Steady::time_point> m_times;
  std::thread m_thread;  // last: it runs once the members above exist
};

// Samples per quarter of a second over [from, to), for the failure text.
std::string PerQuarter(const std::vector<Steady::time_point>& times, Steady::time_point from, Steady::time_point to) {
  std::string text;
  for (auto start = from; start < to; start += 250ms) {
    const auto n = std::count_if(times.begin(), times.end(), [&](auto t) { return t >= start && t < start + 250ms; });
    text += (text.empty() ? "" : ", ") + std::to_string(n);
  }
  return text;
}

// No quarter of a second of [from, to) without a sample: the longest silence (from `from` to the
// first sample, between two, from the last to `to`) is shorter. A longer one is the host's only when,
// within it, the stall witness was held up as long as the silence went past the quarter, or one
// thread of the chain waited that long to run (the kernel's account: on cores shared with busy work
// the witness, a light sleeper, gets a CPU at once when it wakes, while a busy thread of the chain
// waits behind the other work).
void ExpectNoSilentQuarter(const char* peer, const std::vector<Steady::time_point>& all, Steady::time_point from,
                           Steady::time_point to, const vorn::testing::StallWitness& witness,
                           const bridgetest::ChainWaits& chainWaits) {
  std::vector<Steady::time_point> times;
  std::copy_if(all.begin(), all.end(), std::back_inserter(times), [&](auto t) { return t >= from && t < to; });
  Steady::time_point silentFrom = from, silentTo = times.empty() ? to : times.front();
  for (std::size_t i = 1; i <= times.size(); ++i) {
    const Steady::time_point end = i < times.size() ? times[i] : to;
    if (end - times[i - 1] > silentTo - silentFrom) {
      silentFrom = times[i - 1];
      silentTo = end;
    }
  }
  constexpr auto kQuarter = 250ms;
  if (silentTo - silentFrom < kQuarter) return;
  const auto judged = witness.Judge({silentFrom, silentTo, silentTo - silentFrom, kQuarter});
  const auto waited = chainWaits.Within(silentFrom, silentTo);
  const std::string text =
      fmt::format("{}: samples per 0.25 s: {}; silent for {} ms from {} ms into the run", peer,
                  PerQuarter(all, from, to), vorn::testing::Ms(silentTo - silentFrom), vorn::testing::Ms(silentFrom - from));
  const std::string why =
      fmt::format("{}; a thread of the chain waited {} ms to run", judged.text, vorn::testing::Ms(waited));
  if (judged.hostStalled || waited >= silentTo - silentFrom - kQuarter) {
    vorn::testing::NoteHostStalled("left_out", "left out: " + text + ": " + why);
  } else {
    ADD_FAILURE() << text << " (" << why << ")";
  }
}

// Waits until every counter has grown by n (bounded); the run between the steps, driven by what the
// peers receive.
bool WaitForMore(const std::vector<std::function<std::size_t()>>& counts, std::size_t n, std::chrono::milliseconds timeout) {
  std::vector<std::size_t> from;
  for (const auto& c : counts) from.push_back(c());
  return WaitFor(
      [&] {
        for (std::size_t i = 0; i < counts.size(); ++i) {
          if (counts[i]() < from[i] + n) return false;
        }
        return true;
      },
      timeout);
}

// The process's clock without the test's steps, whatever the test left.
struct StepsTakenBack {
  ~StepsTakenBack() {
    hirlo::testing::ResetClockSteps();
    Hirlo::now();
  }
};

}  // namespace

// The chain of the field-stabilization controller's commands to M5, the main structure and the
// PFS, at 500 Hz, through a step of the TAI clock a second back and then a second ahead. Before,
// the output bridge waited a second for its next cycle after the step back, and then handed on
// times a second ahead, which the outputs refused as lying more than send_time_bound ahead: the M5
// commands per quarter of a second went 211, 104, 0, 0, 0, 106. Now the bridges' grids start afresh
// from the new time, and what was stamped before the step goes on in the new scale.
TEST(ClockSteps, TheFieldStabilizationChainSendsOnThroughAStepBackAndAheadWithoutRefusingAnything) {
  const vorn::testing::StallWitness witness;
  StepsTakenBack restored;
  BridgeEnv env;
  LogCapture log;
  // The chain's threads (the peers', the units', the controller's: those made from here on), and how
  // long each waited to run.
  bridgetest::ChainWaits chainWaits({});
  const auto threadsBefore = bridgetest::ChainWaits::ThreadsOfThisProcess();
  const auto inputsBefore = vorn::testing::ThreadIds(FieldStabilizationInput::kThreadName);
  const auto outputsBefore = vorn::testing::ThreadIds(FieldStabilizationOutput::kThreadName);
  Arrivals<vorn::defs::M5Command> m5Peer;
  Arrivals<vorn::defs::MsCorrection> msPeer;
  Arrivals<vorn::defs::PfsCorrection> pfsPeer;
  // Each output's own default bound: five send intervals, at least 5 ms.
  Running<M5Output> m5("  busy: false\n  send_interval: 1 ms\n  send_offset: 500 us\n" + m5Peer.Keys());
  Running<MSOutput> ms("  busy: false\n  send_interval: 1 ms\n  send_offset: 500 us\n" + msPeer.Keys());
  Running<PfsOutput> pfs("  busy: false\n" + pfsPeer.Keys());
  Running<FieldStabilizationOutput> output(
      "  busy: false\n  shm_topic: fs_out\n  update_interval: 2 ms\n  update_offset: 0 us\n");
  Running<FieldStabilizationInput> input("  busy: false\n  shm_topic: fs_in\n  update_interval: 2 ms\n  update_offset: 0 us\n");
  // The controller: each record answered at once, stamped on this process's clock.
  std::atomic<bool> answering{true};
  std::thread controller([&] {
    vorn::common::shmif::ShmIf registry;
    vorn::common::shmif::ShmReaderRT records(registry, "fs_in");
    vorn::common::shmif::ShmWriterRT answers(registry, "fs_out");
    FieldStablizationTopicIn record{};
    while (answering) {
      if (!records.TimedReceive(&record, 20ms)) continue;
      const FieldStablizationTopicOut answer = bridgetest::FsAnswer(record, Hirlo::now().time_since_epoch().count());
      answers.TimedWrite(&answer, 20ms);
    }
  });
  chainWaits.AddMadeSince(threadsBefore);
  // Each bridge's own thread, for its skips.
  const std::set<pid_t> inputThread{
      vorn::testing::NewThreadId(inputsBefore, vorn::testing::ThreadIds(FieldStabilizationInput::kThreadName))};
  const std::set<pid_t> outputThread{
      vorn::testing::NewThreadId(outputsBefore, vorn::testing::ThreadIds(FieldStabilizationOutput::kThreadName))};
  const std::vector<std::function<std::size_t()>> counts = {[&] { return m5Peer.Count(); }, [&] { return msPeer.Count(); },
                                                            [&] { return pfsPeer.Count(); }};
  const std::uint64_t stepsBefore = Hirlo::StepCount();
  const auto from = Steady::now();
  // A quarter of a second's worth of commands before the steps; after each, a second and a half's
  // worth, longer than an output carries stamps of the old scale (TimeBaseFollower::kGrace).
  EXPECT_TRUE(WaitForMore(counts, 125, 10s)) << "the chain did not send 125 commands to each peer within 10 s";
  hirlo::testing::StepClock(-1s);
  EXPECT_TRUE(WaitForMore(counts, 750, 20s)) << "after the step back, not 750 more commands to each peer within 20 s";
  hirlo::testing::StepClock(1s);
  EXPECT_TRUE(WaitForMore(counts, 750, 20s)) << "after the step ahead, not 750 more commands to each peer within 20 s";
  const auto to = Steady::now();
  input.bridge.Stop();
  answering = false;
  controller.join();
  output.bridge.Stop();

  // The host's own clock may step too (a time daemon, a virtual machine's agent): by milliseconds,
  // told from the test's steps of a second by their size. Each is a step for the bridges as well.
  std::uint64_t testSteps = 0, hostSteps = 0;
  for (const hirlo::TimeStep& step : Hirlo::StepsAfter(stepsBefore)) {
    (std::chrono::abs(step.Size()) >= 500ms ? testSteps : hostSteps) += 1;
  }
  EXPECT_EQ(testSteps, 2u) << "the two steps, each found once";
  EXPECT_EQ(Hirlo::StepCount(), stepsBefore + testSteps + hostSteps);
  for (const auto& [name, restarts] : {std::pair{"input", input.bridge.StepRestarts()},
                                       std::pair{"output", output.bridge.StepRestarts()}}) {
    EXPECT_GE(restarts, 2u) << "the " << name << " bridge's grid starts afresh at each step";
    EXPECT_LE(restarts, 2u + hostSteps) << "the " << name << " bridge's grid started afresh without a step ("
                                        << hostSteps << " of the host's clock)";
  }
  ExpectNoSilentQuarter("M5", m5Peer.Times(), from, to, witness, chainWaits);
  ExpectNoSilentQuarter("main structure", msPeer.Times(), from, to, witness, chainWaits);
  ExpectNoSilentQuarter("PFS", pfsPeer.Times(), from, to, witness, chainWaits);
  EXPECT_EQ(log.Count(kErrorLevel, "lies more than send_time_bound"), 0u)
      << "a command refused as stamped far ahead: the step was taken for wrong input\n"
      << log.Dump();
  EXPECT_EQ(output.bridge.RefusedAnswers(), 0u) << "an answer of the controller refused as stamped far ahead";
  // A step of a second ahead taken for a stall would skip 500 instants of each bridge at once (the
  // host's many short hold-ups under load skip a few at a time). A host that held the bridge as long
  // skips as many: the witness late by 500 ms at once, or the bridge's thread kept from a CPU for as
  // long as the instants skipped, within a span as long (give or take the 5 ms between two samples of
  // its waits).
  constexpr auto kBridgeInterval = 2ms;
  for (const auto& [name, skipped, thread] : {std::tuple{"input", input.bridge.LongestSkip(), &inputThread},
                                              std::tuple{"output", output.bridge.LongestSkip(), &outputThread}}) {
    if (skipped < 250) continue;
    const auto late = witness.Within(from, to);
    const auto away = kBridgeInterval * static_cast<long>(skipped);
    const auto held = chainWaits.LongestHeld(*thread, from, to, away + 10ms);
    const std::string text = fmt::format("the {} bridge skipped {} instants at once ({} ms; {}; the bridge's thread "
                                         "waited up to {} ms to run within as long)",
                                         name, skipped, vorn::testing::Ms(away), late.Describe(), vorn::testing::Ms(held));
    if (late.longest >= 500ms || held >= away - 10ms) {
      vorn::testing::NoteHostStalled("left_out", "left out: " + text);
    } else {
      ADD_FAILURE() << text << ": the step ahead taken for a stall";
    }
  }
}

// A command stamped on the clock before a step and read after it (it waited in the slot while the
// output waited for the instant of the command before): the M5 output judges it, and the M4 output
// waits for it, in the new scale. Before, after a step back the M5 output refused it as lying more
// than send_time_bound ahead and the M4 output held it a second; after a step ahead the M5 output
// refused it as past and the M4 output dropped it as late.
// An output rightly drops a command that it reads past its instant (the M4 output, by more than its
// lateness limit) or refuses one stamped further past than send_time_bound (the M5 output), and a
// loaded host can hold the output's thread for longer than a command's lead. Such a drop is the
// host's doing only when, between the dropped command's write and the moment the test saw the drop,
// the stall witness was late in all, or the output's thread waited to run (the kernel's account), by
// as much as that span went past the command's lead and the output's allowance: the attempt is then
// made again (a NOTE line each, three attempts at most), and when the host stalled every one, the
// case's checks are left out (a NOTE line). Any other drop fails the test.
// The second command is written once the output has taken the first (the slot's new-data mark).
// Before, the test wrote it as soon as the slot's ready bit was clear, which the output clears
// before it copies the command: an output held between the two then found the second command in
// the slot in place of the first, and the first went neither out nor into a count (twice in about
// 30 loaded runs: 1 of 2 commands arrived).
TEST(ClockSteps, ACommandStampedBeforeAStepAndReadAfterItGoesOutInTheNewScale) {
  const vorn::testing::StallWitness witness;
  StepsTakenBack restored;
  BridgeEnv env;
  LogCapture log;
  Arrivals<vorn::defs::M5Command> m5Peer;
  Arrivals<vorn::defs::M4Setpoint::Payload> m4Peer(3);
  const auto m5Before = vorn::testing::ThreadIds("M5Output");
  Running<M5Output> m5("  busy: false\n  send_interval: 1 ms\n  send_offset: 0 us\n  send_time_bound: 300 ms\n" +
                       m5Peer.Keys());
  const auto m4Before = vorn::testing::ThreadIds("M4Output");
  Running<M4Output> m4("  busy: false\n  quilp_topic: 40\n" + m4Peer.Keys());
  const pid_t m5Thread = vorn::testing::NewThreadId(m5Before, vorn::testing::ThreadIds(m5.bridge.GetName()));
  const pid_t m4Thread = vorn::testing::NewThreadId(m4Before, vorn::testing::ThreadIds(m4.bridge.GetName()));
  auto& syncs = DataSyncManager::GetInstance();
  const auto m5Slot = syncs.GetOrRegisterDataSync<M5OutputDataSync>(M5OutputDataSync::InstanceTag::kDefault, false);
  const auto m4Slot = syncs.GetOrRegisterDataSync<M4OutputDataSync>(M4OutputDataSync::InstanceTag::kDefault, false);
  const std::vector<float> values(vorn::defs::M4_CMD_SIZE, 0.5f);
  vorn::defs::sample_id_t id = 0;
  struct Unit {
    const char* name;
    // A command whose stamp (M5) or send time (M4) is given, a time of the given base of the clock.
    std::function<void(Hirlo::time_point, const hirlo::TimeBase&)> write;
    // The command written last is not taken yet: the slot's new-data mark, which the output takes
    // with its copy of the command. Not the ready bit: the output clears that before it copies, so
    // a command written once the bit is clear may still replace the one before in the slot unread.
    std::function<bool()> pending;
    std::function<std::vector<Steady::time_point>()> arrivals;
    std::function<std::uint64_t()> dropped;  // commands dropped as late, or refused, so far
    std::chrono::microseconds allowance;     // how late past its instant the output still takes a command
    pid_t thread;                            // the output's thread
  };
  const Unit units[] = {
      {"M5",
       [&](Hirlo::time_point t, const hirlo::TimeBase&) {
         m5Slot->SetData(vorn::defs::FloatVectorTT{0.25f, -0.25f}, ++id, t);
       },
       [&] { return m5Slot->GetAttribute().IsNewData(); }, [&] { return m5Peer.Times(); },
       [&] { return m5.bridge.RefusedSendTimes(); }, m5.bridge.GetSendTimeBound(), m5Thread},
      {"M4",
       [&](Hirlo::time_point t, const hirlo::TimeBase& base) {
         m4Slot->SetData(std::span<const float, vorn::defs::M4_CMD_SIZE>(values.data(), values.size()), t,
                         std::optional<hirlo::TimeBase>(base), ++id, Hirlo::time_point{});
       },
       [&] { return m4Slot->GetAttribute().IsNewData(); }, [&] { return m4Peer.Times(); },
       [&] { return m4.bridge.LateCommands(); },
       M4Output::Configure(Node("  busy: false\n")), m4Thread},
  };
  // The stamps (M5) or send times (M4) of the two commands lie this far ahead when written; the
  // second command's instant comes well after the first one's was sent.
  constexpr auto kFirstLead = 100ms;
  constexpr auto kSecondLead = 200ms;
  constexpr auto kBound = 600ms;  // from the step to the second command's arrival
  constexpr int kAttempts = 3;
  // The drops that the host caused, of each output.
  std::uint64_t excusedM5 = 0;
  std::uint64_t excusedM4 = 0;
  for (const auto& unit : units) {
    for (const std::chrono::nanoseconds step : {std::chrono::nanoseconds(-1s), std::chrono::nanoseconds(1s)}) {
      SCOPED_TRACE(::testing::Message() << unit.name << ", a step of " << step.count() << " ns");
      for (int attempt = 1;; ++attempt) {
        const std::size_t before = unit.arrivals().size();
        const std::uint64_t droppedBefore = unit.dropped();
        const auto waitedBefore = vorn::testing::ThreadWaitedToRun(unit.thread);
        const auto firstWritten = Steady::now();
        const hirlo::Reading firstRead = Hirlo::Read();
        unit.write(firstRead.now + kFirstLead, firstRead.base);
        ASSERT_TRUE(WaitFor([&] { return !unit.pending(); }, 2s)) << "the output did not take the first command in 2 s";
        const auto secondWritten = Steady::now();
        const hirlo::Reading secondRead = Hirlo::Read();
        unit.write(secondRead.now + kSecondLead, secondRead.base);
        hirlo::testing::StepClock(step);
        const auto stepped = Steady::now();
        // Each command ends sent or dropped; the first drop is judged from when the test saw it.
        std::optional<Steady::time_point> dropSeen;
        std::size_t arrivedAtDrop = 0;
        const bool ended = WaitFor(
            [&] {
              const std::size_t arrived = unit.arrivals().size();
              const std::uint64_t dropped = unit.dropped() - droppedBefore;
              if (dropped != 0 && !dropSeen) {
                dropSeen = Steady::now();
                arrivedAtDrop = arrived;
              }
              return arrived + dropped >= before + 2;
            },
            3s);
        hirlo::testing::StepClock(-step);
        Hirlo::now();
        if (dropSeen) {
          const bool first = arrivedAtDrop == before;
          const auto written = first ? firstWritten : secondWritten;
          const auto lead = first ? kFirstLead : kSecondLead;
          const auto span = *dropSeen - written;
          const auto bound = lead + unit.allowance;
          const auto judged = witness.Judge({written, *dropSeen, span, bound});
          const auto waitedAfter = vorn::testing::ThreadWaitedToRun(unit.thread);
          std::string account = "the kernel keeps no account of the output's thread";
          bool hostStalled = judged.hostStalled;
          if (waitedBefore && waitedAfter) {
            const auto waited = *waitedAfter - *waitedBefore;
            account = fmt::format("the output's thread waited {} ms to run", vorn::testing::Ms(waited));
            hostStalled = hostStalled || waited >= span - bound;
          }
          const std::string text =
              fmt::format("the {} command, due {} ms after its write, was dropped as late, seen {} ms after the write "
                          "({}; {})",
                          first ? "first" : "second", vorn::testing::Ms(lead), vorn::testing::Ms(span), judged.text,
                          account);
          if (!hostStalled) {
            ADD_FAILURE() << text << ": the output read it late";
            break;
          }
          // Both commands end before the next attempt: a late arrival would count in it.
          WaitFor([&] { return unit.arrivals().size() + (unit.dropped() - droppedBefore) >= before + 2; }, 3s);
          const std::uint64_t drops = unit.dropped() - droppedBefore;
          (unit.name == std::string("M5") ? excusedM5 : excusedM4) += drops;
          if (attempt < kAttempts) {
            vorn::testing::NoteHostStalled(fmt::format("host_stalled_{}", attempt),
                                           fmt::format("attempt {}: {}: the host stalled; made again", attempt, text));
            continue;
          }
          vorn::testing::NoteHostStalled(
              "left_out", fmt::format("left out: whether the {} output sends a command stamped before a step of {} ms "
                                      "in the new scale (the host stalled every attempt; the last: {})",
                                      unit.name, std::chrono::duration_cast<std::chrono::milliseconds>(step).count(),
                                      text));
          break;
        }
        ASSERT_TRUE(ended) << "the second command did not go out within 3 s of the step (" << unit.arrivals().size() - before
                           << " of 2; the M5 output superseded " << m5.bridge.Superseded() << ", dropped "
                           << m5.bridge.Dropped() << ", refused " << m5.bridge.RefusedSendTimes() << " and failed to send "
                           << m5.bridge.FailedSends() << " commands, the M4 output dropped " << m4.bridge.LateCommands()
                           << " as late and failed to send " << m4.bridge.SendErrors() << ")\n"
                           << log.Dump();
        const auto arrived = unit.arrivals()[before + 1];
        if (arrived - stepped > kBound) {
          const auto judged = witness.Judge({stepped, arrived, arrived - stepped, kBound});
          if (judged.hostStalled) {
            vorn::testing::NoteHostStalled("left_out", "left out: the second command arrived late: " + judged.text);
          } else {
            ADD_FAILURE() << "the second command arrived " << vorn::testing::Ms(arrived - stepped)
                          << " ms after the step, its instant about " << vorn::testing::Ms(kSecondLead)
                          << " ms after it (" << judged.text << ")";
          }
        }
        break;
      }
    }
  }
  EXPECT_EQ(m5.bridge.RefusedSendTimes(), excusedM5) << log.Dump();
  EXPECT_EQ(m4.bridge.LateCommands(), excusedM4) << log.Dump();
}

// The M4 output's instants lie ahead of the clock by their lead (the AO tasks' m4_send_delay on the
// grid: 0.3 to 1.3 ms). For a second after a step back shorter than twice the lead, the output took
// an instant computed after the step for one of before it, since moved back by the step it lay
// nearer to the time, and dropped it as late: on a host whose clock stepped, 195 of 5,000 commands of
// the shipped loop in 5 s, and 132 more went out off their grid. The slot now carries the time base
// each instant was computed in, and the output moves only those of an earlier base. Here the lead is
// 80 ms and the step 100 ms back, so that a loaded host does not make the commands late by itself; a
// drop is the host's only when the stall witness covers how far past its lead the drop was seen.
TEST(ClockSteps, TheM4OutputSendsTheCommandsComputedAfterAStepBackShorterThanTwiceTheirLeadAtTheirInstants) {
  const vorn::testing::StallWitness witness;
  StepsTakenBack restored;
  BridgeEnv env;
  LogCapture log;
  Arrivals<vorn::defs::M4Setpoint::Payload> m4Peer(3);
  Running<M4Output> m4("  busy: false\n  quilp_topic: 40\n" + m4Peer.Keys());
  auto& syncs = DataSyncManager::GetInstance();
  const auto m4Slot = syncs.GetOrRegisterDataSync<M4OutputDataSync>(M4OutputDataSync::InstanceTag::kDefault, false);
  const std::vector<float> values(vorn::defs::M4_CMD_SIZE, 0.5f);
  constexpr auto kLead = 80ms;
  constexpr int kCommands = 5;
  hirlo::testing::StepClock(-100ms);
  vorn::defs::sample_id_t id = 0;
  for (int i = 0; i < kCommands; ++i) {
    SCOPED_TRACE(::testing::Message() << "command " << i + 1 << " of " << kCommands);
    const std::size_t before = m4Peer.Count();
    const std::uint64_t droppedBefore = m4.bridge.LateCommands();
    const auto written = Steady::now();
    const hirlo::Reading now = Hirlo::Read();
    m4Slot->SetData(std::span<const float, vorn::defs::M4_CMD_SIZE>(values.data(), values.size()), now.now + kLead,
                    std::optional<hirlo::TimeBase>(now.base), ++id, Hirlo::time_point{});
    ASSERT_TRUE(WaitFor([&] { return m4Peer.Count() > before || m4.bridge.LateCommands() > droppedBefore; }, 3s))
        << "the command neither went out nor was dropped within 3 s\n"
        << log.Dump();
    const auto seen = Steady::now();
    if (m4.bridge.LateCommands() > droppedBefore) {
      // Dropped before its instant came: never the host's doing.
      const auto judged = witness.Judge({written, seen, seen - written, kLead});
      if (seen - written > kLead && judged.hostStalled) {
        vorn::testing::NoteHostStalled("left_out", "left out: a command computed after the step was dropped as late, "
                                                   "the host stalled: " + judged.text);
        continue;
      }
      ADD_FAILURE() << "a command computed after the step was dropped as late, seen " << vorn::testing::Ms(seen - written)
                    << " ms after its write, its instant " << vorn::testing::Ms(kLead) << " ms after it ("
                    << judged.text << ")\n"
                    << log.Dump();
      continue;
    }
    // Sent at its instant: not before it, nor the step's length after it.
    const auto arrived = m4Peer.Times()[before];
    EXPECT_GE(arrived - written, kLead - 1ms);
    if (arrived - written >= kLead + 100ms) {
      const auto judged = witness.Judge({written, arrived, arrived - written, kLead + 100ms});
      if (judged.hostStalled) {
        vorn::testing::NoteHostStalled("left_out", "left out: a command arrived late: " + judged.text);
      } else {
        ADD_FAILURE() << "the command arrived " << vorn::testing::Ms(arrived - written) << " ms after its write, its "
                      << "instant " << vorn::testing::Ms(kLead) << " ms after it (" << judged.text << ")";
      }
    }
  }
}

// The follower of a unit, case by case: a stamp made before a step is moved by it while that puts it
// nearer to the reading, for a second after the step; a stamp of the new scale, a stamp of 0 (no
// time) and a corrupt extreme stay as they are; an instant waited for across a step is given in the
// new scale; a step before the unit's first reading counts. The readings are made up (a base and a time), the follower's own clock reading gives
// the step.
TEST(TimeBaseFollower, CarriesAStampMadeBeforeAStepIntoTheNewScaleForASecond) {
  StepsTakenBack restored;
  TimeBaseFollower follower;
  const hirlo::Reading before = follower.Read();
  EXPECT_FALSE(follower.Stepped());
  hirlo::testing::StepClock(-1s);
  const hirlo::Reading after = follower.Read();
  ASSERT_TRUE(follower.Stepped());
  EXPECT_NEAR(static_cast<double>(follower.LastStep().count()), -1e9, 1e6);
  const Hirlo::duration step = follower.LastStep();
  const auto at = [&](Hirlo::duration later) { return hirlo::Reading{after.now + later, after.base}; };
  struct Case {
    const char* name;
    Hirlo::time_point stamp;
    hirlo::Reading reading;
    Hirlo::time_point want;
  };
  const Case cases[] = {
      {"made just before the step", before.now, at(0ms), before.now + step},
      {"a send instant 20 ms ahead, made before", before.now + 20ms, at(0ms), before.now + 20ms + step},
      {"made after the step", after.now - 1ms, at(0ms), after.now - 1ms},
      {"no time", Hirlo::time_point{}, at(0ms), Hirlo::time_point{}},
      {"the largest time", Hirlo::time_point::max(), at(0ms), Hirlo::time_point::max()},
      {"made before, read 0.4 s after the step", before.now, at(400ms), before.now + step},
      {"1.2 s ahead, made before, read 0.9 s after the step", before.now + 1200ms, at(900ms),
       before.now + 1200ms + step},
      {"1.2 s ahead, made before, read 1.1 s after the step: no longer carried", before.now + 1200ms, at(1100ms),
       before.now + 1200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(follower.Carry(c.stamp, c.reading), c.want);
  }
  EXPECT_EQ(follower.StampsCarried(), 4u);
  // A wait for an instant of the base before a step that comes during it.
  const hirlo::Reading waitFrom = follower.Read();
  EXPECT_FALSE(follower.Stepped());
  hirlo::testing::StepClock(2s);
  const Hirlo::time_point sent = follower.AfterWait(waitFrom.now + 5ms, waitFrom.base);
  EXPECT_TRUE(follower.Stepped()) << "the step found after the wait counts for the reading before it";
  EXPECT_NEAR(static_cast<double>((sent - (waitFrom.now + 5ms)).count()), 2e9, 1e6);
  EXPECT_EQ(follower.AfterWait(sent, Hirlo::CurrentTimeBase()), sent) << "no step during the wait";
  EXPECT_EQ(follower.StepsSeen(), 2u);
  // A step between a unit's making and its first reading (a command stamped before it waited in the
  // slot) is noticed by that reading.
  TimeBaseFollower fresh;
  hirlo::testing::StepClock(-1s);
  fresh.Read();
  EXPECT_TRUE(fresh.Stepped()) << "a step before the first reading";
}

// A unit idle across two steps (a second back, then two ahead; another thread read the clock between
// them) may hold stamps of the base between them as well as of the one before: each is moved into
// the new scale by its own base's shift. Before, only the shift from the unit's last base was
// tried: a stamp of the base between went out a second off, or was refused as a second past.
TEST(TimeBaseFollower, CarriesTheStampsOfEachBaseOfStepsItDidNotReadBetween) {
  StepsTakenBack restored;
  TimeBaseFollower follower;
  const Hirlo::time_point beforeBoth = follower.Read().now + 20ms;
  hirlo::testing::StepClock(-1s);
  const Hirlo::time_point between = Hirlo::now() + 20ms;  // read by another thread: the step is found
  hirlo::testing::StepClock(2s);
  const hirlo::Reading after = follower.Read();
  ASSERT_TRUE(follower.Stepped());
  EXPECT_NEAR(static_cast<double>(follower.LastStep().count()), 1e9, 1e6) << "the step from the unit's last base";
  struct Case {
    const char* name;
    Hirlo::time_point stamp;
    Hirlo::duration shift;
  };
  const Case cases[] = {
      {"made before both steps", beforeBoth, Hirlo::duration(1s)},
      {"made between the steps", between, Hirlo::duration(2s)},
      {"made after both", after.now + 20ms, Hirlo::duration(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Hirlo::time_point carried = follower.Carry(c.stamp, after);
    EXPECT_NEAR(static_cast<double>((carried - c.stamp).count()), static_cast<double>(c.shift.count()), 1e6);
  }
}

}  // namespace
}  // namespace vorn_clockSteps_test
