/*
 * Turns each service call into an event for the state machine and gives the caller a future for
 * the text reply. Calls without a structure argument go straight to Post, which builds the event,
 * takes its reply future and posts it. Calls with one go through PostCopy, which clones the
 * argument first and fails the call without posting when there is nothing to send. No handler
 * waits for the reply, and the only state that changes between calls is the count of missing
 * arguments. Separately, RegisterDefaultRequestRejectHandlers sets up the adapter's answer for
 * commands a state does not take.
 */
#include "vornsup/vornCmdsImpl.hpp"

#include "vornsup/logger.hpp"
#include "vornsup/vornEvents.hpp"

#include <string_view>

namespace vorn::app {

namespace {

// "VornEvents.SetCRef" -> "SetCRef".
std::string_view CommandName(const char* eventId) {
  std::string_view id(eventId);
  // Without a dot, find gives npos, and npos + 1 wraps to 0, so the whole identifier comes back.
  // In "VornEvents.Ping" the dot is at 10 and the view starts at 11. The view points into
  // eventId's characters and must not outlive them.
  return id.substr(id.find('.') + 1);
}

}  // namespace

// The adapter is kept by reference, so it must outlive this object.
VornCmdsImpl::VornCmdsImpl(sek::SMAdapter& adapter) : m_adapter(adapter) { VORNSUP_TRACE_ENTRY(); }

VornCmdsImpl::~VornCmdsImpl() { VORNSUP_TRACE_ENTRY(); }

// This template and PostCopy are defined here rather than in the header because the handlers below
// are what instantiates them. The payload must fit a constructor of Event, otherwise the handler
// does not compile.
template <class Event, class... Payload>
juv::wyv::future<std::string> VornCmdsImpl::Post(Payload&&... payload) {
  auto event = std::make_shared<Event>(std::forward<Payload>(payload)...);
  // Taken before the event is posted: the pointer is moved into PostEvent and must not be used
  // afterwards, and the state machine may already have answered in its own thread when PostEvent
  // returns.
  auto reply = event->GetRequest().GetReplyFuture();
  m_adapter.PostEvent(std::move(event));
  return reply;
}

// T is deduced from the handler's argument while Event fixes its own payload type; the two must
// agree, as RefPos does for SetCRef.
template <class Event, class T>
juv::wyv::future<std::string> VornCmdsImpl::PostCopy(const std::shared_ptr<T>& argument) {
  VornEvents::Arg<T> copy;
  if (argument) copy = VornEvents::Arg<T>(argument->clone());
  // One test covers both cases: an empty argument leaves copy unset, and a clone that returns
  // nothing gives an empty copy too.
  if (!copy) {
    m_missingArguments.fetch_add(1);
    const std::string text = fmt::format("{}: the command carries no argument", CommandName(Event::kEventId));
    VORNSUP_LOG_BOUNDED_WARN("VornCmds.{}", text);
    // The error travels in a future that has already failed rather than as a throw, so the caller
    // meets it where it would meet the reply. For SetCRef the text reads "SetCRef: the command
    // carries no argument".
    return boost::make_exceptional_future<std::string>(vornif::VornException(text));
  }
  // The clone is read-only from here on: Arg points to const T, so the holders of the event can
  // share it without a lock.
  return Post<Event>(std::move(copy));
}

juv::wyv::future<std::string> VornCmdsImpl::SetCOpt(const std::shared_ptr<vorntypes::CentOpt>& opt) {
  VORNSUP_TRACE_ENTRY();
  return PostCopy<VornEvents::SetCOpt>(opt);
}
juv::wyv::future<std::string> VornCmdsImpl::SetCRef(const std::shared_ptr<vorntypes::RefPos>& ref) {
  VORNSUP_TRACE_ENTRY();
  return PostCopy<VornEvents::SetCRef>(ref);
}
juv::wyv::future<std::string> VornCmdsImpl::Handover(const std::shared_ptr<vorntypes::VornMode>& mode) {
  VORNSUP_TRACE_ENTRY();
  return PostCopy<VornEvents::Handover>(mode);
}
juv::wyv::future<std::string> VornCmdsImpl::GetCRef() {
  VORNSUP_TRACE_ENTRY();
  return Post<VornEvents::GetCRef>();
}
juv::wyv::future<std::string> VornCmdsImpl::GetCOpt() {
  VORNSUP_TRACE_ENTRY();
  return Post<VornEvents::GetCOpt>();
}
// The keys go on as plain text. An empty string is posted like any other; only structure arguments
// are checked for being missing.
juv::wyv::future<std::string> VornCmdsImpl::GetConfig(const std::string& keys) {
  VORNSUP_TRACE_ENTRY();
  return Post<VornEvents::GetConfig>(keys);
}
juv::wyv::future<std::string> VornCmdsImpl::Ping() {
  VORNSUP_TRACE_ENTRY();
  return Post<VornEvents::Ping>();
}
juv::wyv::future<std::string> VornCmdsImpl::AddLog(const std::string& message) {
  VORNSUP_TRACE_ENTRY();
  return Post<VornEvents::AddLog>(message);
}
juv::wyv::future<std::string> VornCmdsImpl::DisableTRSMonitoring() {
  VORNSUP_TRACE_ENTRY();
  return Post<VornEvents::DisableTRSMonitoring>();
}
juv::wyv::future<std::string> VornCmdsImpl::EnableTRSMonitoring() {
  VORNSUP_TRACE_ENTRY();
  return Post<VornEvents::EnableTRSMonitoring>();
}
juv::wyv::future<std::string> VornCmdsImpl::GetCommInterfaces() {
  VORNSUP_TRACE_ENTRY();
  return Post<VornEvents::GetCommInterfaces>();
}
juv::wyv::future<std::string> VornCmdsImpl::StartGuiding(const std::shared_ptr<vornif::StartGuidingArgs>& args) {
  VORNSUP_TRACE_ENTRY();
  return PostCopy<VornEvents::StartGuiding>(args);
}
juv::wyv::future<std::string> VornCmdsImpl::StopGuiding() {
  VORNSUP_TRACE_ENTRY();
  return Post<VornEvents::StopGuiding>();
}
juv::wyv::future<std::string> VornCmdsImpl::EnableTelIF(const std::shared_ptr<vorntypes::InterfaceControlArgs>& args) {
  VORNSUP_TRACE_ENTRY();
  return PostCopy<VornEvents::EnableTelIF>(args);
}
juv::wyv::future<std::string> VornCmdsImpl::DisableTelIF(const std::shared_ptr<vorntypes::InterfaceControlArgs>& args) {
  VORNSUP_TRACE_ENTRY();
  return PostCopy<VornEvents::DisableTelIF>(args);
}
juv::wyv::future<std::string> VornCmdsImpl::EnableGPCentering() {
  VORNSUP_TRACE_ENTRY();
  return Post<VornEvents::EnableGPCentering>();
}
juv::wyv::future<std::string> VornCmdsImpl::DisableGPCentering() {
  VORNSUP_TRACE_ENTRY();
  return Post<VornEvents::DisableGPCentering>();
}
juv::wyv::future<std::string> VornCmdsImpl::EnableM1Offload() {
  VORNSUP_TRACE_ENTRY();
  return Post<VornEvents::EnableM1Offload>();
}
juv::wyv::future<std::string> VornCmdsImpl::DisableM1Offload() {
  VORNSUP_TRACE_ENTRY();
  return Post<VornEvents::DisableM1Offload>();
}
// The camera comes by value, so there is no missing case to test and Post is enough.
juv::wyv::future<std::string> VornCmdsImpl::SetTelTipTiltSource(vorntypes::Camera camera) {
  VORNSUP_TRACE_ENTRY();
  return Post<VornEvents::SetTelTipTiltSource>(camera);
}
juv::wyv::future<std::string> VornCmdsImpl::SetSwitchBlock(const std::shared_ptr<vornif::BlockArgs>& block) {
  VORNSUP_TRACE_ENTRY();
  return PostCopy<VornEvents::SetSwitchBlock>(block);
}
juv::wyv::future<std::string> VornCmdsImpl::GetSwitchBlock(const std::string& name) {
  VORNSUP_TRACE_ENTRY();
  return Post<VornEvents::GetSwitchBlock>(name);
}
// The task name is not looked up here: a name that no task has is still posted, and judging it is
// left to whatever handles the event.
juv::wyv::future<std::string> VornCmdsImpl::EnableCoProcessingTask(const std::string& task) {
  VORNSUP_TRACE_ENTRY();
  return Post<VornEvents::EnableCoProcessingTask>(task);
}
juv::wyv::future<std::string> VornCmdsImpl::DisableCoProcessingTask(const std::string& task) {
  VORNSUP_TRACE_ENTRY();
  return Post<VornEvents::DisableCoProcessingTask>(task);
}
juv::wyv::future<std::string> VornCmdsImpl::ResetCoProcessingTask(const std::string& task) {
  VORNSUP_TRACE_ENTRY();
  return Post<VornEvents::ResetCoProcessingTask>(task);
}
juv::wyv::future<std::string> VornCmdsImpl::ApplyParamsToCoProcessingTask(
    const std::shared_ptr<vornif::ApplyParamsArgs>& args) {
  VORNSUP_TRACE_ENTRY();
  return PostCopy<VornEvents::ApplyParamsToCoProcessingTask>(args);
}
juv::wyv::future<std::string> VornCmdsImpl::InjectDisturbance(const std::shared_ptr<vornif::InjectDisturbanceArgs>& args) {
  VORNSUP_TRACE_ENTRY();
  return PostCopy<VornEvents::InjectDisturbance>(args);
}
// The number goes into the event unchanged, with no range test here.
juv::wyv::future<std::string> VornCmdsImpl::StopDisturbanceInjection(double value) {
  VORNSUP_TRACE_ENTRY();
  return Post<VornEvents::StopDisturbanceInjection>(value);
}
juv::wyv::future<std::string> VornCmdsImpl::RecordTelemetry(const std::shared_ptr<vornif::RecordTelemArgs>& args) {
  VORNSUP_TRACE_ENTRY();
  return PostCopy<VornEvents::RecordTelemetry>(args);
}
juv::wyv::future<std::string> VornCmdsImpl::StopTelemetryRecording(double value) {
  VORNSUP_TRACE_ENTRY();
  return Post<VornEvents::StopTelemetryRecording>(value);
}

// The handler is registered per event type, so each command needs its own line, and a new command
// left out gets no default rejection. SigUsr1 and CheckService carry no request to answer, so they
// are not listed.
void RegisterDefaultRequestRejectHandlers(sek::SMAdapter& adapter) {
  adapter.RegisterDefaultRequestRejectHandler<EventsStd::Init>();
  adapter.RegisterDefaultRequestRejectHandler<EventsStd::Enable>();
  adapter.RegisterDefaultRequestRejectHandler<EventsStd::Disable>();
  adapter.RegisterDefaultRequestRejectHandler<EventsApp::LoadConfig>();
  adapter.RegisterDefaultRequestRejectHandler<VornEvents::SetCOpt>();
  adapter.RegisterDefaultRequestRejectHandler<VornEvents::SetCRef>();
  adapter.RegisterDefaultRequestRejectHandler<VornEvents::GetCRef>();
  adapter.RegisterDefaultRequestRejectHandler<VornEvents::GetCOpt>();
  adapter.RegisterDefaultRequestRejectHandler<VornEvents::Ping>();
  adapter.RegisterDefaultRequestRejectHandler<VornEvents::AddLog>();
  adapter.RegisterDefaultRequestRejectHandler<VornEvents::GetCommInterfaces>();
  adapter.RegisterDefaultRequestRejectHandler<VornEvents::DisableTRSMonitoring>();
  adapter.RegisterDefaultRequestRejectHandler<VornEvents::EnableTRSMonitoring>();
  adapter.RegisterDefaultRequestRejectHandler<VornEvents::StartGuiding>();
  adapter.RegisterDefaultRequestRejectHandler<VornEvents::StopGuiding>();
  adapter.RegisterDefaultRequestRejectHandler<VornEvents::Handover>();
  adapter.RegisterDefaultRequestRejectHandler<VornEvents::EnableTelIF>();
  adapter.RegisterDefaultRequestRejectHandler<VornEvents::DisableTelIF>();
  adapter.RegisterDefaultRequestRejectHandler<VornEvents::EnableGPCentering>();
  adapter.RegisterDefaultRequestRejectHandler<VornEvents::DisableGPCentering>();
  adapter.RegisterDefaultRequestRejectHandler<VornEvents::EnableM1Offload>();
  adapter.RegisterDefaultRequestRejectHandler<VornEvents::DisableM1Offload>();
  adapter.RegisterDefaultRequestRejectHandler<VornEvents::SetTelTipTiltSource>();
  adapter.RegisterDefaultRequestRejectHandler<VornEvents::GetSwitchBlock>();
  adapter.RegisterDefaultRequestRejectHandler<VornEvents::SetSwitchBlock>();
  adapter.RegisterDefaultRequestRejectHandler<VornEvents::EnableCoProcessingTask>();
  adapter.RegisterDefaultRequestRejectHandler<VornEvents::DisableCoProcessingTask>();
  adapter.RegisterDefaultRequestRejectHandler<VornEvents::ResetCoProcessingTask>();
  adapter.RegisterDefaultRequestRejectHandler<VornEvents::ApplyParamsToCoProcessingTask>();
  adapter.RegisterDefaultRequestRejectHandler<VornEvents::InjectDisturbance>();
  adapter.RegisterDefaultRequestRejectHandler<VornEvents::StopDisturbanceInjection>();
  adapter.RegisterDefaultRequestRejectHandler<VornEvents::RecordTelemetry>();
  adapter.RegisterDefaultRequestRejectHandler<VornEvents::StopTelemetryRecording>();
}

}  // namespace vorn::app
