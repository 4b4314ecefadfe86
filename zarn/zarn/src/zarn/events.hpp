// The service's state-machine events: one per command of the "ZarnCmds" service, each carrying the
// command's request (its payload and the promise of the text reply), and SigTerm, which the
// program posts when it receives signal 15 or 2 and which carries nothing.
//
// Identifiers are "Events." followed by the command name; the actions recognise an event by its
// exact class. A structure argument travels as the service's own copy, made when the command
// arrived and shared by every clone of the event; a clone also shares the request's promise, so
// answering through any clone completes the caller's future.
//
// Threads: events are immutable once made and are shared between the middleware's thread and the
// event loop's thread.
#pragma once

#include "sek/events.hpp"

#include "vorntypes/commandTypes.hpp"

#include <cstdint>
#include <memory>

namespace Events {

struct Handover : sek::RequestEvent<Handover, "Events.Handover"> { using RequestEvent::RequestEvent; };
struct StartGuiding : sek::RequestEvent<StartGuiding, "Events.StartGuiding", std::uint8_t> {
  using RequestEvent::RequestEvent;
};
struct SetCRef : sek::RequestEvent<SetCRef, "Events.SetCRef", std::shared_ptr<vorntypes::RefPos>> {
  using RequestEvent::RequestEvent;
};
struct SetCOpt : sek::RequestEvent<SetCOpt, "Events.SetCOpt", std::shared_ptr<vorntypes::CentOpt>> {
  using RequestEvent::RequestEvent;
};
struct SetMode : sek::RequestEvent<SetMode, "Events.SetMode", std::shared_ptr<vorntypes::VornMode>> {
  using RequestEvent::RequestEvent;
};
struct GetCRef : sek::QueryEvent<GetCRef, "Events.GetCRef"> { using QueryEvent::QueryEvent; };
struct GetCOpt : sek::QueryEvent<GetCOpt, "Events.GetCOpt"> { using QueryEvent::QueryEvent; };
struct GetControlMode : sek::QueryEvent<GetControlMode, "Events.GetControlMode"> { using QueryEvent::QueryEvent; };
struct GetActiveCameraFs : sek::QueryEvent<GetActiveCameraFs, "Events.GetActiveCameraFs"> {
  using QueryEvent::QueryEvent;
};
struct EnableGPCentering : sek::RequestEvent<EnableGPCentering, "Events.EnableGPCentering"> {
  using RequestEvent::RequestEvent;
};
struct DisableGPCentering : sek::RequestEvent<DisableGPCentering, "Events.DisableGPCentering"> {
  using RequestEvent::RequestEvent;
};
struct GetConfig : sek::QueryEvent<GetConfig, "Events.GetConfig"> { using QueryEvent::QueryEvent; };

// Signal 15 (SIGTERM) or 2 (SIGINT) arrived; the chart ends the program without a reply.
struct SigTerm : sek::SimpleEvent<SigTerm, "Events.SigTerm"> {};

}  // namespace Events
