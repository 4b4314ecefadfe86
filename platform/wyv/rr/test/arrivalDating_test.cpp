// The dating of a read's bytes with the clocks' readings in the test's hands: the kernel's stamp on
// the system clock taken to the steady clock across steps of the system clock (the old way, a
// stamp's age against the system clock's now, dated a request by the step), the stamps that are not
// believed, and the moment a connection's socket was last known to hold nothing unread.
#include "arrivalDating.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace vorn_arrivalDating_test {
namespace {

using namespace std::chrono_literals;
using juv::wyv::rr::Arrival;
using juv::wyv::rr::detail::ArrivalDating;
using Clock = ArrivalDating::Clock;
using std::chrono::milliseconds;

// A steady time some while after the clock's start (ms since then), and the system clock's lead.
Clock::time_point At(milliseconds ms) { return Clock::time_point(std::chrono::hours(50) + ms); }
constexpr std::int64_t kLead = 1'766'000'000'000'000'000;  // the system clock's lead over the steady one
constexpr std::int64_t kSecond = 1'000'000'000;
std::int64_t Stamp(milliseconds arrival) { return At(arrival).time_since_epoch().count() + kLead; }

// The readings of the offset a case notes: at a steady time, with a lead.
struct ReadingAt {
  milliseconds at;
  std::int64_t lead;
};

// A step of the system clock between a request's arrival and its read. The I/O thread reads the
// clocks at each of its looks and reads; here at 0, 100 and 200 ms (the thread runs) or at 0 and
// 2000 ms (held, or the process stopped, meanwhile). One conversion of the stamp fits where its offset
// was in force: the arrival exactly. Two (bytes that may have come on either side of the step, read
// after both): the span of both, which judges the request as one whose arrival is known only so
// closely (refused once its caller may no longer wait).
TEST(ArrivalDating, AStepOfTheSystemClockBetweenArrivalAndReadMovesNoArrival) {
  struct Case {
    const char* what;
    std::vector<ReadingAt> readings;
    milliseconds arrival;  // its stamp on the lead of the reading before it
    milliseconds read;
    milliseconds earliest;  // the arrival as dated
    milliseconds latest;
  };
  const Case cases[] = {
      {"no step", {{0ms, kLead}, {100ms, kLead}, {200ms, kLead}}, 150ms, 250ms, 150ms, 150ms},
      {"a step ahead of a second after the arrival", {{0ms, kLead}, {100ms, kLead}, {200ms, kLead + kSecond}},
       150ms, 250ms, 150ms, 150ms},
      {"a step back of a second after the arrival", {{0ms, kLead}, {100ms, kLead}, {200ms, kLead - kSecond}},
       150ms, 250ms, 150ms, 150ms},
      {"a step back, an arrival within a second before it read more than a second after: known only within the step",
       {{0ms, kLead}, {100ms, kLead}, {200ms, kLead - kSecond}}, 150ms, 1500ms, 150ms, 1150ms},
      {"a step back within a gap of 2 s (the thread held), read within a second of the arrival",
       {{0ms, kLead}, {2000ms, kLead - kSecond}}, 1500ms, 2100ms, 1500ms, 1500ms},
      {"a step back within a gap of 2 s, read later: known only within the step",
       {{0ms, kLead}, {2000ms, kLead - kSecond}}, 500ms, 2100ms, 500ms, 1500ms},
      {"a step ahead within a gap of 2 s, arrival more than a second into it: known only within the step",
       {{0ms, kLead}, {2000ms, kLead + kSecond}}, 1500ms, 2100ms, 500ms, 1500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ArrivalDating dating;
    for (const auto& r : c.readings) dating.Note({At(r.at), r.lead});
    // Stamped on the offset in force at its arrival, before the step.
    const auto dated = dating.Date(Stamp(c.arrival), At(0ms), At(c.read));
    EXPECT_EQ(dated.newest.earliest, At(c.earliest));
    EXPECT_EQ(dated.newest.latest, At(c.latest));
    EXPECT_EQ(dated.all.earliest, At(0ms)) << "any bytes of the read: from the socket's last known empty moment";
    EXPECT_EQ(dated.all.latest, At(c.latest));
  }
}

// A stamp that fits no offset kept is not believed: the bytes are dated by the span from the socket's
// last known empty moment to the read (before, such a stamp dated them at the read: a stale request
// looked fresh).
TEST(ArrivalDating, AStampNotBelievedDatesTheBytesFromTheLastKnownEmptyMomentToTheRead) {
  struct Case {
    const char* what;
    std::optional<std::int64_t> stamp;
    int steps;  // steps of a few milliseconds after the arrival, one every 100 ms
  };
  const Case cases[] = {
      {"no stamp (the kernel stamped nothing)", std::nullopt, 0},
      {"a stamp ahead of the read", Stamp(900ms), 0},
      {"a stamp more than an hour before the read", Stamp(-3601000ms), 0},
      {"a stamp on an offset no longer kept (more steps of a second since than are kept)", Stamp(50ms),
       static_cast<int>(ArrivalDating::kSteps) + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ArrivalDating dating;
    dating.Note({At(0ms), kLead});
    for (int i = 1; i <= c.steps; ++i) dating.Note({At(100ms * i), kLead + (i % 2 == 1 ? kSecond : 0)});
    const auto read = At(100ms * c.steps + 200ms);
    const auto dated = dating.Date(c.stamp, At(20ms), read);
    EXPECT_EQ(dated.newest.earliest, At(20ms));
    EXPECT_EQ(dated.newest.latest, read);
    EXPECT_EQ(dated.all.earliest, At(20ms));
  }
  // Readings that jitter within the step's threshold are no step.
  ArrivalDating dating;
  for (int i = 0; i < 100; ++i) dating.Note({At(10ms * i), kLead + (i % 2 == 0 ? 40'000 : -40'000)});
  EXPECT_EQ(dating.StepCount(), 0u);
}

// When a connection's socket held nothing unread last: a connection watched for input through the
// whole of the look before this round's held nothing then (it was not reported); one watched again
// only later (it waited on the server: its requests in progress, room, its queue) keeps the moment
// its last read left it empty, however many looks came meanwhile; a look that filled its list of
// events may have left ready sockets out and counts for nothing.
TEST(ArrivalDating, AConnectionNotWatchedForInputKeepsTheMomentItsLastReadLeftItEmpty) {
  ArrivalDating dating;
  dating.Looked(At(0ms), At(5ms), true);
  dating.Looked(At(10ms), At(100ms), true);
  dating.Looked(At(110ms), At(120ms), true);  // this round's: its readable connections
  EXPECT_EQ(dating.LookedAt(), At(120ms));
  EXPECT_EQ(dating.EmptySince(At(1ms), At(2ms)), At(10ms)) << "watched through the look before";
  EXPECT_EQ(dating.EmptySince(At(1ms), At(50ms)), At(1ms)) << "watched again during the look before";
  EXPECT_EQ(dating.EmptySince(At(1ms), At(115ms)), At(1ms)) << "watched again in this round";
  EXPECT_EQ(dating.EmptySince(At(30ms), At(2ms)), At(30ms)) << "a read left it empty after that look began";
  dating.Looked(At(130ms), At(131ms), false);  // a full list
  dating.Looked(At(140ms), At(141ms), true);
  EXPECT_EQ(dating.EmptySince(At(1ms), At(2ms)), At(110ms)) << "the last whole look before this round's";
}

}  // namespace
}  // namespace vorn_arrivalDating_test
