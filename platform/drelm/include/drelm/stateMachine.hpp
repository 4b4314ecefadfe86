// Runs a loaded chart: one active state per level (no parallel regions), external events one at a
// time, internal events (raised by <raise> or Context::raise, and "done.state.<id>" when a final
// child is entered) after each external event, before the next one.
//
// A transition is looked for from the innermost active state outwards, in document order; the
// first whose event list holds the event's id exactly is taken. Taking it exits the active states
// below the transition's domain innermost first (activities stopped, then onexit), runs the
// transition's content, and enters the states down to the target outermost first (onentry, then
// activities), then the target's initial descendants. Entering a top-level <final> finishes the
// machine: its activities are stopped and it takes no more events.
//
// An action that throws is logged at ERROR and raises "error.execution"; the transition completes.
// At most kMaxInternalEvents internal events are handled per external event (a chart that raises
// events in a cycle is cut off there with an ERROR record).
//
// Threads: one thread uses the machine (start, processEvent, stop); the actions and activities run
// in it. The destructor stops the activities that still run.
#pragma once

#include "drelm/chart.hpp"
#include "drelm/context.hpp"

#include <log4cplus/logger.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace drelm {

class StateMachine {
 public:
  static constexpr int kMaxInternalEvents = 1000;

  // logger: where the machine writes what it does (transitions at DEBUG, failures at ERROR).
  StateMachine(std::shared_ptr<const Chart> chart, log4cplus::Logger logger);
  ~StateMachine();
  StateMachine(const StateMachine&) = delete;
  StateMachine& operator=(const StateMachine&) = delete;

  // Enters the initial states (once; later calls do nothing).
  void start();
  // Processes one external event; true when a transition took it. False before start, after the
  // machine finished, and when no active state has a transition for the event.
  bool processEvent(EventPtr event);
  // Stops every running activity; the states stay active. Used when the program ends.
  void stopActivities();

  bool isStarted() const noexcept { return m_started; }
  bool isFinished() const noexcept { return m_finished; }
  const std::string& getStateName() const;
  std::vector<std::string> getActiveStates() const;
  Context& getContext() noexcept { return m_context; }
  const Chart& getChart() const noexcept { return *m_chart; }

 private:
  friend class Context;
  const Transition* Select(const std::string& eventId) const;
  void Microstep(const Transition& t);
  int Domain(const Transition& t) const;
  void Enter(int state);
  void Exit(int state);
  void EnterInitialDescendants(int state);
  void Run(const std::vector<ExecItem>& content, const char* where, int state);
  void StartActivities(int state);
  void StopActivities(int state);
  void RunInternalQueue();
  void Raise(EventPtr event) { m_internal.push_back(std::move(event)); }

  std::shared_ptr<const Chart> m_chart;
  log4cplus::Logger m_logger;
  Context m_context;
  std::vector<int> m_active;  // active states, outermost first (the root not included)
  std::vector<std::pair<int, std::size_t>> m_running;  // (state, activity index) started and not stopped
  std::deque<EventPtr> m_internal;
  bool m_started = false;
  bool m_finished = false;
};

}  // namespace drelm
