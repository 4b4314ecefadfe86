// Tests only: what a test needs to step the TAI clock of its own process without touching the
// host's clock (which only an administrator may set, and which every process of the host shares).
//
// StepClock moves the clock that hirlo reads (CLOCK_REALTIME or CLOCK_TAI, whichever is the
// source) by the given amount from the next reading on, as setting the host's clock would: the next
// reading of the process detects the step. The amounts add up; ResetClockSteps takes them all back
// (one more step, by minus their sum). UseSource makes the given source the one in use (a test of
// the realtime source's leap-second table on a host whose kernel keeps TAI, or the reverse);
// ResetSource goes back to the source found at start. Both are steps of the time base like any
// other when they move the time.
// UseKernel makes the process read the kernel's answers that the test gives (the realtime, TAI and
// monotonic clocks and adjtimex's, detail::KernelAnswers of src/kernelClock.hpp) instead of the
// kernel's, from the next reading on, and chooses the mode from them as a process does at its
// start; the test changes them between readings (a leap second the kernel inserts, played out);
// nullptr goes back to the kernel's clocks and the mode found at start.
// A leap-second table of the test's own is read with Hirlo::LoadLeapTable (or, for a program the
// test starts, named by the environment variable HIRLO_LEAP_SECONDS_LIST); a test that loaded one
// loads the default one again at its end (Hirlo::DefaultLeapTablePath).
// Threads: any; the change is seen by every thread of the process at its next reading.
#pragma once

#include "hirlo/hirlo.hpp"

#include <chrono>

namespace hirlo::detail {
struct KernelAnswers;
}

namespace hirlo::testing {

void StepClock(std::chrono::nanoseconds shift) noexcept;
void ResetClockSteps() noexcept;
// The sum of the steps made by StepClock and not taken back.
std::chrono::nanoseconds ClockSteps() noexcept;

void UseSource(Hirlo::Source source) noexcept;
void ResetSource() noexcept;

void UseKernel(const detail::KernelAnswers* answers) noexcept;

}  // namespace hirlo::testing
