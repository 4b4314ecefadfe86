/*
 * Runs two receive loops for M4: one takes the setpoints reported as applied, the other the
 * feedback samples. Each loop waits for a sample with a timeout, checks it, puts it into its data
 * slot and records it on its inbound stream state. The first also gives the reception time to the
 * M4 statistics that the output feeds with send times. Slots and monitor states are fetched in the
 * constructors, before the loops use them.
 */
#include "zarnlib/m4Input.hpp"

#include "vorn/common/decadeCount.hpp"
#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/quilpStreamUnit.hpp"
#include "zarnlib/zarnUtils.hpp"

#include <boost/endian/conversion.hpp>

#include <span>
#include <system_error>

namespace vorn::zarn {

using hirlo::Hirlo;

namespace {

constexpr std::uint16_t kFrames = 3;  // preset; the configuration may override it

}  // namespace

M4Input::M4Input(const juv::configng::PykConfigInstanceNode& node)
    : RxThread("M4Input", node, "", std::chrono::microseconds(0)),
      RxQuilp(node, ReceiveSocketDefaults(), QuilpReceiveDefaults(kFrames, sizeof(defs::M4SetpointApplied::Payload)),
              GetMemoryResource(), std::ref(DescriptionRef())) {
  m_slot = DataSyncManager::GetInstance().GetOrRegisterDataSync<M4InputDataSync>(M4InputDataSync::InstanceTag::kDefault,
                                                                                 IsBusy());
  auto& monitor = RuntimeMonitor::GetInstance();
  m_inbound = monitor.state_m4_inbound;
  Feeds(m_inbound);
  m_roundTrip = monitor.stats_m4;
}

// The loop works on members of this class, so it is stopped before they are destroyed.
M4Input::~M4Input() { Stop(); }

void M4Input::Work(std::promise<void>& startPromise) {
  const std::span<std::byte> buffer = std::as_writable_bytes(std::span(&m_buffer, 1));
  const std::chrono::nanoseconds timeout = GetTimeout();
  startPromise.set_value();
  while (Pass()) {
    const auto sample = ReceiveQuilpSample(*m_quilp_receiver, buffer, timeout, *m_inbound, [&](const std::error_code& e) {
      // fetch_add returns the count before this error; the + 1 makes the first error count as 1,
      // not 0.
      if (common::IsDecadeCount(m_receiveErrors.fetch_add(1, std::memory_order_relaxed) + 1)) VORN_LOG_WARN("M4Input::Work(): ReceiveSample: {}", e.message());
    });
    // Without a sample the slot keeps its last value, and the loop goes back to Pass(), which also
    // decides whether it goes on.
    if (!sample) continue;
    m_slot->SetData(m_buffer, sample->sampleId, sample->headerTime);
    VORN_LOG_TRACE("\t-> Received M4 setpoint applied at {}, sample_id = {}, quilp_ts = {}",
                   GetTaiTimeString(sample->received), sample->sampleId, GetTaiTimeString(sample->headerTime));
    m_roundTrip->UpdateTsReceived(sample->received);
    m_inbound->RecordValidSample(sample->received);
  }
}

M4FeedbackInput::M4FeedbackInput(const juv::configng::PykConfigInstanceNode& node)
    : RxThread("M4FeedbackInput", node, "", std::chrono::microseconds(0)),
      RxQuilp(node, ReceiveSocketDefaults(), QuilpReceiveDefaults(kFrames, sizeof(defs::M4Feedback::Payload)),
              GetMemoryResource(), std::ref(DescriptionRef())) {
  m_slot = DataSyncManager::GetInstance().GetOrRegisterDataSync<AoM4CapSensActDataSync>(
      AoM4CapSensActDataSync::InstanceTag::kDefault);
  m_inbound = RuntimeMonitor::GetInstance().state_m4_feedback_inbound;
  Feeds(m_inbound);
}

M4FeedbackInput::~M4FeedbackInput() { Stop(); }

void M4FeedbackInput::Work(std::promise<void>& startPromise) {
  auto feedback = std::make_unique<defs::M4Feedback::Payload>();
  const std::span<std::byte> buffer = std::as_writable_bytes(std::span(feedback.get(), 1));
  const std::chrono::nanoseconds timeout = GetTimeout();
  startPromise.set_value();
  while (Pass()) {
    auto [error, packet] = m_quilp_receiver->ReceiveSample(buffer, timeout);
    // Taken right after the receive returns, so that checks and logging do not add to the
    // reception time recorded below.
    const Hirlo::time_point received = Hirlo::now();
    if (error) {
      // A timeout just means that nothing came; it is neither logged nor recorded as an invalid
      // sample.
      if (error != std::errc::timed_out) {
        VORN_LOG_TRACE("M4Feedback::Work(): ReceiveSample: {}", error.message());
        m_inbound->RecordInvalidSample(received);
      }
      continue;
    }
    if (!packet) {
      m_inbound->RecordInvalidSample(received);
      continue;
    }
    const std::uint32_t counter = boost::endian::big_to_native(feedback->counter_be);
    // 0 stands for no counter yet: the next one is adopted without a comparison. After that, with
    // 7 held, 8 fits; if 11 follows, 9 was expected, one mismatch is counted, and 12 fits again.
    if (m_expectedCounter == 0) {
      m_expectedCounter = counter;
    } else if (++m_expectedCounter != counter) {
      // One count per gap: the count goes on from the counter received.
      if (m_counterMismatches.Count()) {
        VORN_LOG_WARN("M4FeedbackInput::Work(): difference in counter value: ( {} != {} )", m_expectedCounter, counter);
      }
      m_expectedCounter = counter;
    }
    // The values go out again on the AO output's m4_cap_sens_act stream.
    if (!AllFiniteBigEndian(feedback->values_be)) {
      m_inbound->RecordInvalidSample(received);
      if (m_nonFinite.Count()) {
        VORN_LOG_WARN("M4FeedbackInput::Work(): sample_id = {} refused: it holds inf or NaN ({} so far)",
                      packet->SampleId(), m_nonFinite.Total());
      }
      continue;
    }
    // The payload is handed over as received, still in big-endian order.
    m_slot->SetData(*feedback, packet->SampleId(), packet->Timestamp().ToTimePoint());
    m_inbound->RecordValidSample(received);
  }
}

}  // namespace vorn::zarn
