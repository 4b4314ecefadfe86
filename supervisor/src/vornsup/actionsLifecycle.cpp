// The life-cycle actions of ActionsVorn: Init, Enable, Disable, Exit, ExitNoReply and the shared
// stop of the service (actionsVorn.hpp).
#include "vornsup/actionsVorn.hpp"

#include "vornsup/actionForm.hpp"
#include "vornsup/childProcess.hpp"
#include "vornsup/endpointProbe.hpp"
#include "vornsup/logger.hpp"
#include "vornsup/names.hpp"
#include "vornsup/vornEvents.hpp"
#include "vornsup/zarnClient.hpp"

#include "skolt/repeatingCondition.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace vorn::app {

namespace {

constexpr const char* kNotConfigured = "ZARN/GNU Radio not configured, cannot start it";
constexpr const char* kErrorConnecting = "Error connecting to ZARN";
// How long Enable waits for a connection to the service's endpoint before it launches the service.
constexpr std::chrono::milliseconds kEndpointProbeTime{500};
// How long the report of a service that ended waits for the rest of its output (its last ERROR
// line): it wrote it before it ended, so only a process it started and left holding its output
// makes this wait whole.
constexpr std::chrono::milliseconds kOutputEndTime{500};

}  // namespace

void ActionsVorn::RaiseError() {
  if (m_context != nullptr) {
    m_context->raise(std::make_shared<sek::SMEvent>(std::make_shared<EventsApp::Error>()));
  } else {
    m_app.GetSMAdapter().PostEvent(std::make_shared<EventsApp::Error>());
  }
}

void ActionsVorn::EndServiceWatch() {
  m_serviceWatch.Stop();
  const bool hadStatus = !m_judge.ServiceStatus().empty();
  m_judge.Reset();
  ShowWatchNote("");
  if (hadStatus) WriteServiceStatus("");
}

std::string ActionsVorn::WatchedService() {
  try {
    if (const auto launch = m_dc.GetVornLaunchProcess(false); launch && launch->GetPid() > 0) {
      return fmt::format("ZARN/GNU Radio (pid {})", launch->GetPid());
    }
  } catch (const std::exception&) {
  }
  return "ZARN at " + m_dc.GetZARNEndpoint();
}

bool ActionsVorn::HoldsService() {
  if (m_attached || m_dc.GetZarnClient()) return true;
  try {
    const auto launch = m_dc.GetVornLaunchProcess(false);
    return launch && launch->GetPid() > 0;
  } catch (const std::exception&) {
    return false;  // no description can be built: none was launched
  }
}

void ActionsVorn::Init(drelm::Context* context) {
  Answer<EventsStd::Init>(context, [this](const auto&) {
    RecordCommand("Init");
    return InitImpl();
  });
}

void ActionsVorn::Enable(drelm::Context* context) {
  const InAction in(*this, context);
  Answer<EventsStd::Enable>(context, [this](const auto&) {
    RecordCommand("Enable");
    return EnableImpl();
  });
}

void ActionsVorn::Disable(drelm::Context* context) {
  Answer<EventsStd::Disable>(context, [this](const auto&) {
    RecordCommand("Disable");
    return DisableImpl();
  });
}

void ActionsVorn::Exit(drelm::Context* context) {
  VORNSUP_TRACE_ENTRY();
  const auto* event = sek::GetEvent<EventsStd::Exit>(context);
  if (event == nullptr) {
    VORNSUP_LOG_ERROR("Exit event has no associated request!");
    return;
  }
  RecordCommand("Exit");
  event->GetRequest().SetReplyValue(ShutdownChildren());
  m_app.StopEventLoop();
}

void ActionsVorn::ExitNoReply(drelm::Context* /*context*/) {
  VORNSUP_TRACE_ENTRY();
  RecordCommand("Exit");
  ShutdownChildren();
  m_app.StopEventLoop();
}

std::string ActionsVorn::InitImpl() {
  VORNSUP_TRACE_ENTRY();
  m_dc.DisableCommInterfaceDirection(vorntypes::TelescopeSystem::TEL_ALL, vorntypes::DataFlow::BIDIRECTIONAL);
  m_dc.SetAllCommInterfacesToPesk();
  m_dc.SetAllSwitchBlocksToPesk();
  m_dc.SetAllTasksToPesk();
  return ShutdownChildren();
}

std::string ActionsVorn::DisableImpl() {
  VORNSUP_TRACE_ENTRY();
  m_dc.CommInterfaceTelemPeskReset();
  return ShutdownChildren();
}

std::string ActionsVorn::ShutdownChildren() {
  VORNSUP_TRACE_ENTRY();
  EndServiceWatch();
  std::string reply = names::kReplyOk;
  try {
    m_dc.GetVornLaunchProcess(true);
  } catch (const std::exception& e) {
    // The child is stopped before the new description is read from configuration, so a
    // configuration fault here leaves no process behind.
    VORNSUP_LOG_BOUNDED_ERROR("Error stopping ZARN/GNU Radio: {}", e.what());
    reply = std::string("Error stopping ZARN/GNU Radio: ") + e.what();
  }
  try {
    m_attached = false;
    m_dc.DisconnectFromVorn();
  } catch (const std::exception& e) {
    VORNSUP_LOG_BOUNDED_ERROR("Error disconnecting from vorn processes {}", e.what());
    if (reply == names::kReplyOk) reply = std::string("Error disconnecting from vorn processes ") + e.what();
  }
  return reply;
}

void ActionsVorn::CheckService(drelm::Context* context) {
  if (sek::GetEvent<VornEvents::CheckService>(context) == nullptr) return;
  const InAction in(*this, context);
  std::shared_ptr<ChildProcess> launch;
  try {
    launch = m_dc.GetVornLaunchProcess(false);
  } catch (const std::exception&) {
    WatchAnswers();  // no description can be built: nothing was launched, a service may be watched
    return;
  }
  if (!launch || launch->GetPid() <= 0 || launch->GetPid() == m_reportedPid || launch->IsRunning()) {
    WatchAnswers();
    return;
  }
  m_reportedPid = launch->GetPid();
  // The child's last ERROR line is quoted as what it last said, with how long before its end it
  // came, not as the cause: a child killed from outside wrote nothing about its end.
  const std::string lastError = launch->LastError(kOutputEndTime);
  const auto before = launch->LastErrorBeforeEnd();
  VORNSUP_LOG_ERROR("ZARN/GNU Radio (pid {}) has ended {} without being stopped: back to Ready, Enable starts it "
                    "again{}",
                    launch->GetPid(), launch->EndedHow(),
                    lastError.empty() || !before
                        ? std::string()
                        : fmt::format("; the last ERROR it wrote, {} before it ended: {}",
                                      common::SecondsText(std::max(*before, std::chrono::steady_clock::duration{})),
                                      lastError));
  m_dc.SetGnurHealthToPesk();
  RaiseError();
}

void ActionsVorn::WatchAnswers() {
  if (!m_serviceWatch.IsWatching()) return;
  WatchJudge::Input input;
  input.status = m_serviceWatch.Look();
  if (m_dc.GetLoopSubscriber()) input.loop = m_dc.GetServiceLoop().Look(std::chrono::steady_clock::now());
  input.service = WatchedService();
  input.endpoint = m_dc.GetZARNEndpoint();
  input.endpointHold = [&input] { return EndpointHold(input.endpoint); };
  const WatchJudge::Decision decision = m_judge.Judge(input);
  for (const auto& line : decision.lines) {
    switch (line.level) {
      case WatchJudge::Level::kInfo:
        VORNSUP_LOG_BOUNDED_INFO("{}", line.text);
        break;
      case WatchJudge::Level::kWarn:
        VORNSUP_LOG_BOUNDED_WARN("{}", line.text);
        break;
      case WatchJudge::Level::kError:
        VORNSUP_LOG_BOUNDED_ERROR("{}", line.text);
        break;
    }
  }
  if (decision.status) WriteServiceStatus(*decision.status);
  if (decision.stop) {
    EndServiceWatch();
    RaiseError();
    return;
  }
  ShowWatchNote(decision.note);
}

void ActionsVorn::WriteServiceStatus(const std::string& status) {
  // On the point writer's thread: the event loop never waits on the database for it.
  auto& pesk = m_dc.GetPeskInterface();
  pesk.GetPointWriter()->Post(names::kPointVornStartStatus, [&pesk, status] {
    return pesk.SetValue(names::kPointVornStartStatus, status);
  });
}

void ActionsVorn::ShowWatchNote(const std::string& note) {
  if (m_watchNote == note) return;
  m_watchNote = note;
  m_app.GetSMAdapter().SetStatusNote(note);
}

void ActionsVorn::StopServiceOnError(drelm::Context* context) {
  if (sek::GetEvent<EventsApp::Error>(context) == nullptr) return;
  EndServiceWatch();
  if (!HoldsService()) return;
  std::int32_t pid = 0;
  try {
    if (const auto launch = m_dc.GetVornLaunchProcess(false); launch && launch->IsRunning()) pid = launch->GetPid();
  } catch (const std::exception&) {
  }
  if (pid > 0) {
    VORNSUP_LOG_BOUNDED_WARN("Stopping ZARN/GNU Radio (pid {}): the supervisor left Operational on an error", pid);
  }
  ShutdownChildren();
}

std::string ActionsVorn::EnableImpl() {
  VORNSUP_TRACE_ENTRY();
  // A failure is logged, raises the Error event and is the reply. Once the Enable has started
  // something (a child, the client, the shared memory), a failure stops it again before the reply:
  // the chart goes back to Ready on the Error event, and no service runs there.
  const auto refuse = [&](const std::string& text) {
    VORNSUP_LOG_BOUNDED_ERROR("{}", text);
    RaiseError();
    return text;
  };
  std::string failure;
  const auto fail = [&](const std::string& text) {
    VORNSUP_LOG_BOUNDED_ERROR("{}", text);
    if (failure.empty()) failure = text;
  };
  const auto undo = [&] {
    if (HoldsService()) ShutdownChildren();
    RaiseError();
    return failure;
  };

  const std::int32_t health = m_dc.GetTrsHealth();
  if (health != sek::TRS_OK && health != sek::TRS_NOT_MONITORED) {
    VORNSUP_LOG_BOUNDED_ERROR("TRS/PTP not OK, cannot enable Vorn");
    RaiseError();
    return "Poor TRS Health";
  }
  m_dc.CommInterfaceTelemPeskReset();

  std::shared_ptr<ChildProcess> launch;
  try {
    launch = m_dc.GetVornLaunchProcess(false);
  } catch (const std::exception& e) {
    return refuse(std::string(kNotConfigured) + ": " + e.what());
  }
  if (!launch) return refuse(kNotConfigured);

  if (launch->IsRunnable()) {
    if (launch->IsRunning()) {
      // Enable is taken in Ready, where Init and Exit stop the child (Disable is Operational's).
      return refuse(fmt::format("ZARN/GNU Radio already running (pid {}): Init or Exit stops it first", launch->GetPid()));
    }
    // A service this supervisor did not start (left by a supervisor that was killed, or another
    // supervisor's) would answer in place of the one launched here, which cannot bind the endpoint.
    const std::string endpoint = m_dc.GetZARNEndpoint();
    if (EndpointAnswers(endpoint, kEndpointProbeTime)) {
      return refuse(fmt::format("ZARN/GNU Radio not launched: {} already answers, served by a process this supervisor "
                                "did not start; stop that process first",
                                endpoint));
    }
    VORNSUP_LOG_BOUNDED_INFO("Launching: {}", launch->GetCommandLine());
    VORNSUP_LOG_BOUNDED_INFO("Launch arguments: {}", launch->DescribeArguments());
    try {
      m_reportedPid = 0;
      launch->Launch();
    } catch (const std::exception& e) {
      m_dc.SetGnurHealthToPesk();
      return refuse(std::string("Error launching ZARN/GNU Radio: ") + e.what());
    }
    m_dc.SetGnurHealthToPesk();
    VORNSUP_LOG_TRACE("Connection to ZARN");
    m_dc.ConnectZarnClient();
    const auto client = m_dc.GetZarnClient();
    VORNSUP_LOG_BOUNDED_DEBUG("Connecting command interface to ZARN (sim: {})", client->IsSim() ? 1 : 0);
    // What answers a real client must be the launched child: once the child has ended, an answer
    // can only come from another process, which is neither steered further nor taken for the
    // service. The reply is then this failure, whatever failed before it, with the child's own
    // reason: the message of the last ERROR line it wrote.
    const auto launchEnded = [&] {
      if (client->IsSim() || launch->IsRunning()) return false;
      m_reportedPid = launch->GetPid();  // reported here, not again by CheckService
      m_dc.DisconnectZarnClient();
      m_dc.SetGnurHealthToPesk();
      failure.clear();
      fail(fmt::format("Error launching ZARN/GNU Radio: {} (pid {}) ended {} before it was online{}",
                       launch->GetCommand(), launch->GetPid(), launch->EndedHow(),
                       launch->EndReason(kOutputEndTime)));
      return true;
    };
    if (launchEnded()) return undo();
    if (!client->IsConnected()) {
      fail(kErrorConnecting);
      return undo();
    }
    VORNSUP_LOG_TRACE("Connected to ZARN, bringing it online");
    try {
      VORNSUP_LOG_BOUNDED_DEBUG("Initializing ZARN");
      if (const auto reply = client->Init(); reply != names::kReplyOk) {
        fail("Error initializing ZARN Init answered: " + reply);
      } else {
        VORNSUP_LOG_BOUNDED_DEBUG("ZARN initialized");
        if (const auto enabled = client->Enable(); enabled != names::kReplyOk) {
          fail("Error initializing ZARN Enable answered: " + enabled);
        }
        VORNSUP_LOG_BOUNDED_DEBUG("ZARN enabled");
      }
    } catch (const std::exception& e) {
      fail(std::string("Error initializing ZARN ") + e.what());
    }
    if (launchEnded() || !failure.empty()) return undo();
  } else {
    VORNSUP_LOG_TRACE("Connection to ZARN, no process to launch");
    m_dc.ConnectZarnClient();
    VORNSUP_LOG_BOUNDED_DEBUG("Connecting command interface to ZARN (sim: {})", m_dc.GetZarnClient()->IsSim() ? 1 : 0);
  }

  try {
    m_attached = true;
    m_dc.ConnectToVorn();
  } catch (const std::exception& e) {
    fail(std::string("Error connecting to vorn processes ") + e.what());
    return undo();
  }
  VORNSUP_LOG_BOUNDED_DEBUG("Connected to vorn processes");
  // Every block's current values from its server (a failed read shows only in the log).
  GetSwitchBlockImpl("");
  // From now on, whether the service still answers (a simulated one, or one never reached, has
  // nothing to watch).
  if (const auto client = m_dc.GetZarnClient(); client && !client->IsSim() && client->IsConnected()) {
    m_serviceWatch.Start(client->GetStdCmdsUri());
    client->KeepActive();
  }

  const std::string systemControl = SetSystemControlToDefaultInternal();
  VORNSUP_LOG_TRACE("Running SetSystemControlToDefaultInternal, rc={}", systemControl);
  return systemControl;
}

std::string ActionsVorn::SetSystemControlToDefaultInternal() {
  VORNSUP_TRACE_ENTRY();
  VORNSUP_LOG_TRACE("Running SetSystemControlToDefaultInternal");
  return names::kReplyOk;
}

}  // namespace vorn::app
