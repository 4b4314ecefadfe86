/*
 * Runs a unit's work on its own thread, with optional CPU binding, NUMA-local memory and precise
 * waiting. The constructor reads the configuration and prepares policies and buffer, Start creates
 * the worker and returns a future, and TryWork wraps Work so that its exceptions reach that future
 * or the log. The flag m_running ties these together: Start sets it, the waits watch it, and Stop
 * clears it, wakes sleepers and joins. Stop must come before destruction. The receiving and
 * sending variants add their timing settings, each with a default from the caller.
 */
#include "zarnlib/zarnThread.hpp"

#include "skolt/logger.hpp"
#include "zarnlib/zarnUtils.hpp"

#include <sys/prctl.h>

#include <algorithm>
#include <cassert>
#include <exception>
#include <stdexcept>
#include <system_error>

namespace vorn::zarn {
namespace {

[[noreturn]] void LogAndThrow(const std::string& text) {
  VORN_LOG_ERROR("{}", text);
  throw std::runtime_error(text);
}

}  // namespace

// Runs from a destructor and must not throw, so a failed release is only logged. It needs the size
// given at allocation, which is why the deleter carries it.
void detail::NumaBufferDeleter::operator()(void* buffer) const noexcept {
  if (buffer == nullptr) return;
  std::error_code ec;
  dorsk::Free(buffer, size, ec);
  if (ec) {
    VORN_LOG_ERROR("Thread {}, dorsk::Free has failed, code = {}, message = {}", threadName, ec.value(), ec.message());
  }
}

Thread::Thread(const std::string& name, const juv::configng::PykConfigInstanceNode& node,
               const std::string& description)
    : m_name(name), m_description(description) {
  VORN_LOG_DEBUG("Setting up {} thread", m_name);
  if (!node.IsMap()) LogAndThrow("Thread " + m_name + ", configuration not recognized");
  if (!node.Has("busy")) LogAndThrow(m_name + ": busy-waiting configuration not found (missing busy: true/false)");
  m_busy = node["busy"].As<bool>();
  if (node.Has("cpu")) m_cpu = node["cpu"].As<int>();
  if (node.Has("spin_margin")) {
    m_spinMargin = GetTimeDurationParam<std::chrono::microseconds>(node, "spin_margin");
    if (m_spinMargin.count() < 0) {
      LogAndThrow(m_name + ": spin_margin '" + node["spin_margin"].As<std::string>() + "' must not be negative");
    }
  }
  VORN_LOG_TRACE("Thread {}: CPU = {}, busy waiting = {}", m_name, m_cpu, m_busy ? 1 : 0);
  // Made before the early returns below, since WaitUntil needs a synchronizer whether or not the
  // thread is bound to a CPU.
  m_synchronizer = common::MakeSynchronizer(m_busy);
  if (node.Has("numa_buf_size")) m_numaBufferSize = node["numa_buf_size"].As<std::uint64_t>();

  // Binding is optional: with a negative CPU number, or without NUMA support, the thread runs with
  // the default policies and gets no NUMA buffer.
  if (m_cpu < 0 || !dorsk::NumaAvailable()) return;
  VORN_LOG_DEBUG("{}: NUMA available, setting CPU binding = {}", m_name, m_cpu);
  const auto numaNode = dorsk::GetNodeOfCpu(m_cpu);
  if (!numaNode) {
    VORN_LOG_WARN("Thread {}, CPU binding has failed", m_name);
    return;
  }
  m_policies.cpu_affinity = dorsk::CpuAffinity::MakeBindCpu(m_cpu);
  m_policies.mem_policy = dorsk::MemPolicy::MakeBindNode(*numaNode);
  // The buffer comes last because SetUpNumaBuffer dereferences the memory policy set just above.
  if (m_numaBufferSize == 0) return;
  SetUpNumaBuffer();
}

// Failure to allocate or lock is not fatal: a warning is logged and no memory resource is made on
// the buffer.
void Thread::SetUpNumaBuffer() {
  VORN_LOG_DEBUG("Thread {}, setting NUMA buffer, size = {}", m_name, m_numaBufferSize);
  std::error_code ec;
  m_numaBuffer = std::unique_ptr<void, detail::NumaBufferDeleter>(
      dorsk::Allocate(m_numaBufferSize, *m_policies.mem_policy, ec), detail::NumaBufferDeleter{m_numaBufferSize, m_name});
  if (!ec) ec = dorsk::MemLock(m_numaBuffer.get(), m_numaBufferSize, dorsk::LockFlag::kLockNow);
  if (ec) {
    VORN_LOG_WARN("Thread {}, setting NUMA buffer has failed, code = {}, message = {}", m_name, ec.value(),
                  ec.message());
    return;
  }
  // Hands out the buffer front to back and does not reuse freed pieces; what no longer fits comes
  // from the default resource. With 65536 bytes, a first request for 40000 fits and a second one
  // of the same size goes to the default resource.
  m_memoryResource = std::make_unique<std::pmr::monotonic_buffer_resource>(
      m_numaBuffer.get(), m_numaBufferSize, std::pmr::get_default_resource());
}

// The worker holds a pointer to this object, so it must have been joined through Stop() before the
// object goes away.
Thread::~Thread() { assert(!m_worker.joinable()); }

// The future becomes ready when Work fulfils the promise, or carries the exception that ended Work
// before that. If Work returns without doing either, the future reports a broken promise. A worker
// that ended by itself is still joinable, so Stop() is needed before another Start().
std::future<void> Thread::Start() {
  assert(!m_worker.joinable() && "Start while the previous worker has not been stopped");
  VORN_LOG_TRACE("Starting thread {}: {}", m_name, m_description);
  std::promise<void> startPromise;
  std::future<void> future = startPromise.get_future();
  m_running.store(1);  // before the worker exists, so that Work finds it set
  try {
    m_worker = dorsk::MakeThread(m_name, m_policies,
                                 [this, promise = std::move(startPromise)]() mutable { TryWork(promise); });
  } catch (const std::exception& e) {
    // There is no worker to clear the flag after a failed start, so it is taken back here.
    m_running.store(0);
    VORN_LOG_ERROR("Thread {} has failed to start with: {}", m_name, e.what());
    throw;
  }
  VORN_LOG_TRACE("Started thread {}: {}", m_name, m_description);
  return future;
}

void Thread::TryWork(std::promise<void>& startPromise) noexcept {
  // Takes the exception to the starter if the promise is still open. Once it has been fulfilled,
  // set_exception throws std::future_error and the log is the only place left for the problem.
  const auto report = [&](const std::string& text, std::exception_ptr stored) {
    VORN_LOG_ERROR("Thread {}, caught an excepion, details = {}", m_name, text);
    try {
      startPromise.set_exception(std::move(stored));
    } catch (const std::future_error&) {  // the promise was fulfilled before Work threw
      VORN_LOG_ERROR("Problem detected in {}::Work(): {}", m_name, text);
    }
  };
  // The worker's timed waits (send instants, wait slices) end when asked, not up to the kernel's
  // default timer slack of 50 us later. Best effort: a kernel without the setting keeps its slack.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  // Every check of the worker's waits is a pass of its loop (loopWatch.hpp).
  const common::PassMark::Scope progress(*m_progress);
  try {
    Work(startPromise);
  } catch (const std::runtime_error& e) {
    // Rebuilt as a plain std::runtime_error: a std::system_error, for example, reaches the starter
    // with its text but without its type or code.
    report(e.what(), std::make_exception_ptr(std::runtime_error(e.what())));
  } catch (const std::exception& e) {
    // Not part of a unit's contract, but it must not take the process down: it ends this thread
    // only, and reaches the starter through the future like any other start failure.
    report(e.what(), std::current_exception());
  } catch (...) {
    report("unknown exception", std::current_exception());
  }
  m_progress->End();
  m_running.store(0);
}

// The flag is cleared before the wake-up, otherwise a woken worker could find it still set and
// sleep again. A repeated call finds nothing to join and returns. It must come from another thread
// than the worker, because it waits for the worker to end.
void Thread::Stop() noexcept {
  m_running.store(0);
  if (!m_worker.joinable()) return;
  // The worker may sleep on any slot's synchronizer, not only on its own: wake them all, so that
  // it sees the cleared flag now rather than at its next re-check.
  common::CVSynchronizer::NotifyAll();
  VORN_LOG_TRACE("Stopping thread {}", m_name);
  m_worker.join();
  VORN_LOG_TRACE("Stopped thread {}", m_name);
}

// Sleeps for most of the time and spins for the last part, which trades some CPU time for a
// punctual wake-up. With a margin of 50 us and a deadline at 1000 us, it sleeps until 950 us and
// spins from there. Busy threads and a zero margin leave the whole wait to the synchronizer.
bool Thread::WaitUntil(const hirlo::Hirlo::time_point& deadline, const hirlo::TimeBase& base) const {
  VORN_LOG_TRACE("{} waiting until {}", m_name, GetTaiTimeString(deadline));
  if (m_busy || m_spinMargin.count() == 0) return m_synchronizer->WaitUntil(deadline, base, m_running);
  const hirlo::Hirlo::time_point wake = deadline - m_spinMargin;
  // Compared on the monotonic clock; if the wake time has already passed, the sleep is skipped and
  // only the spin remains.
  if (std::chrono::steady_clock::now().time_since_epoch().count() < hirlo::Hirlo::MonotonicAt(wake, base)) {
    if (!m_synchronizer->WaitUntil(wake, base, m_running)) return false;
    if (m_synchronizer->IsAnyFlagReady()) return true;  // a flag ended the sleep: no instant to spin to
  }
  return m_synchronizer->SpinUntil(deadline, base, m_running);
}

// Null and already listed streams are ignored. Streams are compared by pointer, so two separate
// objects with equal contents are both kept.
void Thread::Feeds(std::shared_ptr<StreamState> stream) {
  if (!stream) return;
  if (std::find(m_streams.begin(), m_streams.end(), stream) == m_streams.end()) m_streams.push_back(std::move(stream));
}

// Appends to the caller's list without clearing it, so several threads can report into the same
// one.
void Thread::ListLoops(std::vector<LoopWatch::Unit>& units) const {
  units.push_back({m_name, m_progress, m_longestWait, m_streams});
}

// ---------------------------------------------------------------------------------------------
std::uint64_t Thread::SetupDiagnosticStreams(const juv::configng::PykConfigInstanceNode& node,
                                             const fenwa::v1::UdpTxSocket::Config& udpDefaults,
                                             const fenwa::v1::quilp::Sender::Config& quilpDefaults) {
  // Set up once: a later call keeps the existing streams and returns 0. An empty list leaves
  // nothing behind, so it does not count as set up.
  if (!m_diagnosticStreams.empty()) {
    VORN_LOG_WARN("Thread {}, diagnostic streams are already setup, ignoring!", m_name);
    return 0;
  }
  // A node that is not a map is the configuration library's type error, not "no streams".
  if (!node.Has("diagnostic_streams")) return 0;
  const auto list = node["diagnostic_streams"];
  if (!list.IsSequence()) return 0;
  m_diagnosticStreams.reserve(list.GetSize());
  for (const auto& element : list) {
    std::string description;
    m_diagnosticStreams.push_back(
        std::make_shared<TxQuilp>(element, udpDefaults, quilpDefaults, GetMemoryResource(), std::ref(description)));
    VORN_LOG_DEBUG("Thread {}, inserted diagnostic stream: {}", m_name, description);
  }
  return list.GetSize();
}

// The base constructor has already refused a node that is not a map, so the lookup of the timeout
// works on a map.
RxThread::RxThread(const std::string& name, const juv::configng::PykConfigInstanceNode& node,
                   const std::string& description, std::chrono::microseconds defaultTimeout)
    : Thread(name, node, description),
      m_timeout(node.Has("timeout") ? GetTimeDurationParam<std::chrono::microseconds>(node, "timeout")
                                    : defaultTimeout) {
  SetLongestWait(m_timeout);
}

// Interval and offset fall back separately: a node with only send_interval keeps the caller's
// default offset.
TxThread::TxThread(const std::string& name, const juv::configng::PykConfigInstanceNode& node,
                   const std::string& description, std::chrono::microseconds defaultSendInterval,
                   std::chrono::microseconds defaultSendOffset)
    : Thread(name, node, description),
      m_sendInterval(node.Has("send_interval")
                         ? GetTimeDurationParam<std::chrono::microseconds>(node, "send_interval")
                         : defaultSendInterval),
      m_sendOffset(node.Has("send_offset") ? GetTimeDurationParam<std::chrono::microseconds>(node, "send_offset")
                                           : defaultSendOffset) {}

}  // namespace vorn::zarn
