/*
 * Brings the service's parts up from one configuration object and takes them down again.
 * Initialize sets the order: it makes the library's entry object, refuses to share the host's
 * topics, then fills the writer, the simulator slot and the telemetry defaults before the
 * library's threads are set up. The last two live in process-wide state rather than in this class,
 * which is why the destructor has to clear the slot itself. A throw at one step skips those after
 * it.
 */
#include "zarn/dataContext.hpp"

#include "zarn/centroidSimSubscriber.hpp"

#include "gzo/defaults.hpp"
#include "shmif/shmCreators.hpp"
#include "skolt/logger.hpp"
#include "telegraf/telemSender.hpp"
#include "zarnlib/simSourceManager.hpp"

#include <chrono>
#include <cstdint>
#include <stdexcept>

namespace zarn {

namespace {

// The site's DDS properties the subscriber takes over.
constexpr const char* kSimulatorProperties[] = {"dds.qos.profile.library",          "dds.qos.profile.name.participant",
                                                "dds.qos.profile.name.subscriber",  "dds.qos.profile.name.reader",
                                                "dds.qos.profile.name.topic",       "dds.qos.participant.name"};

// Thrown, not logged: the caller logs it once (main at start-up).
[[noreturn]] void ThrowConfigError(const std::string& text) { throw std::invalid_argument(text); }

// One system to a host's topics: a live creator of segments under the prefix is another system's
// service, whose controller topics this one would share (its records read by the other's controller,
// the controllers' answers taken by either). Thrown before anything is made or opened, so that
// nothing of the other's is touched; the caller logs it once.
void RefuseAnotherServicesTopics(const std::string& prefix) {
  using namespace vorn::common::shmif;
  const auto creators = LiveTopicCreators(prefix);
  if (creators.empty()) return;
  std::string who;
  std::string stop;
  for (const auto& creator : creators) {
    if (!who.empty()) who += "; ";
    who += fmt::format("{} is the creator of {}", CreatorText(creator), TopicsText(creator.topics));
    // A pid from another namespace names a different process here, or none, so it is left out of
    // the kill advice. With creators 812 and 940 in this namespace the text becomes ", or kill 812
    // 940"; with only creators elsewhere, stop stays empty and the clause is dropped.
    if (!creator.otherNamespace) stop += fmt::format(" {}", creator.pid);
  }
  const std::string topics = prefix.empty() ? "this host's shared-memory topics"
                                            : fmt::format("this host's shared-memory topics of the prefix '{}'", prefix);
  throw std::runtime_error(fmt::format(
      "Another service runs on {}: {}, and still runs. This zarn ends before it makes or opens any topic, so that "
      "each system's controller topics stay its own (one host runs one system): stop that one first (its "
      "supervisor's Disable{}), or run this system in namespaces of its own (docs/operating.md, \"One system to a "
      "host\")",
      topics, who, stop.empty() ? std::string() : ", or kill" + stop));
}

}  // namespace

// m_config is declared before m_writer, so it is built first and can be read here; declaring it
// later would read an unbuilt object. The writer starts with the registered 1 s and 1000 ms until
// Initialize calls Configure with the loaded values.
DataContext::DataContext(std::string shmPrefix)
    : m_pesk(""),
      m_writer(std::chrono::seconds(m_config.GetParam<int>("cfg/pesk_conn_timeout")),
               std::chrono::milliseconds(m_config.GetParam<int>("cfg/pesk_async_period"))),
      m_shmPrefix(std::move(shmPrefix)) {
  VORN_TRACE_ENTRY();
}

DataContext::~DataContext() {
  VORN_TRACE_ENTRY();
  // The library's threads are stopped; the subscriber and its middleware go before the library.
  auto& manager = vorn::zarn::SimSourceManager::GetInstance();
  // The cast limits the swap to the kind of subscriber installed here; a different simulator in
  // the slot stays. A fresh base object goes in instead of null, so the slot is not left empty.
  // This body runs before the members are destroyed, so m_libMain still exists at this point.
  if (std::dynamic_pointer_cast<CentroidSimSubscriber>(manager.simulator)) {
    manager.simulator = std::make_shared<vorn::zarn::simulation::CentroidSimulator>();
  }
}

void DataContext::Initialize() {
  VORN_TRACE_ENTRY();
  if (!m_shmPrefix.empty()) {
    VORN_LOG_WARN("Shared-memory prefix '{}' (a test's, from {}): the supervisor does not see this service",
                  m_shmPrefix, kTestShmPrefixVariable);
  }
  if (m_config.HasParam("cfg/shm_prefix")) {
    if (const auto configured = m_config.GetParam<std::string>("cfg/shm_prefix"); configured != m_shmPrefix) {
      VORN_LOG_WARN("cfg/shm_prefix '{}' is ignored: the service's shared memory keeps the prefix '{}', under which "
                    "the supervisor attaches",
                    configured, m_shmPrefix);
    }
  }
  m_libMain.emplace(m_shmPrefix);
  RefuseAnotherServicesTopics(m_shmPrefix);

  const int timeout = m_config.GetParam<int>("cfg/pesk_conn_timeout");
  const int period = m_config.GetParam<int>("cfg/pesk_async_period");
  // Zero is refused like a negative number. Both values are checked before Configure, so a bad one
  // leaves the writer with the settings it had; when both are bad, the message names the period
  // only.
  if (period <= 0) ThrowConfigError(fmt::format("cfg/pesk_async_period: {} is not a positive number of milliseconds", period));
  if (timeout <= 0) ThrowConfigError(fmt::format("cfg/pesk_conn_timeout: {} is not a positive number of seconds", timeout));
  m_writer.Configure(std::chrono::seconds(timeout), std::chrono::milliseconds(period), m_config.BuildPeskPrefix());

  InstallCentroidSimulator();
  SetTelegrafAddress();
  m_libMain->SetupThreads(m_config);
  // Taken only once SetupThreads has returned: if that throws, the stamp keeps its initial 0.
  m_valuesTaken = juv::pesk::PykPeskUtil::Now();
}

void DataContext::InstallCentroidSimulator() {
  const auto defaults = gzo::defaults::GetDefaultWyvPropertiesForGzo("dds.ps://", "vorn_sim_centroid_sub", "");
  auto subscriber = std::make_shared<CentroidSimSubscriber>("");
  // Copied before ConfigureSim runs, so that the site's values are in place when the address is
  // configured. Only the keys listed in kSimulatorProperties are passed on.
  for (const char* key : kSimulatorProperties) CentroidSimSubscriber::SetProperty(defaults, subscriber->GetProperties(), key);
  auto& manager = vorn::zarn::SimSourceManager::GetInstance();
  manager.simulator = subscriber;
  const std::string uri = m_config.GetCentroidSimUri();
  // Without an address the subscriber is still installed, just not configured.
  if (!uri.empty() && manager.simulator) manager.simulator->ConfigureSim(uri);
}

void DataContext::SetTelegrafAddress() {
  std::string host;
  if (m_config.HasParam("cfg/telegraf_host")) host = m_config.GetParam<std::string>("cfg/telegraf_host");
  if (!m_config.HasParam("cfg/telegraf_port")) return;
  // Read as 64 bits so that the range check sees the number as written: 4294975390 would wrap to
  // 8094 in 32 bits. The check comes before the look at the host, so port 70000 throws even
  // without a host, while 8094 without one leaves the defaults alone.
  const auto port = m_config.GetParam<std::int64_t>("cfg/telegraf_port");
  Config::CheckTelegrafPort(port);
  if (host.empty() || port < 0) return;
  using vorn::common::telegraf::TelemSender;
  TelemSender::m_default_telegraph_host_ip_addr = host;
  TelemSender::m_default_telegraph_port = static_cast<std::int32_t>(port);
  VORN_LOG_DEBUG("Default telegraf address: {}:{}", host, port);
}

void DataContext::ReloadConfig() {
  VORN_TRACE_ENTRY();
  // If the reload throws, UpdateDb is not reached and the interface keeps its prefix.
  m_config.Reload(m_config.GetParam<std::string>("cfg/filename"));
  UpdateDb();
}

Config& DataContext::GetConfig() {
  VORN_TRACE_ENTRY();
  return m_config;
}

void DataContext::UpdateDb() {
  VORN_TRACE_ENTRY();
  m_pesk.SetConfig(m_config);
}

PeskInterface& DataContext::GetPeskInterface() {
  VORN_TRACE_ENTRY();
  return m_pesk;
}

vorn::zarn::LibMain& DataContext::GetLibMain() {
  VORN_TRACE_ENTRY();
  // Dereferencing an empty optional is undefined behaviour; the check turns a call made too early
  // into a clear error.
  if (!m_libMain) throw std::logic_error("LibMain is made when the data context is initialised");
  return *m_libMain;
}

}  // namespace zarn
