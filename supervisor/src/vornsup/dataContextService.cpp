// The data context's side of the network-interface service: its request/reply client and its
// launch description (dataContext.hpp).
#include "vornsup/dataContext.hpp"

#include "vornsup/childProcess.hpp"
#include "vornsup/logger.hpp"
#include "vornsup/names.hpp"
#include "vornsup/zarnClient.hpp"

#include "configng/configDocument.hpp"
#include "sek/helper.hpp"

#include <fmt/format.h>

#include <cctype>
#include <stdexcept>

namespace vorn::app {

namespace {

constexpr const char* kSimulatedEndpointWord = "simulated";
constexpr const char* kSimulatedEndpoint = "SIM_URI/";
constexpr const char* kStdCmds = "StdCmds";
constexpr const char* kZarnCmds = "ZarnCmds";
constexpr int kDefaultStopTimeoutMs = 5000;

std::string Trim(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])) != 0) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])) != 0) --end;
  return text.substr(begin, end - begin);
}

// Every blank and every tab separates; the words are the runs between them, empty ones included.
void AppendWords(const std::string& text, std::vector<std::string>& words) {
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = text.find_first_of(" \t", begin);
    words.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) return;
    begin = end + 1;
  }
}

}  // namespace

std::string DataContext::GetZARNEndpoint() {
  if (!m_config.HasParam(names::kKeyReqEndpointZarn)) return {};
  return m_config.GetParam<std::string>(names::kKeyReqEndpointZarn);
}

bool DataContext::ConnectZarnClient() {
  VORNSUP_TRACE_ENTRY();
  std::string endpoint = Trim(GetZARNEndpoint());
  bool simulated = false;
  if (endpoint.empty() || endpoint == kSimulatedEndpointWord) {
    VORNSUP_LOG_BOUNDED_WARN("DataContext::ConnectZarnClient: no ZARN end point configured");
    endpoint = kSimulatedEndpoint;
    simulated = true;
  }
  auto client = std::make_shared<ZarnClient>(endpoint + kZarnCmds, endpoint + kStdCmds, simulated);
  if (const auto launch = m_launch.Load(); launch && launch->GetPid() > 0) {
    // A launched service that has ended will not answer: no use waiting out every try.
    client->SetGiveUp([weak = std::weak_ptr<ChildProcess>(launch)] {
      const auto held = weak.lock();
      return held && !held->IsRunning();
    });
  }
  m_zarnClient.Store(client);
  VORNSUP_LOG_TRACE("Connecting to ZARN at: {} (sim: {})", endpoint, simulated ? 1 : 0);
  return client->Connect();
}

bool DataContext::DisconnectZarnClient() {
  VORNSUP_TRACE_ENTRY();
  if (auto client = m_zarnClient.Exchange(nullptr)) client->Disconnect();
  return true;
}

bool DataContext::IsZarnClientConnected() {
  const auto client = m_zarnClient.Load();
  return client && client->IsConnected();
}

std::shared_ptr<ChildProcess> DataContext::GetVornLaunchProcess(bool kill) {
  VORNSUP_TRACE_ENTRY();
  auto held = m_launch.Load();
  if (held && !kill) return held;
  // The exit code of the last child stopped goes on to the descriptions built after it, and so stays
  // in the points until the next launch: a stop that finds nothing to stop (an Init after the stop
  // that followed a crash) does not wipe out what ended the child.
  std::int32_t lastExitCode = 0;
  if (held) {
    DisconnectZarnClient();
    // A child that outlives signal 9 by the bound (the kernel still ending it: its memory, a wait it
    // cannot leave) stays the held one, its points saying it runs: a stop that did not end it is not
    // reported as done. The next Init, Disable or Exit stops and reaps it.
    if (held->GetPid() > 0 && !held->Stop(m_launchStopBound)) {
      throw std::runtime_error(fmt::format("{} (pid {}) has not ended {} ms after signal 9; Init stops it again",
                                           held->GetCommand(), held->GetPid(), m_launchStopBound.count()));
    }
    lastExitCode = held->GetLastExitCode();
    held->SetPid(0);
    held->SetLastExitCode(0);
    m_launch.Reset();
  }

  const std::string command = GetConfigParamString(names::kKeyVornStartCommand);
  std::vector<std::string> arguments;
  if (const std::string params = GetConfigParamString(names::kKeyVornStartParams); !params.empty()) {
    AppendWords(params, arguments);
  }
  if (const std::string script = GetConfigParamString(names::kKeyVornStartScript); !script.empty()) {
    AppendWords(script, arguments);
  }
  const std::string nwcfg = GetConfigParamString(names::kKeyVornStartNwcfg);
  if (!nwcfg.empty()) arguments.push_back(nwcfg);
  VORNSUP_LOG_BOUNDED_DEBUG("Found following nwcfg field: {}", nwcfg);
  const auto stopBound = ReadStopBound();
  // The description built at a stop (kill) is only the next launch's: a fault of it is no error of
  // the stop. A supervisor that is never Enabled, or is stopped where the service's file is not
  // found (its working folder), would log ERRORs at every Init, Disable and Exit for a launch that
  // does not happen. It is logged at DEBUG there; the Enable that needs the description builds it
  // again, since none is held then, and logs the fault at ERROR.
  const log4cplus::LogLevel faultLevel = kill ? log4cplus::DEBUG_LOG_LEVEL : log4cplus::ERROR_LOG_LEVEL;

  std::string endpoint;
  if (m_config.HasParam(names::kKeyReqEndpointZarn)) endpoint = m_config.GetParam<std::string>(names::kKeyReqEndpointZarn);
  if (endpoint.empty() && !nwcfg.empty()) {
    try {
      // The service finds its configuration file as given or under CFGPATH; so does this look-up.
      const std::string resolved = sek::Helper::ResolveFile(nwcfg);
      const auto instances =
          juv::configng::PykConfigClient::Load(resolved.empty() ? nwcfg : resolved, false).Instances();
      VORNSUP_LOG_BOUNDED_DEBUG("Loaded configuration file: {}", nwcfg);
      if (instances.Has("cfg") && instances["cfg"].Has("req_endpoint")) {
        VORNSUP_LOG_BOUNDED_DEBUG("Found req_endpoint in loaded configuration file: {}", nwcfg);
        endpoint = instances["cfg"]["req_endpoint"].As<std::string>();
      } else {
        VORN_LOG_BOUNDED_AT(GetLogger(), faultLevel, "No req_endpoint found in loaded configuration file: {}", nwcfg);
      }
      if (!endpoint.empty()) {
        SetConfigParamString(names::kKeyReqEndpointZarn, endpoint);
      } else {
        VORN_LOG_BOUNDED_AT(GetLogger(), faultLevel, "req_endpoint not found/empty in loaded configuration file: {}",
                            nwcfg);
      }
    } catch (const std::exception& e) {
      VORN_LOG_BOUNDED_AT(GetLogger(), faultLevel, "Loading config file {}: {}", nwcfg, e.what());
      endpoint.clear();
    }
  }

  if (!command.empty() && endpoint.empty()) {
    std::string run;
    for (const auto& word : arguments) run += word;
    VORN_LOG_BOUNDED_AT(GetLogger(), faultLevel,
                        "Invalid command configuration for ZARN/GNUR launch: cmd: {} args:  {} req_endpoint: {}", command, run,
                        endpoint);
    return nullptr;
  }

  auto description = std::make_shared<ChildProcess>(command, std::move(arguments));
  // The supervisor's database is the service's unless the service's configuration names its own
  // (its cfg/pesk_db comes before PESK_DB). The address may hold a password: the environment
  // only, never an argument or a log line.
  if (m_config.HasParam(names::kKeyPeskDb)) {
    if (const auto address = m_config.GetParam<std::string>(names::kKeyPeskDb); !address.empty()) {
      description->SetEnvironment(juv::pesk::PykPesk::kAddressVariable, address);
    }
  }
  m_launchStopBound = stopBound;
  m_launch.Store(description);
  m_pesk.SetGnurConfigToPesk(description->GetCommandLine());
  if (lastExitCode != 0) {
    // The new description carries the exit code of the child it replaces, and so do the points.
    description->SetLastExitCode(lastExitCode);
    m_pesk.SetGnurHealthToPesk(false, lastExitCode, 0);
  }
  VORNSUP_LOG_BOUNDED_DEBUG("ZARN/GNUR process: {}", command);
  VORNSUP_LOG_BOUNDED_DEBUG("GetVornLaunchProcess OK?: 1 Runnable?: {}", description->IsRunnable() ? 1 : 0);
  return description;
}

std::chrono::milliseconds DataContext::ReadStopBound() const {
  if (!m_config.HasParam(names::kKeyStopTimeout)) return std::chrono::milliseconds(kDefaultStopTimeoutMs);
  const int value = m_config.GetParam<int>(names::kKeyStopTimeout);
  if (value <= 0) {
    throw std::invalid_argument(
        fmt::format("{}: {} is not a positive number of milliseconds", names::kKeyStopTimeout, value));
  }
  return std::chrono::milliseconds(value);
}

void DataContext::SetGnurHealthToPesk() {
  VORNSUP_TRACE_ENTRY();
  const auto description = GetVornLaunchProcess(false);
  if (!description) return;
  const bool running = description->IsRunning();
  m_pesk.SetGnurHealthToPesk(running, description->GetLastExitCode(), description->GetPid());
}

}  // namespace vorn::app
