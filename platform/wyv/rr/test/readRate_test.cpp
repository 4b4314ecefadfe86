// The rate at which a peer reads what it is owed, over series of what its TCP took, with the clock in
// the test's hands: the steps its progress comes in, idle spells, bursts, a trickle and a peer that
// stands still, each judged as the server judges a queue at its bound.
#include "readRate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vorn_readRate_test {
namespace {

using namespace std::chrono_literals;
using juv::wyv::rr::detail::ReadRate;
using Clock = ReadRate::Clock;
using std::chrono::milliseconds;

// One note: at `at` since the start, the peer had taken `taken` bytes; bytes are owed from then on.
struct Note {
  milliseconds at;
  std::uint64_t taken;
  bool owing;
};

// Steps of `bytes` every `every`, from `from` to `to` (the queue there all along), after `taken`.
std::vector<Note> Steps(milliseconds from, milliseconds to, milliseconds every, std::uint64_t bytes,
                        std::uint64_t taken = 0) {
  std::vector<Note> notes{{from, taken, true}};
  for (auto t = from + every; t <= to; t += every) notes.push_back({t, taken += bytes, true});
  return notes;
}

std::vector<Note> Then(std::vector<Note> a, const std::vector<Note>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The server samples a queued link ten times a second besides the steps: notes without progress.
std::vector<Note> Sampled(std::vector<Note> notes, milliseconds to) {
  std::vector<Note> all;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    all.push_back(notes[i]);
    const auto next = i + 1 < notes.size() ? notes[i + 1].at : to;
    if (!notes[i].owing) continue;
    for (auto t = notes[i].at - notes[i].at % 100ms + 100ms; t < next; t += 100ms) all.push_back({t, notes[i].taken, true});
  }
  return all;
}

struct Case {
  const char* what;
  std::vector<Note> notes;
  milliseconds judgedAt;
  std::size_t owed;
  bool mayGiveWay;
  milliseconds stalledAtLeast;  // 0: it reads, or is not judged yet
  milliseconds drainFrom, drainTo;
};

ReadRate::Drain Judge(const Case& c, Clock::time_point t0) {
  ReadRate rate;
  for (const auto& n : Sampled(c.notes, c.judgedAt)) {
    if (n.at <= c.judgedAt) rate.Note(t0 + n.at, n.taken, n.owing);
  }
  return rate.Draining(c.owed, t0 + c.judgedAt);
}

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      // Opened 5 s before its first reply of 900 KB, read at 8 MB/s: the idle seconds do not count.
      {"an idle link that then reads fast", Then({{0ms, 0, false}}, Steps(5000ms, 5060ms, 10ms, 80000)), 5060ms,
       420000, false, 0ms, 40ms, 70ms},
      // Progress in steps of 95 KB every 240 ms, as loopback's TCP makes it at 400 KB/s: 900 KB drain in
      // 2.3 s, judged right after a step and right before the next.
      {"a 400 KB/s link, after a step", Steps(0ms, 2400ms, 240ms, 95000), 2405ms, 900000, false, 0ms, 2200ms, 2400ms},
      {"a 400 KB/s link, before a step", Steps(0ms, 2400ms, 240ms, 95000), 2635ms, 900000, false, 0ms, 2200ms, 2400ms},
      // 200 KB at once every half second: judged right before its next burst.
      {"a bursty reader", Steps(0ms, 3000ms, 500ms, 200000), 3490ms, 900000, false, 0ms, 2200ms, 2300ms},
      // 1 MB/s, a pause of 800 ms with its queue waiting, 1 MB/s again: the pause counts in its rate
      // (500 KB over the last 1.3 s), and it is not standing still.
      {"a reader that pauses", Then(Steps(0ms, 500ms, 100ms, 100000), Steps(1300ms, 1800ms, 100ms, 100000, 500000)),
       1850ms, 1000000, false, 0ms, 2500ms, 2700ms},
      // A reader of 12.5 MB/s held up 63 ms as its reply of 900 KB began: 4 KB in its first step. Its
      // rate over so short a time says nothing; it is judged again once it stands still or has read
      // for a second.
      {"a fast reader held up at its reply's start", {{0ms, 127070, true}, {63ms, 131166, true}}, 63ms, 768870,
       false, 0ms, 11s, 13s},
      // 1 KB every 200 ms: 1 MiB would take minutes.
      {"a trickle", Steps(0ms, 3000ms, 200ms, 1000), 3050ms, 1 << 20, true, 0ms, 200s, 220s},
      // 200 KB read at once, then nothing for 2 s.
      {"a stalled peer", Then(Steps(0ms, 40ms, 20ms, 100000), {{2040ms, 200000, true}}), 2040ms, 800000, true, 1900ms,
       0ms, 0ms},
      // Nothing read of what it was owed: not judged for a second, then standing still.
      {"a peer that never reads, young", {{0ms, 0, true}}, 600ms, 300000, false, 0ms, 0ms, 0ms},
      {"a peer that never reads", {{0ms, 0, true}}, 1500ms, 300000, true, 1500ms, 0ms, 0ms},
      // Its queue emptied and the kernel's 128 KiB reached it while nothing was queued: neither the
      // bytes nor the idle time count; its next queue is judged on its reading.
      {"bytes taken while nothing was queued", Then(Steps(0ms, 1000ms, 100ms, 40000), {{1000ms, 400000, false},
                                                                                       {4000ms, 531072, true},
                                                                                       {4100ms, 571072, true},
                                                                                       {4200ms, 611072, true}}),
       4250ms, 400000, false, 0ms, 950ms, 1050ms},
  };
  return cases;
}

TEST(ReadRate, JudgesAQueueByTheStepsItsPeerTook) {
  const auto t0 = Clock::now();
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.what);
    const auto d = Judge(c, t0);
    EXPECT_EQ(d.MayGiveWay(), c.mayGiveWay);
    if (c.stalledAtLeast > 0ms) {
      EXPECT_GE(d.stalled, c.stalledAtLeast);
    } else {
      EXPECT_EQ(d.stalled, Clock::duration::zero());
      EXPECT_GE(d.drainTime, c.drainFrom);
      EXPECT_LE(d.drainTime, c.drainTo);
    }
  }
}

// The queues that may give way, in the order they do: those standing still (the one standing longest
// first), then the slowest to drain.
TEST(ReadRate, RanksTheQueuesThatMayGiveWayByTheirDrainTime) {
  const auto t0 = Clock::now();
  std::vector<std::pair<std::string, ReadRate::Drain>> mayGiveWay;
  for (const auto& c : Cases()) {
    const auto d = Judge(c, t0);
    if (d.MayGiveWay()) mayGiveWay.emplace_back(c.what, d);
  }
  std::stable_sort(mayGiveWay.begin(), mayGiveWay.end(), [](const auto& a, const auto& b) { return a.second.Before(b.second); });
  std::vector<std::string> order;
  for (const auto& [what, d] : mayGiveWay) order.push_back(what);
  EXPECT_EQ(order, (std::vector<std::string>{"a stalled peer", "a peer that never reads", "a trickle"}));
}

}  // namespace
}  // namespace vorn_readRate_test
