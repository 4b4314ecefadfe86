/*
 * Holds the latest statistics record of one data stream and passes it on to the stream's points
 * and its entry of the publish/subscribe sample. Records arrive through SetSample or are generated
 * by RandomizeSample; PublishToGZO takes a copy through Snapshot and sends that copy out. The
 * methods that read or change the sample do so under one mutex, which is released before the
 * points or the publish/subscribe object are reached.
 */
#include "vornsup/commsInterfaceTelem.hpp"

#include "vornsup/telemTime.hpp"

#include "hirlo/hirlo.hpp"

namespace vorn::app {

using common::shmif::InterfaceMetric;

namespace {

// The record's timestamp and valid field have no point of their own: PublishToGZO gives them to
// each write as its time and quality. The two flags are numbers in the record, so the comparison
// with 0 is what makes their points bool.
constexpr TelemLeaf<InterfaceMetric> kInterfaceLeaves[] = {
    {"enabled", [](const InterfaceMetric& r) -> PointValue { return r.enabled != 0; }},
    {"sample_count", [](const InterfaceMetric& r) -> PointValue { return r.sample_count; }},
    {"error_count", [](const InterfaceMetric& r) -> PointValue { return r.error_count; }},
    {"max_period", [](const InterfaceMetric& r) -> PointValue { return r.max_period; }},
    {"min_period", [](const InterfaceMetric& r) -> PointValue { return r.min_period; }},
    {"period", [](const InterfaceMetric& r) -> PointValue { return r.period; }},
    {"rate", [](const InterfaceMetric& r) -> PointValue { return r.rate; }},
    {"stale", [](const InterfaceMetric& r) -> PointValue { return r.stale != 0; }},
};

}  // namespace

// The base is built before m_streamId, so the name is derived from the parameter by a static
// function.
CommsInterfaceTelem::CommsInterfaceTelem(DataStreamIdentifier id)
    : PointTelem(GetPESKTopicNameFromDataStreamId(id), kInterfaceLeaves), m_streamId(id) {
  m_sample.stream_id = id;
}

std::string CommsInterfaceTelem::GetPESKTopicNameFromDataStreamId(DataStreamIdentifier id) {
  return common::shmif::to_string(id);
}

void CommsInterfaceTelem::ConnectToGZO(std::shared_ptr<juv::pesk::PykPesk> pesk, const std::string& prefix,
                                       std::shared_ptr<PubSubInterface> pubSub) {
  PointTelem::ConnectToGZO(std::move(pesk), prefix, std::move(pubSub));
  // Taken only after the base has connected. The reset leaves timestamp and valid as they were.
  std::lock_guard lock(m_sampleMutex);
  m_sample.enabled = 0;
  m_sample.sample_count = 0;
  m_sample.error_count = 0;
  m_sample.max_period = 0;
  m_sample.min_period = 0;
  m_sample.period = 0;
  m_sample.rate = 0;
  m_sample.stale = 0;
}

bool CommsInterfaceTelem::PublishToGZO(bool writePesk) {
  VORNSUP_LOG_DEBUG("Writing object to Pesk: {}", GetName());
  const InterfaceMetric record = Snapshot();
  bool result = true;
  if (writePesk) {
    auto timestamp = TaiToUtcNanoseconds(record.timestamp);
    if (timestamp <= 0) timestamp = juv::pesk::PykPeskUtil::Now();
    result = WritePoints(record, timestamp, QualityOf(record.valid));
  }
  // Runs also when writePesk is false; the result tells of the point writes alone, so it is then
  // true.
  if (const auto pubSub = SetUpInterfaceOrSay()) pubSub->UpdateNetworkPerformanceSample(record);
  return result;
}

bool CommsInterfaceTelem::RandomizeSample() {
  bool valid = false;
  {
    std::lock_guard lock(m_sampleMutex);
    InterfaceMetric& s = m_sample;
    s.stream_id = m_streamId;
    s.timestamp = hirlo::Hirlo::now().time_since_epoch().count();
    s.valid = 1;
    s.enabled = 1;
    if (SimulatedValue(0.01f) < 1.0f) ++s.error_count;
    s.period = static_cast<float>(static_cast<double>(SimulatedValue(1e-8f)) + 0.00195);
    if (s.period > s.max_period) s.max_period = s.period;
    // A minimum of 0 means none yet; without that test it would stay 0, since no generated period
    // is below it.
    if (s.min_period > s.period || s.min_period == 0) s.min_period = s.period;
    // A period of 0.002 s, for example, gives 500 Hz.
    s.rate = 1.0f / s.period;
    s.sample_count = static_cast<std::uint32_t>(static_cast<float>(s.sample_count) + (SimulatedValue(0.001f) + 25.0f));
    valid = s.valid != 0;
  }
  if (const auto pubSub = SetUpInterface()) pubSub->UpdateNetworkPerformanceSample(valid, true);
  return true;
}

void CommsInterfaceTelem::SetSample(const InterfaceMetric& record) {
  std::lock_guard lock(m_sampleMutex);
  m_sample = record;
  // The copy above also replaced the identifier; this puts back the object's own.
  m_sample.stream_id = m_streamId;
}

void CommsInterfaceTelem::MarkStreamDisabled(std::int64_t taiNow) {
  std::lock_guard lock(m_sampleMutex);
  m_sample.timestamp = taiNow;
  // Valid stays 1 so that the disabled state is published with good quality. Nothing is sent here:
  // the change goes out with the next PublishToGZO.
  m_sample.valid = 1;
  m_sample.enabled = 0;
  m_sample.rate = 0;
  m_sample.stale = 0;
}

InterfaceMetric CommsInterfaceTelem::Snapshot() const {
  std::lock_guard lock(m_sampleMutex);
  return m_sample;
}

}  // namespace vorn::app
