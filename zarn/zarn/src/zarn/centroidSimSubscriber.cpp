#include "zarn/centroidSimSubscriber.hpp"

#include "gzo/defaults.hpp"
#include "skolt/logger.hpp"
#include "vorn/common/decadeCount.hpp"
#include "wyv/ps/qos.hpp"

#include <algorithm>

namespace zarn {

namespace {

constexpr const char* kDefaultParticipant = "vorn_zarn_sim_sub";

// The sample's centroid-error sequences (guide probes 1 to 3, PDS) and slope-set sequences.
std::array<const std::vector<vorntypes::CentError>*, 4> CentroidErrors(const vorntypes::SimCentErrors& s) {
  return {&s.cent_err_gp1, &s.cent_err_gp2, &s.cent_err_gp3, &s.cent_err_pds};
}
std::array<const std::vector<vorntypes::CentError>*, 4> SlopeSets(const vorntypes::SimCentErrors& s) {
  return {&s.wfs_gp1, &s.wfs_gp2, &s.wfs_gp3, &s.wfs_pds};
}

vorn::defs::Slope ToSlope(const vorntypes::CentError& e) {
  vorn::defs::Slope slope;
  slope.x = static_cast<double>(e.x);
  slope.y = static_cast<double>(e.y);
  slope.flux = static_cast<double>(e.flux);
  return slope;
}

}  // namespace

CentroidSimSubscriber::CentroidSimSubscriber(const std::string& uri) : m_uri(uri) { VORN_TRACE_ENTRY(); }

CentroidSimSubscriber::~CentroidSimSubscriber() {
  VORN_TRACE_ENTRY();
  if (m_subscriber) {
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
  if (const auto it = source.find(key); it != source.end()) destination[key] = it->second;
}

void CentroidSimSubscriber::ConfigureSim(const std::string& uri) {
  VORN_TRACE_ENTRY();
  std::lock_guard lock(m_mutex);
  m_uri = uri;
  if (!uri.empty()) {
    VORN_LOG_INFO("Simulated Centroid DDS Subscriber: Subscriber will be setup with URI {}", uri);
    return;
  }
  m_enabled.store(false);
  m_subscriber.reset();
  VORN_LOG_INFO("Simulated Centroid DDS Subscriber: No URI provided, subscriber will not be setup.");
}

void CentroidSimSubscriber::StartSim() {
  VORN_TRACE_ENTRY();
  std::lock_guard lock(m_mutex);
  if (m_subscriber || m_uri.empty()) return;
  const auto named = m_properties.find("dds.qos.participant.name");
  const std::string participant = named != m_properties.end() ? named->second : kDefaultParticipant;

  auto& factory = juv::wyv::PykFactory::getInstance();
  auto binding = juv::wyv::loadWyv("dds", m_properties);
  factory.registerWyv("dds", binding);
  binding->setDefaultProperties(gzo::defaults::GetDefaultWyvPropertiesForDds(participant, "", "", ""));
  std::shared_ptr<juv::wyv::ps::Subscriber<vorntypes::SimCentErrors>> subscriber =
      factory.getSubscriber<vorntypes::SimCentErrors>(m_uri, juv::wyv::ps::qos::QoS::DEFAULT, m_properties);
  m_subscriber = std::move(subscriber);
  m_enabled.store(m_subscriber != nullptr);
}

bool CentroidSimSubscriber::IsEnabled() { return m_enabled.load(); }

bool CentroidSimSubscriber::Keep(const vorntypes::SimCentErrors& sample) {
  const auto errors = CentroidErrors(sample);
  if (std::any_of(errors.begin(), errors.end(), [](const auto* sequence) { return sequence->empty(); })) return false;
  for (std::size_t k = 0; k < errors.size(); ++k) m_centroidErrors[k].slope = ToSlope(errors[k]->front());
  const auto sets = SlopeSets(sample);
  for (std::size_t k = 0; k < sets.size(); ++k) {
    auto& kept = m_wfsTopics[k].slopes;
    kept.clear();
    const std::size_t n = std::min(sets[k]->size(), vorn::defs::kMaxWfsSlopes);
    for (std::size_t i = 0; i < n; ++i) kept.push_back(ToSlope((*sets[k])[i]));
  }
  return true;
}

bool CentroidSimSubscriber::GetSimCentroids(vorn::defs::CentroidError& gp1, vorn::defs::CentroidError& gp2,
                                            vorn::defs::CentroidError& gp3, vorn::defs::CentroidError& pds,
                                            vorn::defs::WfsTopic& wfsGp1, vorn::defs::WfsTopic& wfsGp2,
                                            vorn::defs::WfsTopic& wfsGp3, vorn::defs::WfsTopic& wfsPds) {
  std::lock_guard lock(m_mutex);
  if (!m_subscriber) return false;
  try {
    for (const auto& sample : m_subscriber->read(0)) {
      if (sample && Keep(*sample)) continue;
      const std::uint64_t dropped = m_dropped.fetch_add(1) + 1;
      if (vorn::common::IsDecadeCount(dropped)) {
        VORN_LOG_WARN("Simulated Centroid DDS Subscriber: a sample of {} without a centroid error for every camera "
                      "was dropped ({} so far)",
                      m_uri, dropped);
      }
    }
  } catch (const std::exception& e) {
    VORN_LOG_ERROR("Error getting sampled for sim subscriber {}, error: {}", m_uri, e.what());
  }
  vorn::defs::CentroidError* errors[] = {&gp1, &gp2, &gp3, &pds};
  vorn::defs::WfsTopic* topics[] = {&wfsGp1, &wfsGp2, &wfsGp3, &wfsPds};
  for (std::size_t k = 0; k < 4; ++k) {
    *errors[k] = m_centroidErrors[k];
    const auto& kept = m_wfsTopics[k];
    auto& out = *topics[k];
    out.timestamp = kept.timestamp;
    out.sample_id = kept.sample_id;
    const std::size_t n = std::min(kept.slopes.size(), out.slopes.size());
    std::copy_n(kept.slopes.begin(), n, out.slopes.begin());
  }
  return true;
}

}  // namespace zarn
