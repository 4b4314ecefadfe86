/*
 * Drives small charts through the state machine and checks which states, actions and activities
 * result, then checks what the chart loader accepts and which message it gives for each bad chart.
 * JournalRegistry supplies the actions and activities that charts name, and these write into one
 * shared journal. Machine ties a registry to a machine loaded from chart text; a test sends events
 * with Ev and compares the journal, emptied by Take, with the expected lines. The order of those
 * lines is the main evidence, since it shows exits, transition actions and entries in sequence.
 */
#include "drelm/stateMachine.hpp"

#include "skolt/logger.hpp"
#include "vorn/testing/thrownText.hpp"

#include <gtest/gtest.h>
#include <log4cplus/logger.h>

#include <functional>
#include <map>
#include <set>

namespace vorn_stateMachine_test {
namespace {

namespace {

// Actions and activities that write what they do into one journal; an action named "Fail..."
// throws, and any name not in the known set is unknown.
class JournalRegistry : public drelm::Registry {
 public:
  std::vector<std::string> journal;
  // A name listed here gives a null pointer from the find methods, which the loader reports as an
  // unknown action or activity.
  std::set<std::string> unknown;

  // The lookup is const but its actions must write to the journal, hence the cast. That is allowed
  // because the registries in these tests are not const objects. The action keeps a reference to
  // the registry, so the registry must outlive the chart that uses it.
  std::shared_ptr<drelm::Action> findAction(const std::string& name) const override {
    if (unknown.count(name)) return nullptr;
    return std::make_shared<JournalAction>(name, const_cast<JournalRegistry&>(*this));
  }
  std::shared_ptr<drelm::Activity> findActivity(const std::string& name) const override {
    if (unknown.count(name)) return nullptr;
    auto& self = const_cast<JournalRegistry&>(*this);
    // One object per activity name: a second lookup returns the activity made by the first, unlike
    // findAction, which makes a new action each time.
    auto& slot = self.m_activities[name];
    if (!slot) slot = std::make_shared<JournalActivity>(name, self);
    return slot;
  }

 private:
  struct JournalAction : drelm::Action {
    JournalAction(const std::string& n, JournalRegistry& r) : Action(n), reg(r) {}
    void execute(drelm::Context* ctx) override {
      const auto* ev = ctx->getLastEvent();
      // A line reads name@state/event, with - when there is no last event yet. An empty state
      // part, as in DoInit@/Init, means that no state was active. The line is written before the
      // throw below, so a failing action leaves its trace too.
      reg.journal.push_back(getName() + "@" + ctx->getStateName() + (ev ? "/" + ev->getId() : std::string("/-")));
      if (getName().rfind("Fail", 0) == 0) throw std::runtime_error("failed on purpose");
      // The event name is what follows the five letters of the prefix: Raisejump raises jump.
      if (getName().rfind("Raise", 0) == 0) ctx->raise(std::make_shared<drelm::Event>(getName().substr(5)));
    }
    JournalRegistry& reg;
  };
  struct JournalActivity : drelm::Activity {
    JournalActivity(const std::string& n, JournalRegistry& r) : Activity(n), reg(r) {}
    void start(drelm::Context*) override { reg.journal.push_back("start " + getId()); }
    void stop(drelm::Context*) override { reg.journal.push_back("stop " + getId()); }
    JournalRegistry& reg;
  };
  std::map<std::string, std::shared_ptr<drelm::Activity>> m_activities;
};

drelm::EventPtr Ev(const std::string& id) { return std::make_shared<drelm::Event>(id); }

struct Machine {
  explicit Machine(const std::string& chart) : sm(drelm::Chart::Load(chart, "test.xml", reg), vorn::common::GetLogger()) {}
  // Must stay declared before sm. Members are built in this order, and loading the chart already
  // looks names up in reg; they are destroyed in reverse, so activities stopped by the machine's
  // destructor can still write to the journal.
  JournalRegistry reg;
  drelm::StateMachine sm;
  // Hands over the lines so far and leaves the journal empty, so that each comparison covers one
  // step only.
  std::vector<std::string> Take() { return std::exchange(reg.journal, {}); }
};

// Off -> On(Idle | Busy(Work)) with entry/exit actions at every level and an activity in Busy.
const char* kNested = R"(<?xml version="1.0"?>
<scxml xmlns="http://www.w3.org/2005/07/scxml" version="1.0" initial="Off">
  <state id="Off">
    <onentry><action name="EnterOff"/></onentry>
    <onexit><action name="ExitOff"/></onexit>
    <transition event="Init" target="On"><action name="DoInit"/></transition>
  </state>
  <state id="On" initial="Idle">
    <onentry><action name="EnterOn"/></onentry>
    <onexit><action name="ExitOn"/></onexit>
    <transition event="Off Exit" target="Off"/>
    <transition event="Ping"><action name="Pong"/></transition>
    <state id="Idle">
      <transition event="Go" target="Work"/>
      <transition event="Ping"><action name="IdlePong"/></transition>
    </state>
    <state id="Busy">
      <activity name="Publisher"/>
      <onentry><action name="EnterBusy"/></onentry>
      <onexit><action name="ExitBusy"/></onexit>
      <transition event="Stop" target="Idle"/>
      <transition event="Again" target="Busy"/>
      <state id="Work"/>
    </state>
  </state>
</scxml>)";

TEST(StateMachine, NestedStatesRunEntryExitAndTransitionActionsInOrder) {
  Machine m(kNested);
  EXPECT_EQ(m.sm.getStateName(), "");
  m.sm.start();
  EXPECT_EQ(m.sm.getStateName(), "Off");
  EXPECT_EQ(m.Take(), (std::vector<std::string>{"EnterOff@Off/-"}));

  struct Step { const char* event; bool taken; const char* state; std::vector<std::string> journal; };
  // The rows run one after another on the same machine, so each starts in the state the row before
  // it left. For Again, the transition belongs to Busy and its domain is On: Work and Busy are
  // left and entered again, while On logs nothing. For Exit, three levels are left, from the
  // innermost outwards.
  const Step steps[] = {
      {"Go", false, "Off", {}},
      {"Init", true, "Idle", {"ExitOff@Off/Init", "DoInit@/Init", "EnterOn@On/Init"}},
      {"Ping", true, "Idle", {"IdlePong@Idle/Ping"}},  // the innermost state's transition wins
      {"Go", true, "Work", {"EnterBusy@Busy/Go", "start Publisher"}},
      {"Ping", true, "Work", {"Pong@Work/Ping"}},  // inherited from On, no state change
      {"Again", true, "Work", {"stop Publisher", "ExitBusy@Busy/Again", "EnterBusy@Busy/Again", "start Publisher"}},
      {"Exit", true, "Off",
       {"stop Publisher", "ExitBusy@Busy/Exit", "ExitOn@On/Exit", "EnterOff@Off/Exit"}},
      {"Stop", false, "Off", {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.event);
    EXPECT_EQ(m.sm.processEvent(Ev(s.event)), s.taken);
    EXPECT_EQ(m.sm.getStateName(), s.state);
    // A transition's own action runs between the exits and the entries, when no state below the
    // transition's domain is active.
    auto journal = m.Take();
    EXPECT_EQ(journal, s.journal);
  }
  EXPECT_EQ(m.sm.getContext().getLastEvent()->getId(), "Exit") << "an event no state takes is not kept";
}

TEST(StateMachine, ActiveStatesAndTheContextFollowTheChart) {
  Machine m(kNested);
  m.sm.start();
  m.sm.processEvent(Ev("Init"));
  m.sm.processEvent(Ev("Go"));
  // The list runs from the outermost state to the innermost and does not name the chart's root.
  EXPECT_EQ(m.sm.getActiveStates(), (std::vector<std::string>{"On", "Busy", "Work"}));
  EXPECT_EQ(m.sm.getContext().getStateName(), "Work");
}

TEST(StateMachine, InternalEventsRunBeforeTheNextExternalOne) {
  Machine m(R"(<scxml initial="A">
    <state id="A">
      <transition event="go" target="B"><raise event="hop"/><action name="Raisejump"/></transition>
    </state>
    <state id="B">
      <transition event="hop" target="C"/>
    </state>
    <state id="C">
      <transition event="jump" target="D"/>
      <transition event="hop" target="A"/>
    </state>
    <state id="D" initial="D1">
      <state id="D1"><transition event="fin" target="D2"/></state>
      <final id="D2"/>
      <transition event="done.state.D" target="End"/>
    </state>
    <final id="End"><onentry><action name="Bye"/></onentry></final>
  </scxml>)");
  m.sm.start();
  // Taking go queues hop and then jump, and both wait until B is entered. The order matters: were
  // jump handled first, B would not take it, and hop would then leave the machine in C.
  ASSERT_TRUE(m.sm.processEvent(Ev("go")));
  EXPECT_EQ(m.sm.getStateName(), "D1") << "hop took B to C, then jump took C to D";
  EXPECT_EQ(m.sm.getContext().getLastEvent()->getId(), "jump");
  EXPECT_FALSE(m.sm.isFinished());
  // D2 is final but lies inside D, so the machine does not finish there. It raises done.state.D,
  // which D itself takes to End, and only that top-level final state finishes the machine.
  ASSERT_TRUE(m.sm.processEvent(Ev("fin")));
  EXPECT_EQ(m.sm.getStateName(), "End") << "a final child raises done.state of its parent";
  EXPECT_TRUE(m.sm.isFinished());
  EXPECT_FALSE(m.sm.processEvent(Ev("go"))) << "a finished machine takes no events";
  EXPECT_EQ(m.Take().back(), "Bye@End/done.state.D");
}

TEST(StateMachine, AFailingActionRaisesErrorExecutionAndTheTransitionCompletes) {
  Machine m(R"(<scxml initial="Ready">
    <state id="Ready">
      <transition event="Work" target="Working"><action name="FailHere"/><action name="NeverRuns"/></transition>
    </state>
    <state id="Working">
      <onentry><action name="EnterWorking"/></onentry>
      <transition event="error.execution" target="Failed"/>
    </state>
    <state id="Failed"/>
  </scxml>)");
  m.sm.start();
  EXPECT_TRUE(m.sm.processEvent(Ev("Work")));
  EXPECT_EQ(m.sm.getStateName(), "Failed");
  // Ready has already been left when FailHere runs, so its state part is empty. The failure skips
  // NeverRuns, but Working is still entered; only then is error.execution taken from the queue,
  // which is why the transition to Failed can sit in Working.
  EXPECT_EQ(m.Take(), (std::vector<std::string>{"FailHere@/Work", "EnterWorking@Working/Work"}));
}

TEST(StateMachine, InternalAndTargetlessTransitionsLeaveTheSourceActive) {
  Machine m(R"(<scxml>
    <state id="P" initial="P1">
      <onexit><action name="ExitP"/></onexit>
      <transition event="inner" target="P2" type="internal"/>
      <transition event="outer" target="P2"/>
      <transition event="stay"><action name="Stay"/></transition>
      <state id="P1"/>
      <state id="P2"/>
    </state>
  </scxml>)");
  m.sm.start();
  EXPECT_EQ(m.sm.getStateName(), "P1") << "without an initial attribute the first child is entered";
  // The domain of the internal transition is P itself, so only P1 is left, and P1 has no actions
  // to log.
  m.sm.processEvent(Ev("inner"));
  EXPECT_EQ(m.sm.getStateName(), "P2");
  EXPECT_TRUE(m.Take().empty()) << "an internal transition does not exit its source";
  // Without type="internal" the domain is the root: P2 and P are both left and entered again. P2
  // is off the path by the time ExitP runs, so the line names P.
  m.sm.processEvent(Ev("outer"));
  EXPECT_EQ(m.Take(), (std::vector<std::string>{"ExitP@P/outer"}));
  m.sm.processEvent(Ev("stay"));
  EXPECT_EQ(m.sm.getStateName(), "P2");
  // The transition belongs to P, yet the action sees the innermost active state, P2.
  EXPECT_EQ(m.Take(), (std::vector<std::string>{"Stay@P2/stay"}));
}

TEST(StateMachine, ARaiseCycleIsCutOff) {
  Machine m(R"(<scxml><state id="A">
      <transition event="go"><raise event="loop"/></transition>
      <transition event="loop"><raise event="loop"/></transition>
    </state></scxml>)");
  m.sm.start();
  // Each loop event raises the next one, so the queue never runs dry by itself. processEvent
  // returns only because RunInternalQueue drops the rest at its limit, and it returns true because
  // go itself was taken.
  EXPECT_TRUE(m.sm.processEvent(Ev("go")));
  EXPECT_TRUE(m.sm.processEvent(Ev("go"))) << "the machine still takes events after the cut";
}

TEST(StateMachine, StoppingActivitiesAtTheEndStopsEachOnce) {
  // Lives outside the block so that the journal can still be read after the machine is destroyed.
  JournalRegistry reg;
  {
    drelm::StateMachine sm(drelm::Chart::Load(R"(<scxml><state id="A"><activity name="One"/><activity name="Two"/>
        <state id="B"><activity name="Three"/></state></state></scxml>)", "t", reg),
                           vorn::common::GetLogger());
    sm.start();
    EXPECT_EQ(reg.journal, (std::vector<std::string>{"start One", "start Two", "start Three"}));
    reg.journal.clear();
    sm.stopActivities();
    // Exactly the reverse of the start order: the inner state's activity first, then those of the
    // outer state from last to first.
    EXPECT_EQ(reg.journal, (std::vector<std::string>{"stop Three", "stop Two", "stop One"}));
    // Emptied so that any line found after the block can only come from the destructor.
    reg.journal.clear();
  }
  EXPECT_TRUE(reg.journal.empty()) << "the destructor stops nothing twice";
}

TEST(Chart, AppendedDocumentAddsTopLevelStates) {
  JournalRegistry reg;
  // A's transition names a state that only the appended document has, so loading succeeds only if
  // targets are looked up after both documents are read.
  auto chart = drelm::Chart::Load(R"(<scxml initial="A"><state id="A"><transition event="x" target="Extra"/></state></scxml>)", "main.xml",
                                  reg, R"(<scxml><state id="Extra"/></scxml>)", "extra.xml");
  EXPECT_GE(chart->Find("Extra"), 0);
  EXPECT_EQ(chart->GetState(0).children.size(), 2u);
}

TEST(Chart, LoadErrorsNameTheDocumentLineAndCause) {
  struct Case { const char* chart; const char* error; };
  const Case cases[] = {
      {"<scxml><state id=\"A\">\n<transition event=\"x\" target=\"A\"><action name=\"Nope\"/></transition></state></scxml>",
       "test.xml:2: unknown action 'Nope'"},
      {"<scxml><state id=\"A\"><activity name=\"Nope\"/></state></scxml>",
       "test.xml:1: unknown activity 'Nope' in <state id=\"A\">"},
      {"<scxml><state id=\"A\"><transition event=\"x\" target=\"B\"/></state></scxml>",
       "test.xml:1: transition target 'B' is not a state of the chart"},
      {"<scxml>\n<state id=\"A\"/>\n<state id=\"A\"/></scxml>", "test.xml:3: duplicate state id 'A' (first at test.xml:2)"},
      {"<scxml><state/></scxml>", "test.xml:1: <state> has no id"},
      {"<scxml><state id=\"A\"><transition event=\"x\" cond=\"true\"/></state></scxml>",
       "test.xml:1: conditions (cond) are not supported"},
      {"<scxml><state id=\"A\"><transition target=\"A\"/></state></scxml>",
       "test.xml:1: eventless transitions are not supported"},
      {"<scxml><state id=\"A\"><transition event=\"error.*\"/></state></scxml>",
       "test.xml:1: wildcard event 'error.*' is not supported"},
      {"<scxml><parallel id=\"P\"/></scxml>", "test.xml:1: <parallel> is not supported at the top level"},
      {"<scxml><state id=\"A\"><history id=\"H\"/></state></scxml>", "test.xml:1: <history> is not supported (in <state id=\"A\">)"},
      {"<scxml><state id=\"A\"><script/></state></scxml>", "test.xml:1: unknown element <script> in <state id=\"A\">"},
      {"<scxml><state id=\"A\"><onentry><send event=\"x\"/></onentry></state></scxml>",
       "test.xml:1: unsupported executable content <send>"},
      {"<scxml initial=\"B\"><state id=\"A\"><state id=\"B\"/></state></scxml>",
       "test.xml:1: initial state 'B' is not a child state of 'scxml'"},
      {"<scxml/>", "test.xml: the chart has no states"},
      {"<chart><state id=\"A\"/></chart>", "test.xml:1: the root element is <chart>, not <scxml>"},
      {"<scxml>\n<state id=\"A\">\n</scxml>", "test.xml:3: not a well-formed XML document: Start-end tags mismatch"},
      {"<scxml><final id=\"F\"><state id=\"G\"/></final></scxml>", "test.xml:1: <final id=\"F\"> is final and cannot hold states"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chart);
    JournalRegistry reg;
    // Other names still resolve, so a case fails for the one fault it holds.
    reg.unknown = {"Nope"};
    EXPECT_EQ(vorn::testing::ThrownText<drelm::ChartError>([&] { drelm::Chart::Load(c.chart, "test.xml", reg); }), c.error);
  }
  JournalRegistry reg;
  // A file that cannot be read is reported by its path, with no line number.
  EXPECT_EQ(vorn::testing::ThrownText<drelm::ChartError>([&] { drelm::Chart::LoadFile("/nonexistent/sm.xml", reg); }),
            "State chart '/nonexistent/sm.xml' not found or not readable");
}

}  // namespace

}  // namespace
}  // namespace vorn_stateMachine_test
