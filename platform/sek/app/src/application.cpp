/*
 * Builds an application from its configuration and runs its event loop. Init loads the
 * configuration, creates actions and activities, loads the state chart and prepares the
 * request/reply endpoint; Run then opens the endpoint, starts the machine and stays in the loop
 * until StopEventLoop. The machine's finished handler calls StopEventLoop, so a chart that reaches
 * its final state ends Run. Two timers on the same loop re-arm themselves: one flushes bounded log
 * lines, the other checks the time reference and posts an event when its health changes.
 */
#include "sek/application.hpp"

#include "sek/helper.hpp"
#include "sek/logger.hpp"
#include "sek/pyk/replier.hpp"

#include "skolt/boundedLine.hpp"
#include "skolt/logger.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <fmt/format.h>
#include <sys/timex.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sek {

TrsReading ReadKernelClockHealth() {
  ::timex tx{};
  // With `modes` left at zero the call only reads the kernel's clock state and adjusts nothing.
  const int state = ::adjtimex(&tx);
  if (state == -1) return {TRS_UNKNOWN, fmt::format("adjtimex failed: {}", std::strerror(errno))};
  if (state == TIME_ERROR || (tx.status & STA_UNSYNC) != 0) {
    return {TRS_BAD, "the system clock is not synchronised to a time reference"};
  }
  return {TRS_OK, fmt::format("the system clock is synchronised (estimated error {} us)", tx.esterror)};
}

Application::Application(std::string name, DataContext& dataContext)
    : m_name(std::move(name)), m_dataContext(dataContext), m_adapter(m_io), m_trsProbe(ReadKernelClockHealth) {
  m_adapter.SetFinishedHandler([this] {
    VORN_LOG_AT(GetSmLogger(), log4cplus::INFO_LOG_LEVEL, "{}: the state chart reached its final state", m_name);
    StopEventLoop();
  });
}

// The watch's thread is joined first, then the activities are stopped while the members they may
// use still exist.
Application::~Application() {
  m_timeBaseWatch.reset();
  m_adapter.StopActivities();
  m_replier.reset();  // no handler may post into the loop once it is gone
}

namespace {

// A file named by a key: found as given or under CFGPATH, else an error naming the key.
std::string ResolveNamedFile(const Config& config, const std::string& key, const char* what) {
  const auto name = config.GetParam<std::string>(key);
  if (name.empty()) throw std::invalid_argument(fmt::format("{}: no {} is configured", key, what));
  const auto resolved = Helper::ResolveFile(name);
  if (resolved.empty()) {
    // CFGPATH may be unset; the null pointer is then shown as an empty text, as it cannot be
    // formatted itself.
    const char* cfgpath = std::getenv("CFGPATH");
    throw std::invalid_argument(fmt::format("{}: {} '{}' not found (as given, nor under CFGPATH '{}')", key, what, name,
                                            cfgpath ? cfgpath : ""));
  }
  return resolved;
}

}  // namespace

// Returns false when the options ask for no further start, before any file is read; a missing
// chart or a bad endpoint is reported by an exception instead.
bool Application::Init(int argc, char* argv[], ConfigurableActionMgr& actionMgr) {
  m_actionMgr = &actionMgr;
  Config& config = m_dataContext.GetConfig();
  if (!config.ParseOptions(argc, argv)) return false;
  config.LoadConfig(config.GetParam<std::string>("cfg/filename"));
  config.ApplyCmdLineOptions();
  config.ConfigureLogging();
  config.ValidateConfig();
  VORN_LOG_AT(GetLogger(), log4cplus::INFO_LOG_LEVEL, "{}: configuration {} loaded", m_name, config.GetLoadedFile());
  // Made after logging is configured, since its constructor already logs; a repeated Init keeps
  // the watch it has.
  if (!m_timeBaseWatch) m_timeBaseWatch = std::make_unique<TimeBaseWatch>(log4cplus::Logger::getInstance(m_name));

  m_dataContext.UpdateDb();
  m_dataContext.Initialize();

  // The chart is loaded with this manager, so its actions and activities are created before
  // LoadChart.
  actionMgr.CreateActions(*this);
  actionMgr.CreateActivities(*this);
  actionMgr.InitializeAll();

  LoadChart();

  const std::string endpoint = config.HasParam("cfg/req_endpoint") ? config.GetParam<std::string>("cfg/req_endpoint") : "";
  if (endpoint.empty()) {
    VORN_LOG_AT(GetLogger(), log4cplus::WARN_LOG_LEVEL, "{}: no request/reply endpoint (cfg/req_endpoint): no services",
                m_name);
  } else {
    try {
      // The server does not serve yet: services can be registered between Init and Run.
      m_replier = std::make_unique<pyk::Replier>(endpoint);
    } catch (const std::exception& e) {
      throw std::invalid_argument(fmt::format("cfg/req_endpoint: {}", e.what()));
    }
  }

  // The first reading is taken right here. An event it posts waits in the loop, which Run enters
  // only after starting the machine.
  if (config.HasParam("cfg/trs_health_enabled") && config.GetParam<int>("cfg/trs_health_enabled") != 0) {
    StartTrsMonitor();
  }
  return true;
}

void Application::LoadChart() {
  const Config& config = m_dataContext.GetConfig();
  const auto chart = ResolveNamedFile(config, "cfg/sm_scxml", "state chart");
  std::string append;
  // An empty value counts as no appended chart, the same as a missing key.
  if (config.HasParam("cfg/sm_scxml_append") && !config.GetParam<std::string>("cfg/sm_scxml_append").empty()) {
    append = ResolveNamedFile(config, "cfg/sm_scxml_append", "state chart");
  }
  m_adapter.Load(drelm::Chart::LoadFile(chart, *m_actionMgr, append));
  VORN_LOG_AT(GetLogger(), log4cplus::DEBUG_LOG_LEVEL, "{}: state chart {} loaded", m_name, chart);
}

void Application::Run() {
  // Keeps run() from returning when no handler is pending.
  auto work = boost::asio::make_work_guard(m_io);
  // Clears the stopped state an earlier StopEventLoop left, which would make run() return at once.
  // It comes before Start, so that a stop requested during Start is not wiped out.
  m_io.restart();
  if (m_replier) m_replier->StartServing();  // every service is registered by now
  m_adapter.Start();
  m_lineFlushTimer = std::make_unique<boost::asio::steady_timer>(m_io);
  FlushBoundedLines();
  // A chart can reach its final state within Start; the loop is then not entered at all.
  if (!m_adapter.IsFinished()) m_io.run();
  if (m_trsTimer) m_trsTimer->cancel();
  m_lineFlushTimer->cancel();
  m_adapter.StopActivities();
  // The timer no longer flushes after this point, so the lines still held back are written now.
  vorn::common::FlushBoundedLines(vorn::common::BoundedLineSite::Now(), vorn::common::kFlushAll);
  VORN_LOG_AT(GetLogger(), log4cplus::DEBUG_LOG_LEVEL, "{}: event loop ended", m_name);
}

void Application::StopEventLoop() { m_io.stop(); }

// Flushes, then arms the timer for the next flush. Run creates the timer before the first call; a
// cancelled wait arrives with an error and ends the chain.
void Application::FlushBoundedLines() {
  vorn::common::FlushBoundedLines();
  m_lineFlushTimer->expires_after(kLineFlushPeriod);
  m_lineFlushTimer->async_wait([this](const boost::system::error_code& error) {
    if (!error) FlushBoundedLines();
  });
}

// To apply to the first reading it must be called before Init. A period changed later counts from
// the next check on, because the timer already armed keeps its old expiry.
void Application::SetTrsProbe(std::function<TrsReading()> probe, std::chrono::milliseconds period) {
  m_trsProbe = std::move(probe);
  m_trsPeriod = period;
}

void Application::StartTrsMonitor() {
  m_trsTimer = std::make_unique<boost::asio::steady_timer>(m_io);
  CheckTrs();
}

void Application::CheckTrs() {
  const TrsReading reading = m_trsProbe();
  // Only a change is logged and posted: with OK stored, the readings OK, BAD, BAD, OK give one bad
  // event and one good event.
  if (reading.state != m_dataContext.GetTrsHealth()) {
    m_dataContext.SetTrsHealth(reading.state);
    // An unknown state does not count as good, so a failed adjtimex call posts the bad event.
    const bool good = reading.state == TRS_OK || reading.state == TRS_NOT_MONITORED;
    VORN_LOG_AT(GetLogger(), good ? log4cplus::INFO_LOG_LEVEL : log4cplus::WARN_LOG_LEVEL, "Time-reference health {}: {}",
                static_cast<int>(reading.state), reading.reason);
    if (good) {
      m_adapter.PostEvent(std::make_shared<EventT<TrsHealthGoodEventTrait>>(reading.reason));
    } else {
      m_adapter.PostEvent(std::make_shared<EventT<TrsHealthBadEventTrait>>(reading.reason));
    }
  }
  m_trsTimer->expires_after(m_trsPeriod);
  m_trsTimer->async_wait([this](const boost::system::error_code& error) {
    if (!error) CheckTrs();
  });
}

}  // namespace sek
