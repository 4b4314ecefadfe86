// zarn: the network-interface service. It hosts the real-time library (LibMain) and lets the
// supervisor steer it through the request/reply services "StdCmds", "AppCmds" and "ZarnCmds"
// ("cfg/req_endpoint"); its state chart ("cfg/sm_scxml") decides which command each state takes.
//
//   zarn [-c config/zarn/config.yaml] [-l LEVEL] [-s KEY=VALUE ...]
//
// Exit code: 0 after a normal end (an Exit or ExitNoReply command, or signal 15 or 2, which end the
// program without a reply) and for --help and --version; 1 when start-up or the event loop fails
// (logged at ERROR). After a normal end the service removes the message queues it writes under its
// shared-memory prefix (none while another live service is the creator of this prefix's topics);
// after a failed start or event loop, those of them that it created; its segments go with their
// last endpoint. A start that finds another live service on the prefix's topics ends before it
// makes or opens any (dataContext.hpp).
//
// Launched by the supervisor (which names itself in VORN_SUPERVISOR_PID), the program ends with it:
// it asks for signal 15 on its parent's end first thing, before its re-execution and again after
// it (the kernel clears that request when it executes a program with file capabilities), and ends
// at once, with exit code 1, when the supervisor has already gone (vorn/app/supervisorLink.hpp).
//
// The shared-memory prefix is empty, as the supervisor's; "cfg/shm_prefix" does not change it.
// Tests only: the environment variable VORN_TEST_SHM_PREFIX gives the program a prefix of the
// test's own (logged as a WARN at start-up).
#include "zarn/actionMgr.hpp"
#include "zarn/cmdsImpl.hpp"
#include "zarn/dataContext.hpp"
#include "zarn/events.hpp"

#include "sek/appCmdsImpl.hpp"
#include "sek/application.hpp"
#include "sek/logger.hpp"
#include "sek/pyk/replier.hpp"
#include "sek/signal.hpp"
#include "sek/stdCmdsImpl.hpp"
#include "shmif/shmBoost.hpp"
#include "shmif/shmCreators.hpp"
#include "shmif/shmError.hpp"
#include "shmif/shmIf.hpp"
#include "skolt/logText.hpp"
#include "skolt/logger.hpp"
#include "skolt/pykLogManager.hpp"
#include "vorn/app/supervisorLink.hpp"
#include "vorn/app/terminateHandler.hpp"

#include <boost/exception/diagnostic_information.hpp>
#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// OpenBLAS starts a pool of server threads when it is loaded, before main, one per CPU, each with
// a buffer of 128 MiB; the library runs it on one thread (LibMain) and the pool only idles, but
// under mlockall the buffers are resident and locked (7 x 128 MiB on an 8-CPU host). OpenBLAS
// reads OPENBLAS_NUM_THREADS only while it is loaded, before any code of the program runs: without
// it set to 1, the program starts itself again with it set. Should that fail, it goes on as it is.
void RunOpenBlasOnOneThread(char* argv[]) {
  const char* threads = std::getenv("OPENBLAS_NUM_THREADS");
  if (threads != nullptr && std::string_view(threads) == "1") return;
  // The program's own file, under its own name (the process keeps it as its name).
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return;
  path[length] = '\0';
  ::setenv("OPENBLAS_NUM_THREADS", "1", 1);
  ::execv(path, argv);
}

// The terminate handler and the fatal signals' handler, in force before main runs and for the whole
// process (before the shared-memory guard's SIGBUS handler, which passes other faults on to it).
[[maybe_unused]] const bool kEndHandlersInstalled = vorn::app::InstallEndHandlers();

// The message queues the service and its library write; the service removes them at its end.
const std::vector<std::string> kServiceQueues = {"zarn_telem",    "vorn_telemetry_queue", "fs_in_telem",
                                                 "fs_out_telem",  "hesp_in_telem",        "hesp_out_telem"};

// After a failed start (or event loop), every endpoint of the process is gone (its segments with
// them): the service's queues that this run created go too, those another process made stay.
void RemoveQueuesOfAFailedRun(const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& topic : kServiceQueues) names.push_back(prefix + topic);
  try {
    vorn::common::shmif::RemoveQueuesCreatedHere(names);
  } catch (const std::exception& e) {
    VORN_LOG_ERROR("Cannot remove the service's message queues: {}", e.what());
  }
}

void RegisterRejectHandlers(sek::SMAdapter& adapter) {
  adapter.RegisterDefaultRequestRejectHandler<EventsStd::Init>();
  adapter.RegisterDefaultRequestRejectHandler<EventsStd::Enable>();
  adapter.RegisterDefaultRequestRejectHandler<EventsStd::Disable>();
  adapter.RegisterDefaultRequestRejectHandler<EventsApp::LoadConfig>();
  adapter.RegisterDefaultRequestRejectHandler<Events::SetCRef>();
  adapter.RegisterDefaultRequestRejectHandler<Events::SetCOpt>();
  adapter.RegisterDefaultRequestRejectHandler<Events::SetMode>();
  adapter.RegisterDefaultRequestRejectHandler<Events::GetConfig>();
}

}  // namespace

int main(int argc, char* argv[]) {
  // Before anything else, in the first run and in the re-executed one alike: the supervisor's end
  // is the program's end.
  using LinkState = vorn::app::SupervisorLink::State;
  const vorn::app::SupervisorLink link = vorn::app::LinkToSupervisor();
  if (link.state == LinkState::kNone || link.state == LinkState::kLinked) RunOpenBlasOnOneThread(argv);
  vorn::common::SetDefaultLoggerName("zarn");
  juv::log::PykLogManager::SetApplicationName("zarn");

  log4cplus::Initializer initializer;
  log4cplus::BasicConfigurator basic(log4cplus::Logger::getDefaultHierarchy(), /*logToStdErr=*/false);
  basic.configure();
  // From the first line on: the layout of the log properties, the root at INFO (or VORN_LOG_LEVEL),
  // and the spdlog loggers of the registry and the AO tasks blocks through log4cplus.
  vorn::common::UseProgramLogging();
  sek::GetLogger().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
  sek::GetSmLogger().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
  if (link.state == LinkState::kGone) {
    VORN_LOG_ERROR("The supervisor that launched zarn (pid {}, {}) has ended: zarn ends (its parent is now pid {})",
                   link.supervisor, vorn::app::kSupervisorPidVariable, link.parent);
    return 1;
  }
  if (link.state == LinkState::kInvalid) {
    VORN_LOG_ERROR("{}: '{}' is not a process id", vorn::app::kSupervisorPidVariable,
                   vorn::common::EscapeLogText(link.value));
    return 1;
  }

  std::optional<std::string> finishedPrefix;  // set after a normal end of the event loop
  // The empty prefix, under which the supervisor attaches; a test may give one of its own.
  const char* testPrefix = std::getenv(zarn::DataContext::kTestShmPrefixVariable);
  const std::string shmPrefix = testPrefix != nullptr ? testPrefix : "";
  try {
    zarn::DataContext dc(shmPrefix);
    sek::Application app("zarn", dc);
    zarn::ActionMgr actionMgr(dc);
    if (!app.Init(argc, argv, actionMgr)) return 0;

    auto& adapter = app.GetSMAdapter();
    adapter.SetStatusRepresentation(true);
    RegisterRejectHandlers(adapter);
    sek::BoundDatabaseWaits(adapter, dc.GetPeskInterface());

    if (sek::pyk::Replier* replier = app.GetReplier()) {
      replier->RegisterService("StdCmds", std::make_shared<sek::StdCmdsImpl>(adapter));
      replier->RegisterService("AppCmds", std::make_shared<sek::AppCmdsImpl>(adapter, actionMgr));
      replier->RegisterService("ZarnCmds", std::make_shared<zarn::CmdsImpl>(adapter));
    }

    sek::Signal terminate(app.GetIoContext(), adapter, std::make_unique<Events::SigTerm>());
    terminate.Add(SIGTERM);
    terminate.Add(SIGINT);
    terminate.Install();

    dc.GetPeskAsyncWriter().StartWriter();
    app.Run();
    dc.GetPeskAsyncWriter().StopWriter();
    finishedPrefix = dc.GetShmPrefix();
  } catch (const vorn::common::shmif::ShmLoggedError&) {
    // Said at ERROR by the shared-memory library already (a refused segment, queue or lock).
    RemoveQueuesOfAFailedRun(shmPrefix);
    return 1;
  } catch (const std::exception& e) {
    VORN_LOG_ERROR("{}", e.what());
    RemoveQueuesOfAFailedRun(shmPrefix);
    return 1;
  } catch (...) {
    VORN_LOG_ERROR("{}", boost::current_exception_diagnostic_information());
    RemoveQueuesOfAFailedRun(shmPrefix);
    return 1;
  }
  // Every endpoint of the process is gone: no other process of this prefix writes these queues, unless
  // another service runs as the creator of this prefix's topics (then they are left to it).
  if (finishedPrefix) {
    try {
      vorn::common::shmif::RemoveQueuesOfTheOwner(*finishedPrefix, kServiceQueues);
    } catch (const std::exception& e) {
      VORN_LOG_ERROR("Cannot remove the service's message queues: {}", e.what());
      return 1;
    }
  }
  return 0;
}
