// The supervisor's state-machine events: one per command of the "VornCmds" service, each carrying
// the command's request (its payload and the promise of the text reply), and SigUsr1, which the
// action group posts when the process receives signal 15 or 2 and which carries nothing, and
// CheckService, which the state publisher posts every cycle so that the chart has the launched
// service looked at (ActionsVorn::CheckService) while it is Operational.
//
// Identifiers are "VornEvents." followed by the command name; the actions recognise an event by
// its exact class. A structure argument travels as the copy made when the command arrived,
// shared read-only by every clone of the event; a clone also shares the request's promise, so
// answering through any clone completes the caller's future.
//
// Threads: events are immutable once made and are shared between the middleware's thread and the
// event loop's thread.
#pragma once

#include "sek/events.hpp"

#include "vornif/commandTypes.hpp"
#include "vorntypes/commandTypes.hpp"

#include <memory>
#include <string>

namespace VornEvents {

template <class T>
using Arg = std::shared_ptr<const T>;

struct SetCOpt : sek::RequestEvent<SetCOpt, "VornEvents.SetCOpt", Arg<vorntypes::CentOpt>> {
  using RequestEvent::RequestEvent;
};
struct SetCRef : sek::RequestEvent<SetCRef, "VornEvents.SetCRef", Arg<vorntypes::RefPos>> {
  using RequestEvent::RequestEvent;
};
struct Handover : sek::RequestEvent<Handover, "VornEvents.Handover", Arg<vorntypes::VornMode>> {
  using RequestEvent::RequestEvent;
};
struct GetCRef : sek::QueryEvent<GetCRef, "VornEvents.GetCRef"> { using QueryEvent::QueryEvent; };
struct GetCOpt : sek::QueryEvent<GetCOpt, "VornEvents.GetCOpt"> { using QueryEvent::QueryEvent; };
struct GetConfig : sek::QueryEvent<GetConfig, "VornEvents.GetConfig", std::string> { using QueryEvent::QueryEvent; };
struct Ping : sek::QueryEvent<Ping, "VornEvents.Ping"> { using QueryEvent::QueryEvent; };
struct AddLog : sek::RequestEvent<AddLog, "VornEvents.AddLog", std::string> { using RequestEvent::RequestEvent; };
struct DisableTRSMonitoring : sek::RequestEvent<DisableTRSMonitoring, "VornEvents.DisableTRSMonitoring"> {
  using RequestEvent::RequestEvent;
};
struct EnableTRSMonitoring : sek::RequestEvent<EnableTRSMonitoring, "VornEvents.EnableTRSMonitoring"> {
  using RequestEvent::RequestEvent;
};
struct GetCommInterfaces : sek::QueryEvent<GetCommInterfaces, "VornEvents.GetCommInterfaces"> {
  using QueryEvent::QueryEvent;
};
struct StartGuiding : sek::RequestEvent<StartGuiding, "VornEvents.StartGuiding", Arg<vornif::StartGuidingArgs>> {
  using RequestEvent::RequestEvent;
};
struct StopGuiding : sek::RequestEvent<StopGuiding, "VornEvents.StopGuiding"> { using RequestEvent::RequestEvent; };
struct EnableTelIF
    : sek::RequestEvent<EnableTelIF, "VornEvents.EnableTelIF", Arg<vorntypes::InterfaceControlArgs>> {
  using RequestEvent::RequestEvent;
};
struct DisableTelIF
    : sek::RequestEvent<DisableTelIF, "VornEvents.DisableTelIF", Arg<vorntypes::InterfaceControlArgs>> {
  using RequestEvent::RequestEvent;
};
struct EnableGPCentering : sek::RequestEvent<EnableGPCentering, "VornEvents.EnableGPCentering"> {
  using RequestEvent::RequestEvent;
};
struct DisableGPCentering : sek::RequestEvent<DisableGPCentering, "VornEvents.DisableGPCentering"> {
  using RequestEvent::RequestEvent;
};
struct EnableM1Offload : sek::RequestEvent<EnableM1Offload, "VornEvents.EnableM1Offload"> {
  using RequestEvent::RequestEvent;
};
struct DisableM1Offload : sek::RequestEvent<DisableM1Offload, "VornEvents.DisableM1Offload"> {
  using RequestEvent::RequestEvent;
};
struct SetTelTipTiltSource
    : sek::RequestEvent<SetTelTipTiltSource, "VornEvents.SetTelTipTiltSource", vorntypes::Camera> {
  using RequestEvent::RequestEvent;
};
struct SetSwitchBlock : sek::RequestEvent<SetSwitchBlock, "VornEvents.SetSwitchBlock", Arg<vornif::BlockArgs>> {
  using RequestEvent::RequestEvent;
};
// Not a query: it reads the block's servers again and publishes what they hold, whether its client
// waits for the listing or not.
struct GetSwitchBlock : sek::RequestEvent<GetSwitchBlock, "VornEvents.GetSwitchBlock", std::string> {
  using RequestEvent::RequestEvent;
};
struct EnableCoProcessingTask
    : sek::RequestEvent<EnableCoProcessingTask, "VornEvents.EnableCoProcessingTask", std::string> {
  using RequestEvent::RequestEvent;
};
struct DisableCoProcessingTask
    : sek::RequestEvent<DisableCoProcessingTask, "VornEvents.DisableCoProcessingTask", std::string> {
  using RequestEvent::RequestEvent;
};
struct ResetCoProcessingTask
    : sek::RequestEvent<ResetCoProcessingTask, "VornEvents.ResetCoProcessingTask", std::string> {
  using RequestEvent::RequestEvent;
};
struct ApplyParamsToCoProcessingTask
    : sek::RequestEvent<ApplyParamsToCoProcessingTask, "VornEvents.ApplyParamsToCoProcessingTask",
                        Arg<vornif::ApplyParamsArgs>> {
  using RequestEvent::RequestEvent;
};
struct InjectDisturbance
    : sek::RequestEvent<InjectDisturbance, "VornEvents.InjectDisturbance", Arg<vornif::InjectDisturbanceArgs>> {
  using RequestEvent::RequestEvent;
};
struct StopDisturbanceInjection
    : sek::RequestEvent<StopDisturbanceInjection, "VornEvents.StopDisturbanceInjection", double> {
  using RequestEvent::RequestEvent;
};
struct RecordTelemetry
    : sek::RequestEvent<RecordTelemetry, "VornEvents.RecordTelemetry", Arg<vornif::RecordTelemArgs>> {
  using RequestEvent::RequestEvent;
};
struct StopTelemetryRecording
    : sek::RequestEvent<StopTelemetryRecording, "VornEvents.StopTelemetryRecording", double> {
  using RequestEvent::RequestEvent;
};

// Posted on signal 15 and on signal 2; carries no request and is never answered.
struct SigUsr1 : sek::SimpleEvent<SigUsr1, "VornEvents.SigUsr1"> {};
struct CheckService : sek::SimpleEvent<CheckService, "VornEvents.CheckService"> {};

}  // namespace VornEvents
