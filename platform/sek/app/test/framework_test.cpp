/*
 * Checks the sek framework from a single request event up to a whole Application. A test takes the
 * reply future from an event first, then posts the event to an SMAdapter, whose chart runs an
 * action that sets the reply through the same event. The fixture and the status note test drive
 * the I/O context by hand with poll, so queued work runs on the test's own thread at a known
 * point. The status reply and Application tests run the loop on a second thread and meet it
 * through gates, atomics and timed waits. The remaining tests call thread activities, log level
 * commands and the action registry directly.
 */
#include "sek/appCmdsImpl.hpp"
#include "sek/application.hpp"
#include "sek/events.hpp"
#include "sek/logger.hpp"
#include "sek/smAdapter.hpp"
#include "sek/stdCmdsImpl.hpp"
#include "sek/threadActivity.hpp"

#include "appif/appCmds.hpp"

#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "vorn/testing/testSupport.hpp"
#include "vorn/testing/thrownText.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vorn_framework_test {
namespace {

namespace {

using namespace std::chrono_literals;
using vorn::common::kErrorLevel;

namespace TestEvents {
// The payload is a pointer, so a test can tell sharing from copying by comparing addresses; the
// charts' actions read the int behind it to choose what to do.
struct Set : sek::RequestEvent<Set, "TestEvents.Set", std::shared_ptr<int>> { using RequestEvent::RequestEvent; };
// Carries no payload, which suits the tests that care only about how a request is answered,
// refused or dropped.
struct Other : sek::RequestEvent<Other, "TestEvents.Other"> { using RequestEvent::RequestEvent; };
}  // namespace TestEvents

TEST(Request, IsAnsweredOnceAndClonesShareItsPayloadAndPromise) {
  vorn::common::LogCapture log;
  // The test keeps its own pointer to the payload, so that the address can be compared with the
  // one the clone hands out.
  auto payload = std::make_shared<int>(7);
  auto event = std::make_shared<TestEvents::Set>(payload);
  auto reply = event->GetRequest().GetReplyFuture();
  const auto clone = event->Clone();
  // A cast to a reference throws std::bad_cast on a mismatch, so this line also checks that Clone
  // keeps the event's exact class.
  const auto& copy = dynamic_cast<const TestEvents::Set&>(*clone);
  EXPECT_EQ(copy.GetRequest().GetRequestPayload().get(), payload.get()) << "the payload is shared, not copied";
  EXPECT_EQ(std::string(copy.GetId()), "TestEvents.Set");

  // The answer goes in through the clone and is read from a future taken from the original before
  // the cloning, which works only if both use one promise.
  copy.GetRequest().SetReplyValue("through the clone");
  ASSERT_TRUE(reply.is_ready());
  EXPECT_EQ(reply.get(), "through the clone");
  EXPECT_TRUE(event->GetRequest().IsAnswered());
  // The clone has used up the one answer, so the original is refused too, though nothing was set
  // through it directly.
  EXPECT_EQ(vorn::testing::ThrownText<sek::Exception>([&] { event->GetRequest().SetReplyValue("again"); }),
            "Reply or Exception was already sent.");
  EXPECT_THROW(copy.GetRequest().SetReplyException(std::make_exception_ptr(std::runtime_error("late"))), sek::Exception);
  // Two refusals, two lines: the second value set through the original and the late exception set
  // through the clone.
  EXPECT_EQ(log.Count(kErrorLevel, "Reply or Exception was already sent."), 2u) << log.Dump();
}

// An error given as the reply reaches the caller as itself: the request/reply server tells an
// interface's error (sent as such) from any other (sent as the server's) by its type.
TEST(Request, AnErrorReplyIsThrownByTheFutureWithItsOwnTypeAndText) {
  // The check is a function because ThrownText needs the expected exception type at compile time,
  // and that type differs from case to case.
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::function<void(juv::wyv::future<std::string>&)> check;
  };
  const Case cases[] = {
      {"a runtime error", std::make_exception_ptr(std::length_error("reply too large")),
       [](auto& f) {
         EXPECT_EQ(vorn::testing::ThrownText<std::length_error>([&] { f.get(); }), "reply too large");
       }},
      {"an interface's error", std::make_exception_ptr(appif::AppException("'x' is not a log level")),
       [](auto& f) {
         EXPECT_EQ(vorn::testing::ThrownText<appif::AppException>([&] { f.get(); }), "'x' is not a log level");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = std::make_shared<TestEvents::Other>();
    auto reply = event->GetRequest().GetReplyFuture();
    event->GetRequest().SetReplyException(c.error);
    // Asserted before the check calls get, so that a reply that was not set fails here instead of
    // blocking the test.
    ASSERT_TRUE(reply.is_ready());
    ASSERT_TRUE(reply.has_exception());
    c.check(reply);
  }
}

TEST(Request, ARequestDroppedUnansweredBreaksItsPromise) {
  // Declared outside the block so that the future outlives the event it came from.
  juv::wyv::future<std::string> reply;
  {
    // This is the one owner of the event. When the block ends, the event goes, and its unanswered
    // promise with it, which makes the future ready with broken_promise.
    auto event = std::make_shared<TestEvents::Other>();
    reply = event->GetRequest().GetReplyFuture();
  }
  ASSERT_TRUE(reply.is_ready());
  EXPECT_THROW(reply.get(), boost::broken_promise);
}

// A chart and an adapter driven by hand: events are handled when the test polls the I/O context.
class AdapterTest : public ::testing::Test {
 protected:
  // Gives the same action for whatever name the chart asks. The action answers a Set, leaves an
  // Other unanswered, and notes each run in seen, so a test can tell which events reached an
  // action at all.
  class Registry : public drelm::Registry {
   public:
    std::shared_ptr<drelm::Action> findAction(const std::string& name) const override {
      return std::make_shared<sek::ActionCallback>(name, [this](drelm::Context* c) {
        // GetEvent gives null when the event being handled is of another class, so one action can
        // serve both transitions.
        if (const auto* e = sek::GetEvent<TestEvents::Set>(c)) {
          e->GetRequest().SetReplyValue(fmt::format("set {}", *e->GetRequest().GetRequestPayload()));
        }
        seen.push_back(sek::GetEvent<TestEvents::Other>(c) != nullptr ? "other" : "not other");
      });
    }
    std::shared_ptr<drelm::Activity> findActivity(const std::string&) const override { return nullptr; }
    // Mutable because findAction is const, and the action it builds writes here through a const
    // this.
    mutable std::vector<std::string> seen;
  };

  // Idle takes only Set and moves to Busy, whose initial child is Inner. Inner takes only Other
  // and names no target, so the state stays. An Other that comes while the chart is in Idle
  // therefore has no transition.
  void SetUp() override {
    adapter.Load(drelm::Chart::Load(R"(<scxml initial="Idle">
        <state id="Idle"><transition event="TestEvents.Set" target="Busy"><action name="Any"/></transition></state>
        <state id="Busy" initial="Inner"><state id="Inner"><transition event="TestEvents.Other"><action name="Any"/></transition></state></state>
      </scxml>)", "adapter.xml", registry));
    adapter.Start();
  }

  // Declared before the adapter that is built on it; members go in reverse order, so the adapter
  // is destroyed while its I/O context still exists.
  boost::asio::io_context io;
  sek::SMAdapter adapter{io};
  Registry registry;
};

// The order of the posts matters: Other is handled first, in Idle, and refused; Set then moves the
// chart to Inner. Posted the other way round, Other would have found its transition in Inner and
// would not have been refused.
TEST_F(AdapterTest, RejectedRequestsAreAnsweredWithTheStateName) {
  adapter.RegisterDefaultRequestRejectHandler<TestEvents::Other>();
  auto rejected = std::make_shared<TestEvents::Other>();
  auto rejectReply = rejected->GetRequest().GetReplyFuture();
  adapter.PostEvent(rejected);
  auto set = std::make_shared<TestEvents::Set>(std::make_shared<int>(3));
  auto setReply = set->GetRequest().GetReplyFuture();
  adapter.PostEvent(set);
  EXPECT_FALSE(rejectReply.is_ready()) << "posting only queues";
  // Runs what is ready and returns without waiting; both queued events are handled in this one
  // call.
  io.poll();
  EXPECT_EQ(rejectReply.get(), "Request rejected in state Idle");
  EXPECT_EQ(setReply.get(), "set 3");
  EXPECT_EQ(adapter.GetStatus(), "Inner");
  // With the representation on, the status is the path of active states joined by ";"; with it
  // off, it is the innermost state alone.
  adapter.SetStatusRepresentation(true);
  EXPECT_EQ(adapter.GetStatus(), "Busy;Inner");

  auto accepted = std::make_shared<TestEvents::Other>();
  adapter.PostEvent(accepted);
  // The earlier poll ran out of work, which leaves the context stopped; without restart the next
  // poll would return at once and the event would stay queued.
  io.restart();
  io.poll();
  // Two entries for three events: the refused Other ran no action, so only the Set and the
  // accepted Other are here.
  EXPECT_EQ(registry.seen, (std::vector<std::string>{"not other", "other"})) << "actions see their event's exact class";
}

// A note on the status follows the states after ";". Set by an action, it shows from the end of that
// event's handling with the state the handling left (the action itself still reads the status from
// before); set outside a handling, at once; an empty note leaves the states alone.
TEST(StatusNote, FollowsTheStatesFromTheEndOfTheHandlingThatSetIt) {
  boost::asio::io_context io;
  sek::SMAdapter adapter(io);
  // Holds the adapter because its action sets the note and reads the status from inside a
  // handling, which is the moment this test is about.
  class Registry : public drelm::Registry {
   public:
    explicit Registry(sek::SMAdapter& adapter) : m_adapter(adapter) {}
    std::shared_ptr<drelm::Action> findAction(const std::string& name) const override {
      return std::make_shared<sek::ActionCallback>(name, [this](drelm::Context* c) {
        const auto* e = sek::GetEvent<TestEvents::Set>(c);
        if (e == nullptr) return;
        // Payload 1 sets the note and any other value clears it; the status is read straight
        // afterwards to show that neither has taken effect yet.
        m_adapter.SetStatusNote(*e->GetRequest().GetRequestPayload() == 1 ? "PeerSilent" : "");
        seenInAction = m_adapter.GetStatus();
        e->GetRequest().SetReplyValue("done");
      });
    }
    std::shared_ptr<drelm::Activity> findActivity(const std::string&) const override { return nullptr; }
    mutable std::string seenInAction;

   private:
    sek::SMAdapter& m_adapter;
  };
  Registry registry(adapter);
  // The first Set goes from Idle to Inner within Busy. The second is taken in Inner without a
  // target, so there the note is the one thing that changes.
  adapter.Load(drelm::Chart::Load(R"(<scxml initial="Idle">
      <state id="Idle"><transition event="TestEvents.Set" target="Busy"><action name="Act"/></transition></state>
      <state id="Busy" initial="Inner"><state id="Inner">
        <transition event="TestEvents.Set"><action name="Act"/></transition></state></state>
    </scxml>)", "note.xml", registry));
  adapter.SetStatusRepresentation(true);
  adapter.Start();
  // Handles one event from post to end on this thread. The restart is needed from the second call
  // on, since the poll before it left the context stopped; once poll returns, the reply is set and
  // get does not block.
  const auto handle = [&](int payload) {
    auto event = std::make_shared<TestEvents::Set>(std::make_shared<int>(payload));
    auto reply = event->GetRequest().GetReplyFuture();
    adapter.PostEvent(event);
    io.restart();
    io.poll();
    EXPECT_EQ(reply.get(), "done");
  };
  handle(1);
  EXPECT_EQ(registry.seenInAction, "Idle") << "the note showed before its handling ended";
  EXPECT_EQ(adapter.GetStatus(), "Busy;Inner;PeerSilent");
  EXPECT_EQ(adapter.StatusReply().get(), "Busy;Inner;PeerSilent");
  // The representation changes the states part only: "Busy;Inner;PeerSilent" becomes
  // "Inner;PeerSilent".
  adapter.SetStatusRepresentation(false);
  EXPECT_EQ(adapter.GetStatus(), "Inner;PeerSilent");
  EXPECT_EQ(adapter.GetStateName(), "Inner") << "the state's name has no note";
  adapter.SetStatusRepresentation(true);
  // Clearing waits in the same way as setting: the action still reads the old note after it has
  // set an empty one, and the note is gone when the handling ends.
  handle(2);
  EXPECT_EQ(registry.seenInAction, "Busy;Inner;PeerSilent");
  EXPECT_EQ(adapter.GetStatus(), "Busy;Inner");
  adapter.SetStatusNote("Outside");
  EXPECT_EQ(adapter.GetStatus(), "Busy;Inner;Outside") << "a note set outside a handling shows at once";
  adapter.SetStatusNote("");
  EXPECT_EQ(adapter.StatusReply().get(), "Busy;Inner");
}

TEST_F(AdapterTest, AHandlerHandedAnotherEventClassAnswersNothing) {
  vorn::common::LogCapture log;
  // The handler is called directly with an event of the wrong class; it logs the event's id as an
  // error and does not throw.
  sek::DefaultRequestRejectHandler<TestEvents::Set>{}(TestEvents::Other(), "Idle");
  EXPECT_EQ(log.Count(kErrorLevel, "TestEvents.Other has no associated request!"), 1u) << log.Dump();
  auto unhandled = std::make_shared<TestEvents::Other>();
  auto reply = unhandled->GetRequest().GetReplyFuture();
  adapter.PostEvent(unhandled);
  // The test gives up its own pointer so that the adapter holds the last one. Kept here, the event
  // and its promise would outlive the poll and the reply would not become ready.
  unhandled.reset();
  io.poll();
  ASSERT_TRUE(reply.is_ready()) << "no reject handler: the event is let go unanswered";
  EXPECT_THROW(reply.get(), boost::broken_promise);
}

// StdCmds' GetStatus (the command a client reaches, not only the adapter behind it) answers the
// status as the last event whose handling ended left it, at once, while the loop runs a long
// command, and while its transition still enters its target (an entry action the test holds) after
// the action set its reply: that reply leaves only once the handling ended and the status is the new
// one, so a caller that saw the reply never reads the state from before it. Held only before the
// chart is entered. A GetStatus that waits for the loop finds it held and fails at once; the gates
// are opened and the loop ended on every way out of the test.
TEST(StatusReply, IsTheStateAsItStandsAtOnceAndNeverFromBeforeACommandAnswered) {
  // Holds the loop's thread at a chosen point: Pass first reports that it was reached, then waits
  // until the test calls Open. Once open, it stays open, and later calls of Pass go straight
  // through. The promise must stay declared before the shared future, whose initializer takes the
  // future from it.
  struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<bool> reached{false};
    std::once_flag once;
    void Pass() {
      reached = true;
      opened.wait();
    }
    // Called by the test and again when the loop is ended; a second set_value on the promise would
    // throw, so call_once lets only the first through.
    void Open() {
      std::call_once(once, [this] { open.set_value(); });
    }
  };
  // The first gate holds the action before it sets its reply, the second holds the entry into Busy
  // after the reply was set.
  Gate slow, entering;
  class Registry : public drelm::Registry {
   public:
    Registry(Gate& slow, Gate& entering) : m_slow(slow), m_entering(entering) {}
    std::shared_ptr<drelm::Action> findAction(const std::string& name) const override {
      return std::make_shared<sek::ActionCallback>(name, [this, name](drelm::Context* c) {
        // One callback serves both names in the chart. Enter runs on entry to Busy, after the
        // transition's Act, so reaching its gate proves that SetReplyValue has already been
        // called.
        if (name == "Enter") {
          m_entering.Pass();  // the target's entry, after the reply
          return;
        }
        const auto* e = sek::GetEvent<TestEvents::Set>(c);
        if (e == nullptr) return;
        if (*e->GetRequest().GetRequestPayload() == 1) m_slow.Pass();  // a long command, answered at its end
        e->GetRequest().SetReplyValue("done");
      });
    }
    std::shared_ptr<drelm::Activity> findActivity(const std::string&) const override { return nullptr; }

   private:
    Gate& m_slow;
    Gate& m_entering;
  };
  Registry registry(slow, entering);
  boost::asio::io_context io;
  // Keeps io.run from returning while no event is queued, as happens between the steps of this
  // test.
  auto work = boost::asio::make_work_guard(io);
  sek::SMAdapter adapter(io);
  sek::StdCmdsImpl stdCmds(adapter);
  adapter.Load(drelm::Chart::Load(R"(<scxml initial="Idle">
      <state id="Idle"><transition event="TestEvents.Set" target="Busy"><action name="Act"/></transition></state>
      <state id="Busy"><onentry><action name="Enter"/></onentry></state>
    </scxml>)", "status.xml", registry));
  auto beforeStart = stdCmds.GetStatus();
  EXPECT_FALSE(beforeStart.is_ready()) << "answered before the chart was entered";
  std::thread loop([&] {
    adapter.Start();
    io.run();
  });
  // Its destructor also runs when an ASSERT returns early. A std::thread destroyed while still
  // joinable ends the program, so this object is declared after the thread and is destroyed before
  // it.
  struct EndLoop {
    std::function<void()> end;
    ~EndLoop() { end(); }
  } endLoop{[&] {
    // The gates open before the join: stopping the context does not interrupt a handler that is
    // already running, and a loop still waiting in Pass would make the join hang.
    slow.Open();
    entering.Open();
    work.reset();
    io.stop();
    loop.join();
  }};
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return beforeStart.is_ready(); }, 5s))
      << "the GetStatus asked before the chart was entered was not answered once it was";
  EXPECT_EQ(beforeStart.get(), "Idle");

  // A long command: the status is the one before it, at once.
  auto longOne = std::make_shared<TestEvents::Set>(std::make_shared<int>(1));
  auto longReply = longOne->GetRequest().GetReplyFuture();
  adapter.PostEvent(longOne);
  // From here the loop's thread is known to be inside the action, so a GetStatus that needs the
  // loop could not be answered.
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return slow.reached.load(); }, 5s));
  auto during = stdCmds.GetStatus();
  ASSERT_TRUE(during.is_ready()) << "GetStatus waited for the event loop, which is handling a command";
  EXPECT_EQ(during.get(), "Idle");
  // Its reply is set; its target is being entered: the reply waits for that, the status does not.
  slow.Open();
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return entering.reached.load(); }, 5s));
  auto entered = stdCmds.GetStatus();
  ASSERT_TRUE(entered.is_ready()) << "GetStatus waited for the event loop, whose transition is entering its target";
  EXPECT_EQ(entered.get(), "Idle");
  // SetReplyValue has run by now, yet the future is not ready: the reply is held back until the
  // handling ends.
  EXPECT_FALSE(longReply.is_ready()) << "the reply left before its transition had entered its target";
  entering.Open();
  // The handling ends on the other thread, so get may wait here for a moment; the status read
  // after it must already be the new one.
  ASSERT_EQ(longReply.get(), "done");
  // Once the reply is seen, the status is the new state, at once.
  auto afterReply = stdCmds.GetStatus();
  ASSERT_TRUE(afterReply.is_ready()) << "GetStatus waited for the event loop";
  EXPECT_EQ(afterReply.get(), "Busy");
}

// Counts entries and orderly ends of Run separately: a run that throws raises runs but not stops.
class CountingActivity : public sek::ThreadActivity {
 public:
  CountingActivity() : ThreadActivity("Counting") {}
  void Run() override {
    ++runs;
    if (fail) throw std::runtime_error("out of paper");
    // Goes round again as long as WaitForStop returns true; a stop makes it return false and ends
    // the loop.
    while (WaitForStop(10s)) {
    }
    ++stops;
  }
  // Atomic because Run writes them on the activity's thread while the test reads them on its own.
  std::atomic<int> runs{0}, stops{0};
  // A plain bool is enough as long as it is changed while no run is active; the test sets it after
  // stop has joined the thread and before the next start.
  bool fail = false;
};

TEST(ThreadActivity, RunsFromStartToStopAndLogsAFailure) {
  vorn::common::LogCapture log;
  CountingActivity a;
  a.start(nullptr);
  a.start(nullptr);  // already running: nothing more
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return a.runs == 1; }, 2s)) << "Run was not called within 2 s";
  a.stop(nullptr);  // wakes the 10 s wait at once and joins
  EXPECT_TRUE(a.IsThreadJoined());
  EXPECT_EQ(a.stops.load(), 1);
  // Still one run after two starts, so the second start did not launch another.
  EXPECT_EQ(a.runs.load(), 1);
  a.stop(nullptr);  // not running: nothing
  a.fail = true;
  a.start(nullptr);
  // The exception leaves Run on the activity's own thread; it ends up as a log line with the
  // activity's name and the exception's text, and the program goes on.
  ASSERT_TRUE(log.WaitFor(kErrorLevel, "Activity Counting ended with an error: out of paper", 2s)) << log.Dump();
  // Run has already ended by itself here; stop is still called before the activity is destroyed.
  a.stop(nullptr);
  EXPECT_EQ(a.runs.load(), 2);
}

// SetLogLevel refuses a text that is no level with the text as a log line shows outside text:
// escaped, and cut, so that a request of 1 MiB is neither read whole nor sent back whole.
TEST(AppCmds, SetLogLevelRefusesATextThatIsNoLevelShowingItEscapedAndCut) {
  boost::asio::io_context io;
  sek::SMAdapter adapter(io);
  sek::ConfigurableActionMgr mgr;
  sek::AppCmdsImpl cmds(adapter, mgr);
  const std::string levels = " is not a log level (TRACE, DEBUG, INFO, WARN, ERROR, OFF)";
  struct Case {
    std::string text;
    std::string shown;
  };
  // WARNINGS shows that a text which merely begins with a level's name is refused. The newline and
  // the escape character come back as visible backslash sequences. The last text is 1 << 20 =
  // 1048576 bytes, of which 64 are shown, leaving 1048576 - 64 = 1048512 in the cut note.
  const Case cases[] = {
      {"LOUD", "'LOUD'"},
      {"WARNINGS", "'WARNINGS'"},
      {"in\nfo\x1b[2J", "'in\\nfo\\x1b[2J'"},
      {std::string(1 << 20, 'I'), "'" + std::string(64, 'I') + "... [cut: 1048512 more bytes]'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    auto reply = cmds.SetLogLevel(c.text);
    ASSERT_TRUE(reply.is_ready());
    EXPECT_EQ(vorn::testing::ThrownText<appif::AppException>([&] { reply.get(); }), c.shown + levels);
  }
  // The logger belongs to the whole process, so its level is read first and put back at the end;
  // otherwise the tests that run later would log at WARN.
  const int before = log4cplus::Logger::getInstance(vorn::common::GetDefaultLoggerName()).getLogLevel();
  // Accepted although it is lower case and is not spelled like the WARN in the list of the error
  // text.
  EXPECT_EQ(cmds.SetLogLevel("warning").get(), "OK");
  EXPECT_EQ(log4cplus::Logger::getInstance(vorn::common::GetDefaultLoggerName()).getLogLevel(), log4cplus::WARN_LOG_LEVEL);
  log4cplus::Logger::getInstance(vorn::common::GetDefaultLoggerName()).setLogLevel(before);
}

TEST(ActionMgr, NamesAreRegisteredOnceAndCanBeReplaced) {
  sek::ActionMgr mgr;
  mgr.AddAction(std::make_shared<sek::ActionCallback>("ActionsStd.Init", [](drelm::Context*) {}));
  EXPECT_EQ(vorn::testing::ThrownText<sek::Exception>(
                [&] { mgr.AddAction(std::make_shared<sek::ActionCallback>("ActionsStd.Init", [](drelm::Context*) {})); }),
            "Action 'ActionsStd.Init' is already registered");
  // The result tells whether there was anything to remove: true for the registered name, false
  // when it is already gone. Afterwards a lookup gives null.
  EXPECT_TRUE(mgr.DelAction("ActionsStd.Init"));
  EXPECT_FALSE(mgr.DelAction("ActionsStd.Init"));
  EXPECT_EQ(mgr.findAction("ActionsStd.Init"), nullptr);
  mgr.AddActivity(std::make_shared<CountingActivity>());
  // A different object with the same name, Counting, is refused, so it is the name that must be
  // unique and not the pointer.
  EXPECT_THROW(mgr.AddActivity(std::make_shared<CountingActivity>()), sek::Exception);
}

// Sets the defaults. The time reference test's config.yaml overrides the health switch and the
// chart, while the endpoint stays empty.
class TestConfig : public sek::Config {
 public:
  TestConfig() : sek::Config("fwtest", "ERROR") {
    AddParam("cfg/filename", "config.yaml");
    AddParam("cfg/sm_scxml", TEST_APP_CHART);
    AddParam("cfg/req_endpoint", "");
    AddParam("cfg/trs_health_enabled", false);
  }
};

// Records the calls Init makes on it, so a test can check both that they happened and in which
// order.
class TestDataContext : public sek::DataContext {
 public:
  TestConfig& GetConfig() override { return config; }
  void UpdateDb() override { calls.push_back("UpdateDb"); }
  void Initialize() override { calls.push_back("Initialize"); }
  TestConfig config;
  std::vector<std::string> calls;
};

TEST(Application, TheTimeReferenceMonitorSetsTheHealthAndPostsItsEvents) {
  vorn::testing::TempDir dir;
  std::ofstream(dir.Path() / "trs.xml") << R"(<scxml initial="Watching">
      <state id="Watching"><transition event="EventsApp.TrsHealthBad" target="Degraded"><action name="ActionsApp.TrsHealth"/></transition></state>
      <state id="Degraded"><transition event="EventsApp.TrsHealthGood" target="Watching"/></state>
    </scxml>)";
  // Each file is written through a temporary stream that closes at the end of its statement, so
  // both are complete on disk before Init reads them.
  std::ofstream(dir.Path() / "config.yaml") << "cfg:\n  trs_health_enabled: true\n  sm_scxml: " << (dir.Path() / "trs.xml").string() << "\n";
  TestDataContext dc;
  sek::Application app("fwtest", dc);
  // Atomic because the test changes it while the loop's thread is running and the probe may be
  // reading it.
  std::atomic<int> state{sek::TRS_BAD};
  // Set before Init, which already takes a first reading; the BAD checked right after Init comes
  // from this probe.
  app.SetTrsProbe([&] { return sek::TrsReading{static_cast<sek::TrsHealthState>(state.load()), "probe"}; }, 5ms);
  sek::ConfigurableActionMgr mgr;
  std::string config = (dir.Path() / "config.yaml").string();
  // The array points into the config string, which must therefore stay alive and unchanged while
  // Init reads its arguments.
  std::vector<char*> argv{const_cast<char*>("fwtest"), const_cast<char*>("-c"), config.data()};
  ASSERT_TRUE(app.Init(static_cast<int>(argv.size()), argv.data(), mgr));
  EXPECT_EQ(dc.calls, (std::vector<std::string>{"UpdateDb", "Initialize"}));
  EXPECT_EQ(app.GetReplier(), nullptr) << "no endpoint, no server";
  EXPECT_EQ(dc.GetTrsHealth(), sek::TRS_BAD) << "read once at start";

  // Run blocks until StopEventLoop, hence the second thread. The checks from here to the join are
  // EXPECTs: an ASSERT would return with the thread still joinable, and its destructor would end
  // the program.
  std::thread loop([&] { app.Run(); });
  // The bad reading posts TrsHealthBad, which moves Watching to Degraded. Seeing Degraded first
  // matters, since the Watching awaited next is also the state the chart starts in.
  EXPECT_TRUE(vorn::testing::WaitFor([&] { return app.GetSMAdapter().GetStatus() == "Degraded"; }, 2s))
      << "state " << app.GetSMAdapter().GetStatus();
  state = sek::TRS_OK;
  EXPECT_TRUE(vorn::testing::WaitFor([&] { return app.GetSMAdapter().GetStatus() == "Watching"; }, 2s))
      << "state " << app.GetSMAdapter().GetStatus();
  EXPECT_EQ(dc.GetTrsHealth(), sek::TRS_OK);
  app.StopEventLoop();
  loop.join();
}

// Init returns false for --help before it touches the data context, so neither UpdateDb nor
// Initialize is called.
TEST(Application, HelpStartsNothing) {
  TestDataContext dc;
  sek::Application app("fwtest", dc);
  sek::ConfigurableActionMgr mgr;
  std::vector<char*> argv{const_cast<char*>("fwtest"), const_cast<char*>("--help")};
  EXPECT_FALSE(app.Init(static_cast<int>(argv.size()), argv.data(), mgr));
  EXPECT_TRUE(dc.calls.empty());
}

}  // namespace

}  // namespace
}  // namespace vorn_framework_test
