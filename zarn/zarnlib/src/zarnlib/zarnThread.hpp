// The worker-thread base of every stream unit: one placed operating-system thread per unit.
//
// Configuration (the unit's map node): "busy" (bool, required) selects the unit's wait
// synchronizer (true: busy-waiting, false: condition variable); "cpu" (int, default -1) pins the
// thread and binds its memory policy to that CPU's NUMA node; "numa_buf_size" (bytes, default 0)
// adds a node-local, locked buffer under a monotonic memory resource that the unit's endpoints
// allocate from; "spin_margin" (duration text, default kDefaultSpinMargin) is how long before a
// known instant a waiting thread of the condition-variable kind stops sleeping and spins (below).
// RxThread adds "timeout", TxThread "send_interval" and "send_offset" (duration texts,
// microseconds).
// Waits for an instant (WaitUntil): a busy thread spins all the way. A sleeping thread would wake
// tens of microseconds late (the timer's and the scheduler's latency), so it sleeps until
// spin_margin before the instant and spins from there; a margin of 0 sleeps all the way. The spin
// costs about spin_margin of CPU per wait. The instant is one of the time base it was computed in,
// waited for on the monotonic clock (a step of the TAI clock, docs/tai-clock.md).
// Degraded hosts: no NUMA, a negative cpu or an unknown node give an unplaced thread; a buffer that
// cannot be allocated or locked gives a null memory resource; both warn and never throw.
//
// Progress: the thread's pass mark (common/passMark.hpp) is its current one while Work runs, so that
// every check of its waits marks a pass; its loop marks one at every turn (`while (Pass())`, or
// MarkPass where the loop's condition is a wait). The loop watch (loopWatch.hpp) judges the unit by
// it, with the longest bounded wait of a pass (the synchronizers' slice, or longer: a receive's
// time-out, SetLongestWait) and the monitored streams it records into (Feeds), which are stale while
// it stalls. The mark is ended when Work returns.
//
// Start hand-shake: Start returns once the new thread is placed; the returned future becomes
// ready when Work fulfils the start promise, or holds what Work threw before it did. Whatever
// escapes Work (any type) is logged with the thread's name and ends this thread only; the process
// goes on.
// Diagnostic streams: a unit may copy the records it exchanges with an outside controller onto one
// or more quilp streams ("diagnostic_streams", a list of quilp send endpoint settings), set up once
// by its constructor; every record is sent on every stream of the list. A send that fails (other
// than a refused port: nobody listens) is logged at WARN the 1st, 10th, 100th ... time.
// Threads: construction, Start, Stop and destruction on one controlling thread; Work and TryWork
// on the worker. The running flag is the only member both touch (plain atomic loads and stores).
// Lifecycle: constructed -> Start -> running -> (Work ends: ended) -> Stop -> stopped -> Start ...
// Start only while no worker is joinable; destroy only after Stop.
#pragma once

#include "dorsk/dorsk.hpp"
#include "configng/configNode.hpp"
#include "hirlo/hirlo.hpp"
#include "skolt/logger.hpp"
#include "vorn/common/decadeCount.hpp"
#include "vorn/common/passMark.hpp"
#include "vorn/common/waitSynchronizer.hpp"
#include "vorn/defs/sampleTypes.hpp"
#include "zarnlib/loopWatch.hpp"
#include "zarnlib/streamState.hpp"
#include "zarnlib/txEndpoint.hpp"
#include "zarnlib/zarnUtils.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <memory_resource>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace vorn::zarn {

namespace detail {
// Returns a thread's node-local buffer to the placement library. Keeps its own copy of the
// thread's name for the error line, as the name member is gone by the time the buffer is released.
struct NumaBufferDeleter {
  std::uint64_t size = 0;
  std::string threadName;
  void operator()(void* buffer) const noexcept;
};
}  // namespace detail

class Thread {
 public:
  // The smallest margin that brings a sleeping wait's median lateness to the busy-wait's (a wake-up
  // is ~40 us late at the median on the virtual machines measured, 2 idle CPUs), at ~5 % of a core
  // for a 1 kHz unit. Longer margins did not shorten the tail there: it is the hypervisor's, up to
  // milliseconds (docs/library.md, "Thread keys").
  static constexpr std::chrono::microseconds kDefaultSpinMargin{50};

  // Reads the placement keys of the node (a map) and places the thread; std::runtime_error
  // "Thread <name>, configuration not recognized" for a node that is not a map,
  // "<name>: busy-waiting configuration not found (missing busy: true/false)" without "busy" and
  // "<name>: spin_margin '<text>' must not be negative". Conversion errors of the configuration
  // nodes pass unchanged.
  Thread(const std::string& name, const juv::configng::PykConfigInstanceNode& node, const std::string& description);
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // The unit's body. Fulfil the start promise once ready (normally first thing), loop while the
  // running flag is non-zero, return when it is zero; signal a fatal error by throwing.
  virtual void Work(std::promise<void>& startPromise) = 0;

  // Starts the placed worker and returns the future of its start promise. Placement or creation
  // failures are logged and rethrown (std::system_error from the placement library).
  std::future<void> Start();
  // Clears the running flag, wakes every condition-variable waiter of the process (the worker may
  // sleep on any slot's synchronizer) and joins the worker. A receive is not interrupted: a worker
  // in one sees the flag at its receive time-out, a spinning one at its next turn.
  void Stop() noexcept;
  // The worker's body, which Start runs on the new thread: Work, with everything it throws caught,
  // logged and, while the start promise is still open, handed to the start future. Clears the
  // running flag at the end. Only the worker thread calls it.
  void TryWork(std::promise<void>& startPromise) noexcept;
  // Waits on the thread's synchronizer until a registered flag is ready or the deadline has passed
  // (true), or until the running flag is cleared (false); the condition-variable kind sleeps until
  // the spin margin before the deadline and spins from there. The deadline is a time of the given
  // time base (that of the reading it was computed from), waited for on the monotonic clock: a step
  // of the TAI clock meanwhile does not move the instant the wait ends at (waitSynchronizer.hpp).
  // Without a base, the process's current one.
  bool WaitUntil(const hirlo::Hirlo::time_point& deadline, const hirlo::TimeBase& base) const;
  bool WaitUntil(const hirlo::Hirlo::time_point& deadline) const {
    return WaitUntil(deadline, hirlo::Hirlo::CurrentTimeBase());
  }

  // Marks one pass of the unit's loop and tells whether the unit runs on: the condition of its loop,
  // `while (Pass())`. Worker thread only.
  bool Pass() noexcept {
    m_progress->Pass();
    return m_running.load() != 0;
  }
  // Marks one pass, where the loop's condition is something else (a wait). Worker thread only.
  void MarkPass() noexcept { m_progress->Pass(); }
  std::shared_ptr<const common::PassMark> GetProgress() const noexcept { return m_progress; }
  // The longest bounded wait of one pass of the loop.
  std::chrono::nanoseconds GetLongestWait() const noexcept { return m_longestWait; }
  const std::vector<std::shared_ptr<StreamState>>& GetStreams() const noexcept { return m_streams; }
  // Appends what the loop watch watches of this unit: the unit's own thread (a unit with a worker
  // pool adds its workers).
  virtual void ListLoops(std::vector<LoopWatch::Unit>& units) const;

  // Builds one quilp send endpoint per element of the node's "diagnostic_streams" list (each read
  // like any quilp send endpoint, over the given defaults) and returns how many. A key that is
  // absent or not a list gives none; a second call on a thread that has streams warns and returns 0.
  // A node that is not a map raises juv::configng::PykConfigTypeError naming it; an element that
  // cannot be built throws the endpoint's error. Call from the unit's constructor.
  std::uint64_t SetupDiagnosticStreams(const juv::configng::PykConfigInstanceNode& node,
                                       const fenwa::v1::UdpTxSocket::Config& udpDefaults,
                                       const fenwa::v1::quilp::Sender::Config& quilpDefaults);
  // Sends the record's bytes as one quilp sample on every diagnostic stream, with the sample id and
  // the timestamp as the sample's time; a refused destination counts as sent, any other send error
  // is logged at WARN and the next stream still gets the sample. Worker thread only; allocates
  // nothing.
  template <class Sample>
  void SendDiagnosticSample(defs::sample_id_t sampleId, const hirlo::Hirlo::time_point& timestamp,
                            const Sample& record, const hirlo::Hirlo::time_point& reportTime);

  const std::string& GetName() const noexcept { return m_name; }
  const std::string& GetDescription() const noexcept { return m_description; }
  int GetCpu() const noexcept { return m_cpu; }
  bool IsBusy() const noexcept { return m_busy; }
  std::chrono::microseconds GetSpinMargin() const noexcept { return m_spinMargin; }
  const std::shared_ptr<common::WaitSynchronizer>& GetSynchronizer() const noexcept { return m_synchronizer; }
  // The monotonic resource over the node-local buffer; null when there is none.
  std::pmr::memory_resource* GetMemoryResource() const noexcept { return m_memoryResource.get(); }
  const common::RunFlag& GetRunningFlag() const noexcept { return m_running; }
  const dorsk::NumaPolicies& GetPlacementPolicies() const noexcept { return m_policies; }

 protected:
  // The endpoints of a unit replace the description with their own while the unit is built.
  std::string& DescriptionRef() noexcept { return m_description; }
  // A pass may wait this long (a receive's time-out); the default is the synchronizers' slice.
  // Construction only.
  void SetLongestWait(std::chrono::nanoseconds wait) noexcept { m_longestWait = std::max(m_longestWait, wait); }
  // The unit records into this monitored stream (null: nothing). Construction only.
  void Feeds(std::shared_ptr<StreamState> stream);

 private:
  void SetUpNumaBuffer();

  dorsk::NumaPolicies m_policies;                           // applied to the worker at each Start
  std::uint64_t m_numaBufferSize = 0;                       // "numa_buf_size"; 0: no buffer
  std::unique_ptr<void, detail::NumaBufferDeleter> m_numaBuffer;  // node-local, locked
  std::string m_name;
  std::string m_description;
  int m_cpu = -1;                                           // negative: no placement
  bool m_busy = false;
  std::chrono::microseconds m_spinMargin = kDefaultSpinMargin;  // "spin_margin"; not used when busy
  std::shared_ptr<common::WaitSynchronizer> m_synchronizer;  // kind chosen by m_busy, never empty
  std::unique_ptr<std::pmr::monotonic_buffer_resource> m_memoryResource;  // over m_numaBuffer, or null
  // (Members that allocate from m_memoryResource are declared after it, so they go first.)
  std::vector<std::shared_ptr<TxQuilp>> m_diagnosticStreams;  // fixed once the unit is built
  std::uint64_t m_diagnosticSendErrors = 0;                  // worker only
  common::RunFlag m_running{0};                             // set by Start, cleared by Stop and at the end of TryWork
  std::shared_ptr<common::PassMark> m_progress = std::make_shared<common::PassMark>();  // advanced by the worker only
  std::chrono::nanoseconds m_longestWait = common::CVSynchronizer::kSlice;  // fixed once the unit is built
  std::vector<std::shared_ptr<StreamState>> m_streams;                       // fixed once the unit is built
  std::thread m_worker;
};

template <class Sample>
void Thread::SendDiagnosticSample(defs::sample_id_t sampleId, const hirlo::Hirlo::time_point& timestamp,
                                  const Sample& record, const hirlo::Hirlo::time_point& reportTime) {
  static_assert(std::is_trivially_copyable_v<Sample>, "records are sent as they lie in memory");
  const std::span<const std::byte> bytes = std::as_bytes(std::span(&record, 1));
  for (const auto& stream : m_diagnosticStreams) {
    fenwa::v1::quilp::Sender& sender = *stream->m_quilp_sender;
    sender.SetSampleId(sampleId);
    const std::error_code e = sender.SendSample(bytes, timestamp);
    if (!e || e.value() == ECONNREFUSED) {
      VORN_LOG_TRACE("{} sent diagnostic sample at {}, sample_id = {}", m_name, GetTaiTimeString(reportTime), sampleId);
    } else if (common::IsDecadeCount(++m_diagnosticSendErrors)) {
      VORN_LOG_WARN("{} ::SendSample(): {}", m_name, e.message());
    }
  }
}

// A receiving unit: adds the receive time-out ("timeout", or the unit's default).
class RxThread : public Thread {
 public:
  RxThread(const std::string& name, const juv::configng::PykConfigInstanceNode& node, const std::string& description,
           std::chrono::microseconds defaultTimeout);

  std::chrono::microseconds GetTimeout() const noexcept { return m_timeout; }

 private:
  std::chrono::microseconds m_timeout;
};

// A sending unit: adds the send grid's interval and offset ("send_interval", "send_offset", or the
// unit's defaults).
class TxThread : public Thread {
 public:
  TxThread(const std::string& name, const juv::configng::PykConfigInstanceNode& node, const std::string& description,
           std::chrono::microseconds defaultSendInterval, std::chrono::microseconds defaultSendOffset);

  std::chrono::microseconds GetSendInterval() const noexcept { return m_sendInterval; }
  std::chrono::microseconds GetSendOffset() const noexcept { return m_sendOffset; }

 private:
  std::chrono::microseconds m_sendInterval;
  std::chrono::microseconds m_sendOffset;
};

}  // namespace vorn::zarn
