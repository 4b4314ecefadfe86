/*
 * Binds the Peko receive path to the imaging pipeline: it accepts four imaging cameras and sets up
 * their processing with the Peko noise removal and the image limits, not the raw frame size.
 */
#include "zarnlib/cameraInput/imgPekoInput.hpp"

#include "zarnlib/cameraInput/frameDump.hpp"

namespace vorn::zarn {

ImgPekoInput::ImgPekoInput(const juv::configng::PykConfigInstanceNode& node)
    : PekoInput<ImgCameraInput>("ImgPeko_" + GetParam<std::string>(node, "camera_id"), node) {
  VORN_LOG_INFO("{}: Setting up VIS/IMG", GetName());
  switch (m_camera) {
    case defs::Camera::IMG_GP1:
    case defs::Camera::IMG_GP2:
    case defs::Camera::IMG_GP3:
    case defs::Camera::IMG_PDS: break;
    default: Fail("{}: Incorrect camera ID (for IMG): {}", GetName(), to_string(m_camera));
  }
  SetUpImaging(node, kImageColumns, kImageRows,
               [&node] { return image_processing::factory::CreatePekoNoiseRemoval(node, "noise_removal"); });
}

ImgPekoInput::~ImgPekoInput() = default;

void ImgPekoInput::DiagnoseFrame(const FrameBuffer& frame) const {
  // The flag is asked before anything else, so a frame is written only when Take grants it.
  if (PekoImagingDumpFlag().Take()) DumpFrameToFits(frame.first, m_camera, RoundStamp().sample_id);
}

}  // namespace vorn::zarn
