#include "vornsup/activity.hpp"

#include "vornsup/baseTelem.hpp"
#include "vornsup/commsInterfaceTelem.hpp"
#include "vornsup/logger.hpp"
#include "vornsup/names.hpp"

#include "wyv/wyv.hpp"

#include <exception>

namespace vorn::app {

Activity::Activity(const std::string& id, DataContext& dc, const std::string& logger, const char* cycleText)
    : sek::ConfigurableActivity(id),
      m_dc(dc),
      m_logger(log4cplus::Logger::getInstance(logger)),
      m_cycleText(cycleText) {
  VORNSUP_TRACE_ENTRY();
}

Activity::~Activity() { VORNSUP_TRACE_ENTRY(); }

void Activity::Initialize() { VORNSUP_TRACE_ENTRY(); }

void Activity::Configure(const std::vector<std::string>& /*parameters*/) { VORNSUP_TRACE_ENTRY(); }

void Activity::Run() {
  using Clock = std::chrono::steady_clock;
  VORNSUP_TRACE_ENTRY();
  VORNSUP_LOG_BOUNDED_DEBUG("{} started.", getId());
  try {
    while (!IsStopRequested()) {
      const auto start = Clock::now();
      VORNSUP_LOG_TRACE("{}", m_cycleText);
      Work();
      const auto end = Clock::now();
      VORNSUP_LOG_TRACE("Iteration duration total (ms): {}",
                        std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
      const auto next = start + kPeriod;
      if (next > end) WaitForStop(next - end);
    }
  } catch (const juv::wyv::WyvException& e) {
    VORNSUP_LOG_ERROR("WYV exception: {}. Exiting {} activity.", e.what(), getId());
    return;
  } catch (const std::exception& e) {
    VORNSUP_LOG_ERROR("std::exception: {}. Exiting {} activity.", e.what(), getId());
    return;
  } catch (...) {
    VORNSUP_LOG_ERROR("Unknown exception. Exiting {} activity.", getId());
    return;
  }
  VORNSUP_LOG_BOUNDED_DEBUG("{} has stopped.", getId());
}

ActivityTelemSampler::ActivityTelemSampler(const std::string& id, DataContext& dc)
    : Activity(id, dc, std::string(names::kAppName) + ".ActivityTelemSampler", "Sampling telemetry and performance data") {}

void ActivityTelemSampler::Work() {
  m_dc.PublishStatus();
  if (m_dc.IsLocalSim()) {
    VORN_LOG_AT(m_logger, log4cplus::DEBUG_LOG_LEVEL, "Updating with random performance data");
    m_dc.UpdateRandomPerformanceData(true);
    return;
  }
  for (std::size_t i = 0; i < kTelemTopicCount; ++i) {
    if (const auto object = m_dc.GetTelemObject(static_cast<TelemTopic>(i))) object->UpdateFromSubscriber();
  }
  DrainStreamStatistics();
}

void ActivityTelemSampler::DrainStreamStatistics() {
  const auto reader = m_dc.GetStreamTelemSubscriber();
  if (!reader) return;
  const auto streams = m_dc.GetStreamTelemMap();
  common::shmif::InterfaceMetric record;
  for (int received = 0; received < kMaxStreamRecords; ++received) {
    if (!reader->Receive(record, kStreamReceiveLimit)) return;
    const auto it = streams->find(record.stream_id);
    if (it == streams->end() || !it->second) continue;
    it->second->SetSample(record);
    it->second->PublishToGZO(true);
  }
}

ActivityStateVariablePublisher::ActivityStateVariablePublisher(const std::string& id, DataContext& dc)
    : Activity(id, dc, std::string(names::kAppName) + ".ActivityStateVariablePublisher", "Publishing state variables") {}

void ActivityStateVariablePublisher::Work() {
  if (m_dc.IsPubSubConnected()) {
    m_dc.PublishStatus();
    m_dc.PublishPerformanceData();
  }
  m_dc.UpdateHeartbeat();
  if (m_cycleHook) m_cycleHook();
}

}  // namespace vorn::app
