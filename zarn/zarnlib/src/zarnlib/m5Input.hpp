// M5Input: receives M5's applied setpoint over quilp, converts its tip/tilt into the sky frame for
// the field-stabilization input bridge (M5InputDataSync) and hands the untouched payload to the AO
// output's m5_ptt_act stream (AoM5PttActDataSync).
//
// Configuration (the first element of "m5" "input"): the thread keys of RxThread ("busy", "cpu",
// "numa_buf_size", "timeout", default 0 us) and the quilp receive keys of RxQuilp ("listen_udp",
// "listen_ip", "iface_name" required; one frame per sample unless "num_frames" says otherwise).
// Sample: 136 bytes, piston, tip and tilt as little-endian doubles first (docs/telescope-streams.md).
// Per sample: M5InputDataSync = the sky pair, the sample id and the reception instant;
// AoM5PttActDataSync = the payload, the sample id and the sample's own header time; the m5.inbound
// stream state counts one valid sample and the M5 statistics get the reception instant. A receive
// error other than a time-out (a datagram that is not a sample of the stream) is counted as an
// invalid sample and logged at WARN the 1st, 10th, 100th ... time; a sample whose piston, tip or
// tilt (as floats), or sky pair, is inf or NaN is refused: it reaches neither slot, counts as an
// invalid sample (NonFiniteSamples) and is logged at WARN likewise. Time-outs are silent and count
// nothing.
// Threads: Work on the unit's own thread; everything else on the thread that builds the units.
// Hot path: a fixed buffer, one conversion, no allocation (log texts aside).
#pragma once

#include "configng/configNode.hpp"
#include "zarnlib/aoOutputStreamDataSync.hpp"
#include "zarnlib/m5Geometry.hpp"
#include "zarnlib/pfsDataSync.hpp"
#include "zarnlib/rxEndpoint.hpp"
#include "zarnlib/sampleChecks.hpp"
#include "zarnlib/statistics.hpp"
#include "zarnlib/streamState.hpp"
#include "zarnlib/tipTiltDataSync.hpp"
#include "zarnlib/zarnThread.hpp"

#include <cstdint>
#include <future>
#include <memory>

namespace vorn::zarn {

class M5Input : public RxThread, public RxQuilp {
 public:
  // Builds the thread "M5Input" and its endpoint, then obtains PfsTargetDataSync,
  // AoM5PttActDataSync and M5InputDataSync, in this order. The runtime monitor must exist.
  // Configuration errors are thrown as the thread and endpoint throw them.
  explicit M5Input(const juv::configng::PykConfigInstanceNode& node, const M5Geometry& geometry = {});
  ~M5Input() override;

  void Work(std::promise<void>& startPromise) override;

  // M5 frame -> sky with the current pointing and the site latitude.
  defs::FloatVectorTT ApplyM52Sky(const defs::FloatVectorTT& tt) const;

  // Since construction, readable from any thread.
  std::uint64_t ReceiveErrors() const noexcept { return m_receiveErrors.Total(); }
  std::uint64_t NonFiniteSamples() const noexcept { return m_nonFinite.Total(); }

 private:
  const M5Geometry m_geometry;
  std::shared_ptr<PfsTargetDataSync> m_pfsTargetDataSync;
  std::shared_ptr<AoM5PttActDataSync> m_aoM5PttActDataSync;
  std::shared_ptr<M5InputDataSync> m_m5InputDataSync;
  std::shared_ptr<InputStreamState> m_streamState;   // m5.inbound
  std::shared_ptr<StatisticsBuffered> m_statistics;  // the M5 round trip
  RefusalCount m_receiveErrors;
  RefusalCount m_nonFinite;
};

}  // namespace vorn::zarn
