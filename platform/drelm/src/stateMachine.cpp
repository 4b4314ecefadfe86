/*
 * Runs a state chart: m_active holds the path of active states from the outermost to the
 * innermost, without the chart's root, and events move it. processEvent looks for a transition
 * from the innermost state outwards, and Microstep exits up to a common ancestor, runs the
 * transition's own content and enters down to the target. Events raised on the way wait in
 * m_internal and are worked off by RunInternalQueue before start or processEvent returns. start
 * must come first, as processEvent refuses events until then.
 */
#include "drelm/stateMachine.hpp"

#include "skolt/boundedLine.hpp"
#include "skolt/logger.hpp"

#include <algorithm>

namespace drelm {

namespace {
const std::string kNoState;
}

const std::string& Context::getStateName() const { return m_machine.getStateName(); }
std::vector<std::string> Context::getActiveStates() const { return m_machine.getActiveStates(); }
// A null event is dropped here because RunInternalQueue dereferences what it takes from the queue.
void Context::raise(EventPtr event) {
  if (event) m_machine.Raise(std::move(event));
}

StateMachine::StateMachine(std::shared_ptr<const Chart> chart, log4cplus::Logger logger)
    : m_chart(std::move(chart)), m_logger(std::move(logger)), m_context(*this) {}

// Activities were given a pointer to m_context, so they are stopped while it still exists.
StateMachine::~StateMachine() { stopActivities(); }

const std::string& StateMachine::getStateName() const {
  return m_active.empty() ? kNoState : m_chart->GetState(m_active.back()).id;
}

std::vector<std::string> StateMachine::getActiveStates() const {
  std::vector<std::string> ids;
  ids.reserve(m_active.size());
  for (int s : m_active) ids.push_back(m_chart->GetState(s).id);
  return ids;
}

void StateMachine::start() {
  if (m_started) return;
  m_started = true;
  m_context.m_lastEvent.reset();
  EnterInitialDescendants(0);
  RunInternalQueue();
}

bool StateMachine::processEvent(EventPtr event) {
  if (!m_started || m_finished || !event) return false;
  const Transition* t = Select(event->getId());
  if (t == nullptr) return false;  // the context keeps the last event taken; this one is let go
  // Set before the step, so that exit, transition and entry actions all see this event through the
  // context.
  m_context.m_lastEvent = std::move(event);
  Microstep(*t);
  RunInternalQueue();
  return true;
}

void StateMachine::RunInternalQueue() {
  int handled = 0;
  while (!m_internal.empty() && !m_finished) {
    // The event that breaks the limit is still in the queue, so the logged count of dropped events
    // includes it.
    if (++handled > kMaxInternalEvents) {
      VORN_LOG_BOUNDED_AT(m_logger, log4cplus::ERROR_LOG_LEVEL,
                  "{}: more than {} internal events after one event; {} internal events dropped (a cycle of raised events?)",
                  m_chart->Origin(), kMaxInternalEvents, m_internal.size());
      m_internal.clear();
      break;
    }
    EventPtr event = std::move(m_internal.front());
    m_internal.pop_front();
    if (const Transition* t = Select(event->getId())) {
      m_context.m_lastEvent = std::move(event);
      Microstep(*t);
    } else {
      VORN_LOG_BOUNDED_AT(m_logger, log4cplus::DEBUG_LOG_LEVEL, "Internal event {} not taken in state {}", event->getId(),
                  getStateName());
    }
  }
  m_internal.clear();  // a finished machine takes nothing more
}

// The first match wins, so an inner state's transition hides an outer one for the same event.
const Transition* StateMachine::Select(const std::string& eventId) const {
  for (auto it = m_active.rbegin(); it != m_active.rend(); ++it) {
    for (const auto& t : m_chart->GetState(*it).transitions) {
      if (t.Takes(eventId)) return &t;
    }
  }
  return nullptr;
}

// The domain is the state that stays active around the transition; the active states below it are
// left. The search starts at the source's parent, so a transition from a state to itself exits and
// re-enters it.
int StateMachine::Domain(const Transition& t) const {
  const int src = t.source;
  if (t.internal && m_chart->GetState(src).IsCompound() && m_chart->IsDescendant(t.target, src)) return src;
  // The nearest proper ancestor of the source that holds the target.
  for (int a = m_chart->GetState(src).parent; a != -1; a = m_chart->GetState(a).parent) {
    if (a == 0 || m_chart->IsDescendant(t.target, a)) return a;
  }
  return 0;
}

void StateMachine::Microstep(const Transition& t) {
  const std::string& eventId = m_context.m_lastEvent ? m_context.m_lastEvent->getId() : kNoState;
  if (t.target < 0) {
    VORN_LOG_BOUNDED_AT(m_logger, log4cplus::DEBUG_LOG_LEVEL, "{}: event {} in state {} (no state change)", m_chart->Origin(),
                eventId, getStateName());
    Run(t.content, "transition", t.source);
    return;
  }
  const std::string from = getStateName();
  const int domain = Domain(t);
  // The root is not in m_active, so a domain of 0 empties the path. A state is popped after its
  // exit actions, which therefore still see it as the current one.
  while (!m_active.empty() && m_active.back() != domain) {
    const int s = m_active.back();
    Exit(s);
    m_active.pop_back();
  }
  Run(t.content, "transition", t.source);
  std::vector<int> path;
  // Collected from the target upwards and entered in reverse: for domain On and target Work inside
  // Busy, path is Work, Busy, and Busy is entered first.
  for (int s = t.target; s != domain && s != -1; s = m_chart->GetState(s).parent) path.push_back(s);
  for (auto it = path.rbegin(); it != path.rend(); ++it) Enter(*it);
  EnterInitialDescendants(t.target);
  VORN_LOG_BOUNDED_AT(m_logger, log4cplus::DEBUG_LOG_LEVEL, "{}: event {} took {} to {}", m_chart->Origin(), eventId, from,
              getStateName());
}

void StateMachine::EnterInitialDescendants(int state) {
  int s = state;
  while (m_chart->GetState(s).IsCompound()) {
    s = m_chart->GetState(s).initial;
    Enter(s);
  }
  const State& leaf = m_chart->GetState(s);
  if (!leaf.isFinal) return;
  if (leaf.parent == 0) {
    // The final state stays in m_active and its exit actions do not run; only the activities are
    // stopped.
    m_finished = true;
    VORN_LOG_AT(m_logger, log4cplus::DEBUG_LOG_LEVEL, "{}: final state {} reached", m_chart->Origin(), leaf.id);
    stopActivities();
  } else {
    Raise(std::make_shared<Event>("done.state." + m_chart->GetState(leaf.parent).id));
  }
}

void StateMachine::Enter(int state) {
  m_active.push_back(state);
  Run(m_chart->GetState(state).onEntry, "onentry", state);
  StartActivities(state);
}

void StateMachine::Exit(int state) {
  StopActivities(state);
  Run(m_chart->GetState(state).onExit, "onexit", state);
}

void StateMachine::StartActivities(int state) {
  const auto& activities = m_chart->GetState(state).activities;
  for (std::size_t i = 0; i < activities.size(); ++i) {
    try {
      activities[i]->start(&m_context);
      // Recorded only once start has returned, so an activity that threw is not stopped later. The
      // loop still goes on to the next activity.
      m_running.emplace_back(state, i);
    } catch (const std::exception& e) {
      VORN_LOG_BOUNDED_AT(m_logger, log4cplus::ERROR_LOG_LEVEL, "Activity {} failed to start in state {}: {}",
                  activities[i]->getId(), m_chart->GetState(state).id, e.what());
      Raise(std::make_shared<Event>("error.execution"));
    }
  }
}

void StateMachine::StopActivities(int state) {
  const auto& activities = m_chart->GetState(state).activities;
  for (auto it = m_running.rbegin(); it != m_running.rend();) {
    if (it->first != state) {
      ++it;
      continue;
    }
    const auto& activity = activities[it->second];
    // Removed before stop is called, so an activity whose stop throws is not stopped again.
    // std::next(it).base() points at the same element as it; the iterator erase returns, turned
    // back into a reverse one, continues with the entry started before it.
    it = decltype(it)(m_running.erase(std::next(it).base()));
    try {
      activity->stop(&m_context);
    } catch (const std::exception& e) {
      VORN_LOG_BOUNDED_AT(m_logger, log4cplus::ERROR_LOG_LEVEL, "Activity {} failed to stop in state {}: {}",
                  activity->getId(), m_chart->GetState(state).id, e.what());
    }
  }
}

void StateMachine::stopActivities() {
  while (!m_running.empty()) StopActivities(m_running.back().first);
}

// The first action that throws ends this list, but not the transition: the caller goes on, and the
// error.execution event is handled once the step is complete.
void StateMachine::Run(const std::vector<ExecItem>& content, const char* where, int state) {
  for (const auto& item : content) {
    if (item.kind == ExecItem::Kind::kRaise) {
      Raise(std::make_shared<Event>(item.event));
      continue;
    }
    try {
      item.action->execute(&m_context);
    } catch (const std::exception& e) {
      VORN_LOG_BOUNDED_AT(m_logger, log4cplus::ERROR_LOG_LEVEL, "Action {} failed ({} of {}): {}", item.action->getName(), where,
                  m_chart->GetState(state).id, e.what());
      Raise(std::make_shared<Event>("error.execution"));
      return;
    } catch (...) {
      VORN_LOG_BOUNDED_AT(m_logger, log4cplus::ERROR_LOG_LEVEL, "Action {} failed ({} of {}) with an unknown exception",
                  item.action->getName(), where, m_chart->GetState(state).id);
      Raise(std::make_shared<Event>("error.execution"));
      return;
    }
  }
}

}  // namespace drelm
