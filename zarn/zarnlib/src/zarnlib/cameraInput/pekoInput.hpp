// The receive layer of both peko inputs (Base = ImgCameraInput or WfsCameraInput): a raw peko frame
// of 960 x 816 16-bit pixels (scrambled read-out order) received whole by the brox receiver into the
// spare frame buffer, with the exposure time in the leader's 8-byte extended information (hirlo
// transport encoding).
//
// Receiver defaults (node keys override them, rxEndpoint.hpp): receive buffer 4,700,160 bytes (three
// raw frames), 10 datagrams per receive call, quilp topic 0 (any), 206 packets per sample, brox
// little-endian data units of 2 bytes, 8 bytes of leader extended information, no trailer extended
// information or padding, 2 buffered samples. Listen address, port and interface must come from the
// node.
//
// DumpFrameToFits writes one raw frame and its descrambled form (table
// "data/scrambling/peko_descrambling_vector.fits") to "/tmp/peko_input_<camera>_<sample id>_scrambled.fits"
// (960 x 816) and ".._unscrambled.fits" (840 x 816) as unsigned 16-bit images, each through
// WriteFrameDump (frameDump.hpp: never through a link, never over a file that is not our own).
//
// Threads: Receive and ExposureTime on the receive thread only.
#pragma once

#include "zarnlib/cameraInput/imgCameraInput.hpp"
#include "zarnlib/cameraInput/wfsCameraInput.hpp"

#include "hirlo/hirlo.hpp"

#include <cstddef>
#include <cstdint>

namespace vorn::zarn {

inline constexpr std::size_t kPekoRawColumns = 960;
inline constexpr std::size_t kPekoRawRows = 816;
inline constexpr std::uint64_t kPekoRxbufSize = 4'700'160;  // three raw frames
inline constexpr std::uint16_t kPekoPackets = 206;
inline constexpr std::uint8_t kPekoLeaderExtSize = 8;

template <class Base>
class PekoInput : public Base {
 public:
  // Builds Base with the peko receiver defaults and a 960 x 816 frame; the exposure field is 0.
  PekoInput(const std::string& name, const juv::configng::PykConfigInstanceNode& node);
  ~PekoInput() override;

  // One whole frame into the spare buffer (time limit: the thread's "timeout"); the receiver's
  // result unchanged.
  CameraInput::ReceiveResult Receive() override;
  hirlo::Hirlo::time_point ExposureTime() const override;

 private:
  hirlo::detail::TransportTimepoint m_exposure;  // leader extended information of the last frame
};

extern template class PekoInput<ImgCameraInput>;
extern template class PekoInput<WfsCameraInput>;

// Writes the raw frame (exactly 960 x 816 pixels) and its descrambled form; see above. A dump file
// that cannot be written safely is skipped with one WARN. Other failures (frame size, descrambling
// table, FITS writing) throw the error of the layer that failed.
template <class T>
void DumpFrameToFits(const defs::AlignedFrame<T>& frame, defs::Camera camera, std::uint32_t sample_id);

template <>
void DumpFrameToFits<std::uint16_t>(const defs::AlignedFrame<std::uint16_t>& frame, defs::Camera camera,
                                    std::uint32_t sample_id);

}  // namespace vorn::zarn
