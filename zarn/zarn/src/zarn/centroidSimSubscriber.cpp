/*
 * Samples arrive on a reader thread, are checked there, and the last sound one of each read is
 * converted into a latest-value buffer; GetSimCentroids only copies out of that buffer.
 * ConfigureSim must store a topic before StartSim, which makes the subscriber, clears the stop
 * flag, starts the thread and then enables the object. m_mutex serialises set-up and teardown,
 * while m_stopMutex guards just the stop flag. The reader never takes m_mutex, which is why it can
 * be joined while that lock is held.
 */
#include "zarn/centroidSimSubscriber.hpp"

#include "gzo/defaults.hpp"
#include "skolt/logger.hpp"
#include "wyv/ps/qos.hpp"
#include "zarnlib/cameraInput/imgMaranaInput.hpp"

#include "dorsk/dorsk.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace zarn {

namespace {

constexpr const char* kDefaultParticipant = "vorn_zarn_sim_sub";

// Both sides are whole numbers that a double holds exactly, so == is reliable. A change of the
// frame size stops the build here until kMaxError follows.
static_assert(CentroidSimSubscriber::kMaxError == double(vorn::zarn::ImgMaranaInput::kColumns) &&
                  CentroidSimSubscriber::kMaxError == double(vorn::zarn::ImgMaranaInput::kRows),
              "the widest frame of any camera input");
static_assert(CentroidSimSubscriber::kMaxFlux == CentroidSimSubscriber::kMaxError * CentroidSimSubscriber::kMaxError *
                                                     65535.0,
              "a whole frame of saturated 16-bit pixels");
// Each sequence: a DHEADER and a length, 12 bytes an entry; the encapsulation header.
static_assert(CentroidSimSubscriber::kMaxSampleBytes >= 8 * (8 + 12 * CentroidSimSubscriber::kMaxEntries) + 4);

using Sequence = std::vector<vorntypes::CentError>;

// The sample's eight sequences with their names: the centroid errors (guide probes 1 to 3, PDS),
// then the slope sets.
struct Named {
  const char* name;
  const Sequence* sequence;
};
// The order matters: Unsound and Take treat the first kCentroidErrors entries as centroid errors,
// and Take reads the slope sets from the entries after them. The pointers refer into s, so the
// array must not outlive the sample.
std::array<Named, 8> Sequences(const vorntypes::SimCentErrors& s) {
  return {{{"cent_err_gp1", &s.cent_err_gp1},
           {"cent_err_gp2", &s.cent_err_gp2},
           {"cent_err_gp3", &s.cent_err_gp3},
           {"cent_err_pds", &s.cent_err_pds},
           {"wfs_gp1", &s.wfs_gp1},
           {"wfs_gp2", &s.wfs_gp2},
           {"wfs_gp3", &s.wfs_gp3},
           {"wfs_pds", &s.wfs_pds}}};
}
constexpr std::size_t kCentroidErrors = 4;
// Drop recognises this case by comparing the text of its reason with this one, so Unsound has to
// return it unchanged.
constexpr const char* kNoCentroidError = "without a centroid error for every camera";

vorn::defs::Slope ToSlope(const vorntypes::CentError& e) {
  vorn::defs::Slope slope;
  slope.x = static_cast<double>(e.x);
  slope.y = static_cast<double>(e.y);
  slope.flux = static_cast<double>(e.flux);
  return slope;
}

// Why one value cannot be a centroid error's, or nothing.
std::optional<std::string> OutOfRange(const char* sequence, std::size_t i, const char* field, float value, double least,
                                      double most) {
  const double v = static_cast<double>(value);
  // This test has to come first: NaN compares false with both bounds and would pass the range
  // check below.
  if (!std::isfinite(v)) return fmt::format("{}[{}].{} is {}, not a finite value", sequence, i, field, value);
  // Both bounds are inclusive: an x of 2048 passes, 2048.5 is refused.
  if (v < least || v > most) {
    return fmt::format("{}[{}].{} is {}, outside {} to {}", sequence, i, field, value, least, most);
  }
  return std::nullopt;
}

}  // namespace

CentroidSimSubscriber::CentroidSimSubscriber(const std::string& uri) : m_uri(uri) { VORN_TRACE_ENTRY(); }

CentroidSimSubscriber::~CentroidSimSubscriber() {
  VORN_TRACE_ENTRY();
  std::lock_guard lock(m_mutex);
  // The reader calls m_subscriber without a lock, so it is joined before the subscriber is closed
  // and released.
  StopReader();
  if (m_subscriber) {
    // An exception that leaves a destructor ends the program, so a failing close is only logged
    // and the teardown goes on.
    try {
      m_subscriber->close();
    } catch (const std::exception& e) {
      VORN_LOG_ERROR("CentroidSimSubscriber: closing the subscriber of {}: {}", m_uri, e.what());
    }
    m_subscriber.reset();
  }
  juv::wyv::PykFactory::getInstance().unregisterWyv("dds");
  VORN_LOG_DEBUG("CentroidSimSubscriber destroyed.");
}

void CentroidSimSubscriber::SetProperty(const Properties& source, Properties& destination, const std::string& key) {
  VORN_TRACE_ENTRY();
  // A key the source lacks leaves the destination's entry as it was; nothing is erased.
  if (const auto it = source.find(key); it != source.end()) destination[key] = it->second;
}

void CentroidSimSubscriber::ConfigureSim(const std::string& uri) {
  VORN_TRACE_ENTRY();
  std::lock_guard lock(m_mutex);
  if (!uri.empty()) {
    // The reader thread reads m_uri without a lock, so the string may change only while no thread
    // is there to be joined.
    if (!m_reader.joinable()) m_uri = uri;  // a running subscription keeps its topic
    VORN_LOG_INFO("Simulated Centroid DDS Subscriber: Subscriber will be setup with URI {}", uri);
    return;
  }
  // Disabling first makes new GetSimCentroids calls return false at once. The reader must then be
  // gone before the subscriber is reset and m_uri changes, as it uses both without m_mutex.
  m_enabled.store(false);
  StopReader();
  m_subscriber.reset();
  m_uri = uri;
  VORN_LOG_INFO("Simulated Centroid DDS Subscriber: No URI provided, subscriber will not be setup.");
}

void CentroidSimSubscriber::StartSim() {
  VORN_TRACE_ENTRY();
  std::lock_guard lock(m_mutex);
  if (m_subscriber || m_uri.empty()) return;
  const auto named = m_properties.find("dds.qos.participant.name");
  const std::string participant = named != m_properties.end() ? named->second : kDefaultParticipant;

  // A sample of any size may come, from any participant of the domain; Cyclone assembles it whole
  // before the reader can refuse it. glibc serves a large allocation by a mapping of its own, given
  // back when freed, but raises that threshold to the size of the largest such block freed, up to
  // 32 MiB: from then on samples of that size are assembled in the heap, which keeps the memory,
  // resident and locked in zarn, for good. Fixed at kOwnMappingFrom, above Cyclone's receive chunks
  // (128 KiB) and any sound sample, the memory of refused samples goes back (docs/zarn.md).
  if (mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom) != 1) {
    VORN_LOG_WARN("Simulated Centroid DDS Subscriber: the allocator's mapping threshold could not be fixed at {} bytes: "
                  "an oversized sample's memory may stay with the process",
                  kOwnMappingFrom);
  }
  auto& factory = juv::wyv::PykFactory::getInstance();
  auto binding = juv::wyv::loadWyv("dds", m_properties);
  factory.registerWyv("dds", binding);
  binding->setDefaultProperties(gzo::defaults::GetDefaultWyvPropertiesForDds(participant, "", "", ""));
  // What the reader may hold: the last few samples, none converted above the bound.
  const juv::wyv::ps::qos::QoSList qos = {std::make_shared<juv::wyv::ps::qos::History>(kReaderDepth),
                                          std::make_shared<juv::wyv::ps::qos::MaxSampleSize>(kMaxSampleBytes)};
  // Held in a local until the factory returns: if it throws, m_subscriber stays null and the
  // object stays disabled.
  std::shared_ptr<juv::wyv::ps::Subscriber<vorntypes::SimCentErrors>> subscriber =
      factory.getSubscriber<vorntypes::SimCentErrors>(m_uri, qos, m_properties);
  m_subscriber = std::move(subscriber);
  if (!m_subscriber) return;
  {
    std::lock_guard stopLock(m_stopMutex);
    // StopReader leaves the flag true, so without this a reader started after an earlier stop
    // would leave its loop at once.
    m_stop = false;
  }
  // Reset while no reader thread runs; afterwards only ReadSamples touches the count, so it needs
  // no lock.
  m_oversizeSeen = 0;
  // A stack of dorsk's size: under mlockall a thread's stack is resident whole.
  dorsk::NumaPolicies unplaced;
  m_reader = dorsk::MakeThread(kReaderThreadName, unplaced, [this] { ReadSamples(); });
  // Set last, so that every earlier return or exception leaves IsEnabled false.
  m_enabled.store(true);
}

// Setting the flag under m_stopMutex means a reader about to wait cannot miss the wake-up: it
// either sees the flag or is already waiting. The notification does not interrupt a read in
// progress, so the join can last about one kReadWait. Calling this with no thread running is
// harmless, as joinable is then false.
void CentroidSimSubscriber::StopReader() {
  {
    std::lock_guard stopLock(m_stopMutex);
    m_stop = true;
  }
  m_stopped.notify_all();
  if (m_reader.joinable()) m_reader.join();
}

bool CentroidSimSubscriber::IsEnabled() { return m_enabled.load(); }

// The sizes are checked before any value, so a huge sequence is refused without being walked and
// the value loop sees at most 8 x 1089 = 8712 entries. The first failure found is the one
// reported. An empty slope set is sound; only the four centroid errors must be present.
std::optional<std::string> CentroidSimSubscriber::Unsound(const vorntypes::SimCentErrors& sample) {
  const auto sequences = Sequences(sample);
  for (std::size_t k = 0; k < kCentroidErrors; ++k) {
    if (sequences[k].sequence->empty()) return std::string(kNoCentroidError);
  }
  for (const auto& s : sequences) {
    if (s.sequence->size() > kMaxEntries) {
      return fmt::format("{} holds {} entries, more than the {} of the layout", s.name, s.sequence->size(),
                         kMaxEntries);
    }
  }
  for (const auto& s : sequences) {
    for (std::size_t i = 0; i < s.sequence->size(); ++i) {
      const vorntypes::CentError& e = (*s.sequence)[i];
      // Offsets may be negative, flux may not: x = -2048 passes, flux = -0.5 is refused.
      if (auto why = OutOfRange(s.name, i, "x", e.x, -kMaxError, kMaxError)) return why;
      if (auto why = OutOfRange(s.name, i, "y", e.y, -kMaxError, kMaxError)) return why;
      if (auto why = OutOfRange(s.name, i, "flux", e.flux, 0.0, kMaxFlux)) return why;
    }
  }
  return std::nullopt;
}

void CentroidSimSubscriber::Drop(const std::string& reason) {
  // Count registers the refusal and tells whether it is one to log, so Drop must be called once
  // for each refused sample, even when no line results.
  if (!m_dropped.Count()) return;
  if (reason == kNoCentroidError) {
    VORN_LOG_WARN("Simulated Centroid DDS Subscriber: a sample of {} {} was dropped ({} so far)", m_uri, reason,
                  m_dropped.Total());
  } else {
    VORN_LOG_WARN("Simulated Centroid DDS Subscriber: a sample of {} was dropped, the last sound one stays in use: {} "
                  "({} so far)",
                  m_uri, reason, m_dropped.Total());
  }
}

// The sample must have passed Unsound, because front() on an empty sequence is undefined. Later
// entries of a centroid-error sequence are checked there but not used here.
void CentroidSimSubscriber::Take(const vorntypes::SimCentErrors& sample) {
  const auto sequences = Sequences(sample);
  m_ready.Publish([&](Ready& ready) {
    for (std::size_t k = 0; k < kCentroidErrors; ++k) ready.errors[k].slope = ToSlope(sequences[k].sequence->front());
    for (std::size_t k = 0; k < ready.topics.size(); ++k) {
      // For k = 1 this is entry 4 + 1 = 5, wfs_gp2.
      const Sequence& set = *sequences[kCentroidErrors + k].sequence;
      auto& slopes = ready.topics[k].slopes;
      // The buffer may still hold an earlier sample; without the clear its slopes would stay in
      // front of the new ones.
      slopes.clear();
      for (const auto& e : set) slopes.push_back(ToSlope(e));
    }
  });
  m_taken.fetch_add(1);
}

void CentroidSimSubscriber::ReadSamples() {
  const auto stopping = [this] {
    std::lock_guard stopLock(m_stopMutex);
    return m_stop;
  };
  while (!stopping()) {
    std::vector<std::shared_ptr<vorntypes::SimCentErrors>> samples;
    try {
      samples = m_subscriber->read(kReadWait);
    } catch (const std::exception& e) {
      if (m_readErrors.Count()) {
        VORN_LOG_ERROR("Error getting sampled for sim subscriber {}, error: {} ({} so far)", m_uri, e.what(),
                       m_readErrors.Total());
      }
      // A read that fails immediately would otherwise make this loop spin. Waiting on m_stopped
      // instead of sleeping lets StopReader cut the pause short, and the predicate ignores
      // spurious wake-ups.
      std::unique_lock stopLock(m_stopMutex);
      m_stopped.wait_for(stopLock, kReadWait, [this] { return m_stop; });
      continue;
    }
    // oversizeSamples is a running total, and m_oversizeSeen catches up with it by one Drop per
    // sample: with 3 seen and a total of 5, two are dropped and 5 is kept. Those that a failed
    // read skipped are made up for after the next successful one.
    for (const std::uint64_t oversize = m_subscriber->oversizeSamples(); m_oversizeSeen < oversize; ++m_oversizeSeen) {
      Drop(fmt::format("its serialized form is larger than {} bytes: more entries than the layout holds",
                       kMaxSampleBytes));
    }
    // Each is checked and counted; the last sound one is made ready.
    const vorntypes::SimCentErrors* last = nullptr;
    for (const auto& sample : samples) {
      if (!sample) continue;
      if (const auto why = Unsound(*sample)) {
        Drop(*why);
        continue;
      }
      last = sample.get();
    }
    // The pointer refers into samples, which lives only for this round, so the conversion happens
    // here. If a read brings sound, sound and refused, the second is taken; if none is sound, the
    // ready values stay.
    if (last) Take(*last);
  }
}

bool CentroidSimSubscriber::GetSimCentroids(vorn::defs::CentroidError& gp1, vorn::defs::CentroidError& gp2,
                                            vorn::defs::CentroidError& gp3, vorn::defs::CentroidError& pds,
                                            vorn::defs::WfsTopic& wfsGp1, vorn::defs::WfsTopic& wfsGp2,
                                            vorn::defs::WfsTopic& wfsGp3, vorn::defs::WfsTopic& wfsPds) {
  if (!m_enabled.load()) return false;
  vorn::defs::CentroidError* errors[] = {&gp1, &gp2, &gp3, &pds};
  vorn::defs::WfsTopic* topics[] = {&wfsGp1, &wfsGp2, &wfsGp3, &wfsPds};
  m_ready.Read([&](const Ready& ready) {
    for (std::size_t k = 0; k < kCentroidErrors; ++k) {
      *errors[k] = ready.errors[k];
      const auto& kept = ready.topics[k];
      auto& out = *topics[k];
      out.timestamp = kept.timestamp;
      out.sample_id = kept.sample_id;
      // The caller's set is never resized: with 1089 slopes ready and room for 800, 800 are
      // copied; with 500 ready, the caller's entries from 500 on keep their old values.
      const std::size_t n = std::min(kept.slopes.size(), out.slopes.size());
      std::copy_n(kept.slopes.begin(), n, out.slopes.begin());
    }
  });
  return true;
}

}  // namespace zarn
