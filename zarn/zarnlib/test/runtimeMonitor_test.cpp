#include "zarnlib/runtimeMonitor.hpp"

#include "../../../common/shmif/test/shmTestSupport.hpp"

#include "shmif/shmBoost.hpp"
#include "shmif/shmIf.hpp"
#include "shmif/shmRt.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "sek/config.hpp"
#include "vorn/testing/testSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace vorn_runtimeMonitor_test {
namespace {

using namespace std::chrono_literals;
using hirlo::Hirlo;
using vorn::common::kErrorLevel;
using vorn::common::LogCapture;
using vorn::common::shmif::DataStreamIdentifier;
using vorn::common::shmif::InterfaceMetric;
using vorn::defs::AoCommandSource;
using vorn::defs::VornControlMode;
using vorn::testing::ChildProcess;
using namespace vorn::zarn;

namespace {

Hirlo::time_point Tp(std::chrono::nanoseconds d) { return Hirlo::time_point(Hirlo::duration(d.count())); }

void CreateMonitor() {
  sek::Config config("zarn", "ERROR");
  RuntimeMonitor::CreateInstance(config);
}

// Reads a record by byte offsets, independent of the library's structs.
template <class T>
T At(const void* record, std::size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const std::uint8_t*>(record) + offset, sizeof(T));
  return v;
}

// The offsets of the reserved bytes of each record.
std::vector<std::size_t> Range(std::size_t from, std::size_t to) {
  std::vector<std::size_t> v;
  for (std::size_t i = from; i < to; ++i) v.push_back(i);
  return v;
}
std::vector<std::size_t> Join(std::initializer_list<std::vector<std::size_t>> parts) {
  std::vector<std::size_t> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}
const std::vector<std::size_t> kReservedControlTelemetry = Join({Range(9, 16), Range(65, 72)});
const std::vector<std::size_t> kReservedControlState = Join({Range(9, 16), Range(21, 32), Range(36, 40), Range(45, 48), Range(54, 56)});
const std::vector<std::size_t> kReservedWavefront = Range(9, 16);
const std::vector<std::size_t> kReservedInterface = Join({Range(9, 16), Range(22, 24)});

void ExpectZeroAt(const void* record, const std::vector<std::size_t>& offsets, const char* what) {
  for (std::size_t o : offsets) {
    EXPECT_EQ(At<std::uint8_t>(record, o), 0u) << what << ": reserved byte " << o << " is not zero";
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Stream states

TEST(StreamState, RecordsCountsIntervalsAndRates) {
  enum Op { kValid, kInvalid, kSent, kSendError };
  struct Step {
    Op op;
    std::chrono::nanoseconds t;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::uint8_t valid;
    std::uint32_t samples, errors;
    float period, max, min, rate;
  };
  constexpr float kLowest = static_cast<float>(std::numeric_limits<std::int64_t>::min()) / 1e9f;   // about -9.22e9
  constexpr float kHighest = static_cast<float>(std::numeric_limits<std::int64_t>::max()) / 1e9f;  // about 9.22e9
  const Case cases[] = {
      // One sample: no interval yet, so no rate (0, not the infinity of 1 / 0).
      {"one sample", {{kValid, 1s}}, 0, 1, 0, 0.0f, kLowest, kHighest, 0.0f},
      {"a second sample 1 us later", {{kValid, 1s}, {kValid, 1s + 1us}}, 1, 2, 0, 1e-6f, 1e-6f, 1e-6f, 1e6f},
      // The rate counts samples over the span from its mark (the first sample here) to the latest.
      {"a repeated time: interval 0, extremes kept",
       {{kValid, 1s}, {kValid, 1s + 1us}, {kValid, 1s + 1us}}, 1, 3, 0, 0.0f, 1e-6f, 1e-6f, 2e6f},
      {"invalid samples count apart but share the interval and the rate",
       {{kValid, 1s}, {kInvalid, 1s + 2ms}, {kValid, 1s + 3ms}}, 1, 2, 1, 1e-3f, 2e-3f, 1e-3f, 2e3f / 3.0f},
      {"only an invalid sample", {{kInvalid, 5s}}, 0, 0, 1, 0.0f, kLowest, kHighest, 0.0f},
      {"sent samples", {{kSent, 2s}, {kSent, 2s + 1ms}, {kSent, 2s + 3ms}}, 1, 3, 0, 2e-3f, 2e-3f, 1e-3f, 2e3f / 3.0f},
      {"failed sends count as errors and leave the interval to the sends",
       {{kSent, 2s}, {kSendError, 2s + 1ms}, {kSendError, 2s + 1ms}, {kSent, 2s + 3ms}}, 1, 2, 2, 3e-3f, 3e-3f,
       3e-3f, 1e3f / 3.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool output = c.steps.front().op == kSent || c.steps.front().op == kSendError;
    InputStreamState in(DataStreamIdentifier::M5_INBOUND);
    OutputStreamState out(DataStreamIdentifier::M5_OUTBOUND);
    for (const auto& s : c.steps) {
      if (s.op == kValid) in.RecordValidSample(Tp(s.t));
      if (s.op == kInvalid) in.RecordInvalidSample(Tp(s.t));
      if (s.op == kSent) out.RecordSentSample(Tp(s.t));
      if (s.op == kSendError) out.RecordSendError();
    }
    // Read 1 ms after the last step: within any bound of silence.
    const Hirlo::time_point at = Tp(c.steps.back().t + 1ms);
    const InterfaceMetric r = output ? out.GetTopicDataAt(at) : in.GetTopicDataAt(at);
    EXPECT_EQ(r.timestamp, at.time_since_epoch().count());
    EXPECT_EQ(r.valid, c.valid);
    EXPECT_EQ(r.stale, 0);
    EXPECT_EQ(r.stream_id, output ? DataStreamIdentifier::M5_OUTBOUND : DataStreamIdentifier::M5_INBOUND);
    EXPECT_EQ(r.enabled, 1);
    EXPECT_EQ(r.sample_count, c.samples);
    EXPECT_EQ(r.error_count, c.errors);
    EXPECT_FLOAT_EQ(r.period, c.period);
    EXPECT_FLOAT_EQ(r.max_period, c.max);
    EXPECT_FLOAT_EQ(r.min_period, c.min);
    EXPECT_TRUE(std::isfinite(r.rate));
    EXPECT_NEAR(r.rate, c.rate, c.rate * 1e-5f);
    ExpectZeroAt(&r, kReservedInterface, "InterfaceMetric");
  }
}

TEST(StreamState, ResetReturnsToTheStateAtCreation) {
  InputStreamState in(DataStreamIdentifier::PFS_INBOUND);
  in.RecordValidSample(Tp(1s));
  in.RecordInvalidSample(Tp(1s + 1ms));
  in.Reset();
  in.RecordValidSample(Tp(9s));  // the first sample again: no interval to the old ones
  const auto r = in.GetTopicData();
  EXPECT_EQ(r.valid, 0);
  EXPECT_EQ(r.sample_count, 1u);
  EXPECT_EQ(r.error_count, 0u);
  EXPECT_EQ(r.period, 0.0f);
  EXPECT_LT(r.max_period, -9e9f);
  EXPECT_GT(r.min_period, 9e9f);
}

// n sample times from `first` on, `interval` apart.
std::vector<std::chrono::nanoseconds> Every(std::chrono::nanoseconds first, std::chrono::nanoseconds interval, int n) {
  std::vector<std::chrono::nanoseconds> v;
  for (int i = 0; i < n; ++i) v.push_back(first + i * interval);
  return v;
}
std::vector<std::chrono::nanoseconds> Then(std::vector<std::chrono::nanoseconds> a,
                                           const std::vector<std::chrono::nanoseconds>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A stream whose samples stop reads, once the bound has passed (more than ten times its pace, and
// more than 500 ms, without a sample), period = the time since the last sample and rate 0; an input
// is then stale. The bound follows the stream's own pace.
TEST(StreamState, AStreamThatStopsReadsSilentWithRateZeroAndTheTimeSinceItsLastSample) {
  struct Case {
    const char* name;
    std::vector<std::chrono::nanoseconds> samples;
    std::chrono::nanoseconds readAfter;  // after the last sample
    bool silent;
    float period, rate;
    bool stale = silent;
  };
  const Case cases[] = {
      {"500 Hz, read 10 ms after the last sample", Every(1s, 2ms, 50), 10ms, false, 2e-3f, 500.0f},
      {"500 Hz, read 500 ms after: ten intervals are shorter, 500 ms is the least bound", Every(1s, 2ms, 50), 500ms,
       false, 2e-3f, 500.0f},
      {"500 Hz, read 501 ms after", Every(1s, 2ms, 50), 501ms, true, 0.501f, 0.0f},
      {"500 Hz, read 30 s after", Every(1s, 2ms, 50), 30s, true, 30.0f, 0.0f},
      {"10 Hz, read 0.9 s after: within ten intervals", Every(1s, 100ms, 20), 900ms, false, 0.1f, 10.0f},
      {"10 Hz, read 1.1 s after", Every(1s, 100ms, 20), 1100ms, true, 1.1f, 0.0f},
      {"slowed from 1 kHz to 10 Hz: its bound follows", Then(Every(1s, 1ms, 100), Every(1s + 200ms, 100ms, 100)),
       800ms, false, 0.1f, 10.0f},
      {"a gap at its start is forgotten within twenty intervals", Then({1s}, Every(11s, 2ms, 20)), 501ms, true,
       0.501f, 0.0f},
      // The rate's mark is the first sample: its span reaches back across the gap. The gap counts as the
      // slowest pace a stream keeps (3 s), a tenth of which it still is after seven intervals.
      {"a gap at its start still weighs after seven intervals", Then({1s}, Every(11s, 2ms, 8)), 4s, false, 2e-3f,
       8.0f / 10.014f},
      {"one sample: no pace, never silent", {1s}, 1h, false, 0.0f, 0.0f},
      // One sample is not the pace: the stream stays stale, its rate the 50 samples since the mark.
      {"one sample after 5 s of silence: the gap is the latest interval", Then(Every(1s, 2ms, 50), {7s}), 1ms, false,
       5.902f, 50.0f / 6.0f, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputStreamState in(DataStreamIdentifier::PFS_INBOUND);
    OutputStreamState out(DataStreamIdentifier::MS_OUTBOUND);
    for (const auto t : c.samples) {
      in.RecordValidSample(Tp(t));
      out.RecordSentSample(Tp(t));
    }
    const Hirlo::time_point at = Tp(c.samples.back() + c.readAfter);
    const InterfaceMetric r = in.GetTopicDataAt(at);
    EXPECT_EQ(in.SilenceAt(at).silent, c.silent);
    EXPECT_EQ(r.stale, c.stale ? 1 : 0);
    EXPECT_FLOAT_EQ(r.period, c.period);
    EXPECT_NEAR(r.rate, c.rate, c.rate * 1e-5f);
    EXPECT_EQ(r.sample_count, c.samples.size()) << "the counts stand as they were";
    EXPECT_EQ(r.valid, c.samples.size() > 1 ? 1 : 0);
    // An output stream reads its silence alike, and is not stale without an input it takes a value from.
    const InterfaceMetric o = out.GetTopicDataAt(at);
    EXPECT_FLOAT_EQ(o.period, c.period);
    EXPECT_NEAR(o.rate, c.rate, c.rate * 1e-5f);
    EXPECT_EQ(o.stale, 0);
  }
}

// GetTopicData reads the state at the current TAI time: samples of a second ago are silent now.
TEST(StreamState, GetTopicDataJudgesAtTheCurrentTime) {
  InputStreamState in(DataStreamIdentifier::M5_INBOUND);
  const auto before = Hirlo::now();
  for (int i = 3; i > 0; --i) in.RecordValidSample(before - 1s - i * 4ms);
  const InterfaceMetric r = in.GetTopicData();
  EXPECT_GE(r.timestamp, before.time_since_epoch().count());
  EXPECT_EQ(r.stale, 1);
  EXPECT_EQ(r.rate, 0.0f);
  EXPECT_GE(r.period, 1.004f);
}

// The M5 output converts its commands with the latest pointing: it is stale while its latest command
// was made with pointing older than the pointing's bound, or sent while the pointing was stale.
TEST(StreamState, AnOutputGoingOnWithTheLastValueOfASilentInputIsStale) {
  // The input's samples stop at 2 s (2 ms apart: silent after 500 ms), the output's 1 ms apart.
  struct Case {
    const char* name;
    std::vector<std::chrono::nanoseconds> input, output;
    std::chrono::nanoseconds readAt;
    bool linked;
    std::uint8_t stale;
  };
  const Case cases[] = {
      {"the input silent, the output goes on", Every(1s, 2ms, 501), Every(1s, 1ms, 3000), 4s, true, 1},
      {"the input silent, the output stopped before the input's bound", Every(1s, 2ms, 501),
       Every(1s, 1ms, 1400), 4s, true, 0},
      {"the input silent, the output's last sample just past the input's bound", Every(1s, 2ms, 501),
       Every(1s, 1ms, 1502), 4s, true, 1},
      {"the input goes on", Every(1s, 2ms, 1500), Every(1s, 1ms, 3000), 4s, true, 0},
      {"the input back at its pace after its silence", Then(Every(1s, 2ms, 501), Every(3500ms, 2ms, 10)),
       Every(1s, 1ms, 3000), 4s, true, 0},
      {"one input sample after its silence", Then(Every(1s, 2ms, 501), {3500ms}), Every(1s, 1ms, 3000), 4s, true, 1},
      {"the input never carried a sample", {}, Every(1s, 1ms, 3000), 4s, true, 0},
      {"the output takes no value of the input", Every(1s, 2ms, 501), Every(1s, 1ms, 3000), 4s, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = std::make_shared<InputStreamState>(DataStreamIdentifier::PFS_INBOUND);
    OutputStreamState out(DataStreamIdentifier::M5_OUTBOUND);
    if (c.linked) out.TakesValueOf(in, "goes on with the last pointing", "takes new pointing");
    for (const auto t : c.input) in->RecordValidSample(Tp(t));
    for (const auto t : c.output) out.RecordSentSample(Tp(t));
    EXPECT_EQ(out.GetTopicDataAt(Tp(c.readAt)).stale, c.stale);
  }
}

// Sample times from `first` on: the k-th gap `gap` * factor^k.
std::vector<std::chrono::nanoseconds> Growing(std::chrono::nanoseconds first, std::chrono::nanoseconds gap,
                                              double factor, int n) {
  std::vector<std::chrono::nanoseconds> v{first};
  double next = static_cast<double>(gap.count());
  for (int i = 1; i < n; ++i, next *= factor) v.push_back(v.back() + std::chrono::nanoseconds(std::llround(next)));
  return v;
}
// n sample times from `first` on, `interval` apart, each late by up to `jitter` (seeded).
std::vector<std::chrono::nanoseconds> Jittered(std::chrono::nanoseconds first, std::chrono::nanoseconds interval,
                                               std::chrono::nanoseconds jitter, int n) {
  std::mt19937_64 random(20261218);
  std::uniform_int_distribution<std::int64_t> late(0, jitter.count());
  std::vector<std::chrono::nanoseconds> v;
  for (int i = 0; i < n; ++i) v.push_back(first + i * interval + std::chrono::nanoseconds(late(random)));
  return v;
}
// `bursts` bursts of `n` samples `interval` apart, each `pause` after the last sample of the one before.
std::vector<std::chrono::nanoseconds> Bursts(std::chrono::nanoseconds first, int n, std::chrono::nanoseconds interval,
                                             std::chrono::nanoseconds pause, int bursts) {
  std::vector<std::chrono::nanoseconds> v;
  for (int b = 0; b < bursts; ++b) v = Then(v, Every(v.empty() ? first : v.back() + pause, interval, n));
  return v;
}

// Each stream is judged against the pace it has kept, with hysteresis: one that went silent stays
// stale until it is back at its pace (a sample now and then does not end it) or keeps a new one (a
// camera's exposure set to 2 s: fresh again after four frames at that pace), gaps that keep growing
// go silent however slowly they grow (at 1.2 and 1.25 times a sample they drew the pace after them
// and were never stale: the M5 output read fresh converting with pointing up to 56 s old; growing
// slowly enough to seem steady at each step, they go silent once longer than 30 s, which no stream
// of the shipped configuration leaves between two samples), a trickle slower than the slowest pace
// a stream keeps (3 s) never ends its spell, and a bursty stream is stale at its first pause only.
// The M5 output, sending every `outputEvery` with the input as its pointing, is stale while the
// pointing it converts with is older than the input's bound or the input is stale. Read as the
// publisher does, every `readEvery`, and once 1 ms after the last sample.
TEST(StreamState, IsJudgedAgainstThePaceItHasKept) {
  struct Judged {
    int spells;  // times it went stale
    int ends;    // times it came back
    bool staleAtTheEnd;
  };
  struct Case {
    const char* name;
    std::vector<std::chrono::nanoseconds> input;
    Judged in, out;
    std::chrono::nanoseconds outputEvery = 1ms;
    std::chrono::nanoseconds readEvery = 100ms;
    // The input went stale, and its spell ended, this long after its first sample at the latest (0:
    // not judged).
    std::chrono::nanoseconds staleBy{0};
    std::chrono::nanoseconds endedBy{0};
  };
  constexpr auto k465Hz = 2150us;
  const auto steady = Every(1s, k465Hz, 2326);  // 5 s at 465 Hz
  const auto at100Hz = Every(1s, 10ms, 1000);   // 10 s at 100 Hz
  const Case cases[] = {
      {"steady at 465 Hz", Every(1s, k465Hz, 4652), {0, 0, false}, {0, 0, false}},
      {"slows tenfold: 1 kHz, then 100 Hz", Then(Every(1s, 1ms, 2000), Every(3s, 10ms, 500)), {0, 0, false},
       {0, 0, false}},
      {"a trickle after steady: one sample every 5 s", Then(steady, Every(steady.back() + 5s, 5s, 12)), {1, 0, true},
       {1, 0, true}},
      {"gaps growing 1.5 times per sample", Growing(1s, 2ms, 1.5, 25), {1, 0, true}, {1, 0, true}},
      // Stale once a gap is longer than 500 ms: at 1.25 the 29th, 2.6 s after the first sample; at 1.2
      // the 36th, 3.5 s after it.
      {"gaps growing 1.25 times per sample from 1 kHz, the last 23 s", Growing(1s, 1ms, 1.25, 47), {1, 0, true},
       {1, 0, true}, 1ms, 100ms, 5s},
      {"gaps growing 1.2 times per sample from 1 kHz, the last 56 s", Growing(1s, 1ms, 1.2, 62), {1, 0, true},
       {1, 0, true}, 10ms, 100ms, 5s},
      // Steady enough at each step to be followed: stale once a gap is longer than 30 s.
      {"gaps growing 1.03 times per sample from 10 Hz, the last 42 s", Growing(1s, 100ms, 1.03, 206), {1, 0, true},
       {1, 0, true}, 100ms, 1s},
      // Stale from 11.5 s after the first sample, fresh again after the fourth frame at 2 s (at 19 s).
      {"a camera's exposure set to 2 s: 100 Hz, then 0.5 Hz for 320 s", Then(at100Hz, Every(11s, 2s, 161)),
       {1, 1, false}, {1, 1, false}, 10ms, 100ms, 11s, 19s},
      {"the same, its frames late by up to 20 ms", Then(at100Hz, Jittered(11s, 2s, 20ms, 161)), {1, 1, false},
       {1, 1, false}, 10ms, 100ms, 11s, 19s},
      {"the pointing at one sample a second: 100 Hz, then 1 Hz", Then(at100Hz, Every(11s, 1s, 60)), {1, 1, false},
       {1, 1, false}, 10ms, 100ms, 11s, 15s},
      {"bursty: 100 samples at 1 kHz, then a 2 s pause", Bursts(1s, 100, 1ms, 2s, 10), {1, 1, false}, {1, 1, false}},
      {"silent for 3 s, then back at its pace", Then(steady, Every(steady.back() + 3s, k465Hz, 2326)), {1, 1, false},
       {1, 1, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = std::make_shared<InputStreamState>(DataStreamIdentifier::PFS_INBOUND);
    OutputStreamState out(DataStreamIdentifier::M5_OUTBOUND);
    out.TakesValueOf(in, "goes on with the last pointing", "takes new pointing");
    std::size_t nextInput = 0;
    std::chrono::nanoseconds nextOutput = c.input.front();
    Judged seenIn{0, 0, false};
    Judged seenOut{0, 0, false};
    std::optional<std::chrono::nanoseconds> inStaleAt, inEndedAt;
    const auto readAt = [&](std::chrono::nanoseconds at) {
      for (; nextInput < c.input.size() && c.input[nextInput] <= at; ++nextInput) in->RecordValidSample(Tp(c.input[nextInput]));
      for (; nextOutput <= at; nextOutput += c.outputEvery) out.RecordSentSample(Tp(nextOutput));
      for (auto [state, seen] : {std::pair<const StreamState*, Judged*>{in.get(), &seenIn}, {&out, &seenOut}}) {
        const bool stale = state->GetTopicDataAt(Tp(at)).stale != 0;
        if (stale && !seen->staleAtTheEnd) ++seen->spells;
        if (!stale && seen->staleAtTheEnd) ++seen->ends;
        if (seen == &seenIn && stale && !inStaleAt) inStaleAt = at - c.input.front();
        if (seen == &seenIn && !stale && seen->staleAtTheEnd) inEndedAt = at - c.input.front();
        seen->staleAtTheEnd = stale;
      }
    };
    for (auto at = c.input.front(); at < c.input.back(); at += c.readEvery) readAt(at);
    readAt(c.input.back() + 1ms);
    for (auto [name, seen, expected] : {std::tuple{"input", seenIn, c.in}, std::tuple{"output", seenOut, c.out}}) {
      EXPECT_EQ(seen.spells, expected.spells) << name << ": stale spells";
      EXPECT_EQ(seen.ends, expected.ends) << name << ": spells ended";
      EXPECT_EQ(seen.staleAtTheEnd, expected.staleAtTheEnd) << name << ": stale 1 ms after the last input sample";
    }
    if (c.staleBy != 0ns) {
      EXPECT_LE(inStaleAt.value_or(std::chrono::hours(1)), c.staleBy)
          << "the input went stale " << inStaleAt.value_or(-1ns).count() / 1e9 << " s after its first sample";
    }
    if (c.endedBy != 0ns) {
      EXPECT_LE(inEndedAt.value_or(std::chrono::hours(1)), c.endedBy)
          << "the input's spell ended " << inEndedAt.value_or(-1ns).count() / 1e9 << " s after its first sample";
    }
  }
}

// What the publisher tells of the pointing input and of the M5 output that converts with it (the
// monitor's own streams), when the pointing slowed on purpose: it goes stale (one WARN each), keeps
// the new pace and is fresh again after four samples, told by one INFO naming that pace, which
// stands for the spell's end; the M5 output ends its spell as usual. Before, the pointing was stale
// for as long as it ran, its WARN once a minute. Gaps that keep growing, and a trickle slower than
// any pace a stream keeps, stay stale, told once a minute (before, gaps growing 1.2 times a sample
// never were: the M5 output read fresh with pointing up to 56 s old). Published every 100 ms on
// synthetic clocks (the TAI time of the samples, and as much steady time).
TEST(StreamState, PublishRecordTellsANewPaceOnceAndNoMoreOfItsSpell) {
  struct Case {
    const char* name;
    std::vector<std::chrono::nanoseconds> input;
    std::size_t inWarns, inNewPace, inEnds, outWarns, outEnds;
  };
  const auto at100Hz = Every(1s, 10ms, 1000);
  const Case cases[] = {
      {"one sample every 2 s after 100 Hz, for 320 s", Then(at100Hz, Every(11s, 2s, 161)), 1, 1, 0, 1, 1},
      // Stale from 3.5 s on, told again at 63.5, 123.5, 183.5, 243.5 and 303.5 s.
      {"gaps growing 1.2 times per sample from 1 kHz, the last 56 s", Growing(1s, 1ms, 1.2, 62), 6, 0, 0, 6, 0},
      // Stale from 11.6 s on, told again at 71.6, 131.6, 191.6, 251.6 and 311.6 s.
      {"a trickle of one sample every 5 s after 100 Hz, for 320 s", Then(at100Hz, Every(11s, 5s, 65)), 6, 0, 0, 6, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CreateMonitor();
    const auto& in = RuntimeMonitor::GetInstance().state_pfs_inbound;
    const auto& out = RuntimeMonitor::GetInstance().state_m5_outbound;
    LogCapture log;
    std::size_t next = 0;
    for (auto at = c.input.front(); at <= c.input.back() + 1ms; at += 100ms) {
      for (; next < c.input.size() && c.input[next] <= at; ++next) in->RecordValidSample(Tp(c.input[next]));
      out->RecordSentSample(Tp(at));
      in->PublishRecordAt(Tp(at), at);
      out->PublishRecordAt(Tp(at), at);
    }
    EXPECT_EQ(log.Count(vorn::common::kWarnLevel, "pfs.inbound: "), c.inWarns) << log.Dump();
    EXPECT_EQ(log.Count(vorn::common::kInfoLevel,
                        "pfs.inbound: samples again, at a new pace of 2000.000 ms (4 intervals in a row within an "
                        "eighth of one another)"),
              c.inNewPace)
        << log.Dump();
    EXPECT_EQ(log.Count(vorn::common::kInfoLevel, "pfs.inbound: samples again ("), c.inEnds) << log.Dump();
    EXPECT_EQ(log.Count(vorn::common::kWarnLevel, "m5.outbound: M5 commands are converted with the last pointing "
                                                  "received: "),
              c.outWarns)
        << log.Dump();
    EXPECT_EQ(log.Count(vorn::common::kInfoLevel, "m5.outbound: M5 commands are converted with new pointing again ("),
              c.outEnds)
        << log.Dump();
    EXPECT_EQ(log.CountAtLevel(vorn::common::kInfoLevel), c.inNewPace + c.inEnds + c.outEnds) << log.Dump();
  }
  // Read first while it trickles (0.1 s after a sample), the stream's WARN says what ends its spell.
  CreateMonitor();
  LogCapture log;
  const auto& in = RuntimeMonitor::GetInstance().state_pfs_inbound;
  for (const auto t : Then(Every(1s, 10ms, 100), {6s, 11s})) in->RecordValidSample(Tp(t));
  in->PublishRecordAt(Tp(11100ms), 11100ms);
  EXPECT_EQ(log.Count(vorn::common::kWarnLevel,
                      "pfs.inbound: far below its pace: intervals up to 5.0 s since it went silent, where its pace was "
                      "10.000 ms (back after 3 intervals in a row within 500.000 ms, or at a new pace after 4 within "
                      "an eighth of one another, of 3 s at most)"),
            1u)
      << log.Dump();
}

// The rate is the samples recorded per second over the last one to two seconds, so that an output
// refusing commands as late reads what it sends (not 1 / its latest interval), with the refused
// ones beside it as errors; an input's invalid samples count to its rate, its lost ones do not.
TEST(StreamState, TheRateIsWhatTheStreamCarriedOverItsSpanWithWhatItDroppedBeside) {
  enum Fate { kRecorded, kError, kLost };
  struct Case {
    const char* name;
    bool output;
    std::chrono::nanoseconds interval;  // of the instants, 3000 of them
    std::function<Fate(int)> fate;      // of the i-th instant
    float rate;
    std::uint32_t samples, errors;
  };
  const Case cases[] = {
      {"an output refusing every fifth command as late", true, 1ms, [](int i) { return i % 5 == 4 ? kError : kRecorded; },
       800.0f, 2400, 600},
      {"an output sending all", true, 1ms, [](int) { return kRecorded; }, 1000.0f, 3000, 0},
      {"an input losing every other sample", false, 1ms, [](int i) { return i % 2 == 1 ? kLost : kRecorded; }, 500.0f,
       1500, 0},
      {"an input at 465 Hz, every tenth sample invalid", false, 2150us,
       [](int i) { return i % 10 == 9 ? kError : kRecorded; }, 1e9f / 2150'000.0f, 2700, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputStreamState in(DataStreamIdentifier::PFS_INBOUND);
    OutputStreamState out(DataStreamIdentifier::M5_OUTBOUND);
    std::chrono::nanoseconds last{};
    for (int i = 0; i < 3000; ++i) {
      const auto t = 1s + i * c.interval;
      const Fate f = c.fate(i);
      if (f == kLost) continue;
      if (c.output) {
        if (f == kError) out.RecordSendError();
        if (f == kRecorded) out.RecordSentSample(Tp(t));
      } else {
        if (f == kError) in.RecordInvalidSample(Tp(t));
        if (f == kRecorded) in.RecordValidSample(Tp(t));
      }
      last = t;
    }
    const InterfaceMetric r = c.output ? out.GetTopicDataAt(Tp(last + 1ms)) : in.GetTopicDataAt(Tp(last + 1ms));
    EXPECT_NEAR(r.rate, c.rate, c.rate * 0.005f);
    EXPECT_EQ(r.sample_count, c.samples);
    EXPECT_EQ(r.error_count, c.errors);
    EXPECT_EQ(r.stale, 0);
  }
}

// A step back of the clock: the samples after it are stamped before the ones just recorded. The rate
// stays the samples' rate (neither 0 nor inflated while the span lags behind the count), and the
// negative interval is not kept as the smallest one.
TEST(StreamState, AStepBackOfTheClockLeavesTheRateAndTheExtremesTrue) {
  struct Case {
    const char* name;
    bool output;
    std::chrono::nanoseconds step;   // back, after 3 s at 1 kHz
    std::chrono::nanoseconds after;  // of samples at 1 kHz after it
  };
  const Case cases[] = {
      {"an input, 1 s back, read 300 ms after", false, 1s, 300ms},
      {"an output, 1 s back, read 300 ms after", true, 1s, 300ms},
      {"an input, 300 ms back, read 500 ms after", false, 300ms, 500ms},
      {"an input, 1 s back, read 3 s after", false, 1s, 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputStreamState in(DataStreamIdentifier::PFS_INBOUND);
    OutputStreamState out(DataStreamIdentifier::M5_OUTBOUND);
    const auto record = [&](std::chrono::nanoseconds t) {
      if (c.output) {
        out.RecordSentSample(Tp(t));
      } else {
        in.RecordValidSample(Tp(t));
      }
    };
    for (std::chrono::nanoseconds t = 1s; t <= 4s; t += 1ms) record(t);
    std::chrono::nanoseconds last{};
    for (std::chrono::nanoseconds t = 4s - c.step + 1ms; t <= 4s - c.step + c.after; t += 1ms) record(last = t);
    const InterfaceMetric r = c.output ? out.GetTopicDataAt(Tp(last + 1ms)) : in.GetTopicDataAt(Tp(last + 1ms));
    EXPECT_NEAR(r.rate, 1000.0f, 5.0f);
    EXPECT_FLOAT_EQ(r.min_period, 1e-3f);
    EXPECT_FLOAT_EQ(r.max_period, 1e-3f);
    EXPECT_FLOAT_EQ(r.period, 1e-3f);
    EXPECT_EQ(r.stale, 0);
  }
}

// Stopped units fall silent by design: their streams read rate 0 but are not stale, until Reset
// (the next start) watches them again.
TEST(StreamState, AStoppedStreamIsNotStaleUntilTheNextReset) {
  auto in = std::make_shared<InputStreamState>(DataStreamIdentifier::PFS_INBOUND);
  OutputStreamState out(DataStreamIdentifier::M5_OUTBOUND);
  out.TakesValueOf(in, "goes on with the last pointing", "takes new pointing");
  const auto feed = [&](std::chrono::nanoseconds from) {
    for (const auto t : Every(from, 2ms, 100)) in->RecordValidSample(Tp(t));
    for (const auto t : Every(from, 1ms, 2000)) out.RecordSentSample(Tp(t));
  };
  feed(1s);
  const auto at = Tp(3s);
  ASSERT_EQ(in->GetTopicDataAt(at).stale, 1);
  ASSERT_EQ(out.GetTopicDataAt(at).stale, 1);

  in->StopWatching();
  out.StopWatching();
  for (const StreamState* s : {static_cast<StreamState*>(in.get()), static_cast<StreamState*>(&out)}) {
    const InterfaceMetric r = s->GetTopicDataAt(at);
    EXPECT_EQ(r.stale, 0) << vorn::common::shmif::to_string(s->StreamId());
  }
  EXPECT_EQ(in->GetTopicDataAt(at).rate, 0.0f) << "still silent";

  in->Reset();
  out.Reset();
  feed(10s);
  EXPECT_EQ(in->GetTopicDataAt(Tp(12s)).stale, 1);
  EXPECT_EQ(out.GetTopicDataAt(Tp(12s)).stale, 1);
}

// The publisher's read tells a stale spell once (WARN), not again within the minute, and a told
// spell that the stop of the units ends with an INFO; the monitor's M5 output takes the pointing.
TEST(StreamState, PublishRecordTellsAStaleSpellOnceAndItsEndWhenTheUnitsStop) {
  CreateMonitor();
  auto& m = RuntimeMonitor::GetInstance();
  const auto now = Hirlo::now();
  for (int i = 100; i > 0; --i) m.state_pfs_inbound->RecordValidSample(now - 2s - i * 2ms);
  for (int i = 100; i > 0; --i) m.state_m5_outbound->RecordSentSample(now - i * 1ms);
  // Stamped a minute ahead: no stall of the host makes this stream silent before it is read.
  for (int i = 100; i > 0; --i) m.state_m4_inbound->RecordValidSample(now + 60s - i * 1ms);

  LogCapture log;
  for (int pass = 0; pass < 3; ++pass) {
    for (const auto& s : m.stream_states) s->PublishRecord();
  }
  EXPECT_EQ(log.Count(vorn::common::kWarnLevel, "pfs.inbound: silent: no sample for 2."), 1u) << log.Dump();
  EXPECT_EQ(log.Count(vorn::common::kWarnLevel, ", where its pace was 2.000 ms (silent after 500.000 ms without one)"),
            1u)
      << log.Dump();
  EXPECT_EQ(log.Count(vorn::common::kWarnLevel,
                      "m5.outbound: M5 commands are converted with the last pointing received: pfs.inbound has had no "
                      "sample for 2."),
            1u)
      << log.Dump();
  EXPECT_EQ(log.CountAtLevel(vorn::common::kWarnLevel), 2u) << "only the two stale streams: " << log.Dump();
  EXPECT_EQ(log.CountAtLevel(vorn::common::kInfoLevel), 0u) << log.Dump();

  m.StopWatching();
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& s : m.stream_states) EXPECT_EQ(s->PublishRecord().stale, 0);
  }
  for (const char* stream : {"pfs.inbound", "m5.outbound"}) {
    EXPECT_EQ(log.Count(vorn::common::kInfoLevel,
                        std::string(stream) +
                            ": no longer judged stale: the library's stream units were stopped or started again"),
              1u)
        << log.Dump();
  }
  EXPECT_EQ(log.CountAtLevel(vorn::common::kInfoLevel), 2u) << log.Dump();
  EXPECT_EQ(log.CountAtLevel(vorn::common::kWarnLevel), 2u) << log.Dump();
}

// ---------------------------------------------------------------------------------------------
// The monitor

TEST(RuntimeMonitor, HoldsFifteenStatisticsAndTwentyThreeStreamStatesInMemberOrder) {
  CreateMonitor();
  auto& m = RuntimeMonitor::GetInstance();
  const std::shared_ptr<Statistics> statsMembers[] = {
      m.stats_gp1_img, m.stats_gp1_wfs, m.stats_gp2_img, m.stats_gp2_wfs, m.stats_gp3_img,
      m.stats_gp3_wfs, m.stats_pds_img, m.stats_pds_wfs, m.stats_fs,      m.stats_m4,
      m.stats_m5,      m.stats_pfs,     m.stats_ms,      m.stats_ins_ao_if, m.stats_ecm_wf_sim};
  const std::int64_t numbers[] = {1, 1, 2, 2, 3, 3, 4, 4, 16, 10, 11, 12, 13, 14, 15};
  ASSERT_EQ(m.statistics.size(), 15u);
  for (std::size_t i = 0; i < 15; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(m.statistics[i], statsMembers[i]);
    EXPECT_EQ(m.statistics[i]->StreamNumber(), numbers[i]);
    EXPECT_FALSE(m.statistics[i]->IsEnabled());
  }

  using Id = DataStreamIdentifier;
  const std::shared_ptr<StreamState> stateMembers[] = {
      m.state_gp1_img_inbound,    m.state_gp1_wfs_inbound,   m.state_gp2_img_inbound, m.state_gp2_wfs_inbound,
      m.state_gp3_img_inbound,    m.state_gp3_wfs_inbound,   m.state_pds_img_inbound, m.state_pds_wfs_inbound,
      m.state_ins_ao_if_inbound,  m.state_m4_inbound,        m.state_m5_inbound,      m.state_pfs_inbound,
      m.state_ecm_wf_sim_inbound, m.state_ins_ao_if_outbound, m.state_m4_outbound,    m.state_m5_outbound,
      m.state_ms_outbound,        m.state_fs_in_outbound,    m.state_fs_out_outbound, m.state_pfs_outbound,
      m.state_m4_feedback_inbound, m.state_fs_controller_inbound, m.state_hesp_controller_inbound};
  const Id ids[] = {Id::GP1_IMG_INBOUND,  Id::GP1_WFS_INBOUND,    Id::GP2_IMG_INBOUND,
                    Id::GP2_WFS_INBOUND,  Id::GP3_IMG_INBOUND,    Id::GP3_WFS_INBOUND,
                    Id::PDS_IMG_INBOUND,  Id::PDS_WFS_INBOUND,    Id::INS_AO_IF_INBOUND,
                    Id::M4_INBOUND,       Id::M5_INBOUND,         Id::PFS_INBOUND,
                    Id::ECM_WF_SIM_INBOUND, Id::INS_AO_IF_OUTBOUND, Id::M4_OUTBOUND,
                    Id::M5_OUTBOUND,      Id::MS_OUTBOUND,        Id::FIELD_STABILIZATION_IN_OUTBOUND,
                    Id::FIELD_STABILIZATION_OUT_OUTBOUND, Id::PFS_OUTBOUND, Id::M4_FEEDBACK_INBOUND,
                    Id::FS_CONTROLLER_INBOUND, Id::HESP_CONTROLLER_INBOUND};
  ASSERT_EQ(m.stream_states.size(), 23u);
  for (std::size_t i = 0; i < 23; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(m.stream_states[i], stateMembers[i]);
    EXPECT_EQ(m.stream_states[i]->GetTopicData().stream_id, ids[i]);
    EXPECT_EQ(dynamic_cast<OutputStreamState*>(m.stream_states[i].get()) != nullptr, i >= 13 && i < 20);
  }
  EXPECT_EQ(RuntimeMonitor::GetPerformanceData(), m.performance_data);
  EXPECT_EQ(RuntimeMonitor::GetStateData(), m.state_data);
}

TEST(RuntimeMonitor, EachCameraHasTheStatisticsAndInboundStreamOfItsOwnStream) {
  CreateMonitor();
  const auto& m = RuntimeMonitor::GetInstance();
  using vorn::defs::Camera;
  using Id = DataStreamIdentifier;
  struct Case {
    Camera camera;
    std::int64_t statisticsNumber;
    Id stream;
  };
  const Case cases[] = {
      {Camera::IMG_GP1, 1, Id::GP1_IMG_INBOUND}, {Camera::IMG_GP2, 2, Id::GP2_IMG_INBOUND},
      {Camera::IMG_GP3, 3, Id::GP3_IMG_INBOUND}, {Camera::IMG_PDS, 4, Id::PDS_IMG_INBOUND},
      {Camera::WFS_GP1, 1, Id::GP1_WFS_INBOUND}, {Camera::WFS_GP2, 2, Id::GP2_WFS_INBOUND},
      {Camera::WFS_GP3, 3, Id::GP3_WFS_INBOUND}, {Camera::WFS_PDS, 4, Id::PDS_WFS_INBOUND},
  };
  std::vector<const Statistics*> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(vorn::to_string(c.camera));
    const auto inbound = m.GetCameraInbound(c.camera);
    ASSERT_TRUE(inbound.statistics && inbound.state);
    EXPECT_EQ(inbound.statistics->StreamNumber(), c.statisticsNumber);
    EXPECT_EQ(inbound.state->GetTopicData().stream_id, c.stream);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), inbound.statistics.get()), 0) << "shared with another camera";
    seen.push_back(inbound.statistics.get());
  }
}

TEST(RuntimeMonitor, ASecondSetUpListsEachNewObjectOnceAndLeavesTheOldOnesToTheirHolders) {
  CreateMonitor();
  auto& m = RuntimeMonitor::GetInstance();
  const auto oldState = m.state_m4_inbound;
  const auto oldStats = m.stats_m4;
  CreateMonitor();
  ASSERT_EQ(m.statistics.size(), 15u) << "the statistics were listed again";
  ASSERT_EQ(m.stream_states.size(), 23u) << "the stream states were listed again: each would be published twice";
  EXPECT_NE(m.state_m4_inbound, oldState);
  EXPECT_EQ(m.stream_states[9], m.state_m4_inbound);
  EXPECT_EQ(m.statistics[9], m.stats_m4);
  // A unit built earlier goes on recording into its own copy.
  oldState->RecordValidSample(Tp(1s));
  EXPECT_EQ(oldState->GetTopicData().sample_count, 1u);
  EXPECT_EQ(m.state_m4_inbound->GetTopicData().sample_count, 0u);
}

TEST(RuntimeMonitor, ResetClearsStreamsAndPerformanceButKeepsTheControlState) {
  CreateMonitor();
  auto& m = RuntimeMonitor::GetInstance();
  m.state_m4_inbound->RecordValidSample(Tp(1s));
  m.state_m4_inbound->RecordValidSample(Tp(2s));
  m.state_pfs_outbound->RecordSentSample(Tp(1s));
  m.state_pfs_outbound->RecordSendError();
  const float tt[2] = {1.5f, -2.5f};
  m.performance_data->SetMsFsTt(Tp(3s), tt);
  m.performance_data->SetCentroidError(0.25f, 0.5f);
  m.state_data->SetControlMode(VornControlMode::INS_DRIVEN_CASCADE);
  m.state_data->SetAoCmdSource(AoCommandSource::INS);
  m.stats_m4->Enable(1ms);
  m.stats_m4->UpdateTsSent(Tp(1s));
  m.stats_m4->UpdateTsReceived(Tp(1s));

  const hirlo::Reading before = Hirlo::Read();
  m.Reset();
  const hirlo::Reading after = Hirlo::Read();
  // The units' start, on the monotonic clock: between the readings around the Reset.
  EXPECT_GE(m.UnitsStarted(), Hirlo::MonotonicAt(before.now, before.base));
  EXPECT_LE(m.UnitsStarted(), Hirlo::MonotonicAt(after.now, after.base));
  for (const auto& s : m.stream_states) {
    const auto r = s->GetTopicData();
    EXPECT_EQ(r.sample_count, 0u);
    EXPECT_EQ(r.error_count, 0u);
    EXPECT_EQ(r.valid, 0);
  }
  const auto perf = m.performance_data->GetDataTopic();
  EXPECT_EQ(perf.ms_fs_tt_time, 0);
  EXPECT_EQ(perf.ms_fs_tt_tip, 0.0f);
  EXPECT_EQ(m.performance_data->GetWavefrontMetricData().valid, 0);
  const auto state = m.state_data->GetTopicData();
  EXPECT_EQ(state.control_mode, 3);
  EXPECT_EQ(state.ao_cmd_source, 2);
  EXPECT_TRUE(m.stats_m4->GetSnapshot().started) << "the statistics are not the monitor's to reset";
}

// ---------------------------------------------------------------------------------------------
// Performance data

TEST(PerformanceData, GuideProbeCommandsGoToTheirOwnSlots) {
  PerformanceData p;
  const float c0[2] = {0.1f, 0.2f}, c1[2] = {0.3f, 0.4f}, c2[2] = {0.5f, 0.6f};
  p.SetGpCmd(0, Tp(10s), c0, true);
  p.SetGpCmd(1, Tp(11s), c1, true);
  p.SetGpCmd(2, Tp(12s), c2, false);
  const auto r = p.GetDataTopic();
  struct Slot {
    std::size_t timeOffset, cmdOffset;
    std::int64_t time;
    float ra, dec;
  };
  const Slot slots[] = {{16, 40, 10'000'000'000, 0.1f, 0.2f}, {24, 48, 11'000'000'000, 0.3f, 0.4f},
                        {32, 56, 12'000'000'000, 0.5f, 0.6f}};
  for (const auto& s : slots) {
    SCOPED_TRACE(s.timeOffset);
    EXPECT_EQ(At<std::int64_t>(&r, s.timeOffset), s.time);
    EXPECT_EQ(At<float>(&r, s.cmdOffset), s.ra);
    EXPECT_EQ(At<float>(&r, s.cmdOffset + 4), s.dec);
  }
  EXPECT_EQ(At<std::uint8_t>(&r, 64), 0) << "the latest call sets the common valid flag";
  p.SetGpCmdValid(true);
  EXPECT_EQ(p.GetDataTopic().gp_centering, 1);
  EXPECT_EQ(r.timestamp, 0);
  EXPECT_EQ(r.valid, 0);
  ExpectZeroAt(&r, kReservedControlTelemetry, "VornControlTelemetry");
}

TEST(PerformanceData, AnUnknownGuideProbeIsRefusedAndChangesNothing) {
  PerformanceData p;
  const float c[2] = {7.0f, 8.0f};
  p.SetGpCmd(2, Tp(1s), c, true);
  LogCapture log;
  const float other[2] = {9.0f, 9.0f};
  try {
    p.SetGpCmd(3, Tp(2s), other, false);
    FAIL() << "guide probe 3 was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid GP_ID");
  }
  EXPECT_EQ(log.Count(kErrorLevel, "guide probe id 3"), 1u) << log.Dump();
  const auto r = p.GetDataTopic();
  EXPECT_EQ(r.gp3_cmd_time, 1'000'000'000);
  EXPECT_EQ(r.gp3_cmd_ra, 7.0f);
  EXPECT_EQ(r.gp_centering, 1);
}

TEST(PerformanceData, CorrectionsOfMainStructureU4AndU5) {
  PerformanceData p;
  const float ms[2] = {1, 2}, u4[2] = {3, 4}, u5[2] = {5, 6}, u5b[2] = {7, 8};
  p.SetMsFsTt(Tp(1s), ms);
  p.SetU4FsTt(Tp(2s), u4);
  p.SetU5FsTt(Tp(3s), u5, u5b);
  const auto r = p.GetDataTopic();
  struct Field {
    std::size_t offset;
    double want;
    bool isTime;
  };
  const Field fields[] = {{72, 1e9, true}, {80, 1, false},  {84, 2, false},   {88, 3e9, true},
                          {96, 5, false},  {100, 6, false}, {104, 7, false},  {108, 8, false},
                          {112, 2e9, true}, {120, 3, false}, {124, 4, false}};
  for (const auto& f : fields) {
    SCOPED_TRACE(f.offset);
    if (f.isTime) {
      EXPECT_EQ(At<std::int64_t>(&r, f.offset), static_cast<std::int64_t>(f.want));
    } else {
      EXPECT_EQ(At<float>(&r, f.offset), static_cast<float>(f.want));
    }
  }
}

TEST(PerformanceData, CentroidErrorClearsTheWavefrontRecordPointingErrorKeepsIt) {
  struct Case {
    const char* name;
    bool centroidFirst;
    float cx, cy, tip, tilt;
  };
  const Case cases[] = {
      {"pointing error, then centroid error: the pointing error is gone", false, 0.5f, -0.5f, 0.0f, 0.0f},
      {"centroid error, then pointing error: both stay", true, 0.5f, -0.5f, 1.25f, -1.25f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PerformanceData p;
    const auto before = Hirlo::now().time_since_epoch().count();
    if (c.centroidFirst) {
      p.SetCentroidError(0.5f, -0.5f);
      p.SetTipTiltError(1.25f, -1.25f);
    } else {
      p.SetTipTiltError(1.25f, -1.25f);
      p.SetCentroidError(0.5f, -0.5f);
    }
    const auto w = p.GetWavefrontMetricData();
    EXPECT_GE(w.timestamp, before);
    EXPECT_EQ(w.valid, 1);
    EXPECT_EQ(At<float>(&w, 16), c.cx);
    EXPECT_EQ(At<float>(&w, 20), c.cy);
    EXPECT_EQ(At<float>(&w, 24), c.tip);
    EXPECT_EQ(At<float>(&w, 28), c.tilt);
    EXPECT_EQ(At<float>(&w, 32), 0.0f);
    EXPECT_EQ(At<float>(&w, 36), 0.0f);
    ExpectZeroAt(&w, kReservedWavefront, "WavefrontMetric");
  }
}

TEST(PerformanceData, FieldStabilizationCounters) {
  PerformanceData p;
  p.UpdateFSInput(Tp(5s), true, false, true, true, false, false, false, false, true, false, true);
  p.UpdateFSOutput(Tp(6s), true);
  p.UpdateFSInput(Tp(7s), true, true, false, true, false, false, false, false, false, false, true);
  p.UpdateFSOutput(Tp(8s), false);
  p.UpdateHESPInput(Tp(9s), true, true, true);
  p.UpdateHESPOutput(Tp(9s), true);
  auto fs = p.GetFSTelemetryData();
  EXPECT_EQ(fs.last_input_time, 7'000'000'000);
  EXPECT_TRUE(fs.output_seen);
  EXPECT_EQ(fs.input_count, 2u);
  EXPECT_EQ(fs.output_count, 2u);
  const std::array<std::uint32_t, 11> want = {2, 1, 1, 2, 0, 0, 0, 0, 1, 0, 2};
  EXPECT_EQ(fs.input_flag_counters, want);
  EXPECT_EQ(fs.output_flag_counter, 1u);

  p.UpdateFSInput(Tp(10s), false, false, false, false, false, false, false, false, false, false, false);
  EXPECT_FALSE(p.GetFSTelemetryData().output_seen) << "an input sample waits for its output again";
  p.ResetFSTelemetryData();
  fs = p.GetFSTelemetryData();
  EXPECT_EQ(fs.last_input_time, 10'000'000'000);  // time and output-seen stay
  EXPECT_EQ(fs.input_count, 0u);
  EXPECT_EQ(fs.output_count, 0u);
  EXPECT_EQ(fs.input_flag_counters, (std::array<std::uint32_t, 11>{}));
  EXPECT_EQ(fs.output_flag_counter, 0u);
}

// ---------------------------------------------------------------------------------------------
// Control state

TEST(StateData, SettersStampTheRecordAndMarkItValid) {
  struct Case {
    const char* name;
    std::function<void(StateData&)> set;
    std::size_t offset;
    int width;  // 1 or 4 bytes
    std::int32_t want;
  };
  const Case cases[] = {
      {"control mode", [](StateData& s) { s.SetControlMode(VornControlMode::HIGH_ORDER_CASCADE); }, 16, 4, 5},
      {"command source", [](StateData& s) { s.SetAoCmdSource(AoCommandSource::GZO_TEL); }, 40, 4, 1},
      {"centering", [](StateData& s) { s.SetGPCentering(true); }, 44, 1, 1},
      {"primary guide probe", [](StateData& s) { s.SetPrimaryGP(2); }, 48, 4, 2},
      {"M1 offload", [](StateData& s) { s.SetM1Offload(true); }, 52, 1, 1},
      {"guiding", [](StateData& s) { s.SetGuiding(true); }, 53, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateData s;
    const auto before = Hirlo::now().time_since_epoch().count();
    c.set(s);
    const auto r = s.GetTopicData();
    EXPECT_GE(At<std::int64_t>(&r, 0), before);
    EXPECT_EQ(At<std::uint8_t>(&r, 8), 1);
    EXPECT_EQ(c.width == 4 ? At<std::int32_t>(&r, c.offset) : At<std::uint8_t>(&r, c.offset), c.want);
    ExpectZeroAt(&r, kReservedControlState, "VornControlState");
    EXPECT_EQ(At<std::int32_t>(&r, 32), 1);
  }
}

TEST(StateData, AModeChangeStaysInProgressUntilCompleted) {
  StateData s;
  s.SetControlMode(VornControlMode::INS_DRIVEN_SEQUENTIAL);
  const auto during = s.GetTopicData();
  EXPECT_EQ(during.mode_change_in_progress, 1);
  s.SetModeChangeCompleted();
  const auto after = s.GetTopicData();
  EXPECT_EQ(after.mode_change_in_progress, 0);
  EXPECT_EQ(after.control_mode, 2);
  EXPECT_EQ(after.timestamp, during.timestamp) << "completing a change is not a change of its own";
}

TEST(StateData, ResetHoldsModeOneSourceOffNoPrimaryProbe) {
  StateData s;
  s.SetControlMode(VornControlMode::INS_DRIVEN_CASCADE);
  s.SetPrimaryGP(1);
  s.SetGuiding(true);
  s.ResetData();
  const auto r = s.GetTopicData();
  struct Field {
    std::size_t offset;
    int width;
    std::int64_t want;
  };
  const Field fields[] = {{0, 8, 0}, {8, 1, 0},  {16, 4, 1},  {20, 1, 0},  {32, 4, 1}, {40, 4, 3},
                          {44, 1, 0}, {48, 4, -1}, {52, 1, 0}, {53, 1, 0}};
  for (const auto& f : fields) {
    SCOPED_TRACE(f.offset);
    const std::int64_t got = f.width == 8   ? At<std::int64_t>(&r, f.offset)
                             : f.width == 4 ? At<std::int32_t>(&r, f.offset)
                                            : At<std::uint8_t>(&r, f.offset);
    EXPECT_EQ(got, f.want);
  }
  ExpectZeroAt(&r, kReservedControlState, "VornControlState");
}

// ---------------------------------------------------------------------------------------------
// The records between processes: a child fills the monitor and publishes its records the way the
// service does; this process decodes them by their byte offsets.

TEST(TelemetryRecords, ASecondProcessDecodesWhatTheMonitorFilled) {
  using namespace vorn::common::shmif;
  shmtest::ShmEnv shm;
  ShmIf registry;
  ShmReaderRT stateReader(registry, "vorn_state");
  ShmReaderRT perfReader(registry, "vorn_performance");
  ShmReaderRT wavefrontReader(registry, "wavefront");
  ShmReaderBoost streamReader(registry, "zarn_telem");

  ChildProcess child([] {
    CreateMonitor();
    auto& m = RuntimeMonitor::GetInstance();
    m.state_data->SetControlMode(VornControlMode::INS_DRIVEN_CASCADE);
    m.state_data->SetAoCmdSource(AoCommandSource::INS);
    m.state_data->SetPrimaryGP(2);
    m.state_data->SetGuiding(true);
    const float gp[2] = {0.75f, -0.25f};
    m.performance_data->SetGpCmd(1, Tp(4s), gp, true);
    m.performance_data->SetCentroidError(1.5f, 2.5f);
    m.state_m5_outbound->RecordSentSample(Tp(1s));
    m.state_m5_outbound->RecordSentSample(Tp(1s + 2ms));

    ShmIf reg;
    ShmWriterRT state(reg, "vorn_state"), perf(reg, "vorn_performance"), wavefront(reg, "wavefront");
    ShmWriterBoost streams(reg, "zarn_telem");
    const auto s = m.state_data->GetTopicData();
    const auto p = m.performance_data->GetDataTopic();
    const auto w = m.performance_data->GetWavefrontMetricData();
    if (!state.TimedSend(&s, 5s) || !perf.TimedSend(&p, 5s) || !wavefront.TimedSend(&w, 5s)) return 10;
    for (const auto& st : m.stream_states) {
      const auto r = st->GetTopicDataAt(Tp(1s + 3ms));  // as the publisher reads them right after the samples
      if (!streams.TrySend(&r)) return 11;
    }
    return 0;
  });
  ASSERT_EQ(child.Wait(20s), 0) << "10: a segment was not written, 11: the stream queue refused a record";

  std::uint8_t state[56], perf[128], wavefront[40], stream[48];
  ASSERT_TRUE(stateReader.TimedReceive(state, 5s)) << "no vorn_state record after 5 s";
  ASSERT_TRUE(perfReader.TimedReceive(perf, 5s)) << "no vorn_performance record after 5 s";
  ASSERT_TRUE(wavefrontReader.TimedReceive(wavefront, 5s)) << "no wavefront record after 5 s";

  EXPECT_EQ(At<std::uint8_t>(state, 8), 1);
  EXPECT_EQ(At<std::int32_t>(state, 16), 3) << "control mode";
  EXPECT_EQ(At<std::uint8_t>(state, 20), 1) << "mode change in progress";
  EXPECT_EQ(At<std::int32_t>(state, 32), 1);
  EXPECT_EQ(At<std::int32_t>(state, 40), 2) << "command source INS";
  EXPECT_EQ(At<std::int32_t>(state, 48), 2) << "primary guide probe";
  EXPECT_EQ(At<std::uint8_t>(state, 53), 1) << "guiding";
  ExpectZeroAt(state, kReservedControlState, "vorn_state");

  EXPECT_EQ(At<std::int64_t>(perf, 0), 0);
  EXPECT_EQ(At<std::uint8_t>(perf, 8), 0);
  EXPECT_EQ(At<std::int64_t>(perf, 24), 4'000'000'000);
  EXPECT_EQ(At<float>(perf, 48), 0.75f);
  EXPECT_EQ(At<float>(perf, 52), -0.25f);
  EXPECT_EQ(At<std::uint8_t>(perf, 64), 1);
  ExpectZeroAt(perf, kReservedControlTelemetry, "vorn_performance");

  EXPECT_EQ(At<std::uint8_t>(wavefront, 8), 1);
  EXPECT_EQ(At<float>(wavefront, 16), 1.5f);
  EXPECT_EQ(At<float>(wavefront, 20), 2.5f);
  ExpectZeroAt(wavefront, kReservedWavefront, "wavefront");

  std::vector<std::uint32_t> ids;
  while (streamReader.TimedReceive(stream, 0us)) {
    ids.push_back(At<std::uint32_t>(stream, 16));
    EXPECT_EQ(At<std::uint8_t>(stream, 20), 1) << "enabled";
    ExpectZeroAt(stream, kReservedInterface, "zarn_telem");
    if (ids.back() == static_cast<std::uint32_t>(DataStreamIdentifier::M5_OUTBOUND)) {
      EXPECT_EQ(At<std::uint8_t>(stream, 8), 1);
      EXPECT_EQ(At<std::uint32_t>(stream, 24), 2u);
      EXPECT_EQ(At<std::uint32_t>(stream, 28), 0u);
      EXPECT_FLOAT_EQ(At<float>(stream, 40), 2e-3f);
      EXPECT_FLOAT_EQ(At<float>(stream, 44), 500.0f);
    }
  }
  EXPECT_EQ(ids.size(), 23u) << "stream records received";
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{7, 10, 8, 11, 9, 12, 5, 6, 15, 0, 2, 13, 17, 16, 1, 3, 4, 18, 19, 14, 20, 21,
                                             22}));
}

}  // namespace
}  // namespace vorn_runtimeMonitor_test
