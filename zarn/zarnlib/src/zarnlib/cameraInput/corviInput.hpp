// CorviInput: receives the frames of one corvi imaging camera (240 x 240 pixels of 16 bits) as
// brox samples and hands each frame, unchanged, to the image-processing thread of the same camera
// through the camera's image slot (ImgDataSyncCorvi). It processes nothing itself.
//
// Configuration (a "guide_probe" "vis_img" entry whose "camera_type" is absent or not "peko"):
// "camera_id" (IMG_GP1, IMG_GP2, IMG_GP3 or IMG_PDS; required), "quilp_topic" (the stream's topic
// id; required), the thread keys ("busy", "cpu", "numa_buf_size", "timeout", default 0 us) and the
// receiver keys of rxEndpoint.hpp over these defaults: a 450000-byte receive buffer, 10 datagrams
// per receive call, 62 packets per sample, brox little-endian 2-byte data units, 8 bytes of leader
// extended information (the exposure time), 2 buffered samples. A busy thread ("busy": true) polls
// its socket until a datagram comes or the time-out passes, never sleeping in it. docs/corvi-input.md.
//
// Per receive: a time-out is silent; another receive error (a datagram that is not a sample of the
// stream) is counted as an invalid sample and logged at WARN ("ReceiveSample: <message>") the 1st,
// 10th, 100th ... time; a sample without leader or trailer is an invalid
// sample and leaves the slot untouched; a complete sample is copied into the slot (sample id, receive
// time as timestamp) under the slot's write lock, which wakes the image-processing thread, then
// counted as valid at its receive time with its (exposure, receive) pair in the camera's jitter
// statistics. A frame the image-processing thread has not taken yet is overwritten by the next one.
//
// Errors: a camera that is not an imaging camera is logged at ERROR and thrown as
// std::runtime_error "CorviInput: Invalid camera ID: <camera>"; an unknown camera name fails with
// std::out_of_range "map::at"; missing keys fail with the configuration library's errors.
// Threads: Work on the unit's own thread, the only writer of the slot. Hot path: the frame is
// received straight into the unit's buffer and copied once into the slot; nothing is allocated.
#pragma once

#include "configng/configNode.hpp"
#include "vorn/defs/enums.hpp"
#include "zarnlib/corviDataSync.hpp"
#include "zarnlib/rxEndpoint.hpp"
#include "zarnlib/sampleChecks.hpp"
#include "zarnlib/statistics.hpp"
#include "zarnlib/streamState.hpp"
#include "zarnlib/zarnThread.hpp"

#include <cstdint>
#include <future>
#include <memory>
#include <string>

namespace vorn::zarn {

class CorviInput : public RxThread, public RxBrox {
 public:
  static constexpr std::uint64_t kRxbufSize = 450000;
  static constexpr std::uint16_t kPackets = 62;  // leader, 60 payload packets of 1920 bytes, trailer
  static constexpr std::uint8_t kLeaderExtSize = 8;

  // Builds the thread "Corvi_<camera_id>" and its brox receiver, then obtains the camera's image
  // slot (with this thread's busy choice) and its monitor records. The runtime monitor must exist.
  explicit CorviInput(const juv::configng::PykConfigInstanceNode& node);
  ~CorviInput() override;

  void Work(std::promise<void>& startPromise) override;

  defs::Camera GetCamera() const noexcept { return m_camera; }
  // Receive errors other than time-outs since construction, readable from any thread.
  std::uint64_t ReceiveErrors() const noexcept { return m_receiveErrors.Total(); }

 private:
  defs::Camera m_camera;
  std::unique_ptr<VisImgDataCorvi> m_frame;         // the frame being received (brox payload)
  std::shared_ptr<ImgDataSyncCorvi> m_slot;         // shared with the image-processing thread
  std::shared_ptr<Statistics> m_statistics;         // the camera's inbound jitter statistics
  std::shared_ptr<InputStreamState> m_streamState;  // the camera's inbound stream
  RefusalCount m_receiveErrors;
};

// The image slot of an imaging camera (made with the busy choice when nobody asked for it yet). A
// camera without one (a wavefront sensor) is logged at ERROR and thrown as std::runtime_error
// "<unit>: Invalid camera ID: <camera>".
std::shared_ptr<ImgDataSyncCorvi> GetCorviImageSlot(defs::Camera camera, bool busy, const std::string& unit);

}  // namespace vorn::zarn
