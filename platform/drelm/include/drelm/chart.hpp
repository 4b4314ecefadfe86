// A state chart loaded from an SCXML document and checked against a Registry.
//
// The supported subset (docs/state-charts.md): <scxml> with nested <state> and <final> elements,
// initial states (the "initial" attribute or an <initial> child with one target), <transition> on
// exact event ids (several ids separated by blanks), external or internal ("type"), with or
// without a target; <onentry> and <onexit>; executable content <action name="..."/> (runs a named
// action) and <raise event="..."/> (an internal event); <activity name="..."/> in a state (started
// on entry, stopped on exit). Namespace prefixes of element names are ignored.
//
// Anything else the loader finds (parallel and history states, conditions, wildcard or empty
// event ids, eventless transitions, unknown elements, unknown actions or activities, missing or
// duplicate ids, targets that name no state) makes loading fail with ChartError, whose text names
// the document, the line and the element.
//
// Threads: a loaded chart is immutable and may be shared by several state machines.
#pragma once

#include "drelm/action.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace drelm {

class ChartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One piece of executable content.
struct ExecItem {
  enum class Kind { kAction, kRaise };
  Kind kind;
  std::shared_ptr<Action> action;  // kAction
  std::string event;               // kRaise
};

struct Transition {
  int source = -1;                  // index of the owning state
  std::vector<std::string> events;  // exact ids it takes
  int target = -1;                  // -1: a targetless transition (content only, no state change)
  bool internal = false;
  std::vector<ExecItem> content;
  int line = 0;

  bool Takes(const std::string& eventId) const;
};

struct State {
  std::string id;
  int parent = -1;  // -1 for the document root
  bool isFinal = false;
  std::vector<int> children;
  int initial = -1;  // the child entered when this state is the target (compound states)
  std::vector<Transition> transitions;
  std::vector<ExecItem> onEntry;
  std::vector<ExecItem> onExit;
  std::vector<std::shared_ptr<Activity>> activities;
  int line = 0;

  bool IsCompound() const noexcept { return !children.empty(); }
};

class Chart {
 public:
  // Loads a chart from text; `origin` names it in errors. The states of an appended document (the
  // children of its <scxml>) are added after the main document's top-level states.
  static std::shared_ptr<const Chart> Load(const std::string& text, const std::string& origin,
                                           const Registry& registry, const std::string& appendText = {},
                                           const std::string& appendOrigin = {});
  // As Load, from files; an empty appendPath appends nothing. An unreadable file is a ChartError.
  static std::shared_ptr<const Chart> LoadFile(const std::string& path, const Registry& registry,
                                               const std::string& appendPath = {});

  // State 0 is the document root (<scxml>); its children are the top-level states.
  const std::vector<State>& States() const noexcept { return m_states; }
  const State& GetState(int index) const { return m_states.at(static_cast<std::size_t>(index)); }
  // Index of the state with that id, -1 when none.
  int Find(const std::string& id) const;
  const std::string& Origin() const noexcept { return m_origin; }
  bool IsDescendant(int state, int ancestor) const;  // proper descendant

 private:
  friend class ChartBuilder;
  std::vector<State> m_states;
  std::string m_origin;
};

}  // namespace drelm
