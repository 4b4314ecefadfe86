// The peko imaging-camera input: one region of interest of each 960 x 816 raw peko frame, cleaned
// (descrambled into 840 x 816, bias, dynamic bias and flat), corrected for bad pixels and centroided
// on the receive thread; the centroid error goes to the camera's "cent_err_resampler" (read by the
// field-stabilization input bridge) and, in simulation mode, to a shared-memory topic.
//
// Thread name "ImgPeko_<camera_id>". Configuration (the "vis_img" entry; besides the thread,
// receiver and camera keys of cameraInput.hpp and the peko receiver defaults of pekoInput.hpp):
//   "camera_id"              IMG_GP1, IMG_GP2, IMG_GP3 or IMG_PDS (required)
//   "cent_err_resampler"     resampler configuration id (default "default_resampler")
//   "cent_box", "refpos"     region width and height, reference x and y in the 840 x 816 frame
//   "centroiding_algorithm"  map (default centre of gravity); "bad_pixel_correction" map (optional)
//   "noise_removal"          map with "dark_path" and "flat_path" (required)
//   "sim_out", "shm_topic"   simulation output (default off; topic required when on)
// "centroiding_pool" must be absent or empty.
// Errors: another camera: ERROR log and std::runtime_error "<name>: Incorrect camera ID (for IMG):
// <camera>"; the errors of the imaging set-up (imgCameraInput.hpp) and of the blocks' factories.
//
// The first frame that any peko imaging input of the process processes is dumped with
// DumpFrameToFits (pekoInput.hpp); later frames are not.
#pragma once

#include "zarnlib/cameraInput/pekoInput.hpp"

namespace vorn::zarn {

class ImgPekoInput : public PekoInput<ImgCameraInput> {
 public:
  // The cleaned frame the region lives in.
  static constexpr std::uint16_t kImageColumns = 840;
  static constexpr std::uint16_t kImageRows = 816;

  explicit ImgPekoInput(const juv::configng::PykConfigInstanceNode& node);
  ~ImgPekoInput() override;

 protected:
  void DiagnoseFrame(const FrameBuffer& frame) const override;
};

}  // namespace vorn::zarn
