// What a state chart's names refer to: actions (run by executable content on transitions and in
// onentry/onexit) and activities (started when their state is entered, stopped when it is left).
//
// The chart loader resolves every name through a Registry when the chart is loaded, so a chart that
// names something unknown fails at load, not when the transition first fires.
// Threads: the engine calls execute, start and stop in the thread that processes its events.
#pragma once

#include <memory>
#include <string>

namespace drelm {

class Context;

class Action {
 public:
  explicit Action(std::string name) : m_name(std::move(name)) {}
  virtual ~Action();
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;

  const std::string& getName() const noexcept { return m_name; }
  // Runs the action. An exception is caught by the engine, logged, and raised as the internal
  // event "error.execution"; the rest of that block of executable content is skipped.
  virtual void execute(Context* context) = 0;

 private:
  const std::string m_name;
};

class Activity {
 public:
  explicit Activity(std::string id) : m_id(std::move(id)) {}
  virtual ~Activity();
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

  const std::string& getId() const noexcept { return m_id; }
  virtual void start(Context* context) = 0;
  virtual void stop(Context* context) = 0;

 private:
  const std::string m_id;
};

// Looks up the actions and activities that a chart names; an empty pointer means unknown.
class Registry {
 public:
  virtual ~Registry();
  virtual std::shared_ptr<Action> findAction(const std::string& name) const = 0;
  virtual std::shared_ptr<Activity> findActivity(const std::string& name) const = 0;
};

}  // namespace drelm
