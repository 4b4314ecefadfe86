// The imaging-camera base (peko and Marana imaging inputs): one region of interest, centroided on the
// receive thread itself, so the worker pool must have no worker. It also carries the imaging
// pipeline both imaging inputs share:
//   - set-up (SetUpImaging): the camera's centroid-error resampler ("cent_err_resampler", instance =
//     camera number), its monitor records, the region from "cent_box" (w, h) and "refpos" (x, y),
//     one slope subtask from "centroiding_algorithm", "bad_pixel_correction" and the concrete
//     input's noise removal, the frame task and the completion task, and, when "sim_out" is true,
//     the simulation output on "shm_topic";
//   - per frame, on the receive thread: the frame task centroids the region; the completion task
//     adds the centroid error (the frame's exposure time and sample id, slope 0) to the resampler,
//     runs the concrete input's one-shot dump and, in simulation mode, writes the simulation output.
//     A dump that fails is one WARN; the frame goes on.
//   - Work first discards what the resampler still holds from an earlier run.
//
// Region commands: SetRoi replaces region 0 with the box of width x height around (ref_x, ref_y)
// (corners truncated toward zero, checked in signed arithmetic before any 16-bit conversion) under
// the subtask's lock; a box outside the image or without a pixel (a width or height of 0) is
// refused with std::runtime_error (MakeRoi's text)
// and region 0 stays. GetRefPos and GetRoiSize read region 0 (command thread only, like SetRoi).
//
// Errors: a configured pool worker: ERROR log and std::runtime_error "<name>: Centroiding pool is
// configured but not used for VIS/IMG processing"; the set-up's configuration errors pass on.
#pragma once

#include "zarnlib/cameraInput/cameraInput.hpp"

#include "vorn/signal_processing/resampler.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace vorn::zarn {

class ImgCameraInput : public CameraInput {
 public:
  ImgCameraInput(const std::string& name, const juv::configng::PykConfigInstanceNode& node,
                 const fenwa::v1::UdpRxSocket::Config& udpDefaults,
                 const fenwa::v1::quilp::Receiver::Config& quilpDefaults,
                 const fenwa::v1::brox::Receiver::Config& broxDefaults, std::size_t width, std::size_t height);
  ~ImgCameraInput() override;

  // Empties the resampler, then runs the receive loop.
  void Work(std::promise<void>& started) override;

  void SetRoi(std::size_t width, std::size_t height, float ref_x, float ref_y);
  // Region 0's reference point, each coordinate truncated: (x, y).
  std::pair<std::size_t, std::size_t> GetRefPos() const;
  // Region 0's width and height.
  std::pair<std::size_t, std::size_t> GetRoiSize() const;

  // The box of width x height around (ref_x, ref_y) in a limit_x x limit_y image: corners
  // ref -/+ size / 2 in double precision, truncated toward zero (MakeRoi's checks and texts).
  static image_processing::Roi BoxAround(double width, double height, double ref_x, double ref_y, std::uint16_t limit_x,
                                         std::uint16_t limit_y);

 protected:
  using NoiseRemovalFactory = std::function<std::unique_ptr<image_processing::NoiseRemovalBase>()>;

  // The shared imaging set-up (see above), for an image of limit_x x limit_y pixels after noise
  // removal. Call from the concrete constructor once the camera has been checked.
  void SetUpImaging(const juv::configng::PykConfigInstanceNode& node, std::uint16_t limit_x, std::uint16_t limit_y,
                    const NoiseRemovalFactory& makeNoiseRemoval);

  // The concrete input's one-shot dump of a frame (run inside the completion task).
  virtual void DiagnoseFrame(const FrameBuffer& frame) const = 0;

  std::shared_ptr<signal_processing::Resampler<defs::CentroidError>> m_resampler;
  std::optional<SimulatorOutput<defs::CentroidError>> m_simulationOutput;  // only with "sim_out": true

 private:
  void FrameTask();
  void CompletionTask();
};

}  // namespace vorn::zarn
