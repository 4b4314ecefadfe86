#include "zarn/stdActions.hpp"

#include "sek/events.hpp"
#include "skolt/boundedLine.hpp"
#include "skolt/logger.hpp"
#include "zarnlib/runtimeMonitor.hpp"
#include "zarnlib/simSourceManager.hpp"

namespace zarn {

namespace {

constexpr const char* kOk = "OK";
constexpr const char* kFailed = "ERROR - see logs";

// The request of the event the machine handles when it is of class Event; else the ERROR line.
template <class Event>
const Event* FindRequest(drelm::Context* context, const char* action) {
  const Event* event = sek::GetEvent<Event>(context);
  if (event == nullptr) VORN_LOG_ERROR("{} event has no associated request!", action);
  return event;
}

}  // namespace

StdActions::StdActions(sek::Application& app, DataContext& dataContext)
    : sek::ConfigurableActionGroup("StdActions"), m_app(app), m_dataContext(dataContext) {
  VORN_TRACE_ENTRY();
}

StdActions::~StdActions() { VORN_TRACE_ENTRY(); }

void StdActions::Initialize() { VORN_TRACE_ENTRY(); }

void StdActions::Configure(const std::vector<std::string>& /*parameters*/) { VORN_TRACE_ENTRY(); }

bool StdActions::StopThreads() {
  if (!m_initialised || !m_running) return true;
  try {
    {
      // The notes of the library's loop go with its threads (activityPublish.hpp): no unit is judged
      // from here on, and no look of the publisher's made before sets its note after this. The
      // publisher never waits for the stop itself (a unit that does not end holds only the stop).
      const std::lock_guard lock(m_dataContext.LoopNoteMutex());
      vorn::zarn::RuntimeMonitor::GetInstance().StopWatching();
      m_app.GetSMAdapter().SetStatusNote("");
    }
    m_dataContext.GetLibMain().StopThreads();
    return true;
  } catch (const std::exception&) {
    VORN_LOG_BOUNDED_ERROR("Unable to stop zarn network threads!");
    return false;
  }
}

void StdActions::Init(drelm::Context* context) {
  VORN_TRACE_ENTRY();
  const auto* event = FindRequest<EventsStd::Init>(context, "Init");
  if (event == nullptr) return;
  const bool stopped = StopThreads();
  m_initialised = true;
  m_running = false;
  event->GetRequest().SetReplyValue(stopped ? kOk : kFailed);
}

void StdActions::Enable(drelm::Context* context) {
  VORN_TRACE_ENTRY();
  const auto* event = FindRequest<EventsStd::Enable>(context, "Enable");
  if (event == nullptr) return;
  std::string reply = kOk;
  if (m_initialised && !m_running) {
    try {
      if (const auto& simulator = vorn::zarn::SimSourceManager::GetInstance().simulator) simulator->StartSim();
      m_dataContext.GetLibMain().StartThreads();
    } catch (const std::exception& e) {
      VORN_LOG_BOUNDED_ERROR("Unable to start zarn network threads! msg:{}", e.what());
      reply = kFailed;
    }
  }
  m_running = true;
  event->GetRequest().SetReplyValue(reply);
}

template <class Event>
void StdActions::StopAndReply(drelm::Context* context, const char* action) {
  const auto* event = FindRequest<Event>(context, action);
  if (event == nullptr) return;
  const bool stopped = StopThreads();
  m_running = false;
  event->GetRequest().SetReplyValue(stopped ? kOk : kFailed);
}

void StdActions::Disable(drelm::Context* context) {
  VORN_TRACE_ENTRY();
  StopAndReply<EventsStd::Disable>(context, "Disable");
}

void StdActions::Stop(drelm::Context* context) {
  VORN_TRACE_ENTRY();
  StopAndReply<EventsStd::Stop>(context, "Stop");
}

void StdActions::Exit(drelm::Context* context) {
  VORN_TRACE_ENTRY();
  const auto* event = FindRequest<EventsStd::Exit>(context, "Exit");
  if (event == nullptr) return;
  const bool stopped = StopThreads();
  m_initialised = false;
  m_running = false;
  event->GetRequest().SetReplyValue(stopped ? kOk : kFailed);
  m_app.StopEventLoop();
}

void StdActions::ExitNoReply(drelm::Context* /*context*/) {
  VORN_TRACE_ENTRY();
  StopThreads();
  m_initialised = false;
  m_running = false;
  m_app.StopEventLoop();
}

}  // namespace zarn
