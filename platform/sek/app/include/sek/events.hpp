// Events of the application framework.
//
// AnyEvent: the base of every event a program posts to its state machine (SMAdapter::PostEvent);
// its identifier is what the chart's transitions match. SMEvent is the engine's event that carries
// one, so an action finds what triggered it with GetEvent<T>(context).
//
// Programs define their events with the templates below:
//   namespace Events {
//   struct SetCRef : sek::RequestEvent<SetCRef, "Events.SetCRef", std::shared_ptr<vorntypes::RefPos>> {
//     using RequestEvent::RequestEvent;
//   };
//   struct GetCRef : sek::QueryEvent<GetCRef, "Events.GetCRef"> { using QueryEvent::QueryEvent; };
//   }
//   namespace VornEvents { struct SigUsr1 : sek::SimpleEvent<SigUsr1, "VornEvents.SigUsr1"> {}; }
// A RequestEvent holds one sek::pyk::Request (reply type std::string unless told otherwise);
// Clone copies the event and shares the request's payload and promise. A QueryEvent is a
// RequestEvent whose reply is its one effect (ReplyOnly).
//
// Threads: events are immutable after construction and are shared between threads by
// std::shared_ptr<const AnyEvent>.
#pragma once

#include "sek/pyk/request.hpp"

#include "wyv/rr/errors.hpp"

#include "drelm/context.hpp"
#include "drelm/event.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <typeinfo>

namespace sek {

class AnyEvent {
 public:
  explicit AnyEvent(const char* id) : m_id(id) {}
  virtual ~AnyEvent();
  AnyEvent& operator=(const AnyEvent&) = delete;

  const char* GetId() const noexcept { return m_id; }
  // A new heap copy of the event; a request it holds is shared with the copy.
  virtual std::unique_ptr<AnyEvent> Clone() const = 0;
  // Its request's reply is its one effect (a query: QueryEvent): the framework drops it unrun when
  // its client left before its turn (ClientTurns). Any other event a client sent whole is handled,
  // whether its client waits for the reply or not.
  virtual bool ReplyOnly() const noexcept { return false; }
  // Not handled: its turn came after its request's caller stopped waiting (ClientTurns). A request
  // it holds is answered with the refusal (juv::wyv::rr::ExpiredException) unless answered already;
  // an event without one has nothing to answer.
  virtual void Refuse(const std::string& refusal) const;

 protected:
  AnyEvent(const AnyEvent&) = default;

 private:
  const char* m_id;  // a text with static storage
};

using AnyEventPtr = std::shared_ptr<const AnyEvent>;

// The engine's event that carries a framework event.
class SMEvent : public drelm::Event {
 public:
  explicit SMEvent(AnyEventPtr event) : drelm::Event(event->GetId()), m_event(std::move(event)) {}
  const AnyEvent* GetEv() const noexcept { return m_event.get(); }
  const AnyEventPtr& GetEvPtr() const noexcept { return m_event; }

 private:
  AnyEventPtr m_event;
};

// An event identifier as a template argument: sek::RequestEvent<X, "Events.X">.
template <std::size_t N>
struct EventId {
  constexpr EventId(const char (&text)[N]) { std::copy_n(text, N, value); }  // NOLINT: implicit on purpose
  char value[N];
};

// An event without request.
template <class Derived, EventId kId>
class SimpleEvent : public AnyEvent {
 public:
  static constexpr const char* kEventId = kId.value;
  SimpleEvent() : AnyEvent(kEventId) {}
  std::unique_ptr<AnyEvent> Clone() const override {
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
  }
};

// An event that carries a request with a payload (void: none) and a reply.
template <class Derived, EventId kId, class Payload = void, class Reply = std::string>
class RequestEvent : public AnyEvent {
 public:
  using RequestType = pyk::Request<Reply, Payload>;
  static constexpr const char* kEventId = kId.value;

  template <class... Args>
  explicit RequestEvent(Args&&... payload) : AnyEvent(kEventId), m_request(std::forward<Args>(payload)...) {}

  const RequestType& GetRequest() const noexcept { return m_request; }
  std::unique_ptr<AnyEvent> Clone() const override {
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
  }
  void Refuse(const std::string& refusal) const override {
    if (!m_request.IsAnswered()) m_request.SetReplyException(std::make_exception_ptr(juv::wyv::rr::ExpiredException(refusal)));
  }

 private:
  RequestType m_request;
};

// A request event whose reply is its one effect: it reads state and changes none (GetConfig, Ping,
// GetCOpt ...). Declared as
//   struct GetCOpt : sek::QueryEvent<GetCOpt, "Events.GetCOpt"> { using QueryEvent::QueryEvent; };
template <class Derived, EventId kId, class Payload = void, class Reply = std::string>
class QueryEvent : public RequestEvent<Derived, kId, Payload, Reply> {
 public:
  using RequestEvent<Derived, kId, Payload, Reply>::RequestEvent;
  bool ReplyOnly() const noexcept override { return true; }
};

// An event of a trait (its identifier is Trait::kEventId) that carries a text, the reason.
template <class Trait>
class EventT : public AnyEvent {
 public:
  static constexpr const char* kEventId = Trait::kEventId;
  explicit EventT(std::string reason = {}) : AnyEvent(kEventId), m_reason(std::move(reason)) {}
  const std::string& GetReason() const noexcept { return m_reason; }
  std::unique_ptr<AnyEvent> Clone() const override { return std::make_unique<EventT>(*this); }

 private:
  std::string m_reason;
};

// Time-reference health turned good or bad (posted by the framework's monitor, Application).
struct TrsHealthGoodEventTrait {
  static constexpr const char* kEventId = "EventsApp.TrsHealthGood";
};
struct TrsHealthBadEventTrait {
  static constexpr const char* kEventId = "EventsApp.TrsHealthBad";
};

// The framework event of exactly class T that the state machine is processing, or null (no
// context, no event, not a framework event, or an event of another class).
template <class T>
const T* GetEvent(const drelm::Context* context) {
  if (context == nullptr) return nullptr;
  const auto* sm = dynamic_cast<const SMEvent*>(context->getLastEvent());
  if (sm == nullptr || sm->GetEv() == nullptr) return nullptr;
  const AnyEvent& event = *sm->GetEv();
  return typeid(event) == typeid(T) ? static_cast<const T*>(&event) : nullptr;
}

}  // namespace sek

// The framework's standard events: the requests of the "StdCmds" service.
namespace EventsStd {
struct Init : sek::RequestEvent<Init, "EventsStd.Init"> { using RequestEvent::RequestEvent; };
struct Enable : sek::RequestEvent<Enable, "EventsStd.Enable"> { using RequestEvent::RequestEvent; };
struct Disable : sek::RequestEvent<Disable, "EventsStd.Disable"> { using RequestEvent::RequestEvent; };
struct Stop : sek::RequestEvent<Stop, "EventsStd.Stop"> { using RequestEvent::RequestEvent; };
struct Exit : sek::RequestEvent<Exit, "EventsStd.Exit"> { using RequestEvent::RequestEvent; };
}  // namespace EventsStd

// The framework's application events: the requests of the "AppCmds" service and the events the
// application itself posts.
namespace EventsApp {
// Reload the configured file ("cfg/filename").
struct LoadConfig : sek::RequestEvent<LoadConfig, "EventsApp.LoadConfig"> { using RequestEvent::RequestEvent; };
struct ExitNoReply : sek::RequestEvent<ExitNoReply, "EventsApp.ExitNoReply"> { using RequestEvent::RequestEvent; };
// A failure that the state chart should see (posted by actions); carries no request.
struct Error : sek::SimpleEvent<Error, "EventsApp.Error"> {};
}  // namespace EventsApp
