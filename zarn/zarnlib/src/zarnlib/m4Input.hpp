// The two receive threads of the adaptive mirror M4's answers (quilp, 3 frames per sample preset).
//
// M4Input receives "am:setpoint_applied" (21432 bytes: 5352 big-endian float32, the applied time,
// 8 bytes not read, a big-endian uint64 whose low 32 bits are kept) and writes it into
// M4InputDataSync with the sample's quilp id and time stamp, which wakes the AO tasks waiting for
// the answer to their command. Each answer is a valid sample of m4.inbound and its receive time
// goes to the M4 round-trip statistics; a receive error (logged at WARN the 1st, 10th, 100th ...
// time) or an incomplete sample is an invalid sample. A time-out changes nothing.
//
// M4FeedbackInput receives the capacitive-sensor feedback (21416 bytes: 5352 big-endian float32, a
// big-endian uint32 counter one more in each sample, 4 bytes not read) and writes it into
// AoM4CapSensActDataSync for the AO output. The counter is checked: the first sample (or a counter
// of 0) sets the expectation; a sample whose counter is not the expected one is counted
// (CounterMismatches), logged at WARN "... ( expected != received )" the 1st, 10th, 100th ... time,
// and the expectation moves to the received counter, so a gap counts once and the samples after it
// match again. The values reach the slot whatever the check says. Each sample counts as a valid
// sample of m4_feedback.inbound; a receive error (logged at TRACE) or an incomplete sample as an
// invalid one. A sample holding inf or NaN is refused after its counter check: it does not reach the
// slot (which keeps the last sound values), counts as an invalid sample (NonFiniteSamples) and is
// logged at WARN the 1st, 10th, 100th ... time.
//
// Configuration (the first entry of "m4" "input" / "m4" "feedback"): the receive-thread keys
// "busy", "cpu", "numa_buf_size", "timeout" and the quilp and UDP receive keys (rxEndpoint.hpp).
// Preconditions: the runtime monitor has been created.
// Threads: built by the set-up thread; Work runs on the worker, the slot's only writer.
// Hot path: the receive buffers are allocated once (M4Input: a member; M4FeedbackInput: once per
// run of Work); the setters convert straight from them into the slots.
#pragma once

#include "vorn/defs/aoStreamTypes.hpp"
#include "zarnlib/aoOutputStreamDataSync.hpp"
#include "zarnlib/m4DataSync.hpp"
#include "zarnlib/runtimeMonitor.hpp"
#include "zarnlib/rxEndpoint.hpp"
#include "zarnlib/sampleChecks.hpp"
#include "zarnlib/zarnThread.hpp"

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>

namespace vorn::zarn {

class M4Input final : public RxThread, public RxQuilp {
 public:
  explicit M4Input(const juv::configng::PykConfigInstanceNode& node);
  ~M4Input() override;

  void Work(std::promise<void>& startPromise) override;

  std::uint64_t ReceiveErrors() const noexcept { return m_receiveErrors.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<M4InputDataSync> m_slot;
  std::shared_ptr<InputStreamState> m_inbound;     // m4.inbound
  std::shared_ptr<StatisticsBuffered> m_roundTrip;  // M4 round trip
  defs::M4SetpointApplied::Payload m_buffer{};
  std::atomic<std::uint64_t> m_receiveErrors{0};  // written by the worker, read by anyone
};

class M4FeedbackInput final : public RxThread, public RxQuilp {
 public:
  explicit M4FeedbackInput(const juv::configng::PykConfigInstanceNode& node);
  ~M4FeedbackInput() override;

  void Work(std::promise<void>& startPromise) override;

  // Counter checks that failed since construction (one per gap).
  std::uint64_t CounterMismatches() const noexcept { return m_counterMismatches.Total(); }
  // Samples refused for inf or NaN since construction.
  std::uint64_t NonFiniteSamples() const noexcept { return m_nonFinite.Total(); }

 private:
  std::shared_ptr<AoM4CapSensActDataSync> m_slot;
  std::shared_ptr<InputStreamState> m_inbound;  // m4_feedback.inbound
  RefusalCount m_nonFinite;
  std::uint32_t m_expectedCounter = 0;  // 0: the next counter is the start; worker thread only
  RefusalCount m_counterMismatches;
};

}  // namespace vorn::zarn
