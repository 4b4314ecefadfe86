/*
 * Answers the standard commands. All but the status query post an event with its own request and
 * return that request's future, so the reply depends on how the machine handles the event.
 */
#include "sek/stdCmdsImpl.hpp"

namespace sek {

namespace {

template <class E>
juv::wyv::future<std::string> PostRequest(SMAdapter& adapter) {
  auto event = std::make_shared<E>();
  auto reply = event->GetRequest().GetReplyFuture();
  adapter.PostEvent(std::move(event));
  return reply;
}

}  // namespace

juv::wyv::future<std::string> StdCmdsImpl::Init() { return PostRequest<EventsStd::Init>(m_adapter); }
juv::wyv::future<std::string> StdCmdsImpl::Enable() { return PostRequest<EventsStd::Enable>(m_adapter); }
juv::wyv::future<std::string> StdCmdsImpl::Disable() { return PostRequest<EventsStd::Disable>(m_adapter); }
juv::wyv::future<std::string> StdCmdsImpl::Stop() { return PostRequest<EventsStd::Stop>(m_adapter); }
juv::wyv::future<std::string> StdCmdsImpl::Exit() { return PostRequest<EventsStd::Exit>(m_adapter); }

// Bypasses the event queue: once the machine has started, the answer is ready immediately.
juv::wyv::future<std::string> StdCmdsImpl::GetStatus() { return m_adapter.StatusReply(); }

}  // namespace sek
