/*
 * Answers each instrument command with four records, one per stream, each at its own send instant.
 * Work takes the command from the trigger slot, AdmitSendTimes turns its time and the configured
 * delays into four instants or drops the whole command, and SendStream then serves the streams one
 * after the other on this thread: it waits, copies the producer's latest record, checks it and
 * sends it. The four sends share m_commandFailed and m_commandInterrupted, which decide whether
 * the command counts as sent, as an error or not at all.
 */
#include "zarnlib/aoOutput.hpp"

#include "endpointKeys.hpp"
#include "skolt/boundedLine.hpp"
#include "vorn/common/decadeCount.hpp"
#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/sendFailures.hpp"
#include "zarnlib/zarnUtils.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>

namespace vorn::zarn {

using hirlo::Hirlo;
using CmdSource = defs::AoM4SetpointApplied::ExtInfo::CmdSource;

namespace {

// What differs between the four streams.
struct StreamInfo {
  const char* subNode;
  const char* topicName;  // in the thread description and the WARN text
  const char* forStream;  // " for <topicName>", in the lines of a refused send time
  std::uint16_t frames;
  std::uint8_t leaderSize;
  std::uint32_t dataUnits;
};

// Indexed by the Stream value, so the entries must keep that order. dataUnits counts 4-byte units,
// the data_unit_size that MakeSender sets.
constexpr std::array<StreamInfo, AoOutput::kStreams> kStreamInfo{{
    {"m5_ptt_act", "ao:m5_ptt_act", " for ao:m5_ptt_act", 3, sizeof(AoM5PttActData::header),
     sizeof(AoM5PttActData::payload) / 4},
    {"fs_u4", "ao:field_stabilization_u4", " for ao:field_stabilization_u4", 3,
     sizeof(AoFieldStabilizationU4Data::header), sizeof(AoFieldStabilizationU4Data::payload) / 4},
    {"m4_setpoint_applied", "ao:m4_setpoint_applied", " for ao:m4_setpoint_applied", 5,
     sizeof(AoM4SetpointAppliedData::header), sizeof(AoM4SetpointAppliedData::payload) / 4},
    {"m4_cap_sens_act", "ao:m4_cap_sens_act", " for ao:m4_cap_sens_act", 5, sizeof(AoM4CapSensActData::header),
     sizeof(AoM4CapSensActData::payload) / 4},
}};
// Pins the size on the wire: 4866 units of 4 bytes are a payload of 19464 bytes behind a leader of
// 36.
static_assert(kStreamInfo[AoOutput::kM4SetpointApplied].leaderSize == 36 &&
              kStreamInfo[AoOutput::kM4SetpointApplied].dataUnits == 4866);

// Lead of the slot lock before a stream's send instant.
constexpr std::chrono::microseconds kLockLead{10};

std::string Describe(const juv::configng::PykConfigInstanceNode& node) {
  std::string text = "AO QUILP sender for topic IDs = ";
  for (std::size_t i = 0; i < kStreamInfo.size(); ++i) {
    if (i != 0) text += ", ";
    text += fmt::format("{} ({})", node[kStreamInfo[i].subNode]["quilp_topic"].As<int>(), kStreamInfo[i].topicName);
  }
  return text;
}

// The senders' presets; the sub-node's keys may override them, but not so that the records no
// longer fit.
std::unique_ptr<TxBrox> MakeSender(const juv::configng::PykConfigInstanceNode& node, const StreamInfo& info,
                                   const fenwa::v1::Ipv4& sourceAddress, std::pmr::memory_resource* mr) {
  fenwa::v1::UdpTxSocket::Config udp;
  if (sourceAddress.IsSet()) udp.ip.src = sourceAddress;
  fenwa::v1::quilp::Sender::Config quilp;
  quilp.num_frames = info.frames;
  fenwa::v1::brox::Sender::Config brox;
  brox.source = fenwa::v1::brox::kSourceSimulated;
  brox.endianness = fenwa::v1::brox::kLittleEndian;
  brox.leader_extended_info_size = info.leaderSize;
  brox.trailer_extended_info_size = 0;
  brox.frame_size = info.dataUnits;
  brox.leading_padding_size = 0;
  brox.data_unit_size = 4;
  auto sender = std::make_unique<TxBrox>(node[info.subNode], udp, quilp, brox, mr, std::nullopt);
  // The checks read the configuration back from the built sender, because only there do the
  // sub-node's overrides show.
  const auto& c = sender->m_brox_cfg;
  const auto refuse = [&](const char* key, unsigned value, unsigned want) {
    detail::FailConfiguration(fmt::format("AoOutput: {}: {} {} does not fit the stream's record, which needs {}",
                                          info.subNode, key, value, want));
  };
  if (c.leader_extended_info_size != info.leaderSize) {
    refuse("leader_extended_info_size", c.leader_extended_info_size, info.leaderSize);
  }
  if (c.trailer_extended_info_size != 0) refuse("trailer_extended_info_size", c.trailer_extended_info_size, 0);
  if (c.frame_size != info.dataUnits) refuse("frame_size", c.frame_size, info.dataUnits);
  return sender;
}

}  // namespace

AoOutput::SendDelays AoOutput::Configure(const juv::configng::PykConfigInstanceNode& node) {
  SendDelays delays{};
  for (std::size_t i = 0; i < kStreams; ++i) {
    delays[i] = GetTimeDurationParam<std::chrono::microseconds>(node[kStreamInfo[i].subNode], "send_delay");
  }
  return delays;
}

// Only bits 9 to 11 of the word decide; all others are masked out. The words that
// AoTasks::CommandSourceWord writes come back as their holder: 0x0200 as GZO_TEL, 0x0400 and
// 0x0800 as INS. A word of 0, which SendStream also returns for a stream it gave up, becomes NONE.
defs::AoCommandSource AoOutput::DecodeCommandSource(CmdSource word) noexcept {
  switch (word & 0x0E00) {
    case 0x0200:
    case 0x0600:
      return defs::AoCommandSource::GZO_TEL;
    case 0x0400:
    case 0x0800:
      return defs::AoCommandSource::INS;
    case 0x0A00:
    case 0x0C00:
    case 0x0E00:
      return defs::AoCommandSource::OFF;
    default:
      return defs::AoCommandSource::NONE;
  }
}

// The initializer of m_sendBound reads m_delays, so m_delays has to be declared before it in the
// class. The largest of the four delays goes into the bound, so that the latest stream is allowed
// for as well.
AoOutput::AoOutput(const juv::configng::PykConfigInstanceNode& node)
    : Thread("AoOutput", node, Describe(node)),
      m_delays(Configure(node)),
      m_sendBound(SendTimeBound::Read(node, "AoOutput",
                                      SendTimeBound::kLeast + *std::max_element(m_delays.begin(), m_delays.end()))) {
  auto& registry = DataSyncManager::GetInstance();
  m_trigger = registry.GetOrRegisterDataSync<AoOutputDataSync>(AoOutputDataSync::InstanceTag::kDefault, IsBusy());
  m_m5PttAct = registry.GetOrRegisterDataSync<AoM5PttActDataSync>(AoM5PttActDataSync::InstanceTag::kDefault);
  m_fsU4 = registry.GetOrRegisterDataSync<AoFieldStabilizationU4DataSync>(
      AoFieldStabilizationU4DataSync::InstanceTag::kDefault);
  m_m4SetpointApplied =
      registry.GetOrRegisterDataSync<AoM4SetpointAppliedDataSync>(AoM4SetpointAppliedDataSync::InstanceTag::kDefault);
  m_m4CapSensAct = registry.GetOrRegisterDataSync<AoM4CapSensActDataSync>(AoM4CapSensActDataSync::InstanceTag::kDefault);
  const fenwa::v1::Ipv4 sourceAddress = GetIpv4Param(node, "default_ip_src", fenwa::v1::Ipv4());
  for (std::size_t i = 0; i < kStreams; ++i) {
    m_senders[i] = MakeSender(node, kStreamInfo[i], sourceAddress, GetMemoryResource());
  }
  auto& monitor = RuntimeMonitor::GetInstance();
  m_outbound = monitor.state_ins_ao_if_outbound;
  Feeds(m_outbound);
  m_statistics = monitor.stats_ins_ao_if;
}

// Stopped here, while the members that Work uses still exist; they are gone by the time the base
// class's destructor runs.
AoOutput::~AoOutput() { Stop(); }

// Returns the command-source word of the record, or 0 when the header has none or the stream was
// given up before its send. A send that fails still returns the word; the failure shows in
// m_commandFailed alone. The slot is read whether or not it holds new data, so a stream whose
// producer has been silent repeats its last record.
template <class Slot, class Record>
CmdSource AoOutput::SendStream(Stream stream, Slot& slot, Record& copy, const Hirlo::time_point& sendTime,
                               defs::sample_id_t sampleId, const Hirlo::time_point& receiveTime) {
  // The first wait ends 10 us before the instant: late enough for a recent record, early enough to
  // copy and check it before the second wait.
  if (!WaitUntil(sendTime - kLockLead, m_sendBase)) {
    m_commandInterrupted = true;
    return 0;
  }
  // The producer holds the lock only while it copies its own record in: spin for it rather than
  // sleep, and keep it no longer than this copy.
  auto& attribute = slot.GetAttribute();
  std::shared_mutex& mutex = attribute.GetMutex();
  while (!mutex.try_lock_shared()) {
    // Tested in every round, so that a stop also ends the spinning.
    if (GetRunningFlag().load() == 0) {
      m_commandInterrupted = true;
      return 0;
    }
    common::SpinPause();
  }
  copy = attribute.GetData();
  // Done before the unlock, so that a record written afterwards keeps its mark as new.
  attribute.ClearNewData();
  mutex.unlock_shared();
  // The leader's extended information is the slot's header, with the command's receive time where
  // the header has room for it.
  if constexpr (requires { copy.header.command_receive_time; }) copy.header.command_receive_time = receiveTime;
  fenwa::v1::brox::Sender& sender = *m_senders[stream]->m_brox_sender;
  // The command's sample ID, not the slot's own, so that all streams of one answer carry the same
  // one.
  sender.SetSampleId(sampleId);
  // The producers check what they take in; this is the last look before the wire, at the copy in
  // the lead before the instant.
  bool finite = false;
  if constexpr (requires { copy.payload.values; }) {
    finite = AllFinite(copy.payload.values);
  } else {
    finite = AllFinite({copy.payload.tip, copy.payload.tilt});
  }
  // Gives up this stream alone: the command's other streams are still sent, but the command counts
  // as an error.
  if (!finite) {
    m_commandFailed = true;
    if (m_nonFinite[stream].Count()) {
      VORN_LOG_ERROR("AoOutput: {} of sample_id = {} holds inf or NaN and is not sent ({} so far)",
                     kStreamInfo[stream].topicName, sampleId, m_nonFinite[stream].Total());
    }
    return 0;
  }
  if (!WaitUntil(sendTime, m_sendBase)) {
    m_commandInterrupted = true;
    return 0;
  }

  // The header travels as the leader's extended information and the payload as the data, with no
  // trailer; MakeSender has checked that the sender is configured for these sizes.
  const std::error_code e = sender.SendSample(std::as_bytes(std::span(&copy.header, 1)),
                                              std::as_bytes(std::span(&copy.payload, 1)), {}, sendTime);
  if (!SendFailures::IsSent(e)) {
    m_commandFailed = true;
    // fetch_add returns the count before this error, hence the + 1.
    if (common::IsDecadeCount(m_sendErrors[stream].fetch_add(1, std::memory_order_relaxed) + 1)) {
      VORN_LOG_WARN("AoOutput: SendSample({}): {} {}", kStreamInfo[stream].topicName, e.message(), e.value());
    }
  }
  CmdSource word = 0;
  if constexpr (requires { copy.header.GetCmdSource(); }) word = copy.header.GetCmdSource();
  return word;
}

void AoOutput::SendAoM5PttActData(const Hirlo::time_point& sendTime, defs::sample_id_t sampleId,
                                  const Hirlo::time_point& receiveTime) {
  SendStream(kM5PttAct, *m_m5PttAct, m_records->m5PttAct, sendTime, sampleId, receiveTime);
}

void AoOutput::SendAoFieldStabilizationU4Data(const Hirlo::time_point& sendTime, defs::sample_id_t sampleId) {
  SendStream(kFsU4, *m_fsU4, m_records->fsU4, sendTime, sampleId, {});
}

defs::AoCommandSource AoOutput::SendAoM4SetpointAppliedData(const Hirlo::time_point& sendTime,
                                                            defs::sample_id_t sampleId,
                                                            const Hirlo::time_point& receiveTime) {
  // Work uses the decoded source for its debug line only.
  return DecodeCommandSource(
      SendStream(kM4SetpointApplied, *m_m4SetpointApplied, m_records->m4SetpointApplied, sendTime, sampleId, receiveTime));
}

void AoOutput::SendAoM4CapSensActData(const Hirlo::time_point& sendTime, defs::sample_id_t sampleId) {
  SendStream(kM4CapSensAct, *m_m4CapSensAct, m_records->m4CapSensAct, sendTime, sampleId, {});
}

// Takes a command left in the slot out of it, so that the loop does not answer it as a new one; an
// empty slot is left as it is. Work calls this before it fulfils the start promise, so a command
// written after the start was announced is not dropped here.
void AoOutput::DropCommandFromBeforeStart() {
  AoWavefrontCmdTimestamps times;
  defs::sample_id_t sampleId = 0;
  Hirlo::time_point written;
  if (!m_trigger->TakeData(times, sampleId, written)) return;
  m_staleCommands.fetch_add(1, std::memory_order_relaxed);
  VORN_LOG_DEBUG(
      "AoOutput: instrument command sample_id = {} (command time {}) was written before the AO output started and is "
      "not answered",
      sampleId, GetTaiTimeString(times.command_time));
}

// All or nothing: the first stream whose instant is refused drops the command, counted once, and
// sendTimes is then filled only in part and must not be used. One clock reading judges all four
// instants, and its time base is kept in m_sendBase for the waits in SendStream.
bool AoOutput::AdmitSendTimes(const Hirlo::time_point& commandTime, defs::sample_id_t sampleId,
                              std::array<Hirlo::time_point, kStreams>& sendTimes) {
  const hirlo::Reading reading = Hirlo::Read();
  const Hirlo::time_point& now = reading.now;
  m_sendBase = reading.base;
  for (std::size_t i = 0; i < kStreams; ++i) {
    const auto admitted = m_sendBound.Admit(commandTime, m_delays[i], now);
    if (!admitted) {
      m_outbound->RecordDropped();
      m_refusedSendTimes.Refuse("AoOutput", "instrument command", sampleId, commandTime, admitted, now,
                                m_sendBound.Bound(), kStreamInfo[i].forStream);
      return false;
    }
    sendTimes[i] = *admitted;
  }
  // Reached only with all four instants admitted, so one command in time is enough to end a spell
  // of late ones.
  if (const auto r = m_refusedSendTimes.late.Cleared(); r.line == common::RepeatingCondition::Line::kEnded) {
    VORN_LOG_INFO("AoOutput: instrument commands come within {} of their send instants again (late: {})",
                  SendTimeBound::kKey, common::EndNote(r));
  }
  return true;
}

void AoOutput::Work(std::promise<void>& startPromise) {
  DropCommandFromBeforeStart();
  // No grid: each command's answer is reckoned from the command's own time.
  m_unread.Start(m_trigger->GetAttribute(), std::chrono::microseconds(0));
  startPromise.set_value();
  while (Pass()) {
    if (!m_trigger->GetSynchronizer()->Wait(GetRunningFlag())) return;
    AoWavefrontCmdTimestamps times;
    defs::sample_id_t sampleId = 0;
    Hirlo::time_point written;
    const bool isNew = m_trigger->TakeData(times, sampleId, written);
    if (!isNew) continue;
    m_unread.Taken(m_trigger->GetAttribute(), *m_outbound);

    std::array<Hirlo::time_point, kStreams> sendTimes;
    // A refused command has already been counted and logged by AdmitSendTimes.
    if (!AdmitSendTimes(times.command_time, sampleId, sendTimes)) continue;
    // Reset for each command, because SendStream only ever sets these flags.
    m_commandFailed = false;
    m_commandInterrupted = false;
    SendAoM5PttActData(sendTimes[kM5PttAct], sampleId, times.receive_time);
    SendAoFieldStabilizationU4Data(sendTimes[kFsU4], sampleId);
    const defs::AoCommandSource source =
        SendAoM4SetpointAppliedData(sendTimes[kM4SetpointApplied], sampleId, times.receive_time);
    SendAoM4CapSensActData(sendTimes[kM4CapSensAct], sampleId);
    // Stopped before a stream left: the answer is incomplete and counts neither as sent nor as an error.
    if (m_commandInterrupted) return;

    VORN_LOG_BOUNDED_DEBUG(
        "\t-> Sent AO data, sample_id = {}, cmd_source = {} at:\n\tm5_ptt_act: {},  fs_u4: {},  m4_setpoint_applied: "
        "{},  m4_cap_sens_act: {}",
        sampleId, to_string(source), GetTaiTimeString(sendTimes[kM5PttAct]), GetTaiTimeString(sendTimes[kFsU4]),
        GetTaiTimeString(sendTimes[kM4SetpointApplied]), GetTaiTimeString(sendTimes[kM4CapSensAct]));
    // One command counts once, however many of its streams failed. The M5 stream's instant stands
    // for the whole answer in the statistics.
    if (m_commandFailed) {
      m_outbound->RecordSendError();
    } else {
      m_statistics->UpdateTsSent(sendTimes[kM5PttAct]);
      m_outbound->RecordSentSample(sendTimes[kM5PttAct]);
    }
  }
}

}  // namespace vorn::zarn
