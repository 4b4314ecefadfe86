// vornsup: the supervisor. Operators start, steer and stop the network-interface service through
// its request/reply services "StdCmds" and "VornCmds" ("cfg/req_endpoint"); its state chart
// ("cfg/sm_scxml") decides which command each state takes.
//
//   vornsup [-c config/vornsup/config.yaml] [-l LEVEL] [-s KEY=VALUE ...]
//
// Exit code: 0 after a normal end (an Exit command, or signal 15 or 2 as the chart handles them)
// and for --help and --version; 1 when start-up or the event loop fails (logged at ERROR).
#include "vornsup/actionMgr.hpp"
#include "vornsup/dataContext.hpp"
#include "vornsup/logger.hpp"
#include "vornsup/names.hpp"
#include "vorn/app/terminateHandler.hpp"
#include "vornsup/vornCmdsImpl.hpp"

#include "sek/application.hpp"
#include "sek/logger.hpp"
#include "sek/pyk/replier.hpp"
#include "sek/stdCmdsImpl.hpp"
#include "shmif/shmError.hpp"
#include "skolt/logger.hpp"
#include "skolt/pykLogManager.hpp"

#include <boost/exception/diagnostic_information.hpp>
#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>

#include <malloc.h>

#include <chrono>
#include <exception>
#include <memory>

namespace {

// The terminate handler and the fatal signals' handler, in force before main runs and for the whole
// process (before the shared-memory guard's SIGBUS handler, which passes other faults on to it).
[[maybe_unused]] const bool kEndHandlersInstalled = vorn::app::InstallEndHandlers();

}  // namespace

int main(int argc, char* argv[]) {
  using namespace vorn::app;
  // Two allocator arenas for the whole process. With an arena per thread that allocates (17 at
  // Operational: the event loop, the request/reply server, the database writers, the sampler, the
  // service watch and client, the messaging and publish/subscribe libraries' threads), what each
  // thread frees stays in its own arena for it alone, and each Enable's new clients and threads
  // left the resident memory a little higher: hours of commands and Disable/Enable kept it rising.
  // Not one arena: the event loop and the request/reply thread then take turns at its lock, and an
  // operator's GetStatus beside clients sending large commands waited several times as long (with
  // two, about as long as with one per thread). Set here, before any other thread has allocated
  // (log4cplus's pool, started when its library loads, is idle until then).
  mallopt(M_ARENA_MAX, 2);
  juv::log::PykLogManager::SetApplicationName(names::kAppName);

  log4cplus::Initializer initializer;
  log4cplus::BasicConfigurator basic(log4cplus::Logger::getDefaultHierarchy(), /*logToStdErr=*/false);
  basic.configure();
  // From the first line on: the layout of the log properties, the root at INFO (or VORN_LOG_LEVEL),
  // and the spdlog loggers of the registry and the AO tasks blocks through log4cplus.
  vorn::common::UseProgramLogging();
  sek::GetLogger().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
  sek::GetSmLogger().setLogLevel(log4cplus::ERROR_LOG_LEVEL);

  try {
    DataContext dc;
    sek::Application app(names::kAppName, dc);
    ActionMgr actionMgr(dc);
    if (!app.Init(argc, argv, actionMgr)) return 0;

    auto& adapter = app.GetSMAdapter();
    adapter.SetStatusRepresentation(true);
    RegisterDefaultRequestRejectHandlers(adapter);
    sek::BoundDatabaseWaits(adapter, dc.GetPeskInterface());

    sek::pyk::Replier* replier = app.GetReplier();
    if (replier != nullptr) replier->RegisterService("StdCmds", std::make_shared<sek::StdCmdsImpl>(adapter));
    VORNSUP_LOG_DEBUG("Registered StdCmds service");
    if (replier != nullptr) replier->RegisterService("VornCmds", std::make_shared<VornCmdsImpl>(adapter));
    VORNSUP_LOG_DEBUG("Registered VornCmds service");

    const int asyncPeriod = dc.GetConfigParamInt(names::kKeyPeskAsyncPeriod);
    const int connTimeout = dc.GetConfigParamInt(names::kKeyPeskConnTimeout);
    dc.GetPeskInterface().SetupPeskAsyncWriter(std::chrono::seconds(connTimeout),
                                               std::chrono::milliseconds(asyncPeriod));

    dc.ConfigureCommInterfaces();
    dc.ConfigureSwitches();
    dc.ConfigureTasks();
    dc.ConnectToGZO();
    {
      // What the settings are now, over what an earlier run left: waiting on the database at most
      // its time-out, the rest written by the point writer once it answers.
      const juv::pesk::PykPeskWaitBudget budget(dc.GetPeskInterface().GetTimeout());
      dc.WriteSettingsToPesk();
    }

    dc.SetLocalSim(dc.GetConfigParamInt(names::kKeyLocalSim) != 0);

    app.Run();
  } catch (const vorn::common::shmif::ShmLoggedError&) {
    return 1;  // said at ERROR by the shared-memory library already (a refused creation lock)
  } catch (const std::exception& e) {
    VORNSUP_LOG_ERROR("{}", e.what());
    return 1;
  } catch (...) {
    VORNSUP_LOG_ERROR("{}", boost::current_exception_diagnostic_information());
    return 1;
  }
  return 0;
}
