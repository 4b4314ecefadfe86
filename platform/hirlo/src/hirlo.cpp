#include "hirlo/hirlo.hpp"

#include "hirlo/testing.hpp"
#include "kernelClock.hpp"
#include "leapSeconds.hpp"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>

namespace hirlo {
namespace {

constexpr const char* kSystemLeapFile = "/usr/share/zoneinfo/leap-seconds.list";
constexpr const char* kLeapFileVariable = "HIRLO_LEAP_SECONDS_LIST";
constexpr std::int64_t kNs = 1'000'000'000;

// A table in use, never changed once made; the tables a process made are kept to its end (a reader
// may still hold the one before), one per load: a handful.
struct Table {
  std::vector<detail::LeapEntry> entries;
  LeapTableInfo info;
};

// The identity of the file a table was read from, to tell a changed file at a reload.
struct FileIdentity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedNs = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity Identify(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size, std::int64_t{st.st_mtim.tv_sec} * kNs + st.st_mtim.tv_nsec};
}

std::int64_t ClockNs(clockid_t clock) noexcept {
  timespec ts{};
  clock_gettime(clock, &ts);
  return std::int64_t{ts.tv_sec} * kNs + ts.tv_nsec;
}

// What every reading needs, made once per process.
struct Clock {
  detail::Mode startMode;
  std::atomic<int> source{0};                 // Hirlo::Source in use
  std::atomic<bool> followsKernelLeap{false}; // detail::Mode of the realtime source in use
  std::atomic<int> kernelError{0};
  std::atomic<const detail::KernelAnswers*> fake{nullptr};  // hirlo::testing::UseKernel
  std::atomic<const Table*> table{nullptr};   // never null once made
  std::atomic<std::int64_t> testShift{0};     // hirlo::testing::StepClock

  // The time base, a sequence lock: seq is twice the steps detected, odd while a step is recorded.
  std::atomic<std::uint64_t> seq{0};
  std::atomic<std::int64_t> offset{0};        // TAI - CLOCK_MONOTONIC of the current base

  std::mutex mutex;                           // guards the members below, and the recording of a step
  std::int64_t taiMinusUtc = 0;               // TAI - UTC when the current base began
  std::array<TimeStep, Hirlo::kKeptSteps> steps{};  // ring of the newest steps, by number
  std::vector<std::unique_ptr<const Table>> tables;
  std::string tablePath;
  FileIdentity tableFile;
};

Clock& TheClock();

// A clock as the process reads it: the kernel's, or the one a test gives.
inline std::int64_t Now(const Clock& c, clockid_t clock) noexcept {
  if (const detail::KernelAnswers* fake = c.fake.load(std::memory_order_relaxed); fake != nullptr) [[unlikely]] {
    return clock == CLOCK_TAI ? fake->taiNs : clock == CLOCK_MONOTONIC ? fake->monotonicNs : fake->realtimeNs;
  }
  return ClockNs(clock);
}
detail::KernelClockState Kernel(const Clock& c) noexcept {
  const detail::KernelAnswers* fake = c.fake.load(std::memory_order_relaxed);
  return fake != nullptr ? fake->kernel : detail::AskKernel();
}

// The realtime source's reading, with the tests' steps: UTC nanoseconds to look TAI - UTC up at, and
// TAI - UTC there. Around midnight the kernel is asked whether it inserts a leap second (AcrossLeap).
struct RealtimeReading {
  std::int64_t utcNs;
  std::int64_t taiMinusUtc;
};
inline RealtimeReading ReadRealtime(Clock& c) noexcept {
  detail::UtcReading r{Now(c, CLOCK_REALTIME), 0};
  if (c.followsKernelLeap.load(std::memory_order_relaxed) && detail::NearMidnight(r.utcNs)) [[unlikely]] {
    r = detail::AcrossLeap(Kernel(c), r.utcNs);
  }
  const std::int64_t utc = r.utcNs + c.testShift.load(std::memory_order_relaxed);
  const std::int64_t seconds = utc / kNs - (utc % kNs < 0 ? 1 : 0);
  return {utc, detail::OffsetAt(c.table.load(std::memory_order_acquire)->entries, seconds) + r.inserted};
}

bool OnKernelTai(const Clock& c) noexcept {
  return c.source.load(std::memory_order_relaxed) == static_cast<int>(Hirlo::Source::KernelTai);
}

// The reading of the source's clock, with the tests' steps (TAI nanoseconds).
inline std::int64_t RawTai(Clock& c) noexcept {
  if (OnKernelTai(c)) return Now(c, CLOCK_TAI) + c.testShift.load(std::memory_order_relaxed);
  const RealtimeReading r = ReadRealtime(c);
  return r.utcNs + r.taiMinusUtc * kNs;
}

std::int64_t TaiMinusUtcNow(Clock& c) noexcept {
  if (OnKernelTai(c)) return Kernel(c).tai;
  return ReadRealtime(c).taiMinusUtc;
}

// The mode in use: the source, and on the realtime source whether the kernel's leap seconds are followed.
void UseMode(Clock& c, const detail::Mode& mode) noexcept {
  c.followsKernelLeap.store(mode.followsKernelLeap);
  c.kernelError.store(mode.kernelError);
  c.source.store(static_cast<int>(mode.source));
}

// A reading of the source's clock between two of the monotonic clock as close together as the
// host allows (a few tries): TAI - CLOCK_MONOTONIC and how far it may be off.
struct TightReading {
  std::int64_t tai;
  std::int64_t offset;
  std::int64_t uncertainty;
};

TightReading ReadTight(Clock& c) noexcept {
  constexpr std::int64_t kTight = 20'000;  // ns between the two monotonic readings
  TightReading best{0, 0, INT64_MAX};
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::int64_t before = Now(c, CLOCK_MONOTONIC);
    const std::int64_t tai = RawTai(c);
    const std::int64_t after = Now(c, CLOCK_MONOTONIC);
    const std::int64_t window = after - before;
    if (window < best.uncertainty) best = {tai, tai - (before + window / 2), window / 2};
    if (window <= kTight) break;
  }
  return best;
}

// Under c.mutex: the time base as it stands.
TimeBase BaseLocked(const Clock& c) noexcept {
  return {c.seq.load(std::memory_order_relaxed) / 2, c.offset.load(std::memory_order_relaxed)};
}

// The reading that did not fit the current base (or met a step being recorded): read again, tightly,
// under the mutex; a step when it still does not fit.
Reading SlowRead(Clock& c) noexcept {
  std::lock_guard lock(c.mutex);
  const TightReading r = ReadTight(c);
  const TimeBase before = BaseLocked(c);
  const std::int64_t moved = r.offset - before.offsetNs;
  if (moved <= Hirlo::kStepTolerance.count() + r.uncertainty && moved >= -Hirlo::kStepTolerance.count() - r.uncertainty) {
    return {Hirlo::time_point(Hirlo::duration(r.tai)), before};
  }
  const std::uint64_t seq = c.seq.load(std::memory_order_relaxed);
  c.seq.store(seq + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  c.offset.store(r.offset, std::memory_order_relaxed);
  c.seq.store(seq + 2, std::memory_order_release);
  const TimeBase after{before.steps + 1, r.offset};
  TimeStep& step = c.steps[before.steps % Hirlo::kKeptSteps];
  step.number = after.steps;
  step.before = before;
  step.after = after;
  step.taiMinusUtcBefore = c.taiMinusUtc;
  step.taiMinusUtcAfter = TaiMinusUtcNow(c);
  step.at = Hirlo::time_point(Hirlo::duration(r.tai));
  c.taiMinusUtc = step.taiMinusUtcAfter;
  return {step.at, after};
}

// Puts a judged table in use (under c.mutex).
const LeapTableInfo& InstallLocked(Clock& c, detail::JudgedTable judged, const std::string& path) {
  auto table = std::make_unique<Table>(Table{std::move(judged.table), std::move(judged.info)});
  c.table.store(table.get(), std::memory_order_release);
  c.tables.push_back(std::move(table));
  c.tablePath = path;
  return c.tables.back()->info;
}

detail::JudgedTable ReadAndJudge(const std::string& path) {
  std::ifstream in(path);
  std::optional<std::string> text;
  std::string error;
  if (in) {
    std::stringstream content;
    content << in.rdbuf();
    if (in.bad()) {
      error = "cannot be read";
    } else {
      text = content.str();
    }
  } else {
    error = std::strerror(errno);
  }
  return detail::JudgeLeapTable(path, text, error, ClockNs(CLOCK_REALTIME) / kNs);
}

Clock& MakeClock() {
  // Never destroyed: threads may read the clock while the process's statics are destroyed.
  Clock& c = *new Clock;
  c.startMode = detail::ChooseMode(detail::AskKernel());
  UseMode(c, c.startMode);
  const std::string path = Hirlo::DefaultLeapTablePath();
  c.tableFile = Identify(path);
  std::lock_guard lock(c.mutex);
  InstallLocked(c, ReadAndJudge(path), path);
  const TightReading r = ReadTight(c);
  c.offset.store(r.offset);
  c.taiMinusUtc = TaiMinusUtcNow(c);
  return c;
}

Clock& TheClock() {
  static Clock& clock = MakeClock();
  return clock;
}

// Saturating 64-bit sum.
std::int64_t Add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

}  // namespace

Reading Hirlo::Read() noexcept {
  Clock& c = TheClock();
  const std::uint64_t seq = c.seq.load(std::memory_order_acquire);
  const std::int64_t offset = c.offset.load(std::memory_order_relaxed);
  const std::int64_t tai = RawTai(c);
  const std::int64_t moved = tai - Now(c, CLOCK_MONOTONIC) - offset;
  std::atomic_thread_fence(std::memory_order_acquire);
  if ((seq & 1) != 0 || c.seq.load(std::memory_order_relaxed) != seq || moved > kStepTolerance.count() ||
      moved < -kStepTolerance.count()) {
    return SlowRead(c);
  }
  return {time_point(duration(tai)), {seq / 2, offset}};
}

Hirlo::time_point Hirlo::now() noexcept { return Read().now; }

TimeBase Hirlo::CurrentTimeBase() noexcept {
  Clock& c = TheClock();
  for (;;) {
    const std::uint64_t seq = c.seq.load(std::memory_order_acquire);
    const std::int64_t offset = c.offset.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((seq & 1) == 0 && c.seq.load(std::memory_order_relaxed) == seq) return {seq / 2, offset};
  }
}

std::int64_t Hirlo::MonotonicAt(time_point t, const TimeBase& base) noexcept {
  return Add(t.time_since_epoch().count(), base.offsetNs == INT64_MIN ? INT64_MAX : -base.offsetNs);
}

Hirlo::time_point Hirlo::Translate(time_point t, const TimeBase& from, const TimeBase& to) noexcept {
  return time_point(duration(Add(t.time_since_epoch().count(), to.offsetNs - from.offsetNs)));
}

std::uint64_t Hirlo::StepCount() noexcept { return CurrentTimeBase().steps; }

std::vector<TimeStep> Hirlo::StepsAfter(std::uint64_t after) {
  Clock& c = TheClock();
  std::lock_guard lock(c.mutex);
  const std::uint64_t last = BaseLocked(c).steps;
  std::vector<TimeStep> steps;
  const std::uint64_t first = std::max(after + 1, last >= kKeptSteps ? last - kKeptSteps + 1 : 1);
  for (std::uint64_t n = first; n <= last; ++n) steps.push_back(c.steps[(n - 1) % kKeptSteps]);
  return steps;
}

Hirlo::Source Hirlo::GetSource() noexcept {
  return static_cast<Source>(TheClock().source.load(std::memory_order_relaxed));
}

std::string Hirlo::DescribeSource() {
  const Clock& c = TheClock();
  detail::Mode mode;
  mode.source = GetSource();
  mode.followsKernelLeap = c.followsKernelLeap.load();
  mode.kernelError = c.kernelError.load();
  return detail::DescribeMode(mode, mode.source == Source::KernelTai ? Kernel(c).tai : 0);
}

Hirlo::Account Hirlo::DescribeTimeBase() {
  Clock& c = TheClock();
  const LeapTableInfo table = LeapTable();
  Account account;
  account.line = "Time source: " + DescribeSource() + "; " + table.Describe();
  if (!table.warning.empty()) account.warnings.push_back(table.warning);
  if (GetSource() == Source::KernelTai) {
    const std::int64_t kernel = Kernel(c).tai;
    const std::int64_t byTable =
        detail::OffsetAt(c.table.load(std::memory_order_acquire)->entries, Now(c, CLOCK_REALTIME) / kNs);
    if (kernel != byTable) {
      account.warnings.push_back("the kernel's TAI - UTC (" + std::to_string(kernel) + " s) is not the " +
                                 "leap-second table's (" + std::to_string(byTable) + " s, " + table.file +
                                 "): the clock (CLOCK_TAI) and the times converted to UTC differ by " +
                                 std::to_string(byTable - kernel) + " s");
    }
  }
  return account;
}

LeapTableInfo Hirlo::LeapTable() { return TheClock().table.load(std::memory_order_acquire)->info; }

LeapTableInfo Hirlo::LoadLeapTable(const std::string& path) {
  Clock& c = TheClock();
  const FileIdentity identity = Identify(path);
  detail::JudgedTable judged = ReadAndJudge(path);
  std::lock_guard lock(c.mutex);
  c.tableFile = identity;
  return InstallLocked(c, std::move(judged), path);
}

bool Hirlo::ReloadLeapTable(LeapTableInfo& loaded) {
  Clock& c = TheClock();
  std::string path;
  {
    std::lock_guard lock(c.mutex);
    path = c.tablePath;
    if (Identify(path) == c.tableFile) return false;
  }
  loaded = LoadLeapTable(path);
  return true;
}

std::string Hirlo::DefaultLeapTablePath() {
  const char* path = std::getenv(kLeapFileVariable);
  return path != nullptr && *path != '\0' ? path : kSystemLeapFile;
}

std::int64_t Hirlo::TaiMinusUtcSeconds(std::int64_t utcNanoseconds) noexcept {
  std::int64_t sec = utcNanoseconds / kNs;
  if (utcNanoseconds < 0 && utcNanoseconds % kNs != 0) --sec;
  return detail::OffsetAt(TheClock().table.load(std::memory_order_acquire)->entries, sec);
}

Hirlo::time_point Hirlo::FromUtc(std::int64_t utcNanoseconds) noexcept {
  return time_point(duration(utcNanoseconds + TaiMinusUtcSeconds(utcNanoseconds) * kNs));
}

std::int64_t Hirlo::ToUtc(time_point tai) noexcept {
  const std::int64_t t = tai.time_since_epoch().count();
  // The offset is looked up at the UTC instant; try the offset at t first, then one less.
  std::int64_t utc = t - TaiMinusUtcSeconds(t) * kNs;
  if (TaiMinusUtcSeconds(utc) * kNs + utc != t) {
    utc = t - TaiMinusUtcSeconds(utc) * kNs;
  }
  return utc;
}

namespace testing {

void StepClock(std::chrono::nanoseconds shift) noexcept { TheClock().testShift.fetch_add(shift.count()); }
void ResetClockSteps() noexcept { TheClock().testShift.store(0); }
std::chrono::nanoseconds ClockSteps() noexcept { return std::chrono::nanoseconds(TheClock().testShift.load()); }

void UseSource(Hirlo::Source source) noexcept {
  Clock& c = TheClock();
  const bool realtime = source == Hirlo::Source::RealtimePlusLeapSeconds;
  UseMode(c, {source, realtime && c.startMode.kernelError == 0, realtime ? c.startMode.kernelError : 0});
}
void ResetSource() noexcept {
  Clock& c = TheClock();
  UseMode(c, c.startMode);
}

void UseKernel(const detail::KernelAnswers* answers) noexcept {
  Clock& c = TheClock();
  c.fake.store(answers);
  UseMode(c, answers != nullptr ? detail::ChooseMode(answers->kernel) : c.startMode);
}

}  // namespace testing

}  // namespace hirlo

namespace hirlo {

std::string ToString(Hirlo::time_point t) {
  // Whole seconds and days by floor division, so that every int64 count (a record's time may be
  // anything) stays in range and times before the epoch count back from it.
  const std::int64_t ns = t.time_since_epoch().count();
  std::int64_t seconds = ns / 1000000000;
  std::int64_t fraction = ns % 1000000000;
  if (fraction < 0) {
    --seconds;
    fraction += 1000000000;
  }
  std::int64_t days = seconds / 86400;
  std::int64_t inDay = seconds % 86400;
  if (inDay < 0) {
    --days;
    inDay += 86400;
  }
  const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(days))};
  char text[64];
  const int n = std::snprintf(text, sizeof(text), "%04d-%02u-%02uT%02lld:%02lld:%02lld.%09lld TAI",
                              static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                              static_cast<unsigned>(date.day()), static_cast<long long>(inDay / 3600),
                              static_cast<long long>(inDay / 60 % 60), static_cast<long long>(inDay % 60),
                              static_cast<long long>(fraction));
  return std::string(text, static_cast<std::size_t>(n));
}

std::ostream& operator<<(std::ostream& out, Hirlo::time_point t) { return out << ToString(t); }

}  // namespace hirlo
