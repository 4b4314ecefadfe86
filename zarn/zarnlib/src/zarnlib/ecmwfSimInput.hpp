// ECMWFSimInput: receives the simulated wavefront stream (one 1808-byte quilp sample per simulated
// instant, defs::WfsPayload) and turns each sample into one centroid error per imaging camera, so
// that the field-stabilization input bridge reads simulated centroid errors as it reads those of the
// real cameras.
//
// Configuration (the first element of "ecmwfsim" "input"): the thread keys of RxThread ("busy",
// "cpu", "numa_buf_size", "timeout", default 0 us), the quilp receive keys of RxQuilp ("listen_udp",
// "listen_ip", "iface_name" required; one frame per sample unless "num_frames" says otherwise) and
// "cent_err_resampler" (the resampler definition of the four cameras; default "default_resampler")
// and "entry_time_bound" (duration text above 0, default 1 s: how far from the moment of receipt,
// ahead or past, an entry's time may lie).
// Per sample: entry i (IMG_GP1, IMG_GP2, IMG_GP3, IMG_PDS) becomes a CentroidError with the entry's
// own time point, the sample id, flux 0 and the entry's x and y, added to the centroid-error
// resampler of camera i; the whole payload goes into EcmWfSimDataSync, stamped with the time of the
// write; the ecm_wf_sim.inbound stream state counts one valid sample and the stream's statistics get
// the reception instant. A receive error other than a time-out (a datagram that is not a sample of
// the stream) is counted as an invalid sample and logged at WARN ("ECMWFSimInput: ReceiveSample():
// <message>") the 1st, 10th, 100th ... time; a receive without a sample is an invalid sample too. A
// sample with an x or y that is inf or NaN, or beyond the float range, is refused: it reaches neither
// the slot nor a resampler, counts as an invalid sample (NonFiniteSamples) and is logged at WARN
// likewise. A sample with an entry whose time lies further than "entry_time_bound" from the moment
// it was received, ahead or past, is refused the same way (EntryTimeRefusals; WARN "ECMWFSimInput:
// SampleId = <id> refused: the entry of <camera> is stamped <time> (<s> s from now), further than
// entry_time_bound = <us> us from now (<n> so far)" the 1st, 10th, 100th ... time): the entry's time
// is the resamplers' time stamp, and one that cannot be true (0, the far future) would make a
// resampler hold its sample as fresh for ever or take it as stale at once. Time-outs are silent and
// count nothing. The DEBUG line of each sample ("\tReceived
// ECMWFSim input at ...") is a bounded line, at most 20 a second (skolt/boundedLine.hpp).
// docs/simulated-wavefront-input.md.
// Threads: Work on the unit's own thread; everything else on the thread that builds the units.
// Hot path: the payload and the four records live on the thread's stack; no allocation (log texts
// aside).
#pragma once

#include "configng/configNode.hpp"
#include "vorn/defs/sampleTypes.hpp"
#include "vorn/signal_processing/resampler.hpp"
#include "zarnlib/ecmWfSimDataSync.hpp"
#include "zarnlib/rxEndpoint.hpp"
#include "zarnlib/sampleChecks.hpp"
#include "zarnlib/statistics.hpp"
#include "zarnlib/streamState.hpp"
#include "zarnlib/zarnThread.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>

namespace vorn::zarn {

class ECMWFSimInput : public RxThread, public RxQuilp {
 public:
  static constexpr const char* kName = "ECMWFSimInput";
  static constexpr const char* kEntryTimeBoundKey = "entry_time_bound";
  static constexpr std::chrono::microseconds kDefaultEntryTimeBound{1'000'000};

  // Builds the thread "ECMWFSimInput" and its endpoint, registers EcmWfSimDataSync (or takes the one
  // registered) and obtains the centroid-error resamplers of the cameras 0 to 3 in this order. The
  // runtime monitor must exist. Configuration errors are thrown as the thread, the endpoint and the
  // resampler registry throw them.
  explicit ECMWFSimInput(const juv::configng::PykConfigInstanceNode& node);
  ~ECMWFSimInput() override;

  void Work(std::promise<void>& startPromise) override;

  // Since construction, readable from any thread.
  std::uint64_t ReceiveErrors() const noexcept { return m_receiveErrors.Total(); }
  std::uint64_t NonFiniteSamples() const noexcept { return m_nonFinite.Total(); }
  std::uint64_t EntryTimeRefusals() const noexcept { return m_entryTimes.Total(); }
  std::chrono::microseconds EntryTimeBound() const noexcept { return m_entryTimeBound.Bound(); }
  // Whether the x and y of every entry are finite as floats.
  static bool IsFinite(const defs::WfsPayload& payload) noexcept;

 private:
  using CentroidErrorResampler = signal_processing::Resampler<defs::CentroidError>;

  // Whether every entry's time lies within the bound of the receipt; counts and logs a refusal.
  bool AdmitEntryTimes(const defs::WfsPayload& payload, std::uint32_t sampleId,
                       const hirlo::Hirlo::time_point& received);

  std::shared_ptr<EcmWfSimDataSync> m_slot;
  std::array<std::shared_ptr<CentroidErrorResampler>, defs::WfsPayload::kEntries> m_resamplers;  // by camera
  std::shared_ptr<InputStreamState> m_streamState;                                               // ecm_wf_sim.inbound
  std::shared_ptr<StatisticsBuffered> m_statistics;                                              // the ECMWF stream
  SendTimeBound m_entryTimeBound;  // "entry_time_bound": the window about the receipt of a sample
  RefusalCount m_receiveErrors;
  RefusalCount m_nonFinite;
  RefusalCount m_entryTimes;
};

}  // namespace vorn::zarn
