// The supervisor's outlet onto publish/subscribe: eight publishers, one sample each, and the one
// mutex that guards the samples and every publish.
//
//   #  topic               sample                                  published by
//   0  VORN_STATUS         vornif::VornStatusTel                   PublishStatusDDS
//   1  VORN_PERF           vornif::VornPerformanceTel              PublishPerformanceDDS
//   2  VORN_CONTROL_PERF   vornif::VornPerformanceControl          PublishPerformanceDDS
//   3  VORN_NW_PERF        vornif::VornNetworkPerformanceTel       PublishNetworkPerformanceDDS
//   4  VORN_FS_IN          vorntypes::FieldStablizationTopicIn     PublishFieldStabInOutDDS
//   5  VORN_FS_OUT         vorntypes::FieldStablizationTopicOut    PublishFieldStabInOutDDS
//   6  VORN_HESP_IN        vorntypes::HespTopicIn                  PublishHespInOutDDS
//   7  VORN_HESP_OUT       vorntypes::HespTopicOut                 PublishHespInOutDDS
//
// SetupPublishers(endpoint, properties) loads and registers the "dds" binding (participant: the
// properties' "dds.qos.participant.name", else "vornsup_default"), then makes each topic's
// publisher on endpoint + topic name (joined without a separator) with the five profile properties
// ("dds.qos.profile.library", "dds.qos.profile.name.participant/publisher/writer/topic") of the
// given map, and a fresh sample. It answers whether all eight exist afterwards (IsSetup). Errors of
// the middleware and of the URI pass to the caller; what was made before stays until
// ShutdownPublishers (also run by the destructor), which closes the publishers, drops the samples
// and unregisters "dds".
//
// Publishing and updating before set-up, after shutdown, or for a topic without publisher do
// nothing. Every publish waits at most 1000 ms; its error reaches the caller (the mutex is
// released on the way out).
//
// Threads: every operation from any thread. The mutex is held for each publish and each sample
// write, never while another lock is taken; UpdateStatusSample reads the control object (under the
// object's own lock) before it takes the mutex. IsSetup takes no lock.
#pragma once

#include "vornTopics/vornTopics.hpp"
#include "shmif/vornTelemetry.hpp"
#include "wyv/wyv.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>

namespace vorn::app {

class TelFunction;

class PubSubInterface {
 public:
  using Properties = std::map<std::string, std::string>;
  static constexpr std::chrono::milliseconds kPublishTimeout{1000};

  PubSubInterface();
  virtual ~PubSubInterface();
  PubSubInterface(const PubSubInterface&) = delete;
  PubSubInterface& operator=(const PubSubInterface&) = delete;

  bool SetupPublishers(const std::string& uri, const Properties& properties);
  // All eight publishers exist.
  bool IsSetup() const noexcept;
  void ShutdownPublishers();
  // target[key] = source[key] when the source has the key.
  static void SetProperty(const Properties& source, Properties& target, const std::string& key);

  // What set-up kept: the endpoint and the profile properties.
  std::string GetUri() const;
  Properties GetProperties() const;

  void PublishStatusDDS();
  void PublishPerformanceDDS();
  void PublishNetworkPerformanceDDS();
  void PublishFieldStabInOutDDS();
  void PublishHespInOutDDS();

  // The two flags of one sample (validity, simulation). The first four do nothing unless IsSetup;
  // the last four only need their sample.
  void UpdateStatusSample(bool valid, bool simulated);
  void UpdatePerformanceSample(bool valid, bool simulated);
  void UpdatePerformanceControlSample(bool valid, bool simulated);
  void UpdateNetworkPerformanceSample(bool valid, bool simulated);
  void UpdateFieldStabilizationInSample(bool valid, bool simulated);
  void UpdateFieldStabilizationOutSample(bool valid, bool simulated);
  void UpdateHespInSample(bool valid, bool simulated);
  void UpdateHespOutSample(bool valid, bool simulated);

  // Copies the object's message, active, enabled and status into the part of the status sample its
  // name selects ("tel_guiding", "gp_centering", "m1_offload", "ao_cmd"; for an AOCmd "ao_cmd" also
  // source and last switch time); the validity flag becomes whether a part was filled (for
  // "ao_cmd" only from an AOCmd). Nothing unless IsSetup.
  void UpdateStatusSample(const TelFunction& object);
  // Copies one stream's statistics into the network performance sample: the validity flag from the
  // record's valid flag, and for stream ids 0 to 17 that stream's entry (enabled, sample count,
  // error count, period). Nothing unless IsSetup.
  void UpdateNetworkPerformanceSample(const common::shmif::InterfaceMetric& record);

  // Runs f(sample) under the mutex when the sample of that type exists; answers whether it ran.
  // The telemetry objects write their samples' fields through it.
  template <class Sample, class F>
  bool UpdateSample(F&& f);

 private:
  template <class T>
  struct Topic {
    using sample_type = T;
    std::unique_ptr<juv::wyv::ps::Publisher<T>> publisher;
    std::shared_ptr<T> sample;
  };
  using Topics = std::tuple<Topic<vornif::VornStatusTel>, Topic<vornif::VornPerformanceTel>,
                            Topic<vornif::VornPerformanceControl>, Topic<vornif::VornNetworkPerformanceTel>,
                            Topic<vorntypes::FieldStablizationTopicIn>, Topic<vorntypes::FieldStablizationTopicOut>,
                            Topic<vorntypes::HespTopicIn>, Topic<vorntypes::HespTopicOut>>;
  static constexpr unsigned kAllTopics = (1u << std::tuple_size_v<Topics>) - 1;

  template <std::size_t I>
  void CreateTopic();
  template <std::size_t I>
  void CloseTopic();
  template <std::size_t I>
  void PublishLocked();
  template <std::size_t I>
  void SetFlags(bool valid, bool simulated, bool needsSetup);

  mutable std::mutex m_mutex;  // guards the samples, the publishers, m_uri and m_properties
  Properties m_properties;
  std::string m_uri;
  Topics m_topics;
  std::atomic<unsigned> m_made{0};  // bit I: topic I has its publisher and sample
};

template <class Sample, class F>
bool PubSubInterface::UpdateSample(F&& f) {
  std::lock_guard lock(m_mutex);
  auto& sample = std::get<Topic<Sample>>(m_topics).sample;
  if (!sample) return false;
  f(*sample);
  return true;
}

}  // namespace vorn::app
