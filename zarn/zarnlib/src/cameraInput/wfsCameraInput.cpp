/*
 * Adds one condition to the general camera input: construction fails unless the centroiding pool
 * has workers, because the slopes are computed on them.
 */
#include "zarnlib/cameraInput/wfsCameraInput.hpp"

namespace vorn::zarn {

WfsCameraInput::WfsCameraInput(const std::string& name, const juv::configng::PykConfigInstanceNode& node,
                               const fenwa::v1::UdpRxSocket::Config& udpDefaults,
                               const fenwa::v1::quilp::Receiver::Config& quilpDefaults,
                               const fenwa::v1::brox::Receiver::Config& broxDefaults, std::size_t width,
                               std::size_t height)
    : CameraInput(name, node, udpDefaults, quilpDefaults, broxDefaults, width, height) {
  VORN_LOG_DEBUG("{}: centroiding_pool size: {}", GetName(), GetWorkerCount());
  // Derived constructors rely on this when they divide regions among workers: WfsRegionSplit
  // returns no ranges for zero workers.
  if (GetWorkerCount() == 0) Fail("{}: No configuration for the centroiding pool, unable to compute slopes", GetName());
}

WfsCameraInput::~WfsCameraInput() = default;

}  // namespace vorn::zarn
