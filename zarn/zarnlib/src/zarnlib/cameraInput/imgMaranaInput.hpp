// The Marana imaging-camera input of the IMG_PDS channel: frames of up to 2048 x 2048 16-bit pixels,
// possibly a read-out window of the sensor, received packet by packet straight into the spare frame
// buffer, then processed like a peko imaging frame (imgCameraInput.hpp) with the Marana noise
// removal, which places the window's pixels in the full sensor frame.
//
// Leader extended information (28 bytes, big-endian): exposure time (hirlo transport time point),
// pixel data type (only 512 is accepted), window width, height, x offset, y offset (uint32 each).
//
// Receive, within one time limit (the thread's "timeout") for the whole sample: the brox receiver's
// ReceiveSampleUpTo (fenwa/brox.hpp) assembles the frame's data units by their offsets at the start
// of the spare frame buffer (2N above its 8,388,608 bytes is brox error 13; offsets that do not tile
// N units are brox errors 6 and 15), the leader's sample id, time stamp, topic and frame count being
// those of every packet of the frame; then P <= 2 (no payload packet) is brox error 6, and the data
// type must be 512, the window inside 2048 x 2048 and no larger than the data received (each else
// std::errc::invalid_argument, and a WARN of its kind the 1st, 10th, 100th ... time); then the
// buffer's window is set. The extended information is that of the frame taken, never of a leader
// still waiting for its packets.
// The receiver assembles several samples at once, each in a place of its own, and hands out the
// first that is whole: a packet of another sample (another sender's leader, a frame whose tail was
// lost) before, between or after a frame's packets never costs the frame nor mixes into it. Such a
// sample is given up when a frame that began after it is taken (counted invalid: a receive error
// "sample incomplete"). The packets of the last eight samples taken, refused or given up are ignored
// (the receiver's IgnoredFrames), so a sample sent again, or its late packets, are never taken for a
// frame. A frame still incomplete when the time limit ends stays in progress for the next receive.
//
// Thread name "Marana_<camera_id>". Configuration as for the peko imaging input (imgPekoInput.hpp),
// with "camera_id" IMG_PDS only, "refpos" in the 2048 x 2048 frame and the Marana noise removal.
// Receiver defaults: receive buffer 25,165,824 bytes (three full frames), 10 datagrams per receive
// call, 943 packets per sample, brox little-endian 2-byte units, 28 bytes of leader extended
// information, 2 buffered samples.
// Errors: another camera: ERROR log and std::runtime_error "<name>: Incorrect camera ID (for IMG):
// <camera>"; the errors of the imaging set-up.
//
// The first frame that any Marana input of the process processes is written whole (2048 x 2048,
// the window not applied) to "/tmp/marana_input_<camera>_<sample id>.fits" through WriteFrameDump.
#pragma once

#include "zarnlib/cameraInput/imgCameraInput.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorn::zarn {

class ImgMaranaInput : public ImgCameraInput {
 public:
  static constexpr std::size_t kColumns = 2048;
  static constexpr std::size_t kRows = 2048;
  static constexpr std::size_t kBufferBytes = kColumns * kRows * 2;  // 8,388,608
  static constexpr std::uint32_t kPixelDataType = 512;
  static constexpr std::size_t kExtendedInfoSize = 28;
  static constexpr std::uint64_t kRxbufSize = 25'165'824;  // three full frames
  static constexpr std::uint16_t kPackets = 943;

  explicit ImgMaranaInput(const juv::configng::PykConfigInstanceNode& node);
  ~ImgMaranaInput() override;

  ReceiveResult Receive() override;
  // Bytes 0 to 7 of the extended information as a TAI time point.
  hirlo::Hirlo::time_point ExposureTime() const override;

 protected:
  void DiagnoseFrame(const FrameBuffer& frame) const override;

 private:
  std::uint32_t ExtendedInfoWord(std::size_t offset) const noexcept;

  std::array<std::byte, kExtendedInfoSize> m_extendedInfo{};  // of the last received sample
  // Frames refused for their format, per kind (receive thread).
  RefusalCount m_wrongDataTypes;
  RefusalCount m_windowsOutside;
  RefusalCount m_windowsBeyondData;
};

}  // namespace vorn::zarn
