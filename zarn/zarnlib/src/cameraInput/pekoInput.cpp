/*
 * Receives Peko frames for both the imaging and the wavefront sensor inputs, and writes diagnostic
 * dumps of them. Receive fills the exposure time and the spare frame in one call; ExposureTime
 * then converts what the last Receive stored.
 */
#include "zarnlib/cameraInput/pekoInput.hpp"

#include "zarnlib/cameraInput/frameDump.hpp"

#include "vorn/common/fits.hpp"
#include "vorn/image_processing/descrambler.hpp"

#include <fmt/format.h>
#include <gsl/span>

namespace vorn::zarn {

// The last brox default counts bytes, two for each raw pixel: 960 x 816 pixels make 1566720 bytes.
template <class Base>
PekoInput<Base>::PekoInput(const std::string& name, const juv::configng::PykConfigInstanceNode& node)
    : Base(name, node, CameraInput::CameraUdpDefaults(kPekoRxbufSize), CameraInput::CameraQuilpDefaults(kPekoPackets),
           CameraInput::CameraBroxDefaults(kPekoLeaderExtSize, 2 * kPekoRawColumns * kPekoRawRows), kPekoRawColumns, kPekoRawRows) {}

template <class Base>
PekoInput<Base>::~PekoInput() = default;

template <class Base>
CameraInput::ReceiveResult PekoInput<Base>::Receive() {
  CameraInput::FrameBuffer& spare = this->SpareFrame();
  // Both spans view the destination objects themselves, so the receiver writes into them without a
  // copy in between.
  const auto exposure = std::as_writable_bytes(std::span(&m_exposure, 1));
  const auto pixels = std::as_writable_bytes(std::span(spare.first.data(), spare.first.size()));
  return this->m_brox_receiver->ReceiveSample(exposure, pixels, {}, this->GetTimeout());
}

template <class Base>
hirlo::Hirlo::time_point PekoInput<Base>::ExposureTime() const {
  return m_exposure.ToTimePoint();
}

// The template's members are defined in this source file, so each base class in use needs its
// instantiation here; another one would fail to link.
template class PekoInput<ImgCameraInput>;
template class PekoInput<WfsCameraInput>;

template <>
void DumpFrameToFits<std::uint16_t>(const defs::AlignedFrame<std::uint16_t>& frame, defs::Camera camera,
                                    std::uint32_t sample_id) {
  const auto number = static_cast<std::uint32_t>(camera);
  const std::string scrambled = fmt::format("/tmp/peko_input_{}_{}_scrambled.fits", number, sample_id);
  const std::string unscrambled = fmt::format("/tmp/peko_input_{}_{}_unscrambled.fits", number, sample_id);
  // The FITS layer refuses a frame of another size than 960 x 816 before anything is written.
  WriteFrameDump(scrambled, frame, kPekoRawColumns, kPekoRawRows);

  // The descrambled image has its own dimensions, so the second dump uses the descrambler's
  // constants.
  image_processing::PekoDescrambler<std::uint16_t, std::uint16_t> descrambler;
  descrambler.Descramble(gsl::span<const std::uint16_t>(frame.data(), frame.size()), std::nullopt);
  const auto& image = descrambler.GetOutput();
  WriteFrameDump(unscrambled, image, image_processing::kPekoOutColumns, image_processing::kPekoOutRows);
}

}  // namespace vorn::zarn
