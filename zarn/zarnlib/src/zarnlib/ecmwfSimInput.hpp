// ECMWFSimInput: receives the simulated wavefront stream (one 1808-byte quilp sample per simulated
// instant, defs::WfsPayload) and turns each sample into one centroid error per imaging camera, so
// that the field-stabilization input bridge reads simulated centroid errors as it reads those of the
// real cameras.
//
// Configuration (the first element of "ecmwfsim" "input"): the thread keys of RxThread ("busy",
// "cpu", "numa_buf_size", "timeout", default 0 us), the quilp receive keys of RxQuilp ("listen_udp",
// "listen_ip", "iface_name" required; one frame per sample unless "num_frames" says otherwise) and
// "cent_err_resampler" (the resampler definition of the four cameras; default "default_resampler").
// Per sample: entry i (IMG_GP1, IMG_GP2, IMG_GP3, IMG_PDS) becomes a CentroidError with the entry's
// own time point, the sample id, flux 0 and the entry's x and y, added to the centroid-error
// resampler of camera i; the whole payload goes into EcmWfSimDataSync, stamped with the time of the
// write; the ecm_wf_sim.inbound stream state counts one valid sample and the stream's statistics get
// the reception instant. A receive error other than a time-out is logged at WARN
// ("ECMWFSimInput: ReceiveSample(): <message>") and counted as an invalid sample, as is a receive
// without a sample; time-outs are silent and count nothing. docs/simulated-wavefront-input.md.
// Threads: Work on the unit's own thread; everything else on the thread that builds the units.
// Hot path: the payload and the four records live on the thread's stack; no allocation (log texts
// aside).
#pragma once

#include "configng/configNode.hpp"
#include "vorn/defs/sampleTypes.hpp"
#include "vorn/signal_processing/resampler.hpp"
#include "zarnlib/ecmWfSimDataSync.hpp"
#include "zarnlib/rxEndpoint.hpp"
#include "zarnlib/statistics.hpp"
#include "zarnlib/streamState.hpp"
#include "zarnlib/zarnThread.hpp"

#include <array>
#include <future>
#include <memory>

namespace vorn::zarn {

class ECMWFSimInput : public RxThread, public RxQuilp {
 public:
  static constexpr const char* kName = "ECMWFSimInput";

  // Builds the thread "ECMWFSimInput" and its endpoint, registers EcmWfSimDataSync (or takes the one
  // registered) and obtains the centroid-error resamplers of the cameras 0 to 3 in this order. The
  // runtime monitor must exist. Configuration errors are thrown as the thread, the endpoint and the
  // resampler registry throw them.
  explicit ECMWFSimInput(const juv::configng::PykConfigInstanceNode& node);
  ~ECMWFSimInput() override;

  void Work(std::promise<void>& startPromise) override;

 private:
  using CentroidErrorResampler = signal_processing::Resampler<defs::CentroidError>;

  std::shared_ptr<EcmWfSimDataSync> m_slot;
  std::array<std::shared_ptr<CentroidErrorResampler>, defs::WfsPayload::kEntries> m_resamplers;  // by camera
  std::shared_ptr<InputStreamState> m_streamState;                                               // ecm_wf_sim.inbound
  std::shared_ptr<StatisticsBuffered> m_statistics;                                              // the ECMWF stream
};

}  // namespace vorn::zarn
