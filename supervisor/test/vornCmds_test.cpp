// The "VornCmds" service: each command becomes its own event with a copy of its argument, posted to
// the state machine; the action's reply completes the caller's future.
#include "harness.hpp"

#include "vornsup/vornEvents.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace vornCmds_test {
namespace {

namespace {

using vornsup_test::InProcessSupervisor;
using Cmds = vorn::app::VornCmdsImpl;
using Future = juv::wyv::future<std::string>;

// Runs one table row per command against a single supervisor. The expected reply holds the event's
// name and, where the text shows it, the argument, so a command that posted another command's
// event would fail on its own row.
TEST(VornsupVornCmds, EveryCommandPostsTheEventOfItsOwnName) {
  InProcessSupervisor sup;
  auto& c = *sup.cmds;
  auto ref = vorntypes::RefPos::Create();
  // Four different values, so that a swap of two fields changes the reply "320 240 16 32".
  ref->setRefPosX(320);
  ref->setRefPosY(240);
  ref->setCentBoxWidth(16);
  ref->setCentBoxHeight(32);
  struct Case {
    // Holds the call back until the loop reaches the row. The lambdas capture by reference, so c
    // and ref must outlive the table.
    std::function<Future()> call;
    const char* reply;
  };
  // Rows ending in "(argument)" check the event's name and not the argument's content. The others
  // show the value: NONE prints as 0, the cast 99 as 99, and the empty string as [], so an empty
  // argument stays visible. The table is kept by hand: a new command is untested until it gets a
  // row.
  const Case cases[] = {
      {[&] { return c.SetCOpt(vorntypes::CentOpt::Create()); }, "VornEvents.SetCOpt (argument)"},
      {[&] { return c.SetCRef(ref); }, "VornEvents.SetCRef 320 240 16 32"},
      {[&] { return c.Handover(vorntypes::VornMode::Create()); }, "VornEvents.Handover (argument)"},
      {[&] { return c.GetCommInterfaces(); }, "VornEvents.GetCommInterfaces"},
      {[&] { return c.StartGuiding(vornif::StartGuidingArgs::Create()); }, "VornEvents.StartGuiding (argument)"},
      {[&] { return c.StopGuiding(); }, "VornEvents.StopGuiding"},
      {[&] { return c.EnableTelIF(vorntypes::InterfaceControlArgs::Create()); }, "VornEvents.EnableTelIF (argument)"},
      {[&] { return c.DisableTelIF(vorntypes::InterfaceControlArgs::Create()); }, "VornEvents.DisableTelIF (argument)"},
      {[&] { return c.EnableGPCentering(); }, "VornEvents.EnableGPCentering"},
      {[&] { return c.DisableGPCentering(); }, "VornEvents.DisableGPCentering"},
      {[&] { return c.EnableM1Offload(); }, "VornEvents.EnableM1Offload"},
      {[&] { return c.DisableM1Offload(); }, "VornEvents.DisableM1Offload"},
      {[&] { return c.SetTelTipTiltSource(vorntypes::Camera::NONE); }, "VornEvents.SetTelTipTiltSource 0"},
      {[&] { return c.SetTelTipTiltSource(static_cast<vorntypes::Camera>(99)); }, "VornEvents.SetTelTipTiltSource 99"},
      {[&] { return c.SetSwitchBlock(vornif::BlockArgs::Create()); }, "VornEvents.SetSwitchBlock (argument)"},
      {[&] { return c.GetSwitchBlock(""); }, "VornEvents.GetSwitchBlock []"},
      {[&] { return c.EnableCoProcessingTask("a task"); }, "VornEvents.EnableCoProcessingTask [a task]"},
      {[&] { return c.DisableCoProcessingTask("x"); }, "VornEvents.DisableCoProcessingTask [x]"},
      {[&] { return c.ResetCoProcessingTask("y"); }, "VornEvents.ResetCoProcessingTask [y]"},
      {[&] { return c.ApplyParamsToCoProcessingTask(vornif::ApplyParamsArgs::Create()); },
       "VornEvents.ApplyParamsToCoProcessingTask (argument)"},
      {[&] { return c.InjectDisturbance(vornif::InjectDisturbanceArgs::Create()); },
       "VornEvents.InjectDisturbance (argument)"},
      {[&] { return c.StopDisturbanceInjection(-1.5); }, "VornEvents.StopDisturbanceInjection -1.5"},
      {[&] { return c.RecordTelemetry(vornif::RecordTelemArgs::Create()); }, "VornEvents.RecordTelemetry (argument)"},
      {[&] { return c.StopTelemetryRecording(1e300); }, "VornEvents.StopTelemetryRecording 1e+300"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.reply);
    // A mismatch does not stop the loop, so one run reports every failing row.
    EXPECT_EQ(sup.Reply(row.call()), row.reply);
  }
}

// The error must already be in the returned future, be counted, and leave the state machine
// without an event.
TEST(VornsupVornCmds, ACommandWithoutItsArgumentIsAnsweredWithAnErrorAndNotPosted) {
  InProcessSupervisor sup;
  auto& c = *sup.cmds;
  struct Case {
    std::function<Future()> call;
    const char* text;
  };
  // Covers the commands of the table above that take an object by pointer; those taking a string,
  // number, enum or nothing have no null case.
  const Case cases[] = {
      {[&] { return c.SetCOpt(nullptr); }, "SetCOpt: the command carries no argument"},
      {[&] { return c.SetCRef(nullptr); }, "SetCRef: the command carries no argument"},
      {[&] { return c.Handover(nullptr); }, "Handover: the command carries no argument"},
      {[&] { return c.StartGuiding(nullptr); }, "StartGuiding: the command carries no argument"},
      {[&] { return c.EnableTelIF(nullptr); }, "EnableTelIF: the command carries no argument"},
      {[&] { return c.DisableTelIF(nullptr); }, "DisableTelIF: the command carries no argument"},
      {[&] { return c.SetSwitchBlock(nullptr); }, "SetSwitchBlock: the command carries no argument"},
      {[&] { return c.ApplyParamsToCoProcessingTask(nullptr); },
       "ApplyParamsToCoProcessingTask: the command carries no argument"},
      {[&] { return c.InjectDisturbance(nullptr); }, "InjectDisturbance: the command carries no argument"},
      {[&] { return c.RecordTelemetry(nullptr); }, "RecordTelemetry: the command carries no argument"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    auto reply = row.call();
    // Fatal on purpose: get() on a future that is not ready would block the test instead of
    // failing it.
    ASSERT_TRUE(reply.is_ready());
    try {
      reply.get();
      // Reached only if get() returned a value. An exception of another type passes the handler
      // below and fails the test as well.
      ADD_FAILURE() << "no error";
    } catch (const vornif::VornException& e) {
      EXPECT_STREQ(e.what(), row.text);
    }
  }
  // Comes before the look at lastEchoed, so that an event wrongly posted has its chance to show
  // there.
  sup.Drain();
  // Ten rows, so ten refusals counted.
  EXPECT_EQ(c.MissingArguments(), std::size(cases));
  // Declared after sup, so the mutex is released before the supervisor is destroyed.
  std::lock_guard lock(sup.mgr.mutex);
  EXPECT_EQ(sup.mgr.lastEchoed, nullptr) << "an event was posted";
}

TEST(VornsupVornCmds, EachCallHasItsOwnRequestWithTheArgumentAsItArrived) {
  InProcessSupervisor sup;
  auto ref = vorntypes::RefPos::Create();
  ref->setRefPosX(1);
  auto first = sup.cmds->SetCRef(ref);
  ref->setRefPosX(2);  // after the call: the first request keeps its copy
  auto second = sup.cmds->SetCRef(ref);
  ref->setRefPosX(3);
  // Replies are taken in reverse order of the calls, which ties each future to its own request and
  // not to its turn. The shared object went 1, 2, 3: the calls saw 1 and 2, and the 3 set
  // afterwards must appear in neither.
  EXPECT_EQ(sup.Reply(std::move(second)), "VornEvents.SetCRef 2 0 0 0");
  EXPECT_EQ(sup.Reply(std::move(first)), "VornEvents.SetCRef 1 0 0 0");
}

// Works on the event alone, without a supervisor.
TEST(VornsupVornCmds, AClonedEventAnswersTheSameRequestAndSharesItsArgument) {
  auto ref = vorntypes::RefPos::Create();
  ref->setRefPosY(7);
  const VornEvents::SetCRef event(VornEvents::Arg<vorntypes::RefPos>(ref->clone()));
  auto reply = event.GetRequest().GetReplyFuture();
  const auto clone = event.Clone();
  // The cast to a reference throws std::bad_cast if Clone() returned another type, which fails the
  // test.
  const auto& copy = dynamic_cast<const VornEvents::SetCRef&>(*clone);
  EXPECT_STREQ(copy.GetId(), "VornEvents.SetCRef");
  EXPECT_EQ(copy.GetRequest().GetRequestPayload(), event.GetRequest().GetRequestPayload());
  // The future came from the original event before the cloning. If the clone had a reply state of
  // its own, the get() below would wait for an answer nobody gives.
  copy.GetRequest().SetReplyValue("through the clone");
  EXPECT_EQ(reply.get(), "through the clone");

  const VornEvents::SigUsr1 signal;
  // The temporary clone lives to the end of the full expression, so the id is still valid while it
  // is compared.
  EXPECT_STREQ(signal.Clone()->GetId(), "VornEvents.SigUsr1");
}

}  // namespace

}  // namespace
}  // namespace vornCmds_test
