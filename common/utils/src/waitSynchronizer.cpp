/*
 * Builds the waits from one pattern: mark a pass, test the run flag and a condition over the
 * registered flags, then pause or sleep and go round again. Deadlines become steady-clock times
 * once, before the loop starts. A producer changes its flag first and then calls Notify, which
 * passes through the mutex that sleeping waiters hold while they check. Flags join their
 * synchronizer's list on construction and leave it on destruction or when they are moved; a
 * separate process-wide list of the condition-variable synchronizers serves NotifyAll.
 */
#include "vorn/common/waitSynchronizer.hpp"

#include "vorn/common/passMark.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>


namespace vorn::common {
namespace {

// Relaxed is enough, since the run flag only says whether to go on and no other data is read on
// the strength of it.
bool Running(const RunFlag& running) { return running.load(std::memory_order_relaxed) != 0; }

// Every check of a wait is a pass of the waiting thread's loop (passMark.hpp): a thread that waits
// on a silent input goes on passing, one held anywhere does not.
void Passed(PassMark* mark) noexcept {
  if (mark != nullptr) mark->Pass();
}

template <class Pred>
bool Spin(Pred condition, const RunFlag& running) {
  if (!Running(running)) return false;
  PassMark* const mark = PassMark::Current();
  while (true) {
    Passed(mark);
    // A stop wins over a condition that holds: the caller gets false even though a flag may be
    // ready.
    if (condition()) return Running(running);
    SpinPause();
    if (!Running(running)) return false;
  }
}

// The steady clock's (CLOCK_MONOTONIC's) time of a TAI deadline of the given base.
std::chrono::steady_clock::time_point Monotonic(const hirlo::Hirlo::time_point& deadline,
                                                const hirlo::TimeBase& base) noexcept {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(hirlo::Hirlo::MonotonicAt(deadline, base)));
}

template <class Pred>
bool SpinUntilDeadline(Pred condition, std::chrono::steady_clock::time_point deadline, const RunFlag& running) {
  if (!Running(running)) return false;
  PassMark* const mark = PassMark::Current();
  while (true) {
    Passed(mark);
    if (condition()) return Running(running);
    // Tested after the condition, so a deadline already past still allows one look at the flags.
    // Both exits return true while running; a caller that must tell data from a timeout has to ask
    // the flags itself.
    if (deadline <= std::chrono::steady_clock::now()) return Running(running);
    SpinPause();
    if (!Running(running)) return false;
  }
}

// The condition-variable synchronizers of the process, for NotifyAll.
struct CVRegistry {
  std::mutex mutex;
  std::vector<CVSynchronizer*> members;
};
CVRegistry& Registry() {
  // Never destroyed: synchronizers held by objects of static storage outlive any static registry.
  static CVRegistry* const registry = new CVRegistry;
  return *registry;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
WaitSynchronizer::WaitSynchronizer() { m_flags.reserve(8); }

bool WaitSynchronizer::SpinUntil(const hirlo::Hirlo::time_point& deadline, const hirlo::TimeBase& base,
                                 const RunFlag& running) const {
  return SpinUntilDeadline([this] { return IsAnyFlagReady(); }, Monotonic(deadline, base), running);
}

void WaitSynchronizer::RegisterFlag(WaitSynchronizerFlagBase& flag) {
  std::lock_guard lock(m_listMutex);
  m_flags.push_back(&flag);
}

void WaitSynchronizer::UnregisterFlag(WaitSynchronizerFlagBase& flag) {
  std::lock_guard lock(m_listMutex);
  // A flag registered twice is listed twice, and both entries must go: one left behind would
  // dangle once the flag is destroyed.
  m_flags.erase(std::remove(m_flags.begin(), m_flags.end(), &flag), m_flags.end());
}

bool WaitSynchronizer::IsAnyFlagReady() const {
  std::shared_lock lock(m_listMutex);
  for (const auto* f : m_flags) {
    if (f->IsDataReady()) return true;
  }
  return false;
}

// Not the opposite of IsAnyFlagReady: with one flag ready and another not, both return true. With
// no flags registered both return false, so a wait without a deadline then ends only when the run
// flag is cleared.
bool WaitSynchronizer::IsAnyFlagNotReady() const {
  std::shared_lock lock(m_listMutex);
  for (const auto* f : m_flags) {
    if (!f->IsDataReady()) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
bool BusyWaitSynchronizer::Wait(const RunFlag& running) {
  return Spin([this] { return IsAnyFlagReady(); }, running);
}
bool BusyWaitSynchronizer::WaitUntil(const hirlo::Hirlo::time_point& deadline, const hirlo::TimeBase& base,
                                     const RunFlag& running) {
  return SpinUntil(deadline, base, running);
}
bool BusyWaitSynchronizer::WaitForNotReady(const RunFlag& running) {
  return Spin([this] { return IsAnyFlagNotReady(); }, running);
}
bool BusyWaitSynchronizer::WaitForNotReadyUntil(const hirlo::Hirlo::time_point& deadline, const hirlo::TimeBase& base,
                                                 const RunFlag& running) {
  return SpinUntilDeadline([this] { return IsAnyFlagNotReady(); }, Monotonic(deadline, base), running);
}

// ---------------------------------------------------------------------------------------------
CVSynchronizer::CVSynchronizer() {
  CVRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  registry.members.push_back(this);
}

CVSynchronizer::~CVSynchronizer() {
  CVRegistry& registry = Registry();
  // NotifyAll holds this lock through its whole round, so destruction waits for it to finish and
  // the mutex and condition variable are not torn down under a Notify.
  std::lock_guard lock(registry.mutex);
  registry.members.erase(std::find(registry.members.begin(), registry.members.end(), this));
}

void CVSynchronizer::NotifyAll() {
  CVRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  for (CVSynchronizer* s : registry.members) s->Notify();
}

template <class Pred>
bool CVSynchronizer::SlicedWait(Pred condition, const RunFlag& running) {
  PassMark* const mark = PassMark::Current();
  std::unique_lock lock(m_waitMutex);
  // Read with the wait mutex held: whoever clears the run flag and then notifies has to pass
  // through that mutex, so the change is either seen here or comes with a wake-up once this thread
  // sleeps.
  if (!Running(running)) return false;
  while (true) {
    Passed(mark);
    if (condition()) return Running(running);
    // The sleep gives up the mutex and takes it back before returning. The cause of a wake-up does
    // not matter, as the loop checks everything again.
    m_cv.wait_until(lock, std::chrono::steady_clock::now() + kSlice);
    if (!Running(running)) return false;
  }
}

template <class Pred>
bool CVSynchronizer::SlicedWaitUntil(Pred condition, std::chrono::steady_clock::time_point deadline,
                                     const RunFlag& running) {
  PassMark* const mark = PassMark::Current();
  std::unique_lock lock(m_waitMutex);
  while (true) {
    Passed(mark);
    if (!Running(running)) return false;
    if (condition()) return Running(running);
    const auto now = std::chrono::steady_clock::now();
    if (deadline <= now) return Running(running);
    // Sleeps to the nearer of the deadline and the slice's end: for a deadline 250 ms away and no
    // notification, about 100, 100 and then 50 ms. An early wake-up just recomputes the rest from
    // the current time.
    m_cv.wait_until(lock, std::min<std::chrono::steady_clock::time_point>(deadline, now + kSlice));
  }
}

bool CVSynchronizer::Wait(const RunFlag& running) {
  return SlicedWait([this] { return IsAnyFlagReady(); }, running);
}
bool CVSynchronizer::WaitUntil(const hirlo::Hirlo::time_point& deadline, const hirlo::TimeBase& base,
                               const RunFlag& running) {
  return SlicedWaitUntil([this] { return IsAnyFlagReady(); }, Monotonic(deadline, base), running);
}
bool CVSynchronizer::WaitForNotReady(const RunFlag& running) {
  return SlicedWait([this] { return IsAnyFlagNotReady(); }, running);
}
bool CVSynchronizer::WaitForNotReadyUntil(const hirlo::Hirlo::time_point& deadline, const hirlo::TimeBase& base,
                                           const RunFlag& running) {
  return SlicedWaitUntil([this] { return IsAnyFlagNotReady(); }, Monotonic(deadline, base), running);
}

void CVSynchronizer::Notify() {
  // A waiter holds the wait mutex from its flag check until it sleeps; passing through the mutex
  // here means the waiter is either asleep (and woken below) or will check after our flag change.
  { std::lock_guard lock(m_waitMutex); }
  // Waiters on one synchronizer may want opposite things, as a pool's worker waits for ready and
  // its owner for not ready. Waking a single one could pick the thread whose condition does not
  // hold and leave the other asleep.
  m_cv.notify_all();
}

// ---------------------------------------------------------------------------------------------
namespace {
std::shared_ptr<WaitSynchronizer> Checked(std::shared_ptr<WaitSynchronizer> s) {
  if (!s) throw std::invalid_argument("WaitSynchronizerFlagBase: synchronizer cannot be nullptr");
  return s;
}
}  // namespace

std::shared_ptr<WaitSynchronizer> MakeSynchronizer(bool busy) {
  if (busy) return std::make_shared<BusyWaitSynchronizer>();
  return std::make_shared<CVSynchronizer>();
}

WaitSynchronizerFlagBase::WaitSynchronizerFlagBase(std::shared_ptr<WaitSynchronizer> synchronizer)
    : m_synchronizer(Checked(std::move(synchronizer))) {
  m_synchronizer->RegisterFlag(*this);
}

WaitSynchronizerFlagBase::WaitSynchronizerFlagBase(bool busy) : WaitSynchronizerFlagBase(MakeSynchronizer(busy)) {}

WaitSynchronizerFlagBase::~WaitSynchronizerFlagBase() { m_synchronizer->UnregisterFlag(*this); }

void WaitSynchronizerFlagBase::SetDataReady() { m_synchronizer->Notify(); }
void WaitSynchronizerFlagBase::ClearDataReady() { m_synchronizer->Notify(); }

void WaitSynchronizerFlagBase::ReplaceSynchronizer(std::shared_ptr<WaitSynchronizer> synchronizer) {
  // Checked before anything changes, so an empty pointer throws with the flag still registered
  // where it was.
  auto next = Checked(std::move(synchronizer));
  // Must come before the assignment, which may drop the last reference to the old synchronizer and
  // destroy it.
  m_synchronizer->UnregisterFlag(*this);
  m_synchronizer = std::move(next);
  m_synchronizer->RegisterFlag(*this);
}

}  // namespace vorn::common
