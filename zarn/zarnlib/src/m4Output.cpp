/*
 * Sends the M4 setpoints from the data slot, each as one message cut into a fixed set of frames.
 * Work() waits for a command, converts it into the send buffer, refuses it if it is not finite or
 * comes too late, waits for its send time, and sends the frames through SendMessage(). Sent
 * commands go to the performance data, the round-trip statistics and the outbound stream state.
 * Send times are read in the clock's current time base, so each step of the clock is carried into
 * them before they are compared or waited for.
 */
#include "zarnlib/m4Output.hpp"

#include "endpointKeys.hpp"
#include "vorn/common/decadeCount.hpp"
#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/quilpStreamUnit.hpp"
#include "zarnlib/sendFailures.hpp"
#include "zarnlib/zarnUtils.hpp"

#include <boost/endian/conversion.hpp>
#include <fmt/format.h>

#include <span>

namespace vorn::zarn {

using hirlo::Hirlo;

namespace {

// SendMessage() cuts the message by these offsets and lengths; if the payload grew without
// kFrames, its end would not go out.
static_assert(M4Output::kFrames.back().offset + M4Output::kFrames.back().length == sizeof(defs::M4Setpoint::Payload),
              "the frames cover the message");

}  // namespace

// The lateness limit is fixed at 50 us; the node is not consulted.
std::chrono::microseconds M4Output::Configure(const juv::configng::PykConfigInstanceNode&) {
  return std::chrono::microseconds(50);
}

M4Output::M4Output(const juv::configng::PykConfigInstanceNode& node)
    : TxThread("M4Output", node, "", std::chrono::microseconds(0), std::chrono::microseconds(0)),
      TxQuilp(node, fenwa::v1::UdpTxSocket::Config{}, QuilpSendDefaults(kFrames.size(), 0), GetMemoryResource(),
              std::ref(DescriptionRef())),
      m_latenessLimit(Configure(node)) {
  // The frame layout is compiled in, so the configured number can confirm it but not change it.
  if (m_quilp_cfg.num_frames != kFrames.size()) {
    detail::FailConfiguration(fmt::format(
        "M4Output: num_frames {} is not {}, the frames of an 'am:setpoint' message", m_quilp_cfg.num_frames,
        kFrames.size()));
  }
  const std::chrono::microseconds interval = GetSendInterval();
  // The slot takes the interval in milliseconds, and the cast below cuts off the rest: 2500 us
  // would become 2 ms, so it is rejected, while 2000 us passes.
  if (interval.count() % 1000 != 0) {
    detail::FailConfiguration(fmt::format(
        "M4Output: send_interval '{} us' is not a whole number of milliseconds", interval.count()));
  }
  m_slot = DataSyncManager::GetInstance().GetOrRegisterDataSync<M4OutputDataSync>(
      M4OutputDataSync::InstanceTag::kDefault, IsBusy());
  m_slot->SetSendGrid(std::chrono::duration_cast<std::chrono::milliseconds>(interval), GetSendOffset());

  if (TelegrafDefaultsSet()) {
    m_telemetry = std::make_unique<common::telegraf::SHMTelemSender>();
    m_telemetry->Setup("rtc_performance", "m4_output", "");
  }
  auto& monitor = RuntimeMonitor::GetInstance();
  m_outbound = monitor.state_m4_outbound;
  Feeds(m_outbound);
  m_roundTrip = monitor.stats_m4;
  m_performance = monitor.performance_data;
}

M4Output::~M4Output() { Stop(); }

// Sends the frames in order with the same send time and stops at the first one not sent, so an
// error can leave the message partly sent. IsSent() decides which codes count as sent; when all
// frames do, the result is an empty code.
std::error_code M4Output::SendMessage(const Hirlo::time_point& sendTime) noexcept {
  const std::span<const std::byte> message = std::as_bytes(std::span(&m_sendBuffer, 1));
  for (const Frame& frame : kFrames) {
    const std::span<const std::byte> piece[1] = {message.subspan(frame.offset, frame.length)};
    const std::error_code e = m_quilp_sender->SendPacket(piece, sendTime, 0);
    if (!SendFailures::IsSent(e)) return e;
  }
  return {};
}

void M4Output::Work(std::promise<void>& startPromise) {
  m_unread.Start(m_slot->GetAttribute(), GetSendInterval());
  m_publishEvery.Restart();
  startPromise.set_value();
  while (Pass()) {
    if (!m_slot->GetSynchronizer()->Wait(GetRunningFlag())) return;
    defs::sample_id_t sampleId = 0;
    Hirlo::time_point sendTime{};
    std::optional<hirlo::TimeBase> sendBase;
    // The callback sees the record in the slot, so what is needed later is copied out here, with
    // the values converted straight into the send buffer.
    const bool isNew = m_slot->TakeDataInPlace([&](const M4SetpointData& record, defs::sample_id_t id,
                                                   const Hirlo::time_point&) {
      sampleId = id;
      sendTime = record.send_time;
      sendBase = record.send_base;
      FloatsToBigEndian(record.setpoint, m_sendBuffer.values_be);
      m_sendBuffer.valid_be = boost::endian::native_to_big(static_cast<std::uint64_t>(record.valid));
    });
    // A wake-up does not guarantee a new command; without one the buffer still holds the previous
    // command, which must not go out again.
    if (!isNew) continue;
    m_unread.Taken(m_slot->GetAttribute(), *m_outbound);
    // The AO tasks refuse commands holding inf or NaN; this is the last look before the wire.
    if (!AllFiniteBigEndian(m_sendBuffer.values_be)) {
      m_outbound->RecordSendError();
      if (m_nonFiniteCommands.Count()) {
        VORN_LOG_ERROR(
            "M4Output::Work(): 'am:setpoint' sample_id = {} holds inf or NaN, no data will be sent! ({} so far)",
            sampleId, m_nonFiniteCommands.Total());
      }
      continue;
    }

    // The time and its base come from one reading; translation, lateness check and wait all use
    // this pair.
    const hirlo::Reading reading = m_clock.Read();
    const Hirlo::time_point& now = reading.now;
    // An instant computed before a step of the clock, in the new scale: exactly, from the base it was
    // computed in. Not by nearness to now (TimeBaseFollower::Carry): an instant lies ahead by its lead,
    // and after a step back of less than twice the lead one computed after the step looked nearer
    // moved back, and was dropped as late.
    if (sendTime == Hirlo::time_point{}) {
      sendTime = now;
    } else if (sendBase && *sendBase != reading.base) {
      sendTime = Hirlo::Translate(sendTime, *sendBase, reading.base);
    }
    if (IsTooLate(now, sendTime, m_latenessLimit)) {
      m_outbound->RecordDropped();
      // The slot was consumed when the command was read; a command written since then stays marked.
      if (const auto r = m_lateCommands.Seen(); r.line != common::RepeatingCondition::Line::kNone) {
        VORN_LOG_ERROR(
            "M4Output::Work(): Got 'am:setpoint' message with a send time that has already passed, diff = +{}, no "
            "data will be sent!{}",
            GetTimeString(now - sendTime), common::RepeatNote(r));
      }
      continue;
    }
    if (const auto r = m_lateCommands.Cleared(); r.line == common::RepeatingCondition::Line::kEnded) {
      VORN_LOG_INFO("M4Output: commands come before their send time again (late: {})", common::EndNote(r));
    }
    // The first two values back in native order for the performance data; the native record was
    // visible just inside the callback above.
    std::array<float, 2> firstValues{};
    FloatsFromBigEndian(std::span(m_sendBuffer.values_be).first<2>(), firstValues);

    // A false result ends the loop with this command unsent.
    if (!WaitUntil(sendTime, reading.base)) return;
    // If the clock stepped during the wait, the send time must follow before it is sent and
    // recorded.
    sendTime = m_clock.AfterWait(sendTime, reading.base);
    m_quilp_sender->SetSampleId(sampleId);
    const std::error_code e = SendMessage(sendTime);

    if (e) {
      if (common::IsDecadeCount(m_sendErrors.fetch_add(1, std::memory_order_relaxed) + 1)) VORN_LOG_WARN("M4Output::Work(): SendPacket: {}", e.message());
      m_outbound->RecordSendError();
    } else {
      // The interval across a step of the clock is the step's, not the output's.
      if (!m_clock.Stepped()) m_sendIntervals.Update(sendTime - m_previousSendTime);
      m_previousSendTime = sendTime;
    }
    // Counts failed sends too, which is why the failure leaves the loop pass below and not before.
    if (m_publishEvery.Next()) {
      // Taking the figures also restarts the window, with or without telemetry.
      double maxUs = 0.0, meanUs = 0.0, stddevUs = 0.0;
      m_sendIntervals.GetValues(maxUs, meanUs, stddevUs);
      if (m_telemetry) {
        m_telemetry->RecordPoint<double>("rtc_performance", "m4_output", "m4_time_since_last_send_max_ms",
                                         maxUs / 1000.0);
        m_telemetry->RecordPoint<double>("rtc_performance", "m4_output", "m4_time_since_last_send_mean_ms",
                                         meanUs / 1000.0);
        m_telemetry->RecordPoint<double>("rtc_performance", "m4_output", "m4_time_since_last_send_stddev_ms",
                                         stddevUs / 1000.0);
      }
    }
    if (e) continue;
    VORN_LOG_TRACE("\t-> Sent M4 setpoint at {} (meant to be sent at {}), sample_id = {}", GetTaiTimeString(Hirlo::now()),
                   GetTaiTimeString(sendTime), sampleId);
    m_performance->SetU4FsTt(sendTime, firstValues);
    m_roundTrip->UpdateTsSent(sendTime);
    m_outbound->RecordSentSample(sendTime);
  }
}

}  // namespace vorn::zarn
