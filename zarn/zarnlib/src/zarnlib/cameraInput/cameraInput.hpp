// The common base of the threads that receive camera frames over brox: one placed, memory-locked
// receive thread (RxThread) with its own brox receiver (RxBrox), bound to one camera, with two frame
// buffers and a NUMA worker pool that processes the frames.
//
// Receive loop (Work): each call of the concrete input's Receive fills the spare buffer (the one
// that is not active). A complete frame whose leader status is 0 is valid: its exposure time,
// receive time and sample id are stamped onto its buffer; the loop waits for the previous round
// (counting a late round when one was still running), makes the new buffer the active one and runs
// one round on the pool: every worker's task, the main-thread task on this thread, then the
// completion task. Receive time-outs are silent; other receive errors, and a frame with its leader
// or trailer missing or a non-zero status, count an invalid sample at the current time.
//
// A round's slope subtasks (ComputeSlopesSubtask) clean their share of the regions of noise and bad
// pixels and centroid them; the completion task, supplied by the concrete input, turns the slopes
// into the camera's outputs. Tasks read the frame and its stamp through UseActiveFrame and
// RoundStamp, so a round always sees its own frame's exposure time and sample id, even when the
// next frame has already arrived.
//
// Log: a frame's lines are paced so that no sender can make one line per frame. A receive error
// ("<name>: ReceiveSample: <message>") and a frame with a non-zero status ("<name>: ReceiveSample:
// BROX status: <c>") are wrong input: DEBUG the 1st, 10th, 100th ... time. The DEBUG lines of every
// valid frame ("<name>: Received frame at ...", the concrete input's "Processed ... frame at ..." and
// "Sending simulation output") are bounded lines (skolt/boundedLine.hpp): at most 20 a second of
// each, the rest counted and summed up. Frames that come faster than the rounds end ("<name>:
// ComputeSlopes: Centroiding task has not completed on time", "<name>: Buffer not ready, skipping
// frame") are repeating conditions (skolt/repeatingCondition.hpp): DEBUG the first time, then at
// most once a minute with the count since the line before.
//
// Configuration (the camera's node, besides the thread keys and the receiver keys of rxEndpoint.hpp):
// "camera_id" (a camera name, required; an unknown name fails with std::out_of_range "map::at"),
// "centroiding_pool" (a sequence of worker entries, numaThreadPool.hpp; absent: no worker), and the
// receive time limit "timeout" (a duration text, default 0).
//
// Threads: Work and, for imaging cameras, the whole round run on the receive thread; worker tasks
// and the completion task (wavefront sensors) on the pool. SetCOptions / GetCOptions (and the
// imaging region commands) come from one command thread, one at a time. Each subtask's shared mutex
// separates processing (exclusive, once per frame) from the commands.
// Buffer rule: Receive writes only the spare buffer; a task that reads the active buffer counts
// itself in the frames-in-use count while it does (UseActiveFrame); the receive thread changes the
// active index only when that count is 0, right before it starts a round.
// Lifecycle: built by the thread set-up, started and stopped by the library; Work waits for a round
// in progress before it returns, so no task runs once the thread has been stopped. Destroy only
// after Stop.
// Hot path: nothing is allocated after construction (log texts aside).
#pragma once

#include "zarnlib/rxEndpoint.hpp"
#include "zarnlib/sampleChecks.hpp"
#include "zarnlib/statistics.hpp"
#include "zarnlib/streamState.hpp"
#include "zarnlib/zarnThread.hpp"

#include "configng/configNode.hpp"
#include "fenwa/brox.hpp"
#include "hirlo/hirlo.hpp"
#include "shmif/futex.hpp"
#include "shmif/shmIf.hpp"
#include "shmif/shmRt.hpp"
#include "skolt/logger.hpp"
#include "skolt/repeatingCondition.hpp"
#include "vorn/common/numaThreadPool.hpp"
#include "vorn/defs/enums.hpp"
#include "vorn/defs/sampleTypes.hpp"
#include "vorn/image_processing/badPixelCorrection.hpp"
#include "vorn/image_processing/centroiding.hpp"
#include "vorn/image_processing/centroidingOptions.hpp"
#include "vorn/image_processing/noiseRemoval.hpp"
#include "vorn/image_processing/raise.hpp"
#include "vorn/image_processing/regionSweep.hpp"
#include "vorn/image_processing/roi.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

namespace vorn::zarn {

// The exposure time, receive time and sample id of one valid frame, kept with its buffer.
struct FrameStamp {
  hirlo::Hirlo::time_point exposure_time{};
  hirlo::Hirlo::time_point receive_time{};  // TAI time at which the frame was complete
  defs::sample_id_t sample_id = 0;
};

class CameraInput : public RxThread, public RxBrox {
 public:
  // A frame: its pixels (width x height, 32-byte aligned) and the read-out window a receive may set.
  using FrameBuffer = std::pair<defs::AlignedFrame<std::uint16_t>, std::optional<image_processing::Window>>;
  using ReceiveResult = std::pair<std::error_code, fenwa::v1::brox::Receiver::Sample>;

  // The unit of work of one worker: regions [start, stop) of the camera's region list, with its own
  // noise removal, bad-pixel correction (may be empty) and centroiding. Movable; owns what it points
  // to. The region list must outlive it and keep its size.
  class ComputeSlopesSubtask {
   public:
    // Refuses start >= stop or stop > regions.size(): ERROR log and std::runtime_error
    // "ComputeSlopesSubtask: start/stop misconfiguration". noiseRemoval and centroiding must not be
    // empty.
    ComputeSlopesSubtask(std::unique_ptr<image_processing::NoiseRemovalBase> noiseRemoval,
                         std::unique_ptr<image_processing::bad_pixel_correction_block> badPixelCorrection,
                         std::unique_ptr<image_processing::Centroiding<float>> centroiding, std::size_t start,
                         std::size_t stop, std::span<const image_processing::Roi> regions);

    // Cleans and centroids the subtask's regions of one frame (exclusive lock for the whole range).
    // With bad-pixel correction the noise is removed from each region enlarged by one pixel first,
    // so that every corrected pixel's neighbourhood is clean. The work follows the subtask's
    // RegionSweep (each needed row cleaned once, regions measured band by band), which gives the
    // slopes of doing it region by region.
    void ComputeSlopes(const FrameBuffer& frame);
    // Copies the slopes of [start, min(stop, out.size())) into out at the same indices (shared lock).
    void CopySlopes(std::span<defs::Slope> out) const;
    // The current algorithm's options (shared lock).
    image_processing::CentroidingOptions GetOptions() const;

    std::size_t Start() const noexcept { return m_start; }
    std::size_t Stop() const noexcept { return m_stop; }

   private:
    friend class CameraInput;
    friend class ImgCameraInput;

    std::size_t m_start;
    std::size_t m_stop;
    std::span<const image_processing::Roi> m_regions;  // the camera's whole list
    std::unique_ptr<std::shared_mutex> m_lock;         // guards the algorithm objects and the slopes
    std::vector<defs::Slope> m_slopes;                 // one per region of the whole list; [start, stop) written
    std::unique_ptr<image_processing::NoiseRemovalBase> m_noiseRemoval;                  // owns the cleaned frame
    std::unique_ptr<image_processing::bad_pixel_correction_block> m_badPixelCorrection;  // may be empty
    std::unique_ptr<image_processing::Centroiding<float>> m_centroiding;                 // replaced by SetCOptions
    image_processing::RegionSweep m_sweep;  // planned from the regions; planned again when a region changes
  };

  // The camera's centroid records written into a shared-memory topic in simulation mode
  // (T = defs::CentroidError or defs::WfsTopic). TrySend always overwrites the topic's slot with the
  // first (registered size) bytes of the record, advances the segment's write counter and wakes every
  // reader: it neither waits for a reader nor for the previous sample to be read.
  // Errors (construction): the registry's and the segment's (unknown topic, not SHM_RT, an existing
  // segment of another size), and a topic registered with more bytes than the record holds: ERROR
  // log and std::runtime_error "SimulatorOutput: topic <name> carries <m> bytes, more than the <n>
  // bytes of its record".
  // Threads: TrySend from one thread at a time. Hot path: one copy, one atomic add, one futex wake.
  template <class T>
  class SimulatorOutput {
   public:
    SimulatorOutput(const std::string& topic)
        : m_writer(m_registry, CheckedTopic(m_registry, topic), common::shmif::ShmRole::kCreator) {}
    SimulatorOutput(const SimulatorOutput&) = delete;
    SimulatorOutput& operator=(const SimulatorOutput&) = delete;

    void TrySend(const T& sample) noexcept {
      VORN_LOG_TRACE("PekoInput simulation mode, sending data");
      m_writer.Overwrite(&sample);
      VORN_LOG_TRACE("PekoInput simulation mode, data sent OK");
    }

    const std::string& SegmentName() const noexcept { return m_writer.Name(); }

   private:
    static const std::string& CheckedTopic(const common::shmif::ShmIf& registry, const std::string& topic) {
      const std::size_t size = registry.GetQueueSize(topic);
      if (size > sizeof(T)) FailRecordSize(topic, size, sizeof(T));
      return topic;
    }

    common::shmif::ShmIf m_registry;
    common::shmif::ShmWriterRT m_writer;
  };

  // Builds the thread (receive time limit 0 unless "timeout" says otherwise), the brox receiver over
  // the given defaults, reads "camera_id", allocates both frame buffers (width x height pixels, zero,
  // no window) and starts the pool's workers. Throws the errors of those steps.
  CameraInput(const std::string& name, const juv::configng::PykConfigInstanceNode& node,
              const fenwa::v1::UdpRxSocket::Config& udpDefaults,
              const fenwa::v1::quilp::Receiver::Config& quilpDefaults,
              const fenwa::v1::brox::Receiver::Config& broxDefaults, std::size_t width, std::size_t height);
  ~CameraInput() override;

  // The receive loop (see above). A concrete input overrides it only to do a step of its own first.
  void Work(std::promise<void>& started) override;
  // The input's thread and each worker of its pool, every one with the camera's stream.
  void ListLoops(std::vector<LoopWatch::Unit>& units) const override;

  // Receives one frame into the spare buffer: the error code and the brox sample (leader and trailer,
  // either may be missing). The leader stays valid until Work releases it.
  virtual ReceiveResult Receive() = 0;
  // The exposure time of the frame that Receive just delivered.
  virtual hirlo::Hirlo::time_point ExposureTime() const = 0;

  // Replaces every subtask's centroiding: 1 thresholded (threshold), 2 N brightest pixels
  // (nbrightest, rank-weighted), 3 centre of gravity, each with the image size and saturation of the
  // algorithm it replaces. Another code: ERROR log and std::runtime_error "<name>: Undefined
  // centroiding algorithm: <code>"; code 2 with 0 pixels: std::invalid_argument "SetNBrightest:
  // nbrightest must not be 0". A refused call changes nothing.
  void SetCOptions(std::size_t algorithm, float threshold, std::size_t nbrightest);
  // The first subtask's algorithm: (1, threshold, 0), (2, 0, nbrightest) or (3, 0, 0).
  std::tuple<std::size_t, float, std::size_t> GetCOptions() const;

  defs::Camera GetCamera() const noexcept { return m_camera; }
  std::size_t GetWorkerCount() const noexcept { return m_pool.GetWorkerCount(); }

  // The receiver settings camera inputs start from (node keys override them): a receive buffer of
  // rxbufSize bytes, 10 datagrams per receive call, any quilp topic, up to `packets` packets per
  // sample, brox little-endian data units of 2 bytes, leaderExtSize bytes of leader extended
  // information, no trailer extended information or padding, 2 buffered samples, and one spare
  // frame of frameBytes in the brox receiver, for a frame received while the packets of another
  // sample hold the frame buffer (fenwa/brox.hpp); 0 sizes it at the first receive.
  static fenwa::v1::UdpRxSocket::Config CameraUdpDefaults(std::uint64_t rxbufSize);
  static fenwa::v1::quilp::Receiver::Config CameraQuilpDefaults(std::uint16_t packets);
  static fenwa::v1::brox::Receiver::Config CameraBroxDefaults(std::uint8_t leaderExtSize, std::uint64_t frameBytes);

  // Width and height of the frame buffers.
  std::size_t FrameWidth() const noexcept { return m_width; }
  std::size_t FrameHeight() const noexcept { return m_height; }

 protected:
  // The statistics and stream state of the camera's inbound stream, from the runtime monitor:
  // IMG_GP1 gp1_img ... IMG_PDS pds_img, WFS_GP1 gp1_wfs ... WFS_PDS pds_wfs.
  void AttachMonitor();

  // The buffer that Receive fills (index 1 - active).
  FrameBuffer& SpareFrame() noexcept { return m_frames[1 - m_activeFrame.load()]; }

  // Runs f(active frame) while counted in the frames-in-use count (also when f throws).
  template <class F>
  decltype(auto) UseActiveFrame(F&& f) const {
    struct InUse {
      std::atomic<std::size_t>& count;
      explicit InUse(std::atomic<std::size_t>& c) : count(c) { count.fetch_add(1); }
      ~InUse() { count.fetch_sub(1); }
    } inUse(m_framesInUse);
    return f(m_frames[m_activeFrame.load()]);
  }

  // Runs dump(active frame) as a reader of the active buffer; whatever it throws is one WARN
  // "<name>: frame dump failed: <what>": a diagnostic dump never costs the camera its frames.
  template <class F>
  void GuardedDump(F&& dump) const {
    try {
      UseActiveFrame(std::forward<F>(dump));
    } catch (const std::exception& e) {
      VORN_LOG_WARN("{}: frame dump failed: {}", GetName(), e.what());
    }
  }

  // The stamp of the frame that the current round processes. Valid inside the round's tasks: the
  // receive loop stamps only the spare buffer and flips the active index only between rounds.
  const FrameStamp& RoundStamp() const noexcept { return m_stamps[m_activeFrame.load()]; }

  // The receive time of the last valid frame (the receive thread's own record).
  hirlo::Hirlo::time_point LastValidReceiveTime() const noexcept { return m_receiveTime; }

  // Logs the text at ERROR and throws it as E; only throws it under a CallerLogsFailures (a command's
  // refusal, which LibMain logs once with the unit's name).
  template <class E = std::runtime_error, class... Args>
  [[noreturn]] static void Fail(fmt::format_string<Args...> format, Args&&... args) {
    const std::string text = fmt::format(format, std::forward<Args>(args)...);
    if (image_processing::FailuresLoggedWhereRaised()) VORN_LOG_ERROR("{}", text);
    throw E(text);
  }

  defs::Camera m_camera;
  hirlo::Hirlo::time_point m_exposureTime{};  // of the last valid frame (receive thread)
  hirlo::Hirlo::time_point m_receiveTime{};   // of the last valid frame (receive thread)
  defs::sample_id_t m_sampleId = 0;           // of the last valid frame (receive thread)
  // Filled by the concrete input before the thread starts; the number of regions never changes.
  std::vector<image_processing::Roi> m_regions;
  std::vector<ComputeSlopesSubtask> m_subtasks;
  std::array<FrameBuffer, 2> m_frames;
  std::array<FrameStamp, 2> m_stamps;                 // stamp of the frame held by each buffer
  mutable std::atomic<std::size_t> m_framesInUse{0};  // tasks reading the active buffer right now
  std::atomic<std::size_t> m_activeFrame{0};          // written only by the receive thread, between rounds
  common::NumaThreadPool m_pool;                      // its workers reference the subtasks: destroyed first
  std::shared_ptr<Statistics> m_statistics;           // set by AttachMonitor
  std::shared_ptr<InputStreamState> m_streamState;    // set by AttachMonitor

 private:
  [[noreturn]] static void FailRecordSize(const std::string& topic, std::size_t registered, std::size_t record);
  // One valid frame: stamp, wait for the previous round, flip, run a round, record it.
  void ProcessValidFrame(const fenwa::v1::Packet& leader);

  std::size_t m_width;
  std::size_t m_height;
  // The receive loop's lines (receive thread).
  RefusalCount m_receiveErrors;                // receive errors other than time-outs
  RefusalCount m_broxStatus;                   // complete frames with a non-zero leader status
  common::RepeatingCondition m_lateRounds;     // a round still running when the next frame came
  common::RepeatingCondition m_skippedFrames;  // a frame skipped: the active buffer still read
};

}  // namespace vorn::zarn
