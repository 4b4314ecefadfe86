// The life of the two processes as operators meet it (systemTestSupport.hpp): vornsup killed with
// signal 9 takes its zarn along and the next pair starts clean; a second vornsup started by mistake
// leaves the first pair alone; Ctrl-C at the terminal of a vornsup run by hand ends both cleanly; and
// a zarn whose configuration file sets a shared-memory prefix is still the supervisor's.
#include "systemTestSupport.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdio>

namespace vorn_processLife_test {
namespace {

namespace {

using namespace std::chrono_literals;
using systemtest::ExpectCleanExit;
using vorn::testing::WaitFor;
using Clock = std::chrono::steady_clock;

using vorn::testing::kOrphanEnd;

// The exit status of a process this test adopted (see the subreaper below), once it has ended
// within the bound; empty otherwise.
std::optional<int> WaitAdopted(int pid, std::chrono::milliseconds bound) {
  std::optional<int> status;
  WaitFor(
      [&] {
        int raw = 0;
        if (::waitpid(pid, &raw, WNOHANG) != pid) return false;
        status = raw;
        return true;
      },
      bound);
  return status;
}

TEST(SystemProcessLife, VornsupKilledWithSignal9TakesItsZarnAlongAndTheNextPairStartsClean) {
  // Orphans of this test's processes come to the test (not to the machine's first process), so that
  // the zarn left by the killed vornsup can be waited for and its exit status read.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  systemtest::System sys;
  ASSERT_TRUE(sys.StartOperational());
  const int first = sys.ZarnPid();
  ASSERT_GT(first, 0);
  sys.SendFrames(200);

  const auto killed = Clock::now();
  sys.Supervisor().Kill(SIGKILL);
  EXPECT_EQ(sys.Supervisor().Wait(10s), -1);
  const auto status = WaitAdopted(first, kOrphanEnd);
  if (!status) {
    ::kill(first, SIGKILL);  // never left running under the bare names
    WaitAdopted(first, 10s);
  }
  ASSERT_TRUE(status) << "zarn still runs " << kOrphanEnd.count() << " s after its supervisor was killed (state "
                      << vornsup_test::ProcessState(first) << ")\n" << sys.Output();
  std::printf("zarn ended %.0f ms after its supervisor was killed\n",
              std::chrono::duration<double, std::milli>(Clock::now() - killed).count());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "zarn must end cleanly on the death signal (15), status " << *status;
  EXPECT_EQ(vornsup_test::ProcessState(first), "");

  // The next supervisor launches a zarn of its own and runs the frame road; its clean end counts the
  // killed supervisor out of the segments it was attached to, so nothing of either pair is left.
  ASSERT_TRUE(sys.StartOperational());
  const int second = sys.ZarnPid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_TRUE(sys.ANewZarnCountsEveryFrame(200));
  ExpectCleanExit(sys);
}

TEST(SystemProcessLife, ASecondVornsupsEnableIsRefusedWhileTheFirstsZarnServes) {
  systemtest::System sys;
  ASSERT_TRUE(sys.StartOperational());
  const int zarn = sys.ZarnPid();
  ASSERT_GT(zarn, 0);
  const std::string otherEndpoint = fmt::format("hmq.rr://127.0.0.1:{}/vornsup/", vorn::testing::FreeTcpPort());
  juv::wyv::loadWyvForUri(otherEndpoint, {});
  auto other = sys.StartOtherSupervisor(otherEndpoint, "other_vornsup");
  ASSERT_TRUE(other);
  stdif::StdCmdsSync otherStd(otherEndpoint + "StdCmds", vornsup_test::ReplyTime(60s));
  EXPECT_EQ(otherStd.Init(), "OK");
  const std::string zarnEndpoint = sys.ZarnEndpoint();
  EXPECT_EQ(otherStd.Enable(), "ZARN/GNU Radio not launched: " + zarnEndpoint +
                                   " already answers, served by a process this supervisor did not start; stop that "
                                   "process first");
  EXPECT_EQ(otherStd.GetStatus(), "On;NotOperational;Ready");
  EXPECT_EQ(otherStd.Exit(), "OK");
  EXPECT_EQ(other->Wait(30s), 0) << other->Out() << other->Err();
  EXPECT_EQ(other->Out().find("Launching:"), std::string::npos) << "the other vornsup launched a zarn";

  // The first pair runs on untouched: the same zarn, Operational, counting every frame.
  EXPECT_EQ(sys.ZarnPid(), zarn);
  EXPECT_NE(vornsup_test::ProcessState(zarn), "");
  EXPECT_EQ(sys.ZarnStd()->GetStatus(), "On;Operational");
  EXPECT_EQ(sys.Std()->GetStatus(), "On;Operational");
  EXPECT_TRUE(sys.ANewZarnCountsEveryFrame(200));
  ExpectCleanExit(sys);
}

TEST(SystemProcessLife, CtrlCAtTheTerminalOfAVornsupRunByHandEndsItAndZarnCleanly) {
  // Signal 2 to vornsup alone, and to vornsup and zarn together as a terminal's Ctrl-C reaches every
  // process of its foreground group.
  for (const bool toZarnToo : {false, true}) {
    SCOPED_TRACE(toZarnToo ? "vornsup and zarn" : "vornsup");
    systemtest::System sys;
    ASSERT_TRUE(sys.StartOperational());
    const int zarn = sys.ZarnPid();
    ASSERT_GT(zarn, 0);
    sys.SendFrames(200);
    sys.Supervisor().Kill(SIGINT);
    if (toZarnToo) ::kill(zarn, SIGINT);
    EXPECT_EQ(sys.Supervisor().Wait(30s), 0) << "ended by signal " << sys.Supervisor().Signal() << "\n"
                                             << sys.Output();
    const bool zarnEnded = vornsup_test::ProcessState(zarn).empty();
    EXPECT_TRUE(zarnEnded) << "zarn outlived vornsup";
    if (!zarnEnded) ::kill(zarn, SIGKILL);  // never left running under the bare names
    EXPECT_EQ(sys.Point("mon/vorn_start/running"), "false");
    EXPECT_EQ(sys.Point("mon/vorn_start/last_exit_code"), "0") << "zarn ends with 0";
    sys.Controller().Stop();
    EXPECT_EQ(sys.TopicsLeft(), std::vector<std::string>{});
  }
}

TEST(SystemProcessLife, AZarnWhoseFileSetsASharedMemoryPrefixIsStillTheSupervisors) {
  systemtest::Settings settings;
  settings.zarnFileShmPrefix = vorn::testing::UniquePrefix();
  // Whatever a zarn that took the file's prefix would leave under it goes at the end.
  struct RemoveUnder {
    std::string prefix;
    ~RemoveUnder() { vorn::testing::RemoveShmUnder(prefix); }
  } removeUnder{settings.zarnFileShmPrefix};
  systemtest::System sys(settings);
  // The controller reads the library's records under the bare names, as the supervisor does.
  ASSERT_TRUE(sys.StartOperational());
  EXPECT_TRUE(sys.ANewZarnCountsEveryFrame(200));
  EXPECT_EQ(vorn::testing::ShmEntriesUnder(settings.zarnFileShmPrefix), std::vector<std::string>{});
  EXPECT_NE(sys.Output().find(fmt::format("cfg/shm_prefix '{}' is ignored", settings.zarnFileShmPrefix)),
            std::string::npos)
      << sys.Output();
  ExpectCleanExit(sys);
}

}  // namespace

}  // namespace
}  // namespace vorn_processLife_test
