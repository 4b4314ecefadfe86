// What the kernel tells of its clocks, and what hirlo makes of it: the source a process reads
// (CLOCK_TAI where the kernel's TAI offset is set), and the leap second the kernel inserts into the
// realtime clock, across which TAI from the realtime clock and the leap-second table runs on.
// The clock reads go through KernelAnswers in tests (hirlo::testing::UseKernel), so that a test
// feeds the kernel's answers and never sets the host's clock. Internal to the library.
//
// Threads: the functions are pure (AskKernel asks the kernel and changes nothing).
#pragma once

#include "hirlo/hirlo.hpp"

#include <cstdint>
#include <string>

namespace hirlo::detail {

// adjtimex(2) asked for nothing but its answer.
struct KernelClockState {
  int error = 0;                // errno of adjtimex; 0 when it answered
  int state = 0;                // its answer: TIME_OK, TIME_INS, TIME_DEL, TIME_OOP, TIME_WAIT or TIME_ERROR
  std::int64_t tai = 0;         // the kernel's TAI - UTC in seconds; 0 when no time daemon set it
  std::int64_t realtimeNs = 0;  // the realtime clock as adjtimex read it, at the leap second's edge exactly
};

KernelClockState AskKernel() noexcept;

// How the process reads TAI, decided once from the kernel's answer at its first reading.
struct Mode {
  Hirlo::Source source = Hirlo::Source::RealtimePlusLeapSeconds;
  // On the realtime source: the kernel's state is read around midnight UTC, and a leap second it
  // inserts is held continuous; false when adjtimex does not answer.
  bool followsKernelLeap = false;
  int kernelError = 0;  // adjtimex's errno when it does not answer
};
Mode ChooseMode(const KernelClockState& k) noexcept;
// The "Time source" of the start-up line: "CLOCK_TAI (the kernel's TAI - UTC = 37 s)",
// "CLOCK_REALTIME + leap-second table; leap seconds the kernel inserts held continuous", or, when
// adjtimex does not answer, "CLOCK_REALTIME + leap-second table; adjtimex: <why>, so a leap second
// the kernel inserts steps TAI back and ahead".
std::string DescribeMode(const Mode& mode, std::int64_t kernelTai);

// A realtime reading within the second before or after midnight UTC, where the kernel inserts a
// leap second (the repeated second 23:59:59, and the tick after midnight at which it steps back).
bool NearMidnight(std::int64_t realtimeNs) noexcept;

// The UTC time to look TAI - UTC up at, and the second the kernel inserted at the time: the
// kernel's own reading while it announces a leap second (TIME_INS) or repeats the last second for
// it (TIME_OOP, then one second is added to the table's TAI - UTC), else the realtime reading.
struct UtcReading {
  std::int64_t utcNs = 0;
  std::int64_t inserted = 0;  // 1 during the repeated second
};
UtcReading AcrossLeap(const KernelClockState& k, std::int64_t realtimeNs) noexcept;

// The kernel's answers as a test gives them: the clocks and adjtimex (hirlo::testing::UseKernel).
struct KernelAnswers {
  std::int64_t realtimeNs = 0;
  std::int64_t taiNs = 0;
  std::int64_t monotonicNs = 0;
  KernelClockState kernel;
};

}  // namespace hirlo::detail
