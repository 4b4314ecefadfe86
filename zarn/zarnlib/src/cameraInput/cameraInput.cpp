/*
 * Computes centroid slopes from camera frames on a worker pool while the receive thread goes on to
 * the next frame. Two frame buffers alternate: ProcessValidFrame stamps the spare one, waits for
 * the previous round, then flips m_activeFrame and starts a new round. Each ComputeSlopesSubtask
 * covers a range of regions and guards its slopes and algorithm with its own lock, so results can
 * be copied and algorithms replaced while the input runs.
 */
#include "zarnlib/cameraInput/cameraInput.hpp"

#include "zarnlib/runtimeMonitor.hpp"
#include "zarnlib/zarnUtils.hpp"

#include "skolt/boundedLine.hpp"

#include <gsl/span>

#include <algorithm>
#include <cassert>
#include <mutex>

namespace vorn::zarn {

namespace ip = vorn::image_processing;

// ---------------------------------------------------------------- ComputeSlopesSubtask

CameraInput::ComputeSlopesSubtask::ComputeSlopesSubtask(
    std::unique_ptr<ip::NoiseRemovalBase> noiseRemoval,
    std::unique_ptr<ip::bad_pixel_correction_block> badPixelCorrection,
    std::unique_ptr<ip::Centroiding<float>> centroiding, std::size_t start, std::size_t stop,
    std::span<const ip::Roi> regions)
    : m_start(start),
      m_stop(stop),
      m_regions(regions),
      m_lock(std::make_unique<std::shared_mutex>()),
      m_slopes(regions.size()),
      m_noiseRemoval(std::move(noiseRemoval)),
      m_badPixelCorrection(std::move(badPixelCorrection)),
      m_centroiding(std::move(centroiding)) {
  // The range is half open: with 100 regions, 50 to 100 is accepted, while 50 to 50 (empty) and 50
  // to 101 (past the end) are refused.
  if (start >= stop || stop > regions.size()) Fail("ComputeSlopesSubtask: start/stop misconfiguration");
  assert(m_noiseRemoval && m_centroiding);
  // Built in the body because it needs the bad pixel correction already moved into its member.
  // That pointer may be null; the noise removal and the centroiding may not.
  m_sweep = ip::RegionSweep(regions, start, stop, m_badPixelCorrection.get());
}

void CameraInput::ComputeSlopesSubtask::ComputeSlopes(const FrameBuffer& frame) {
  m_noiseRemoval->InvalidateCache();
  // Held exclusively for the whole sweep: CopySlopes cannot see slopes of two frames mixed within
  // this subtask, and SetCOptions cannot swap the algorithm in the middle of it.
  std::unique_lock lock(*m_lock);
  m_sweep.Run(gsl::span<const std::uint16_t>(frame.first.data(), frame.first.size()), frame.second, *m_noiseRemoval,
              m_badPixelCorrection.get(), *m_centroiding, m_slopes);
}

void CameraInput::ComputeSlopesSubtask::CopySlopes(std::span<defs::Slope> out) const {
  std::shared_lock lock(*m_lock);
  // Each subtask writes only its own part of the shared output, at the same indices as in
  // m_slopes, so several can fill one span. With start 50, stop 100 and an output of 80 elements,
  // 50 to 79 are written; an output of 50 or fewer gets nothing.
  const std::size_t end = std::min(m_stop, out.size());
  for (std::size_t i = m_start; i < end; ++i) out[i] = m_slopes[i];
}

ip::CentroidingOptions CameraInput::ComputeSlopesSubtask::GetOptions() const {
  std::shared_lock lock(*m_lock);
  return ip::GetCentroidingOptions(m_centroiding.get());
}

// ---------------------------------------------------------------- CameraInput

CameraInput::CameraInput(const std::string& name, const juv::configng::PykConfigInstanceNode& node,
                         const fenwa::v1::UdpRxSocket::Config& udpDefaults,
                         const fenwa::v1::quilp::Receiver::Config& quilpDefaults,
                         const fenwa::v1::brox::Receiver::Config& broxDefaults, std::size_t width, std::size_t height)
    : RxThread(name, node, "", std::chrono::microseconds(0)),
      RxBrox(node, udpDefaults, quilpDefaults, broxDefaults, GetMemoryResource(), DescriptionRef()),
      m_camera(defs::CameraFromName(GetParam<std::string>(node, "camera_id"))),
      m_frames{FrameBuffer{defs::AlignedFrame<std::uint16_t>(width * height, 0), std::nullopt},
               FrameBuffer{defs::AlignedFrame<std::uint16_t>(width * height, 0), std::nullopt}},
      m_pool(node, "centroiding_pool", IsBusy()),
      m_width(width),
      m_height(height) {}

CameraInput::~CameraInput() = default;

fenwa::v1::UdpRxSocket::Config CameraInput::CameraUdpDefaults(std::uint64_t rxbufSize) {
  fenwa::v1::UdpRxSocket::Config c;
  c.rxbuf_size = rxbufSize;
  c.recv_batch = 10;
  return c;
}

fenwa::v1::quilp::Receiver::Config CameraInput::CameraQuilpDefaults(std::uint16_t packets) {
  fenwa::v1::quilp::Receiver::Config c;
  c.topic_id = 0;
  c.num_frames = packets;
  c.buf_packets = 0;
  c.checksum_force_ignore = false;
  return c;
}

fenwa::v1::brox::Receiver::Config CameraInput::CameraBroxDefaults(std::uint8_t leaderExtSize,
                                                                std::uint64_t frameBytes) {
  fenwa::v1::brox::Receiver::Config c;
  c.endianness = fenwa::v1::brox::kLittleEndian;
  c.leader_extended_info_size = leaderExtSize;
  c.trailer_extended_info_size = 0;
  c.leading_padding_size = 0;
  // Two bytes match the std::uint16_t pixels of the frame buffers.
  c.data_unit_size = 2;
  c.buf_samples = 2;
  c.spare_payload_size = frameBytes;
  return c;
}

void CameraInput::FailRecordSize(const std::string& topic, std::size_t registered, std::size_t record) {
  Fail("SimulatorOutput: topic {} carries {} bytes, more than the {} bytes of its record", topic, registered, record);
}

// The constructor leaves the monitor pointers unset, so this has to run before the thread starts
// for its samples to be counted. Until then the null checks in Work and ProcessValidFrame skip the
// recording.
void CameraInput::AttachMonitor() {
  auto inbound = RuntimeMonitor::GetInstance().GetCameraInbound(m_camera);
  m_statistics = std::move(inbound.statistics);
  m_streamState = std::move(inbound.state);
  Feeds(m_streamState);
}

void CameraInput::ListLoops(std::vector<LoopWatch::Unit>& units) const {
  Thread::ListLoops(units);
  // A worker held holds the camera's frames: its stream is stale as the input's own stall makes it.
  for (const auto& worker : m_pool.GetWorkerProgress()) {
    units.push_back({worker.name, worker.mark, GetLongestWait(), GetStreams()});
  }
}

void CameraInput::Work(std::promise<void>& started) {
  started.set_value();
  while (Pass()) {
    auto [error, sample] = Receive();
    if (error) {
      // A timeout leaves no trace in the monitor; other errors count as invalid samples, though
      // only some of them are logged.
      if (error != std::errc::timed_out) {
        if (m_streamState) m_streamState->RecordInvalidSample(hirlo::Hirlo::now());
        if (m_receiveErrors.Count()) VORN_LOG_DEBUG("{}: ReceiveSample: {}", GetName(), error.message());
      }
    } else if (sample.leader && sample.trailer && sample.leader->Status() == 0) {
      // The leader is lent by reference and has to stay held until this call returns, which is why
      // the handles are reset only at the end of the pass.
      ProcessValidFrame(*sample.leader);
    } else {
      // At the time it came, as every other sample: the stream's intervals and rate include it.
      if (m_streamState) m_streamState->RecordInvalidSample(hirlo::Hirlo::now());
      if (sample.leader && sample.trailer && m_broxStatus.Count()) {
        VORN_LOG_DEBUG("{}: ReceiveSample: BROX status: {}", GetName(), static_cast<char>(sample.leader->Status()));
      }
    }
    sample.trailer.reset();
    sample.leader.reset();
  }
  // A round still running on the workers ends before the thread does, so that no task outlives Work.
  m_pool.Wait();
}

void CameraInput::ProcessValidFrame(const fenwa::v1::Packet& leader) {
  // Taken before the wait for the workers, so a late round does not shift the receive time of this
  // frame.
  m_receiveTime = hirlo::Hirlo::now();
  m_exposureTime = ExposureTime();
  m_sampleId = leader.SampleId();
  VORN_LOG_BOUNDED_DEBUG("{}: Received frame at {}, sample_id = {}, exposure_ts = {}", GetName(),
                         GetTaiTimeString(m_receiveTime), m_sampleId, GetTaiTimeString(m_exposureTime));
  // The spare buffer is not read by any task: its stamp can be written while a round still runs.
  m_stamps[1 - m_activeFrame.load()] = FrameStamp{m_exposureTime, m_receiveTime, m_sampleId};

  // The previous round has to be over before m_activeFrame changes, or its tasks could move to
  // another buffer halfway through. A true result means that the round was late.
  if (m_pool.Wait()) {
    if (m_statistics) m_statistics->CountLateCentroiding();
    if (const auto r = m_lateRounds.Seen(); r.line != common::RepeatingCondition::Line::kNone) {
      VORN_LOG_DEBUG("{}: ComputeSlopes: Centroiding task has not completed on time{}", GetName(), common::RepeatNote(r));
    }
  }
  // A buffer is still held although the round is over, so the flip is skipped. The active frame
  // stays in place, and the stamp just written to the spare is overwritten by the next valid
  // frame.
  if (m_framesInUse.load() != 0) {
    if (const auto r = m_skippedFrames.Seen(); r.line != common::RepeatingCondition::Line::kNone) {
      VORN_LOG_DEBUG("{}: Buffer not ready, skipping frame{}", GetName(), common::RepeatNote(r));
    }
  } else {
    // With buffer 0 active, the new frame's stamp went to index 1; the flip makes 1 active for the
    // workers and leaves 0 as the spare. The flip comes before Run so that the round starts on the
    // new frame.
    m_activeFrame.store(1 - m_activeFrame.load());
    m_pool.Run();
  }
  // A skipped frame is counted here as well: these figures describe what arrived, not what was
  // centroided.
  if (m_statistics) m_statistics->Update(m_exposureTime, m_receiveTime);
  if (m_streamState) m_streamState->RecordValidSample(m_receiveTime);
}

void CameraInput::SetCOptions(std::size_t algorithm, float threshold, std::size_t nbrightest) {
  // The full std::size_t value is checked before the cast to 32 bits below, so a large code cannot
  // be cut down to an accepted one.
  if (algorithm != ip::kCentroidingThresholded && algorithm != ip::kCentroidingNBrightest &&
      algorithm != ip::kCentroidingCentreOfGravity) {
    Fail("{}: Undefined centroiding algorithm: {}", GetName(), algorithm);
  }
  // Every successor is built before the first one replaces its predecessor, so a refused option
  // leaves every subtask as it was. Only this (command) thread replaces algorithms, so reading the
  // current geometry needs no lock; the swap itself is done under each subtask's lock.
  std::vector<std::unique_ptr<ip::Centroiding<float>>> successors;
  successors.reserve(m_subtasks.size());
  for (const ComputeSlopesSubtask& subtask : m_subtasks) {
    // Each successor is created from the algorithm of its own subtask, because subtasks cover
    // different regions and cannot share one.
    successors.push_back(ip::CreateCentroidingFromOptions<float>(static_cast<std::uint32_t>(algorithm), threshold,
                                                                 nbrightest, *subtask.m_centroiding));
  }
  for (std::size_t i = 0; i < m_subtasks.size(); ++i) {
    // Subtasks are switched one by one, so a round running meanwhile may use the old algorithm in
    // some and the new one in others. Each sweep by itself uses a single algorithm.
    std::unique_lock lock(*m_subtasks[i].m_lock);
    m_subtasks[i].m_centroiding.swap(successors[i]);
  }
  // The replaced algorithms are destroyed here, outside the locks.
}

std::tuple<std::size_t, float, std::size_t> CameraInput::GetCOptions() const {
  // Fail must not return here, since front() on an empty container is undefined.
  if (m_subtasks.empty()) Fail("{}: GetCOptions: no centroiding subtask", GetName());
  // The first subtask speaks for all of them, as SetCOptions gives every subtask the same options.
  const ip::CentroidingOptions options = m_subtasks.front().GetOptions();
  return {options.code, options.threshold, options.nbrightest};
}

}  // namespace vorn::zarn
