/*
 * Owns the publishers and samples of a fixed set of publish/subscribe topics and moves data from
 * the supervisor into them. Set-up stores the endpoint and profile properties, registers the
 * binding, then builds the topics one by one; updates change a sample in memory, and a separate
 * publish call sends it as it then stands. Templates indexed by topic do the shared work, and the
 * named methods only choose the index. One mutex guards samples and publishers, while the atomic
 * bit mask m_made lets IsSetup answer without it.
 */
#include "vornsup/pubSubInterface.hpp"

#include "vornsup/aoCmd.hpp"
#include "vornsup/logger.hpp"
#include "vornsup/names.hpp"
#include "vornsup/telFunction.hpp"
#include "vornsup/telemTime.hpp"

#include "gzo/defaults.hpp"
#include "network/uri.hpp"
#include "wyv/ps/publisher.hpp"
#include "wyv/ps/qos.hpp"

#include <utility>

namespace vorn::app {

namespace {

// The same name loads, registers and unregisters the binding, so shutdown removes what set-up
// registered.
constexpr const char* kBinding = "dds";
constexpr const char* kParticipantKey = "dds.qos.participant.name";
constexpr const char* kDefaultParticipant = "vornsup_default";
// The only properties set-up hands on to the publishers, in this order.
constexpr const char* kProfileKeys[] = {"dds.qos.profile.library", "dds.qos.profile.name.participant",
                                        "dds.qos.profile.name.publisher", "dds.qos.profile.name.writer",
                                        "dds.qos.profile.name.topic"};

// Topic indices, in creation order (names::kPubSubTopics).
enum : std::size_t { kStatus, kPerf, kControlPerf, kNwPerf, kFsIn, kFsOut, kHespIn, kHespOut };

}  // namespace

PubSubInterface::PubSubInterface() = default;

PubSubInterface::~PubSubInterface() {
  // Shutdown also runs when set-up never did or shutdown was already called; topics without a
  // publisher are passed over.
  ShutdownPublishers();
  VORNSUP_LOG_DEBUG("PubSubInterface destroyed.");
}

bool PubSubInterface::SetupPublishers(const std::string& uri, const Properties& properties) {
  {
    // The lock ends with this block because CreateTopic takes the same mutex, which is not
    // recursive; holding it further would deadlock.
    std::lock_guard lock(m_mutex);
    m_uri = uri;
    // Keys missing from the new map are not erased, so a repeated set-up keeps their earlier
    // values.
    for (const char* key : kProfileKeys) SetProperty(properties, m_properties, key);
  }
  // The participant name is looked up in the caller's map, since it is not among the profile keys
  // and so never reaches m_properties.
  const auto participant = properties.find(kParticipantKey);
  const auto defaults = gzo::defaults::GetDefaultWyvPropertiesForDds(
      participant != properties.end() ? participant->second : kDefaultParticipant, "", "", "");
  auto binding = juv::wyv::loadWyv(kBinding, defaults);
  // The binding is registered before the first CreateTopic, which gets its publisher from this
  // same factory.
  juv::wyv::PykFactory::getInstance().registerWyv(kBinding, binding);
  binding->setDefaultProperties(defaults);

  CreateTopic<kStatus>();
  CreateTopic<kPerf>();
  CreateTopic<kControlPerf>();
  CreateTopic<kNwPerf>();
  CreateTopic<kFsIn>();
  CreateTopic<kFsOut>();
  CreateTopic<kHespIn>();
  CreateTopic<kHespOut>();
  // A publisher or sample that came back empty shows here as false; it does not stop the topics
  // after it from being made.
  return IsSetup();
}

template <std::size_t I>
void PubSubInterface::CreateTopic() {
  using T = typename std::tuple_element_t<I, Topics>::sample_type;
  std::string topicUri;
  Properties properties;
  {
    // Endpoint and properties are copied under the lock so that the middleware call below runs
    // without it and does not hold up updates or publishes.
    std::lock_guard lock(m_mutex);
    topicUri = network::uri(m_uri + names::kPubSubTopics[I]).string();
    properties = m_properties;
  }
  auto publisher = juv::wyv::PykFactory::getInstance().getPublisher<T>(topicUri, juv::wyv::ps::qos::QoS::DEFAULT,
                                                                        properties);
  std::shared_ptr<T> sample = publisher ? publisher->createDataEntity() : nullptr;
  // Declared before the lock on purpose: locals are destroyed in reverse order, so a replaced
  // publisher is destroyed after the mutex is released.
  std::unique_ptr<juv::wyv::ps::Publisher<T>> previous;
  std::lock_guard lock(m_mutex);
  auto& topic = std::get<I>(m_topics);
  previous = std::exchange(topic.publisher, std::move(publisher));
  topic.sample = std::move(sample);
  // Both parts are needed for the topic's bit. For kFsIn, index 4, the bit is 1 << 4 = 16; a
  // failed rebuild clears it again, so the mask follows the latest attempt.
  if (topic.publisher && topic.sample) {
    m_made.fetch_or(1u << I);
  } else {
    m_made.fetch_and(~(1u << I));
  }
}

// With eight topics the full mask is (1 << 8) - 1 = 255. If only kHespOut is missing, the mask is
// 127 and the answer is false.
bool PubSubInterface::IsSetup() const noexcept { return m_made.load() == kAllTopics; }

template <std::size_t I>
void PubSubInterface::CloseTopic() {
  auto& topic = std::get<I>(m_topics);
  // The caller holds m_mutex, but IsSetup does not take it, so the bit is cleared before the
  // sample and publisher go away.
  m_made.fetch_and(~(1u << I));
  if (!topic.publisher) return;
  topic.sample.reset();
  topic.publisher->close();
  topic.publisher.reset();
}

void PubSubInterface::ShutdownPublishers() {
  // Held to the end, so shutdown waits for a publish in progress, and later publishes and updates
  // find empty topics.
  std::lock_guard lock(m_mutex);
  CloseTopic<kStatus>();
  CloseTopic<kPerf>();
  CloseTopic<kNwPerf>();
  CloseTopic<kControlPerf>();
  CloseTopic<kFsIn>();
  CloseTopic<kFsOut>();
  CloseTopic<kHespIn>();
  CloseTopic<kHespOut>();
  // The binding is removed last, after the publishers made through it are closed.
  juv::wyv::PykFactory::getInstance().unregisterWyv(kBinding);
}

void PubSubInterface::SetProperty(const Properties& source, Properties& target, const std::string& key) {
  const auto it = source.find(key);
  if (it != source.end()) target[key] = it->second;
}

std::string PubSubInterface::GetUri() const {
  std::lock_guard lock(m_mutex);
  return m_uri;
}

PubSubInterface::Properties PubSubInterface::GetProperties() const {
  std::lock_guard lock(m_mutex);
  return m_properties;
}

template <std::size_t I>
void PubSubInterface::PublishLocked() {
  // The caller must hold m_mutex, which keeps the sample from changing while it is sent. A missing
  // publisher or sample is skipped without an error.
  auto& topic = std::get<I>(m_topics);
  if (topic.publisher && topic.sample) topic.publisher->publish(*topic.sample, kPublishTimeout);
}

void PubSubInterface::PublishStatusDDS() {
  std::lock_guard lock(m_mutex);
  PublishLocked<kStatus>();
}

void PubSubInterface::PublishPerformanceDDS() {
  std::lock_guard lock(m_mutex);
  // If this publish throws, the control sample is not published in this call. The other methods
  // that publish a pair behave the same way.
  PublishLocked<kPerf>();
  PublishLocked<kControlPerf>();
}

void PubSubInterface::PublishNetworkPerformanceDDS() {
  std::lock_guard lock(m_mutex);
  PublishLocked<kNwPerf>();
}

void PubSubInterface::PublishFieldStabInOutDDS() {
  std::lock_guard lock(m_mutex);
  PublishLocked<kFsIn>();
  PublishLocked<kFsOut>();
}

void PubSubInterface::PublishHespInOutDDS() {
  std::lock_guard lock(m_mutex);
  PublishLocked<kHespIn>();
  PublishLocked<kHespOut>();
}

template <std::size_t I>
void PubSubInterface::SetFlags(bool valid, bool simulated, bool needsSetup) {
  // This check is made without the lock, so shutdown may still come in between; the sample is
  // therefore tested again under the mutex. With needsSetup false, a topic that exists can be
  // updated even while another one is missing.
  if (needsSetup && !IsSetup()) return;
  std::lock_guard lock(m_mutex);
  auto& sample = std::get<I>(m_topics).sample;
  if (!sample) return;
  sample->valid = valid;
  sample->simulated = simulated;
}

void PubSubInterface::UpdateStatusSample(bool valid, bool simulated) { SetFlags<kStatus>(valid, simulated, true); }
void PubSubInterface::UpdatePerformanceSample(bool valid, bool simulated) { SetFlags<kPerf>(valid, simulated, true); }
void PubSubInterface::UpdatePerformanceControlSample(bool valid, bool simulated) {
  SetFlags<kControlPerf>(valid, simulated, true);
}
void PubSubInterface::UpdateNetworkPerformanceSample(bool valid, bool simulated) {
  SetFlags<kNwPerf>(valid, simulated, true);
}
void PubSubInterface::UpdateFieldStabilizationInSample(bool valid, bool simulated) {
  SetFlags<kFsIn>(valid, simulated, false);
}
void PubSubInterface::UpdateFieldStabilizationOutSample(bool valid, bool simulated) {
  SetFlags<kFsOut>(valid, simulated, false);
}
void PubSubInterface::UpdateHespInSample(bool valid, bool simulated) { SetFlags<kHespIn>(valid, simulated, false); }
void PubSubInterface::UpdateHespOutSample(bool valid, bool simulated) { SetFlags<kHespOut>(valid, simulated, false); }

void PubSubInterface::UpdateStatusSample(const TelFunction& object) {
  if (!IsSetup()) return;
  // The object is read under its own lock before the mutex is taken.
  const TelFunction::State state = object.GetState();
  // The cast is null for an object of another class; the source then stays at its defaults and is
  // not copied into the sample.
  const auto* aoCmd = dynamic_cast<const AOCmd*>(&object);
  const AOCmd::Source source = aoCmd ? aoCmd->GetSource() : AOCmd::Source{};
  const std::string& name = object.GetName();

  std::lock_guard lock(m_mutex);
  auto& sample = std::get<kStatus>(m_topics).sample;
  if (!sample) return;
  // A generic lambda, so that one body fills the different parts of the sample.
  auto fill = [&](auto& part) {
    part.message = state.message;
    part.active = state.active;
    part.enabled = state.enabled;
    part.status = state.status;
  };
  bool filled = true;
  if (name == names::kObjTelGuiding) {
    fill(sample->tel_guiding);
  } else if (name == names::kObjGpCentering) {
    fill(sample->gp_centering);
  } else if (name == names::kObjM1Offload) {
    fill(sample->m1_offload);
  } else if (name == names::kObjAoCmd) {
    fill(sample->ao_cmd);
    if (aoCmd) {
      sample->ao_cmd.source = source.source;
      sample->ao_cmd.last_switch_time = source.last_switch_time;
    } else {
      // The common fields have been filled by now, but without a source the sample is marked not
      // valid.
      filled = false;
    }
  } else {
    // An unknown name leaves the parts as they were and only clears the validity flag.
    filled = false;
  }
  // One flag serves the whole sample, so it tells about the latest update only: a filled
  // "tel_guiding" followed by an object with an unknown name leaves it false.
  sample->valid = filled;
}

void PubSubInterface::UpdateNetworkPerformanceSample(const common::shmif::InterfaceMetric& record) {
  if (!IsSetup()) return;
  std::lock_guard lock(m_mutex);
  auto& sample = std::get<kNwPerf>(m_topics).sample;
  if (!sample) return;
  // Set before the id is checked, so a record whose stream has no entry still changes the flag of
  // the whole sample.
  sample->valid = record.valid != 0;
  // Unsigned conversion lets the single upper-bound test below reject negative ids too: -1 becomes
  // 4294967295.
  const auto id = static_cast<std::uint32_t>(record.stream_id);
  VORNSUP_LOG_TRACE(
      "UpdateNetworkPerformanceSample stream id: {} ts: {} ok: {} en: {} cnt: {} err: {} per: {} Hz: {}", id,
      TaiText(record.timestamp), record.valid != 0 ? 1 : 0, record.enabled != 0 ? 1 : 0, record.sample_count,
      record.error_count, record.period, record.rate);
  // Id 17 is the last with an entry; 18 goes to the trace line, and no entry is touched. The
  // record's rate is logged above but not copied.
  if (id < vornif::VornNetworkPerformanceTel::kStreams) {
    auto& entry = sample->streams[id];
    entry.enabled = record.enabled != 0;
    entry.sample_count = record.sample_count;
    entry.error_count = record.error_count;
    entry.period = record.period;
  } else {
    VORNSUP_LOG_TRACE("not implemented pkt: count: {}", record.sample_count);
  }
}

}  // namespace vorn::app
