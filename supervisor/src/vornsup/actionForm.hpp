// The common form of the supervisor's request actions: act only when the state machine's last event
// is exactly of the action's event class, run the inner operation, answer the event's request once
// with its text. Anything else returns at once without recording, logging or answering.
#pragma once

#include "sek/events.hpp"

#include "drelm/context.hpp"

namespace vorn::app {

template <class Event, class Inner>
void Answer(drelm::Context* context, Inner&& inner) {
  const auto* event = sek::GetEvent<Event>(context);
  if (event == nullptr) return;
  event->GetRequest().SetReplyValue(inner(*event));
}

}  // namespace vorn::app
