// The wavefront-sensor camera base: many regions of interest spread over the worker pool, one slope
// subtask per worker (each worker's task given with ProvisionTask under its index), and a completion
// task that the worker finishing last runs once per frame. The pool must have at least one worker.
//
// Errors: a pool without worker: ERROR log and std::runtime_error "<name>: No configuration for the
// centroiding pool, unable to compute slopes". Logs the pool size at DEBUG
// ("<name>: centroiding_pool size: <n>").
#pragma once

#include "zarnlib/cameraInput/cameraInput.hpp"

namespace vorn::zarn {

class WfsCameraInput : public CameraInput {
 public:
  WfsCameraInput(const std::string& name, const juv::configng::PykConfigInstanceNode& node,
                 const fenwa::v1::UdpRxSocket::Config& udpDefaults,
                 const fenwa::v1::quilp::Receiver::Config& quilpDefaults,
                 const fenwa::v1::brox::Receiver::Config& broxDefaults, std::size_t width, std::size_t height);
  ~WfsCameraInput() override;
};

}  // namespace vorn::zarn
