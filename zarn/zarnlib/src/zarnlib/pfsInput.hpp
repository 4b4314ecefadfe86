// PfsInput: receives the PFS measurement sample over quilp and hands its guide-probe part to the
// field-stabilization input bridge (PfsInputDataSync) and its telescope pointing to the M5
// conversions (PfsTargetDataSync).
//
// Configuration (the first element of "pfs" "input"): the thread keys of RxThread ("busy", "cpu",
// "numa_buf_size", "timeout", default 0 us), the quilp receive keys of RxQuilp ("listen_udp",
// "listen_ip", "iface_name" required; one frame per sample by default) and "resampler" (the name
// of a resampler definition of the PFS input samples, "default_resampler" when absent or empty;
// the unit holds it for the bridges but neither feeds nor reads it).
// Sample: 312 bytes of big-endian doubles (docs/telescope-streams.md). Per sample: both slots get
// the sample's id and header time, the pfs.inbound stream state counts one valid sample and the
// PFS statistics get the reception instant. A receive error other than a time-out (a datagram that
// is not a sample of the stream) is counted as an invalid sample and logged at ERROR the 1st, 10th,
// 100th ... time. A sample of which a value read is inf or NaN (or, for the values kept as floats,
// beyond the float range) is refused: it reaches neither slot, counts as an invalid sample
// (NonFiniteSamples) and is logged at ERROR likewise. Time-outs are silent and count nothing.
// Threads: Work on the unit's own thread; everything else on the thread that builds the units.
// Hot path: a fixed 312-byte buffer; the setters convert field by field without allocation.
#pragma once

#include "configng/configNode.hpp"
#include "vorn/signal_processing/resampler.hpp"
#include "zarnlib/pfsDataSync.hpp"
#include "zarnlib/rxEndpoint.hpp"
#include "zarnlib/sampleChecks.hpp"
#include "zarnlib/statistics.hpp"
#include "zarnlib/streamState.hpp"
#include "zarnlib/zarnThread.hpp"

#include <cstdint>
#include <future>
#include <memory>

namespace vorn::zarn {

class PfsInput : public RxThread, public RxQuilp {
 public:
  using ResampledSample = defs::SampleData<PfsInputData>;

  // Builds the thread "PfsInput" and its endpoint, obtains the resampler, then PfsInputDataSync and
  // PfsTargetDataSync. The runtime monitor and the resampler registry must exist. Errors: those of
  // the thread, the endpoint and the resampler set-up (as MSOutput's), all thrown on.
  explicit PfsInput(const juv::configng::PykConfigInstanceNode& node);
  ~PfsInput() override;

  void Work(std::promise<void>& startPromise) override;

  const std::shared_ptr<signal_processing::Resampler<ResampledSample>>& GetResampler() const noexcept {
    return m_resampler;
  }

  // Since construction, readable from any thread.
  std::uint64_t ReceiveErrors() const noexcept { return m_receiveErrors.Total(); }
  std::uint64_t NonFiniteSamples() const noexcept { return m_nonFinite.Total(); }
  // Whether every value the unit reads of the sample is finite (see above).
  static bool IsFinite(const pfs::PFSTargetData& sample) noexcept;

 private:
  std::shared_ptr<PfsTargetDataSync> m_pfsTargetDataSync;
  std::shared_ptr<PfsInputDataSync> m_pfsInputDataSync;
  std::shared_ptr<signal_processing::Resampler<ResampledSample>> m_resampler;
  std::shared_ptr<InputStreamState> m_streamState;   // pfs.inbound
  std::shared_ptr<StatisticsBuffered> m_statistics;  // the PFS stream
  RefusalCount m_receiveErrors;
  RefusalCount m_nonFinite;
};

}  // namespace vorn::zarn
