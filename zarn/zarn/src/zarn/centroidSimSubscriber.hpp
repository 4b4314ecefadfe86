// The service's source of simulated centroids: a publish/subscribe subscriber of
// vorntypes::SimCentErrors that hands the published values to the library's field-stabilization
// and wavefront-sensor inputs (installed in vorn::zarn::SimSourceManager by the data context).
//
// Life: made disabled; ConfigureSim keeps the topic URI (an empty one stops and releases the
// subscriber; another one, while the subscription runs, is only logged); StartSim (the Enable action, before the library's threads start) loads the
// middleware binding "dds" with the property map, registers it, makes the subscriber and starts the
// reader thread "SimCentSub" (unplaced, a stack of dorsk::kThreadStackSize); from then on IsEnabled
// is true and the subscription lasts until the object is destroyed.
//
// The reader thread takes the samples as they arrive (it waits for them at most kReadWait at a
// time, so that it sees a stop) and checks each one there, off the library's real-time threads. A
// sample is refused, counted (DroppedSamples) and logged at WARN the 1st, 10th, 100th ... time when
//   - a centroid-error sequence is empty: "Simulated Centroid DDS Subscriber: a sample of <uri>
//     without a centroid error for every camera was dropped (<n> so far)";
//   - a sequence holds more than kMaxEntries entries, or its serialized form is larger than
//     kMaxSampleBytes (the reader drops it before converting it), or a value is inf or NaN or lies
//     outside what a centroid error can be (x and y within +-kMaxError pixels, flux 0 to kMaxFlux):
//     "Simulated Centroid DDS Subscriber: a sample of <uri> was dropped, the last sound one stays in
//     use: <reason> (<n> so far)", the reason naming the sequence, the entry, the field and the
//     value ("wfs_gp2[17].x is nan, not a finite value", "cent_err_pds[0].flux is 1e+38, outside 0
//     to 274873712640", "wfs_pds holds 100000 entries, more than the 1089 of the layout", "its
//     serialized form is larger than 131072 bytes: more entries than the layout holds").
// The last sound sample stays in use. It is made ready for the library's threads in one of a few
// buffers made at construction (LatestValue): centroid error k (guide probes 1 to 3, then the PDS)
// from the first element of the sample's k-th sequence, as slope x, y and flux; wavefront-sensor
// slope set k from the sample's (4 + k)-th sequence. A failed read is logged at ERROR ("Error getting
// sampled for sim subscriber <uri>, error: <text> (<n> so far)") the 1st, 10th, 100th ... time, and
// the thread waits kReadWait before it reads again.
//
// GetSimCentroids: without a subscriber false, filling nothing. With one, it copies the ready
// sample's four centroid errors into the outputs and its slopes of each set into the output set, up
// to the number of slopes the caller sized it for (the caller's size and the remaining slopes stay),
// and returns true, also when nothing new arrived (zeros before the first sound sample). It does
// not read the subscription, convert, allocate or wait. Time stamps and sample ids of the records
// stay 0.
//
// The bounds of a sound sample come from the cameras' geometry: a centroid error is the centroid's
// offset from the reference point of its region, both inside the frame, so no coordinate exceeds the
// widest frame of any camera input (the Marana's 2048 pixels; the other cameras' frames are 840 x
// 816), and no flux a whole such frame of saturated 16-bit pixels; a slope set holds at most the
// 33 x 33 regions of a wavefront sensor (defs::kMaxWfsSlopes), and so does any sequence of a sample.
// The reader keeps at most kReaderDepth samples waiting (keep last, one instance: a keyless topic),
// and converts none larger than kMaxSampleBytes, so an oversized sample costs neither a conversion
// nor memory beyond what Cyclone DDS held for it until the reader took it, and that memory goes back
// to the system (StartSim fixes glibc's mapping threshold at kOwnMappingFrom, for the process).
//
// Threads: ConfigureSim and StartSim in the main thread; the reader thread; GetSimCentroids and
// IsEnabled from any of the library's threads at once, without a lock.
#pragma once

#include "vorn/common/latestValue.hpp"
#include "vornTopics/vornTopics.hpp"
#include "wyv/ps/subscriber.hpp"
#include "wyv/wyv.hpp"
#include "zarnlib/sampleChecks.hpp"
#include "zarnlib/simSourceManager.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace zarn {

class CentroidSimSubscriber : public vorn::zarn::simulation::CentroidSimulator {
 public:
  using Properties = std::map<std::string, std::string>;

  // The bounds of a sound sample (see above).
  static constexpr std::size_t kMaxEntries = vorn::defs::kMaxWfsSlopes;
  static constexpr double kMaxError = 2048.0;                   // pixels
  static constexpr double kMaxFlux = 2048.0 * 2048.0 * 65535.0;  // counts
  // Above the serialized size of a sample with kMaxEntries in each of its eight sequences
  // (8 x (8 + 1089 x 12) + 4 = 104,612 bytes).
  static constexpr std::uint32_t kMaxSampleBytes = 128 * 1024;
  static constexpr std::int32_t kReaderDepth = 2;
  static constexpr std::chrono::milliseconds kReadWait{100};
  static constexpr const char* kReaderThreadName = "SimCentSub";
  // From this size on, StartSim has the process's allocations served by mappings of their own
  // (M_MMAP_THRESHOLD, fixed): the memory of an oversized sample goes back once it is refused. The
  // system's own allocations of that size are made at set-up, none per sample.
  static constexpr int kOwnMappingFrom = 1024 * 1024;

  explicit CentroidSimSubscriber(const std::string& uri);

  bool GetSimCentroids(vorn::defs::CentroidError& gp1, vorn::defs::CentroidError& gp2, vorn::defs::CentroidError& gp3,
                       vorn::defs::CentroidError& pds, vorn::defs::WfsTopic& wfsGp1, vorn::defs::WfsTopic& wfsGp2,
                       vorn::defs::WfsTopic& wfsGp3, vorn::defs::WfsTopic& wfsPds) override;
  bool IsEnabled() override;
  void ConfigureSim(const std::string& uri) override;
  // Throws juv::wyv::WyvException (or another std::exception) when the binding cannot be loaded
  // or the subscriber cannot be made.
  void StartSim() override;
  ~CentroidSimSubscriber() override;

  // Sets destination[key] to source[key] when the source holds the key.
  static void SetProperty(const Properties& source, Properties& destination, const std::string& key);
  // The property map StartSim loads the binding and makes the subscriber with.
  Properties& GetProperties() noexcept { return m_properties; }

  // Samples refused (any reason above), and sound samples made ready, since construction.
  std::uint64_t DroppedSamples() const noexcept { return m_dropped.Total(); }
  std::uint64_t TakenSamples() const noexcept { return m_taken.load(); }

  // Why a sample cannot be used (the reason of the log line), or nothing for a sound one. A sample
  // with an empty centroid-error sequence is unsound too ("without a centroid error for every
  // camera").
  static std::optional<std::string> Unsound(const vorntypes::SimCentErrors& sample);

 private:
  // The values the library's threads take.
  struct Ready {
    std::array<vorn::defs::CentroidError, 4> errors{};
    std::array<vorn::defs::WfsTopic, 4> topics{};
  };

  void ReadSamples();  // the reader thread
  void Take(const vorntypes::SimCentErrors& sample);
  void Drop(const std::string& reason);
  void StopReader();

  Properties m_properties;  // read by StartSim
  std::string m_uri;        // set before the reader thread starts, read by it
  std::mutex m_mutex;       // serialises ConfigureSim, StartSim and the destructor
  std::shared_ptr<juv::wyv::ps::Subscriber<vorntypes::SimCentErrors>> m_subscriber;  // used by the reader thread
  std::atomic<bool> m_enabled{false};  // a subscriber exists
  vorn::common::LatestValue<Ready> m_ready;
  vorn::zarn::RefusalCount m_dropped;
  vorn::zarn::RefusalCount m_readErrors;
  std::atomic<std::uint64_t> m_taken{0};
  std::uint64_t m_oversizeSeen = 0;  // the reader's oversize count already dropped; reader thread
  std::mutex m_stopMutex;            // with m_stopped, wakes the reader thread's wait after an error
  std::condition_variable m_stopped;
  bool m_stop = false;  // guarded by m_stopMutex
  std::thread m_reader;
};

}  // namespace zarn
