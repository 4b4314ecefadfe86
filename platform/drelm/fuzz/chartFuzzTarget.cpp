#include "chartFuzzTarget.hpp"

#include "drelm/stateMachine.hpp"

#include "skolt/logger.hpp"

#include <set>

namespace drelm_fuzz {
namespace {

[[noreturn]] void Fail() { __builtin_trap(); }

class FuzzAction : public drelm::Action {
 public:
  using Action::Action;
  void execute(drelm::Context* ctx) override {
    if (ctx == nullptr) Fail();
    if (getName() == "Throw") throw std::runtime_error("thrown by the action");
    if (getName() == "Raise") ctx->raise(std::make_shared<drelm::Event>("raised"));
  }
};

class FuzzActivity : public drelm::Activity {
 public:
  using Activity::Activity;
  void start(drelm::Context*) override {
    if (running) Fail();  // started twice without a stop
    running = true;
  }
  void stop(drelm::Context*) override {
    if (!running) Fail();  // stopped without a start
    running = false;
  }
  bool running = false;
};

// Knows every name except those that begin with "Unknown".
class FuzzRegistry : public drelm::Registry {
 public:
  std::shared_ptr<drelm::Action> findAction(const std::string& name) const override {
    if (name.rfind("Unknown", 0) == 0) return nullptr;
    return std::make_shared<FuzzAction>(name);
  }
  std::shared_ptr<drelm::Activity> findActivity(const std::string& name) const override {
    if (name.rfind("Unknown", 0) == 0) return nullptr;
    auto a = std::make_shared<FuzzActivity>(name);
    activities.push_back(a);
    return a;
  }
  mutable std::vector<std::shared_ptr<FuzzActivity>> activities;
};

}  // namespace

int FuzzChart(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  FuzzRegistry registry;
  std::shared_ptr<const drelm::Chart> chart;
  try {
    chart = drelm::Chart::Load(text, "fuzz.xml", registry);
  } catch (const drelm::ChartError&) {
    return 0;
  }
  std::set<std::string> events{"raised", "error.execution"};
  for (const auto& s : chart->States()) {
    for (const auto& t : s.transitions) events.insert(t.events.begin(), t.events.end());
  }
  {
    drelm::StateMachine sm(chart, vorn::common::GetLogger());
    sm.start();
    for (int round = 0; round < 2; ++round) {
      for (const auto& e : events) {
        sm.processEvent(std::make_shared<drelm::Event>(e));
        const auto active = sm.getActiveStates();
        if (!sm.isFinished() && active.empty()) Fail();
        if (!active.empty() && chart->Find(active.back()) < 0) Fail();
        // The active states form one chain from the top down.
        for (std::size_t i = 1; i < active.size(); ++i) {
          if (chart->GetState(chart->Find(active[i])).parent != chart->Find(active[i - 1])) Fail();
        }
      }
    }
  }
  for (const auto& a : registry.activities) {
    if (a->running) Fail();  // the machine's end stops every activity it started
  }
  return 0;
}

std::vector<std::string> MakeSeedInputs() {
  return {
      R"(<scxml initial="Off"><state id="Off"><transition event="Init" target="On"><action name="A"/></transition></state>
<state id="On" initial="Idle"><onentry><action name="Raise"/></onentry><activity name="Act"/>
<transition event="raised" target="Busy"/><state id="Idle"/><state id="Busy"><activity name="Act2"/>
<transition event="Exit" target="End"/></state></state><final id="End"/></scxml>)",
      R"(<scxml><state id="P"><initial><transition target="P2"/></initial><state id="P1"/>
<state id="P2"><onexit><action name="Throw"/></onexit><transition event="go" target="P1" type="internal"/></state>
<transition event="error.execution" target="Q"/></state><state id="Q" initial="F"><final id="F"/>
<transition event="done.state.Q"><raise event="again"/></transition></state></scxml>)",
      R"(<scxml><state id="A"><transition event="x y z" target="A"><raise event="x"/></transition></state></scxml>)",
  };
}

}  // namespace drelm_fuzz
