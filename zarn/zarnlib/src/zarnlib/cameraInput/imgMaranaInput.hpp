// The Marana imaging-camera input of the IMG_PDS channel: frames of up to 2048 x 2048 16-bit pixels,
// possibly a read-out window of the sensor, received packet by packet straight into the spare frame
// buffer, then processed like a peko imaging frame (imgCameraInput.hpp) with the Marana noise
// removal, which places the window's pixels in the full sensor frame.
//
// Leader extended information (28 bytes, big-endian): exposure time (hirlo transport time point),
// pixel data type (only 512 is accepted), window width, height, x offset, y offset (uint32 each).
//
// Receive, under one deadline (now + the thread's "timeout") for the whole sample:
//   leader (packets of another kind, and leaders whose extended information does not fit, skipped)
//   -> N data units in P packets: 2N above the 8,388,608-byte buffer is brox error 13; P <= 2 (no
//   payload packet) is brox error 6 -> P - 2 payload packets of Q = ceil(N / (P - 2)) units each (the
//   last the rest), each received into its place in arrival order; one whose data offset is not its
//   place is brox error 15 -> the data must add up to N units (brox error 6) ending at unit N (brox
//   error 15) -> trailer -> data type 512, window inside 2048 x 2048 and no larger than the data
//   received (each else std::errc::invalid_argument, and a WARN of its kind the 1st, 10th, 100th
//   ... time) -> the buffer's window is set.
// Every packet after the leader must be of the leader's sample: the same sample id, time stamp,
// topic and frame count (the brox receiver's sample in progress, brox.hpp). A packet of another
// sample, a new leader included, ends the sample (no error, no packets: counted invalid) and is kept
// for the next receive, so a leader from another sender never lends its exposure time or window to
// a frame. The sample ends with the receive, however it ends; the packets of the last four samples
// ended so are ignored (the receiver's IgnoredFrames), so a sample sent again, or its late packets,
// are never taken for a frame.
// While the deadline has not passed, packets of another kind of the same sample are skipped; once it
// has, the receive answers std::errc::timed_out and the partial sample is dropped silently.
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
