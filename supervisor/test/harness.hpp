// The supervisor's data context, action manager and command service in the test's own process,
// around the framework's application and a chart of the test's (data/actions.xml): the event loop
// runs in a thread of the harness, requests go through VornCmdsImpl, and replies are awaited with
// a bounded wait.
//
// With `serve`, the application also serves "StdCmds" and "VornCmds" on a free port of 127.0.0.1
// (endpoint), as the program does, so that requests can come over the request/reply middleware.
// shmPrefix: the data context's shared-memory name prefix (empty: the bare names).
//
// The test's action manager adds two actions to the supervisor's: "Test.CountError" (counts the
// application's Error events) and "Test.Echo" (answers a command's event with its identifier and
// its payload as text, and keeps the event).
#pragma once

#include "vornsup/actionMgr.hpp"
#include "vornsup/dataContext.hpp"
#include "vornsup/logger.hpp"
#include "vornsup/vornCmdsImpl.hpp"
#include "vornsup/vornEvents.hpp"

#include "sek/application.hpp"
#include "sek/pyk/replier.hpp"
#include "sek/stdCmdsImpl.hpp"
#include "skolt/boundedLine.hpp"
#include "telem/telemManager.hpp"
#include "wyv/wyv.hpp"
#include "vorn/testing/testSupport.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vornsup_test {

using namespace std::chrono_literals;

inline std::string Describe(const std::string& text) { return "[" + text + "]"; }
inline std::string Describe(double value) { return fmt::format("{}", value); }
inline std::string Describe(vorntypes::Camera camera) { return std::to_string(static_cast<int>(camera)); }
inline std::string Describe(const VornEvents::Arg<vorntypes::RefPos>& r) {
  return fmt::format("{} {} {} {}", r->getRefPosX(), r->getRefPosY(), r->getCentBoxWidth(), r->getCentBoxHeight());
}
template <class T>
std::string Describe(const VornEvents::Arg<T>& argument) {
  return argument ? "(argument)" : "(none)";
}

class TestActionMgr : public vorn::app::ActionMgr {
 public:
  using ActionMgr::ActionMgr;

  void CreateActions(sek::Application& app) override {
    ActionMgr::CreateActions(app);
    AddAction(std::make_shared<sek::ActionCallback>("Test.CountError", [this](drelm::Context*) { ++errors; }));
    AddAction(std::make_shared<sek::ActionCallback>("Test.Echo", [this](drelm::Context* c) { Echo(c); }));
  }

  std::atomic<int> errors{0};
  std::mutex mutex;
  sek::AnyEventPtr lastEchoed;  // guarded by mutex

 private:
  template <class E>
  bool EchoOne(drelm::Context* c) {
    const auto* event = sek::GetEvent<E>(c);
    if (event == nullptr) return false;
    std::string text = event->GetId();
    if constexpr (requires { event->GetRequest().GetRequestPayload(); }) {
      text += " " + Describe(event->GetRequest().GetRequestPayload());
    }
    {
      std::lock_guard lock(mutex);
      lastEchoed = static_cast<const sek::SMEvent*>(c->getLastEvent())->GetEvPtr();
    }
    event->GetRequest().SetReplyValue(text);
    return true;
  }
  template <class... E>
  void EchoAny(drelm::Context* c) {
    (EchoOne<E>(c) || ...);
  }
  void Echo(drelm::Context* c) {
    using namespace VornEvents;
    EchoAny<SetCOpt, SetCRef, Handover, GetCRef, GetCOpt, GetConfig, Ping, AddLog, DisableTRSMonitoring,
            EnableTRSMonitoring, GetCommInterfaces, StartGuiding, StopGuiding, EnableTelIF, DisableTelIF,
            EnableGPCentering, DisableGPCentering, EnableM1Offload, DisableM1Offload, SetTelTipTiltSource,
            SetSwitchBlock, GetSwitchBlock, EnableCoProcessingTask, DisableCoProcessingTask, ResetCoProcessingTask,
            ApplyParamsToCoProcessingTask, InjectDisturbance, StopDisturbanceInjection, RecordTelemetry,
            StopTelemetryRecording>(c);
  }
};

// Holds the program logger's level and puts it back on destruction: the application's Init sets it
// from cfg/log_level (INFO by default), and the tests that follow in the same process capture the
// logger's DEBUG lines.
class ProgramLoggerLevel {
 public:
  ProgramLoggerLevel() : m_level(vorn::app::GetLogger().getLogLevel()) {}
  ~ProgramLoggerLevel() { vorn::app::GetLogger().setLogLevel(m_level); }
  ProgramLoggerLevel(const ProgramLoggerLevel&) = delete;
  ProgramLoggerLevel& operator=(const ProgramLoggerLevel&) = delete;

 private:
  int m_level;
};

class InProcessSupervisor {
 public:
  // extraYaml: further lines of the "cfg" map (each indented by two blanks). freshTelemetry: the
  // telemetry manager forgets its sources and takes this test's database first, so the actions
  // make "vornif" there.
  // chart: the state chart (the test chart by default).
  // The call sites of the bounded lines start afresh, as in a new process: their bursts and spells
  // live as long as the process, and a test that ran before (or this one in an earlier round) would
  // otherwise have used up a burst or begun a spell of the lines this test counts.
  explicit InProcessSupervisor(const std::string& extraYaml = "", bool freshTelemetry = true,
                               const std::string& chart = std::string(VORNSUP_TEST_DATA) + "/actions.xml",
                               const std::string& shmPrefixArg = "", bool serve = false)
      : shmPrefix(shmPrefixArg) {
    vorn::common::RestartBoundedLines();
    if (freshTelemetry) {
      pyk::telem::TelemManager::GetInstance().Reset();
      pyk::telem::TelemManager::GetInstance().SetDatabase((dir.Path() / "pesk.db").string());
    }
    const auto config = dir.Path() / "config.yaml";
    if (serve) {
      endpoint = fmt::format("hmq.rr://127.0.0.1:{}/vornsup/", vorn::testing::FreeTcpPort());
      juv::wyv::loadWyvForUri(endpoint, {});
    }
    std::ofstream(config) << "cfg:\n  sm_scxml: " << chart << "\n  req_endpoint: \"" << endpoint << "\"\n"
                          << "  log_properties: \"\"\n  pesk_db: " << (dir.Path() / "pesk.db").string()
                          << "\n  localsim: 0\n"
                          << extraYaml;
    std::string program = "vornsup", c = "-c", path = config.string();
    char* argv[] = {program.data(), c.data(), path.data(), nullptr};
    if (!app.Init(3, argv, mgr)) throw std::runtime_error("the application declined to start");
    cmds = std::make_unique<vorn::app::VornCmdsImpl>(app.GetSMAdapter());
    if (serve) {
      app.GetReplier()->RegisterService("StdCmds", std::make_shared<sek::StdCmdsImpl>(app.GetSMAdapter()));
      app.GetReplier()->RegisterService("VornCmds", std::make_shared<vorn::app::VornCmdsImpl>(app.GetSMAdapter()));
    }
    loop = std::thread([this] { app.Run(); });
  }
  ~InProcessSupervisor() {
    app.StopEventLoop();
    loop.join();
  }

  // The reply, or a test failure after 5 s.
  static std::string Reply(juv::wyv::future<std::string> reply) {
    if (reply.wait_for(boost::chrono::seconds(5)) != boost::future_status::ready) {
      ADD_FAILURE() << "no reply within 5 s";
      return "(no reply)";
    }
    return reply.get();
  }
  // Returns once the loop has handled every event posted before, and what those events posted.
  void Drain() {
    for (int round = 0; round < 2; ++round) {
      auto done = std::make_shared<std::promise<void>>();
      auto f = done->get_future();
      app.GetSMAdapter().Post([done] { done->set_value(); });
      ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "the event loop did not come round within 5 s";
    }
  }
  std::vector<std::string> CommandsReceived() const {
    std::vector<std::string> names;
    auto source = pyk::telem::TelemManager::GetInstance().GetSource("vornif");
    for (const auto& point : source->GetSeries("Command Received")->Read(1000)) {
      names.push_back(std::get<std::string>(point.value));
    }
    return names;
  }

  ProgramLoggerLevel loggerLevel;  // first member: restored after everything else has ended
  vorn::testing::TempDir dir;
  std::string shmPrefix;
  std::string endpoint;  // set when served
  vorn::app::DataContext dc{shmPrefix};
  sek::Application app{"vornsup", dc};
  TestActionMgr mgr{dc};
  std::unique_ptr<vorn::app::VornCmdsImpl> cmds;
  std::thread loop;
};

}  // namespace vornsup_test
