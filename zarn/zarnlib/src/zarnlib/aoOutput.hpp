// The AO output thread: answers every instrument wavefront command with four brox streams back to
// the instrument, "m5_ptt_act", "field_stabilization_u4", "m4_setpoint_applied" and
// "m4_cap_sens_act", each the current record of its slot (aoOutputStreamDataSync.hpp), all with
// the command's sample id.
//
// Each stream leaves at the command's time stamp plus its own delay, in the fixed order above,
// with its send instant as the sample's time stamp; a stream whose instant has passed leaves right
// after the one before it. The instants are waited for in the time base of the reading that
// admitted them: a step of the TAI clock meanwhile does not move them (docs/tai-clock.md); the
// command's time stamp is the instrument's, not this host's clock, and is judged as it comes. The two streams whose headers carry it get the command's receive time
// in header bytes 0-7. 10 us before its instant a stream copies its slot's record (under the slot's
// shared lock, taken by spinning: a producer holds it only for its own copy) into a record of the
// unit's and sends that copy: the record cannot change between then and the send, and the
// producer, a receiving thread, never waits for this unit's wait or send. A stream sends whatever
// its slot holds (zeros before the first write). The command-source word of "m4_setpoint_applied"
// (bits 9 to 11) is decoded for the DEBUG line of each answered command ("\t-> Sent AO data, ...", a
// bounded line: at most 20 a second, skolt/boundedLine.hpp): 0x000 NONE, 0x200 and 0x600 GZO/TEL,
// 0x400 and 0x800 INS, 0xA00, 0xC00 and 0xE00 OFF.
//
// Woken by AoOutputDataSync (one write per complete instrument command); the slot is consumed when
// the command is read, before the sends, so a command that arrives during them is answered next.
// Only commands written after the unit (re)started are answered: one still in the slot at start
// (written while the unit was stopped, or left when it was stopped) belongs to an earlier run and
// is dropped before the start hand-shake completes, counted (StaleCommandsDropped) and logged at
// DEBUG with its sample id. A command whose answer is cut short by Stop counts neither as sent nor
// as a send error. A command replaced in the slot before the thread took it (the thread held past
// the next complete command) went unanswered: missed when the one that replaced it has a later
// time, dropped in ins_ao_if.outbound, counted (MissedUnread) and a repeating WARN "AoOutput: <n>
// instrument commands replaced in the slot before the unit took them, each by one for a later
// instant ..."; one replaced by a command of the same time or an earlier one is superseded, counted
// only (OverwrittenUnread; UnreadOverwrites, sendFailures.hpp).
// Every answered command is recorded on ins_ao_if.outbound: as sent when every stream left (a
// refused port counts as sent), as a send error otherwise; the m5_ptt_act instant goes to the
// instrument-command statistics as the sent time. Send errors are logged at WARN per stream, the
// 1st, 10th, 100th ... time.
// Refusals (each counted, an error of ins_ao_if.outbound and logged at ERROR the 1st, 10th, 100th
// ... time): a command whose send time of any stream lies further than "send_time_bound" from the
// moment the command is read, ahead or past, is not answered at all (RefusedSendTimes; recorded as
// dropped unsent; one too far past is logged at WARN as a repeating condition, SendInstantRefusals),
// so no wait of the unit lasts longer than that bound; a stream whose record
// holds inf or NaN is not sent (NonFiniteSamples per stream; the command a send error), the others
// of the command are.
//
// Configuration (the first entry of "ao" "output"): "default_ip_src" (IPv4 text, the source
// address of all four senders; default: the system's choice), "send_time_bound" (duration text
// above 0; default 5 ms + the longest send delay) and the sub-nodes "m5_ptt_act",
// "fs_u4", "m4_setpoint_applied" and "m4_cap_sens_act", each with "quilp_topic" and "send_delay"
// (duration text) required and the brox, quilp and UDP send keys (txEndpoint.hpp) over the
// presets: simulated source (16), little-endian (8), no trailer extended information, no padding,
// data units of 4 bytes, leader extended information 33 / 4 / 36 / 4 bytes, 3 / 2 / 4866 / 5352
// data units and 3 / 3 / 5 / 5 frames. Sizes that do not match the records are refused with a text
// naming the stream and the key. The thread keys "busy", "cpu", "numa_buf_size".
// Preconditions: the runtime monitor has been created (RuntimeMonitor::CreateInstance).
// Threads: built by the set-up thread; Work and the Send members run on the worker only.
// Hot path: one copy of each record (up to 21 KB, the unit's own buffers made at construction);
// nothing is allocated per command but the DEBUG line when DEBUG is enabled.
#pragma once

#include "vorn/defs/enums.hpp"
#include "zarnlib/aoOutputStreamDataSync.hpp"
#include "zarnlib/runtimeMonitor.hpp"
#include "zarnlib/sampleChecks.hpp"
#include "zarnlib/sendFailures.hpp"
#include "zarnlib/txEndpoint.hpp"
#include "zarnlib/zarnThread.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>

namespace vorn::zarn {

class AoOutput final : public Thread {
 public:
  // The streams in sending order.
  enum Stream : std::size_t { kM5PttAct = 0, kFsU4 = 1, kM4SetpointApplied = 2, kM4CapSensAct = 3 };
  static constexpr std::size_t kStreams = 4;
  using SendDelays = std::array<std::chrono::microseconds, kStreams>;

  explicit AoOutput(const juv::configng::PykConfigInstanceNode& node);
  ~AoOutput() override;

  // The "send_delay" of each stream's sub-node, in stream order.
  static SendDelays Configure(const juv::configng::PykConfigInstanceNode& node);
  // The command source named by bits 9 to 11 of a command-source word.
  static defs::AoCommandSource DecodeCommandSource(defs::AoM4SetpointApplied::ExtInfo::CmdSource word) noexcept;

  void Work(std::promise<void>& startPromise) override;

  // One sample of one stream at the send time, with the command's sample id (and receive time);
  // nothing is sent when the thread is stopped before the send time.
  void SendAoM5PttActData(const hirlo::Hirlo::time_point& sendTime, defs::sample_id_t sampleId,
                          const hirlo::Hirlo::time_point& receiveTime);
  void SendAoFieldStabilizationU4Data(const hirlo::Hirlo::time_point& sendTime, defs::sample_id_t sampleId);
  // Returns the source named in the record sent (NONE when stopped before sending).
  defs::AoCommandSource SendAoM4SetpointAppliedData(const hirlo::Hirlo::time_point& sendTime,
                                                    defs::sample_id_t sampleId,
                                                    const hirlo::Hirlo::time_point& receiveTime);
  void SendAoM4CapSensActData(const hirlo::Hirlo::time_point& sendTime, defs::sample_id_t sampleId);

  const SendDelays& GetSendDelays() const noexcept { return m_delays; }
  // The stream's send endpoint (its settings; tests swap its sender before Start).
  TxBrox& GetEndpoint(Stream stream) noexcept { return *m_senders[stream]; }
  // Failed sends of the stream since construction (a refused port is not a failure).
  std::uint64_t SendErrors(Stream stream) const noexcept { return m_sendErrors[stream].load(std::memory_order_relaxed); }
  // Commands found in the trigger slot at a start and dropped unanswered, since construction.
  std::uint64_t StaleCommandsDropped() const noexcept { return m_staleCommands.load(std::memory_order_relaxed); }
  // Commands refused unanswered because a send time lay beyond "send_time_bound", since construction.
  std::uint64_t RefusedSendTimes() const noexcept { return m_refusedSendTimes.Total(); }
  // Samples of the stream not sent because they held inf or NaN, since construction.
  std::uint64_t NonFiniteSamples(Stream stream) const noexcept { return m_nonFinite[stream].Total(); }
  std::chrono::microseconds GetSendTimeBound() const noexcept { return m_sendBound.Bound(); }
  // Commands replaced in the slot before the unit took them, superseded or missed; and the missed
  // ones, each by one of a later time, unanswered (UnreadOverwrites).
  std::uint64_t OverwrittenUnread() const noexcept { return m_unread.Total(); }
  std::uint64_t MissedUnread() const noexcept { return m_unread.MissedTotal(); }

 private:
  // Waits, copies and stamps the slot's record into `copy`, waits for the instant and sends the
  // copy; returns the record's command-source word (0 for the streams without one, and when
  // stopped).
  template <class Slot, class Record>
  defs::AoM4SetpointApplied::ExtInfo::CmdSource SendStream(Stream stream, Slot& slot, Record& copy,
                                                           const hirlo::Hirlo::time_point& sendTime,
                                                           defs::sample_id_t sampleId,
                                                           const hirlo::Hirlo::time_point& receiveTime);

  // The records as they are sent, one per stream.
  struct Records {
    AoM5PttActData m5PttAct{};
    AoFieldStabilizationU4Data fsU4{};
    AoM4SetpointAppliedData m4SetpointApplied{};
    AoM4CapSensActData m4CapSensAct{};
  };

  // Takes a command left in the trigger slot from before the start, counts and logs it.
  void DropCommandFromBeforeStart();
  // The four send times of a command, when each lies within the bound of now; otherwise false,
  // with the command counted, recorded as dropped and logged at the 1st, 10th, ... refusal.
  bool AdmitSendTimes(const hirlo::Hirlo::time_point& commandTime, defs::sample_id_t sampleId,
                      std::array<hirlo::Hirlo::time_point, kStreams>& sendTimes);

  SendDelays m_delays{};
  SendTimeBound m_sendBound;
  hirlo::TimeBase m_sendBase;  // the time base of the reading that admitted the current command's send times
  std::shared_ptr<AoOutputDataSync> m_trigger;
  std::shared_ptr<AoM5PttActDataSync> m_m5PttAct;
  std::shared_ptr<AoFieldStabilizationU4DataSync> m_fsU4;
  std::shared_ptr<AoM4SetpointAppliedDataSync> m_m4SetpointApplied;
  std::shared_ptr<AoM4CapSensActDataSync> m_m4CapSensAct;
  std::shared_ptr<OutputStreamState> m_outbound;     // ins_ao_if.outbound
  std::shared_ptr<StatisticsBuffered> m_statistics;  // instrument command
  std::array<std::unique_ptr<TxBrox>, kStreams> m_senders;  // stream order
  std::unique_ptr<Records> m_records = std::make_unique<Records>();  // worker thread only
  std::array<std::atomic<std::uint64_t>, kStreams> m_sendErrors{};  // written by the worker, read by anyone
  bool m_commandFailed = false;  // a stream of the current command failed; worker thread only
  bool m_commandInterrupted = false;  // stopped before a stream of the current command left; worker only
  std::atomic<std::uint64_t> m_staleCommands{0};  // written by the worker, read by anyone
  SendInstantRefusals m_refusedSendTimes;
  std::array<RefusalCount, kStreams> m_nonFinite;
  UnreadOverwrites m_unread{"AoOutput", "instrument commands"};
};

}  // namespace vorn::zarn
