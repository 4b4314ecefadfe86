/*
 * Turns one adjtimex answer into a choice of clock source and, around midnight UTC, into a reading
 * that runs on across an inserted leap second. ChooseMode works from the answer AskKernel took;
 * AcrossLeap takes a fresh one when NearMidnight holds. No state is kept between calls.
 */
#include "kernelClock.hpp"

#include <sys/timex.h>

#include <cerrno>
#include <cstring>

namespace hirlo::detail {
namespace {

constexpr std::int64_t kNs = 1'000'000'000;
constexpr std::int64_t kDay = 86400;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) noexcept { return a / b - (a % b < 0 ? 1 : 0); }

}  // namespace

KernelClockState AskKernel() noexcept {
  // Zeroed modes make adjtimex a pure query, which needs no privilege.
  struct timex tx {};
  KernelClockState k;
  const int state = ::adjtimex(&tx);
  if (state == -1) {
    k.error = errno;
    return k;
  }
  k.state = state;
  k.tai = tx.tai;
  // tv_usec holds nanoseconds when STA_NANO is set, else microseconds.
  const std::int64_t fraction = (tx.status & STA_NANO) != 0 ? tx.time.tv_usec : std::int64_t{tx.time.tv_usec} * 1000;
  k.realtimeNs = std::int64_t{tx.time.tv_sec} * kNs + fraction;
  return k;
}

Mode ChooseMode(const KernelClockState& k) noexcept {
  Mode mode;
  if (k.error != 0) {
    mode.kernelError = k.error;
    return mode;
  }
  mode.source = k.tai > 0 ? Hirlo::Source::KernelTai : Hirlo::Source::RealtimePlusLeapSeconds;
  mode.followsKernelLeap = mode.source == Hirlo::Source::RealtimePlusLeapSeconds;
  return mode;
}

std::string DescribeMode(const Mode& mode, std::int64_t kernelTai) {
  if (mode.source == Hirlo::Source::KernelTai) {
    return "CLOCK_TAI (the kernel's TAI - UTC = " + std::to_string(kernelTai) + " s)";
  }
  if (mode.followsKernelLeap) return "CLOCK_REALTIME + leap-second table; leap seconds the kernel inserts held continuous";
  return std::string("CLOCK_REALTIME + leap-second table; adjtimex: ") + std::strerror(mode.kernelError) +
         ", so a leap second the kernel inserts steps TAI back and ahead";
}

bool NearMidnight(std::int64_t realtimeNs) noexcept {
  // Floor division keeps times before 1970 right: -1 s is second 86399 of day -1.
  const std::int64_t inDay = FloorDiv(realtimeNs, kNs) - FloorDiv(realtimeNs, kNs * kDay) * kDay;
  return inDay == kDay - 1 || inDay == 0;
}

UtcReading AcrossLeap(const KernelClockState& k, std::int64_t realtimeNs) noexcept {
  if (k.error != 0) return {realtimeNs, 0};
  // At the end of 2016 second 1483228799 comes twice, with 36 s and then 36 + 1, so TAI runs
  // 1483228835, 1483228836, and 1483228800 + 37 follows on.
  if (k.state == TIME_OOP) return {k.realtimeNs, 1};
  if (k.state == TIME_INS) return {k.realtimeNs, 0};
  return {realtimeNs, 0};
}

}  // namespace hirlo::detail
