// What an action or activity sees of the state machine that runs it.
//
// Threads: only the thread that processes the machine's events may use a context.
#pragma once

#include "drelm/event.hpp"

#include <string>
#include <vector>

namespace drelm {

class StateMachine;

class Context {
 public:
  // The event being processed (external or internal), and after it the last event a transition
  // took; null before the first and while the initial states are entered.
  const Event* getLastEvent() const noexcept { return m_lastEvent.get(); }
  const EventPtr& getLastEventPtr() const noexcept { return m_lastEvent; }
  // The innermost active state's id; empty before the machine started.
  const std::string& getStateName() const;
  // The active states' ids, outermost first.
  std::vector<std::string> getActiveStates() const;
  // Queues an internal event: it is processed after the current event's transition, before the
  // next external event.
  void raise(EventPtr event);

 private:
  friend class StateMachine;
  explicit Context(StateMachine& machine) : m_machine(machine) {}
  StateMachine& m_machine;
  EventPtr m_lastEvent;
};

}  // namespace drelm
