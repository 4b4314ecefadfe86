// The co-processing, disturbance-injection and telemetry-recording commands of ActionsVorn
// (actionsVorn.hpp). None of these functions is carried out: each answers "Error - not
// implemented"; the reset and the parameter application still mark a configured task.
#include "vornsup/actionsVorn.hpp"

#include "vornsup/actionForm.hpp"
#include "vornsup/logger.hpp"
#include "vornsup/names.hpp"
#include "vornsup/vornControlComponent.hpp"
#include "vornsup/vornEvents.hpp"

#include "skolt/logText.hpp"

namespace vorn::app {

namespace {

// Wrapped in std::string wherever it is returned: a lambda whose return type is deduced needs the
// same type from each of its returns, and the task commands below also return TaskNotFound's
// std::string.
constexpr const char* kNotImplemented = "Error - not implemented";

// The name comes from the request, so the reply shows it through ShownRequestName, escaped and
// cut, and a very long unknown name is not sent back whole.
std::string TaskNotFound(const std::string& task) { return "Task not found: " + ShownRequestName(task); }

}  // namespace

void ActionsVorn::EnableCoProcessingTask(drelm::Context* context) {
  // The enclosing function's __func__ is captured here because inside the lambda body __func__
  // would be "operator()", and the trace entry would no longer name the action.
  Answer<VornEvents::EnableCoProcessingTask>(context, [function = __func__](const auto& event) {
    VORNSUP_TRACE_ENTRY_OF(function);
    VORNSUP_LOG_BOUNDED_INFO("EnableCoProcessingTask: {}", common::EscapeLogText(event.GetRequest().GetRequestPayload()));
    return std::string(kNotImplemented);
  });
}

void ActionsVorn::DisableCoProcessingTask(drelm::Context* context) {
  Answer<VornEvents::DisableCoProcessingTask>(context, [function = __func__](const auto& event) {
    VORNSUP_TRACE_ENTRY_OF(function);
    // The payload is text from outside, so it is escaped before it reaches the log. Nothing looks
    // the task up here, and a name that fits no task gets the same reply as one that does.
    VORNSUP_LOG_BOUNDED_INFO("DisableCoProcessingTask: {}", common::EscapeLogText(event.GetRequest().GetRequestPayload()));
    return std::string(kNotImplemented);
  });
}

void ActionsVorn::ResetCoProcessingTask(drelm::Context* context) {
  // Needs this, unlike the enable and disable actions, because it reaches the task through m_dc.
  Answer<VornEvents::ResetCoProcessingTask>(context, [this, function = __func__](const auto& event) {
    VORNSUP_TRACE_ENTRY_OF(function);
    const std::string& name = event.GetRequest().GetRequestPayload();
    VORNSUP_LOG_BOUNDED_INFO("ResetCoProcessingTask: {}", common::EscapeLogText(name));
    const auto task = m_dc.GetTask(name);
    // Leaves before anything is marked: an unknown name changes no task and gets its own error
    // text.
    if (!task) return TaskNotFound(name);
    // Shown with the task's next write to the database.
    task->SetStatus(names::kReplyOk);
    task->SetMessage("reset");
    // The client is told that nothing was carried out, although the task was found: only its
    // stored status and message have changed.
    return std::string(kNotImplemented);
  });
}

void ActionsVorn::ApplyParamsToCoProcessingTask(drelm::Context* context) {
  Answer<VornEvents::ApplyParamsToCoProcessingTask>(context, [this, function = __func__](const auto& event) {
    VORNSUP_TRACE_ENTRY_OF(function);
    VORNSUP_LOG_BOUNDED_INFO("ApplyParamsToCoProcessingTask");
    const auto& args = *event.GetRequest().GetRequestPayload();
    const std::string name = args.getTask();
    const auto task = m_dc.GetTask(name);
    if (!task) return TaskNotFound(name);
    task->SetStatus(names::kReplyOk);
    // The reset flag only chooses between the two message texts; no other step depends on it.
    task->SetMessage(args.getReset() ? "params applied and reset" : "params applied");
    // Comes after both setters, so that the task is written with its new status and message.
    // ResetCoProcessingTask has no such call and leaves them to the task's next write.
    m_dc.SetTaskToPesk(name);
    return std::string(kNotImplemented);
  });
}

void ActionsVorn::InjectDisturbance(drelm::Context* context) {
  // The event parameter has no name because the request's arguments are not read: whatever the
  // client passes, the log line and the reply are the same.
  Answer<VornEvents::InjectDisturbance>(context, [function = __func__](const auto&) {
    VORNSUP_TRACE_ENTRY_OF(function);
    VORNSUP_LOG_BOUNDED_INFO("InjectDisturbance");
    return std::string(kNotImplemented);
  });
}

void ActionsVorn::StopDisturbanceInjection(drelm::Context* context) {
  Answer<VornEvents::StopDisturbanceInjection>(context, [function = __func__](const auto&) {
    VORNSUP_TRACE_ENTRY_OF(function);
    VORNSUP_LOG_BOUNDED_INFO("StopDisturbanceInjection");
    return std::string(kNotImplemented);
  });
}

void ActionsVorn::RecordTelemetry(drelm::Context* context) {
  // Captures no this: the action touches neither the data context nor the command series, so it
  // leaves no point in "Command Received".
  Answer<VornEvents::RecordTelemetry>(context, [function = __func__](const auto&) {
    VORNSUP_TRACE_ENTRY_OF(function);
    VORNSUP_LOG_BOUNDED_INFO("RecordTelemetry");
    return std::string(kNotImplemented);
  });
}

void ActionsVorn::StopTelemetryRecording(drelm::Context* context) {
  Answer<VornEvents::StopTelemetryRecording>(context, [function = __func__](const auto&) {
    VORNSUP_TRACE_ENTRY_OF(function);
    VORNSUP_LOG_BOUNDED_INFO("StopTelemetryRecording");
    return std::string(kNotImplemented);
  });
}

}  // namespace vorn::app
