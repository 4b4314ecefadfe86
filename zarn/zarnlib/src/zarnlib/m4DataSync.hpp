// The two waitable slots around the adaptive mirror M4: the command on its way out
// (M4OutputDataSync, written by the AO tasks, woken M4 output) and M4's echo of the command it
// applied (M4InputDataSync, written by the M4 input, awaited by the AO tasks after each command).
//
// M4OutputDataSync also carries the grid of M4 send instants: the M4 output's send interval in
// whole milliseconds and its send offset in microseconds, stored once by the M4 output's
// constructor (before any thread starts) so that the AO tasks place their commands on the grid
// (CeilToNextInterval). Both are 0 until an M4 output is built.
// Threads: one writer and one reader per slot; see dataSync.hpp for the write and read protocol.
#pragma once

#include "vorn/defs/aoStreamTypes.hpp"
#include "vorn/defs/sampleTypes.hpp"
#include "zarnlib/dataSync.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace vorn::zarn {

// One M4 command and the instant it must leave (native byte order; the M4 output converts).
// send_base: the time base of this process's clock that send_time was computed in (the AO tasks'
// reading), so that the M4 output takes an instant computed before a step of the clock in the new
// scale exactly (hirlo::Hirlo::Translate); none for an instant taken from a peer's stamp (the
// instrument's command time), which is judged as it comes.
struct M4SetpointData {
  hirlo::Hirlo::time_point send_time{};            // 0: send at once
  std::optional<hirlo::TimeBase> send_base;
  std::array<float, defs::M4_CMD_SIZE> setpoint{};  // in wire order
  std::uint32_t valid{0};                           // 1 for every command written through the setter

  // The instant the command is meant for, by which the slot judges a command replaced unread.
  hirlo::Hirlo::time_point Instant() const noexcept { return send_time; }
};

// Copies the 5352 values, sets valid to 1, stores the send time and its base (none when not given);
// timestamp zero: now.
struct M4SetpointDataSetter {
  void SetData(M4SetpointData& value, SampleIdAtomic& sampleId, TimestampAtomic& timestamp,
               std::span<const float, defs::M4_CMD_SIZE> setpoint, const hirlo::Hirlo::time_point& sendTime,
               const std::optional<hirlo::TimeBase>& sendBase, defs::sample_id_t newSampleId,
               const hirlo::Hirlo::time_point& newTimestamp) const;
  void SetData(M4SetpointData& value, SampleIdAtomic& sampleId, TimestampAtomic& timestamp,
               std::span<const float, defs::M4_CMD_SIZE> setpoint, const hirlo::Hirlo::time_point& sendTime,
               defs::sample_id_t newSampleId, const hirlo::Hirlo::time_point& newTimestamp) const {
    SetData(value, sampleId, timestamp, setpoint, sendTime, std::nullopt, newSampleId, newTimestamp);
  }
};

class M4OutputDataSync final : public DataSyncSingleWaitable<M4SetpointData, M4SetpointDataSetter> {
 public:
  enum class InstanceTag : int { kDefault = 0 };
  explicit M4OutputDataSync(bool busy) : DataSyncSingleWaitable(busy) {}

  // Written once by the M4 output's constructor.
  void SetSendGrid(std::chrono::milliseconds interval, std::chrono::microseconds offset) noexcept {
    m_sendIntervalMs.store(interval.count());
    m_sendOffsetUs.store(offset.count());
  }
  std::chrono::milliseconds GetSendInterval() const noexcept { return std::chrono::milliseconds(m_sendIntervalMs.load()); }
  std::chrono::microseconds GetSendOffset() const noexcept { return std::chrono::microseconds(m_sendOffsetUs.load()); }

 private:
  std::atomic<std::int64_t> m_sendIntervalMs{0};
  std::atomic<std::int64_t> m_sendOffsetUs{0};
};

// M4's echo of one command, in host order.
struct M4SetpointAppliedData {
  std::array<float, defs::M4_CMD_SIZE> setpoint{};
  hirlo::Hirlo::time_point applied_time{};
  std::uint32_t tail{0};  // the low 32 bits of the message's last field
};

// Converts the big-endian values, the applied time and the last field's low 32 bits; timestamp kept
// as given (the answer's quilp time stamp).
struct M4SetpointAppliedDataSetter {
  void SetData(M4SetpointAppliedData& value, SampleIdAtomic& sampleId, TimestampAtomic& timestamp,
               const defs::M4SetpointApplied::Payload& received, defs::sample_id_t newSampleId,
               const hirlo::Hirlo::time_point& newTimestamp) const;
};

class M4InputDataSync final : public DataSyncSingleWaitable<M4SetpointAppliedData, M4SetpointAppliedDataSetter> {
 public:
  enum class InstanceTag : int { kDefault = 0 };
  explicit M4InputDataSync(bool busy) : DataSyncSingleWaitable(busy) {}
};

}  // namespace vorn::zarn
