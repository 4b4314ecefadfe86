// A small application of the framework for the tests: a two-state chart (NotReady, Ready), the
// standard and application services and a "ZarnCmds" service whose SetCRef goes through the chart
// and whose GetCRef is never answered. SIGTERM posts "TestEvents.SigTerm", which ends the chart.
//
//   sek_test_app -c <config.yaml> [--set KEY=VALUE ...]
// Prints "ready" when its services are registered, and what its test actions do, to standard
// output; exits 0 after a normal end, 1 on a start-up error.
#include "sek/appCmdsImpl.hpp"
#include "sek/application.hpp"
#include "sek/logger.hpp"
#include "sek/pyk/replier.hpp"
#include "sek/signal.hpp"
#include "sek/stdCmdsImpl.hpp"
#include "sek/threadActivity.hpp"
#include "skolt/fatalSignal.hpp"

#include "zarnif/zarnCmds.hpp"

#include <fmt/format.h>
#include <log4cplus/initializer.h>

#include <csignal>
#include <iostream>

namespace TestEvents {
// Turns remote commands into state machine events and lets chart actions answer them. A service
// method wraps its argument in an event, keeps the reply future of that event's request, posts the
// event through the adapter and returns the future; the action bound to the transition sets the
// value on the same request. The action manager connects action names to methods and supplies the
// activity. Construction order matters in main: configuration, application, action manager, then
// services once Init has succeeded, then Run. What happens is reported line by line on standard
// output, so another process can follow it.
struct SetCRef : sek::RequestEvent<SetCRef, "TestEvents.SetCRef", std::shared_ptr<vorntypes::RefPos>> {
  using RequestEvent::RequestEvent;
};
struct GetCRef : sek::QueryEvent<GetCRef, "TestEvents.GetCRef"> { using QueryEvent::QueryEvent; };
struct SigTerm : sek::SimpleEvent<SigTerm, "TestEvents.SigTerm"> {};
}  // namespace TestEvents

namespace {

// A fault, an abort: the log's queued lines and a backtrace on standard error, as in the programs.
[[maybe_unused]] const bool kFatalSignalsHandled = vorn::common::InstallFatalSignalHandlers();

// Flushes with each line: a parent process that waits for "ready" through a pipe or file would
// otherwise not see it while the process runs.
void Say(const std::string& line) { std::cout << line << std::endl; }

class TestConfig : public sek::Config {
 public:
  // Declares each parameter with its default; the configuration file and --set can replace them,
  // as for the chart path, the endpoint and the log level.
  TestConfig() : sek::Config("testapp", "ERROR") {
    AddParam("cfg/procname", "sek_test_app");
    AddParam("cfg/version", "1.0");
    AddParam("cfg/filename", "config/testapp/config.yaml");
    AddParam("cfg/log_level", "INFO");
    AddParam("cfg/sm_scxml", "config/testapp/sm.xml");
    AddParam("cfg/sm_scxml_append", "");
    AddParam("cfg/req_endpoint", "hmq.rr://127.0.0.1:14099/");
    AddParam("cfg/trs_health_enabled", false);
  }
};

class TestDataContext : public sek::DataContext {
 public:
  TestConfig& GetConfig() override { return m_config; }

 private:
  TestConfig m_config;
};

class TestActions : public sek::ConfigurableActionGroup {
 public:
  // The signal object needs the application's io context and adapter, so the group can only be
  // built once both are available. SIGTERM is added before Install.
  TestActions(sek::Application& app) : ConfigurableActionGroup("TestActions"), m_app(app), m_signal(app.GetIoContext(), app.GetSMAdapter(), std::make_unique<TestEvents::SigTerm>()) {
    m_signal.Add(SIGTERM);
    m_signal.Install();
  }
  // Replies twice: the second reply is refused by the request.
  void ReplyTwice(drelm::Context* c) {
    const auto* event = sek::GetEvent<EventsStd::Enable>(c);
    if (event == nullptr) return;
    event->GetRequest().SetReplyValue("first reply");
    try {
      // The request takes one answer. The client gets "first reply"; this call throws, and
      // catching it here keeps the exception from leaving the action.
      event->GetRequest().SetReplyValue("second reply");
    } catch (const sek::Exception& e) {
      Say(std::string("second reply refused: ") + e.what());
    }
  }
  // Replies, then posts the application's Error event for the chart.
  void Fail(drelm::Context* c) {
    const auto* event = sek::GetEvent<EventsStd::Disable>(c);
    if (event == nullptr) return;
    // Answered before the Error event is posted, so the client gets its reply whatever the chart
    // does with that event.
    event->GetRequest().SetReplyValue("failing");
    m_app.GetSMAdapter().PostEvent(std::make_shared<EventsApp::Error>());
  }
  void SetCRef(drelm::Context* c) {
    const auto* event = sek::GetEvent<TestEvents::SetCRef>(c);
    if (event == nullptr) return;
    const auto& ref = event->GetRequest().GetRequestPayload();
    // Position first, then box size: 320, 240, 16 and 32 give "ref 320 240 16 32".
    event->GetRequest().SetReplyValue(fmt::format("ref {} {} {} {}", ref->getRefPosX(), ref->getRefPosY(),
                                                  ref->getCentBoxWidth(), ref->getCentBoxHeight()));
  }
  void OnSignal(drelm::Context* c) {
    Say(fmt::format("signal event {} handled in state {}", c->getLastEvent()->getId(), m_app.GetSMAdapter().GetStateName()));
  }

 private:
  sek::Application& m_app;
  sek::Signal m_signal;
};

class TestActivity : public sek::ThreadActivity {
 public:
  TestActivity() : ThreadActivity("TestActivity") {}
  void Run() override {
    Say("activity started");
    // Nothing to do between waits: a true result only means that the wait goes on, and a false one
    // ends the loop and the thread's work.
    while (WaitForStop(std::chrono::seconds(60))) {
    }
    Say("activity stopped");
  }
};

class TestActionMgr : public sek::ConfigurableActionMgr {
 public:
  void CreateActions(sek::Application& app) override {
    CreateActionsForStdEvents(app, app.GetDataContext());
    CreateActionsForAppEvents(app, app.GetDataContext());
    auto& group = AddActionGroup(std::make_unique<TestActions>(app));
    // The names are what the chart's action elements refer to; a chart naming an unregistered
    // action fails at start-up, so rename both together.
    RegisterAction("TestActions.ReplyTwice", &TestActions::ReplyTwice, group);
    RegisterAction("TestActions.Fail", &TestActions::Fail, group);
    RegisterAction("TestActions.SetCRef", &TestActions::SetCRef, group);
    RegisterAction("TestActions.OnSignal", &TestActions::OnSignal, group);
  }
  void CreateActivities(sek::Application&) override { AddActivity(std::make_shared<TestActivity>()); }
};

// An already completed future, so commands without an implementation are answered at once instead
// of running into the client's timeout.
juv::wyv::future<std::string> NotHere() { return boost::make_ready_future(std::string("not in the test application")); }

// SetCRef goes through the chart; GetCRef is posted and no state takes it, so it is never answered.
class TestZarnCmds : public zarnif::AsyncZarnCmds {
 public:
  explicit TestZarnCmds(sek::SMAdapter& adapter) : m_adapter(adapter) {}
  juv::wyv::future<std::string> SetCRef(const std::shared_ptr<const vorntypes::RefPos>& ref) override {
    // Cloned because the event holds a pointer to a mutable RefPos while the caller's is const;
    // the event also then shares nothing with the caller's object.
    auto event = std::make_shared<TestEvents::SetCRef>(std::shared_ptr<vorntypes::RefPos>(ref->clone()));
    // The future must be fetched before the post: the move leaves `event` null.
    auto reply = event->GetRequest().GetReplyFuture();
    m_adapter.PostEvent(std::move(event));
    return reply;
  }
  juv::wyv::future<std::string> GetCRef() override {
    auto event = std::make_shared<TestEvents::GetCRef>();
    auto reply = event->GetRequest().GetReplyFuture();
    m_adapter.PostEvent(std::move(event));
    // This future stays pending, so the caller's own reply time ends the wait.
    return reply;
  }
  juv::wyv::future<std::string> Handover() override { return NotHere(); }
  juv::wyv::future<std::string> StartGuiding(std::uint8_t) override { return NotHere(); }
  juv::wyv::future<std::string> SetCOpt(const std::shared_ptr<const vorntypes::CentOpt>&) override { return NotHere(); }
  juv::wyv::future<std::string> SetMode(const std::shared_ptr<const vorntypes::VornMode>&) override { return NotHere(); }
  juv::wyv::future<std::string> GetCOpt() override { return NotHere(); }
  juv::wyv::future<std::string> GetControlMode() override { return NotHere(); }
  juv::wyv::future<std::string> GetActiveCameraFs() override { return NotHere(); }
  juv::wyv::future<std::string> EnableGPCentering() override { return NotHere(); }
  juv::wyv::future<std::string> DisableGPCentering() override { return NotHere(); }
  juv::wyv::future<std::string> GetConfig() override { return NotHere(); }

 private:
  sek::SMAdapter& m_adapter;
};

}  // namespace

// The logging initializer comes first and so is destroyed last, after everything that may log.
// Inside the try block the manager goes before the application its actions refer to, and the
// application before its data context.
int main(int argc, char* argv[]) {
  log4cplus::Initializer initializer;
  int code = 0;
  try {
    TestDataContext dc;
    sek::Application app("sek_test_app", dc);
    TestActionMgr mgr;
    // False without an exception means there is nothing to run, as with --help: no service is
    // registered, "ready" is not printed and the exit code stays 0.
    if (app.Init(argc, argv, mgr)) {
      auto& adapter = app.GetSMAdapter();
      adapter.SetStatusRepresentation(true);
      // Requests of these types that the current state does not take are answered "Request
      // rejected in state ..." instead of staying open. GetCRef is left off this list, which is
      // why it remains unanswered.
      adapter.RegisterDefaultRequestRejectHandler<EventsStd::Init>();
      adapter.RegisterDefaultRequestRejectHandler<EventsStd::Enable>();
      adapter.RegisterDefaultRequestRejectHandler<EventsStd::Disable>();
      adapter.RegisterDefaultRequestRejectHandler<TestEvents::SetCRef>();
      app.GetReplier()->RegisterService("StdCmds", std::make_shared<sek::StdCmdsImpl>(adapter));
      app.GetReplier()->RegisterService("AppCmds", std::make_shared<sek::AppCmdsImpl>(adapter, mgr));
      app.GetReplier()->RegisterService("ZarnCmds", std::make_shared<TestZarnCmds>(adapter));
      // Printed after the last registration, since clients start calling as soon as they see it.
      Say("ready");
      // Blocks until the chart has ended, so the status read next is the final one, such as Off.
      app.Run();
      Say("ended in state " + adapter.GetStatus());
    }
  } catch (const std::exception& e) {
    std::cerr << "sek_test_app: " << e.what() << std::endl;
    code = 1;
  }
  return code;
}
