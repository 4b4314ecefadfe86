/*
 * Turns each service call into an event for the state machine and returns at once with a future,
 * which is fulfilled when the event's request is answered. Every handler goes through Post, which
 * makes the event, takes its reply future and hands the event to the adapter. Handlers that
 * receive a record pass on a clone, so the queued event shares no data with the caller.
 */
#include "zarn/cmdsImpl.hpp"

#include "zarn/events.hpp"

#include "skolt/logger.hpp"

namespace zarn {

// Only a reference is kept, so the adapter must outlive this object.
CmdsImpl::CmdsImpl(sek::SMAdapter& adapter) : m_adapter(adapter) { VORN_TRACE_ENTRY(); }

CmdsImpl::~CmdsImpl() { VORN_TRACE_ENTRY(); }

template <class Event, class... Payload>
juv::wyv::future<std::string> CmdsImpl::Post(Payload&&... payload) {
  auto event = std::make_shared<Event>(std::forward<Payload>(payload)...);
  // The future has to be taken before the post: std::move gives the event away, and it must not be
  // used afterwards.
  auto reply = event->GetRequest().GetReplyFuture();
  m_adapter.PostEvent(std::move(event));
  return reply;
}

juv::wyv::future<std::string> CmdsImpl::Handover() {
  VORN_TRACE_ENTRY();
  return Post<Events::Handover>();
}
juv::wyv::future<std::string> CmdsImpl::StartGuiding(std::uint8_t value) {
  VORN_TRACE_ENTRY();
  return Post<Events::StartGuiding>(value);
}
juv::wyv::future<std::string> CmdsImpl::SetCRef(const std::shared_ptr<const vorntypes::RefPos>& ref) {
  VORN_TRACE_ENTRY();
  // ref must not be null, as it is dereferenced here. The argument is const, while the event owns
  // a modifiable copy; SetCOpt and SetMode work the same way.
  return Post<Events::SetCRef>(std::shared_ptr<vorntypes::RefPos>(ref->clone()));
}
juv::wyv::future<std::string> CmdsImpl::SetCOpt(const std::shared_ptr<const vorntypes::CentOpt>& opt) {
  VORN_TRACE_ENTRY();
  return Post<Events::SetCOpt>(std::shared_ptr<vorntypes::CentOpt>(opt->clone()));
}
juv::wyv::future<std::string> CmdsImpl::SetMode(const std::shared_ptr<const vorntypes::VornMode>& mode) {
  VORN_TRACE_ENTRY();
  return Post<Events::SetMode>(std::shared_ptr<vorntypes::VornMode>(mode->clone()));
}
juv::wyv::future<std::string> CmdsImpl::GetCRef() {
  VORN_TRACE_ENTRY();
  return Post<Events::GetCRef>();
}
juv::wyv::future<std::string> CmdsImpl::GetCOpt() {
  VORN_TRACE_ENTRY();
  return Post<Events::GetCOpt>();
}
juv::wyv::future<std::string> CmdsImpl::GetControlMode() {
  VORN_TRACE_ENTRY();
  return Post<Events::GetControlMode>();
}
juv::wyv::future<std::string> CmdsImpl::GetActiveCameraFs() {
  VORN_TRACE_ENTRY();
  return Post<Events::GetActiveCameraFs>();
}
juv::wyv::future<std::string> CmdsImpl::EnableGPCentering() {
  VORN_TRACE_ENTRY();
  return Post<Events::EnableGPCentering>();
}
juv::wyv::future<std::string> CmdsImpl::DisableGPCentering() {
  VORN_TRACE_ENTRY();
  return Post<Events::DisableGPCentering>();
}
juv::wyv::future<std::string> CmdsImpl::GetConfig() {
  VORN_TRACE_ENTRY();
  return Post<Events::GetConfig>();
}

}  // namespace zarn
