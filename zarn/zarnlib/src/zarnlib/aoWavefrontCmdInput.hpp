// The receive thread of the instrument's wavefront command: a brox stream of 4868 floats per
// sample with a 4-byte leader header whose bit 0 says whether the command is valid.
//
// Every complete sample goes to two slots: AoTasksInsDataSync (the AO tasks; whether the write
// starts an AO tasks cycle is the slot's rule: control mode and valid bit) and AoOutputDataSync
// (the command's time stamp and receive time, for the AO output, which answers every complete
// command, valid or not). Valid commands count as valid samples of ins_ao_if.inbound and feed the
// instrument-command statistics (command time, receive time); invalid and incomplete samples and
// receive errors count as invalid samples. A command holding inf or NaN, valid or not, is refused:
// it reaches neither slot, counts as an invalid sample (NonFiniteCommands) and is logged at WARN the
// 1st, 10th, 100th ... time. A receive that times out changes nothing.
//
// Configuration (one entry of "ao" "wavefront_cmd_stream"): "quilp_topic" (int, required), the
// receive-thread keys ("busy", "cpu", "numa_buf_size", "timeout") and the brox, quilp and UDP
// receive keys (rxEndpoint.hpp) over the presets: byte order little-endian (code 8), leader
// extended information 4 bytes, no trailer extended information, no padding, data units of 4
// bytes, 2 buffered samples, 5 frames per sample.
// Preconditions: the runtime monitor has been created (RuntimeMonitor::CreateInstance).
// Threads: built by the set-up thread; Work runs on its own placed thread, the only writer of both
// slots. Receive errors other than time-outs are logged at WARN the 1st, 10th, 100th ... time; the
// DEBUG line of each command ("\t-> Received AO wavefront command at ...") is a bounded line, at
// most 20 a second (skolt/boundedLine.hpp).
// Hot path: the two buffers are allocated once per run of Work; nothing else allocates but the
// DEBUG line when DEBUG is enabled.
#pragma once

#include "zarnlib/aoOutputStreamDataSync.hpp"
#include "zarnlib/aoTasksDataSync.hpp"
#include "zarnlib/rxEndpoint.hpp"
#include "zarnlib/runtimeMonitor.hpp"
#include "zarnlib/sampleChecks.hpp"
#include "zarnlib/zarnThread.hpp"

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>

namespace vorn::zarn {

class AoWavefrontCmdInput final : public RxThread, public RxBrox {
 public:
  explicit AoWavefrontCmdInput(const juv::configng::PykConfigInstanceNode& node);
  ~AoWavefrontCmdInput() override;

  void Work(std::promise<void>& startPromise) override;

  // Receive errors other than time-outs since construction.
  std::uint64_t ReceiveErrors() const noexcept { return m_receiveErrors.load(std::memory_order_relaxed); }
  // Commands refused for inf or NaN since construction.
  std::uint64_t NonFiniteCommands() const noexcept { return m_nonFinite.Total(); }

 private:
  std::shared_ptr<AoTasksInsDataSync> m_insSlot;
  std::shared_ptr<AoOutputDataSync> m_outputSlot;
  std::shared_ptr<InputStreamState> m_inbound;    // ins_ao_if.inbound
  std::shared_ptr<StatisticsBuffered> m_statistics;  // instrument command
  std::atomic<std::uint64_t> m_receiveErrors{0};  // written by the worker, read by anyone
  RefusalCount m_nonFinite;
};

}  // namespace vorn::zarn
