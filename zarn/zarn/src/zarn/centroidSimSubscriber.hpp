// The service's source of simulated centroids: a publish/subscribe subscriber of
// vorntypes::SimCentErrors that hands the published values to the library's field-stabilization
// and wavefront-sensor inputs (installed in vorn::zarn::SimSourceManager by the data context).
//
// Life: made disabled; ConfigureSim keeps the topic URI (an empty one releases the subscriber);
// StartSim (the Enable action, before the library's threads start) loads the middleware binding
// "dds" with the property map, registers it and makes the subscriber; from then on IsEnabled is
// true and the subscription lasts until the object is destroyed.
//
// GetSimCentroids: without a subscriber false, filling nothing. With one, it takes the samples
// waiting (none is waited for) and keeps, from each in arrival order: centroid error k (guide
// probes 1 to 3, then the PDS) from the first element of the sample's k-th sequence, as slope x, y
// and flux; wavefront-sensor slope set k from the sample's (4 + k)-th sequence, up to 1089 slopes.
// A sample with an empty centroid-error sequence is dropped and counted (WARN the 1st, 10th, 100th
// ... time). Then it copies the four kept centroid errors into the outputs and the kept slopes of
// each set into the output set, up to the number of slopes the caller sized it for (the caller's
// size and the remaining slopes stay), and returns true, also when nothing new arrived or a read
// failed (logged at ERROR). Time stamps and sample ids of the kept records stay 0.
//
// Threads: ConfigureSim and StartSim in the main thread; GetSimCentroids and IsEnabled from any of
// the library's threads at once. One mutex guards the subscriber and the kept records, so two
// threads never read the subscription or copy the records at the same time; IsEnabled takes no
// lock.
#pragma once

#include "vornTopics/vornTopics.hpp"
#include "wyv/ps/subscriber.hpp"
#include "wyv/wyv.hpp"
#include "zarnlib/simSourceManager.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zarn {

class CentroidSimSubscriber : public vorn::zarn::simulation::CentroidSimulator {
 public:
  using Properties = std::map<std::string, std::string>;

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

  // Samples dropped for an empty centroid-error sequence.
  std::uint64_t DroppedSamples() const noexcept { return m_dropped.load(); }

 private:
  // Takes one sample's values into the kept records; false (nothing taken) for an empty sequence.
  bool Keep(const vorntypes::SimCentErrors& sample);

  Properties m_properties;  // read by StartSim
  std::string m_uri;        // guarded by m_mutex
  mutable std::mutex m_mutex;  // guards m_subscriber, m_uri and the kept records
  std::shared_ptr<juv::wyv::ps::Subscriber<vorntypes::SimCentErrors>> m_subscriber;
  std::atomic<bool> m_enabled{false};  // a subscriber exists
  std::array<vorn::defs::CentroidError, 4> m_centroidErrors{};
  std::array<vorn::defs::WfsTopic, 4> m_wfsTopics{};
  std::atomic<std::uint64_t> m_dropped{0};
};

}  // namespace zarn
