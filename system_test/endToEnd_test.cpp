// The whole system end to end (systemTestSupport.hpp): vornsup launches zarn, a reference position
// sent to vornsup reaches the image processing and changes what the controller is given, camera
// frames travel to the M4 and M5 commands at their send instants, and what the peers saw on the
// wire is what zarn's monitor counted, what its shared-memory telemetry carried to vornsup, what
// vornsup wrote to the online database and what it published on VORN_NW_PERF.
#include "systemTestSupport.hpp"

#include "vorn/testing/stallWitness.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

namespace vorn_endToEnd_test {
namespace {

namespace {

using namespace std::chrono_literals;
using systemtest::DataStreamIdentifier;
using vorn::testing::WaitFor;

constexpr std::uint32_t kFrames = 1500;  // per reference position, 1.5 s at 1 kHz

std::shared_ptr<vorntypes::RefPos> Ref(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  auto ref = vorntypes::RefPos::Create();
  ref->setRefPosX(x);
  ref->setRefPosY(y);
  ref->setCentBoxWidth(w);
  ref->setCentBoxHeight(h);
  return ref;
}

std::shared_ptr<vorntypes::VornMode> Mode(std::uint32_t mode, std::uint32_t camera) {
  auto m = vorntypes::VornMode::Create();
  m->setCtrlMode(static_cast<vorntypes::CtrlMode>(mode));
  m->setCamera(static_cast<vorntypes::Camera>(camera));
  return m;
}

TEST(SystemEndToEnd, ACommandAndCameraFramesTravelTheWholeRoadAndEveryViewCountsTheSame) {
  systemtest::System sys;
  ASSERT_TRUE(sys.StartOperational());
  EXPECT_EQ(sys.Std()->GetStatus(), "On;Operational");
  ASSERT_EQ(sys.Zarn()->SetMode(Mode(0, 1)), "OK") << "TEL_DRIVEN on IMG_GP1";
  EXPECT_EQ(sys.Zarn()->GetControlMode(), "TEL_DRIVEN");

  // Frames with the spot at the configured reference (120, 120) ...
  sys.SendFrames(kFrames);
  ASSERT_TRUE(WaitFor([&] { return sys.StreamCount(DataStreamIdentifier::GP1_IMG_INBOUND) == kFrames; }, 10s))
      << "vornsup shows " << sys.StreamCount(DataStreamIdentifier::GP1_IMG_INBOUND) << " of " << kFrames
      << " frames counted\n" << sys.Output();
  const auto before = sys.ControllerRecords();
  ASSERT_FALSE(before.empty());

  // ... then the command road: vornsup's SetCRef calls zarn's, which sets the image processing's
  // region; zarn's reply completes both requests.
  ASSERT_EQ(sys.Vorn()->SetCRef(Ref(115, 124, 30, 30)), "OK") << sys.Output();
  EXPECT_EQ(sys.Zarn()->GetCRef(), R"({"refPosX":115, "refPosY":124, "centBoxWidth":30, "centBoxHeight":30})");
  EXPECT_EQ(sys.Vorn()->GetCRef(), sys.Zarn()->GetCRef()) << "vornsup passes zarn's reply through";
  EXPECT_EQ(sys.ZarnPoint("centroid/ref_pos_x"), "115");
  EXPECT_EQ(sys.ZarnPoint("centroid/ref_pos_y"), "124");
  EXPECT_EQ(sys.ZarnPoint("centroid/cent_box_width"), "30");

  // The same frames against the new reference.
  sys.SendFrames(kFrames);
  ASSERT_TRUE(WaitFor([&] { return sys.StreamCount(DataStreamIdentifier::GP1_IMG_INBOUND) == 2 * kFrames; }, 10s))
      << "vornsup shows " << sys.StreamCount(DataStreamIdentifier::GP1_IMG_INBOUND) << " of " << 2 * kFrames
      << " frames counted";
  const auto after = sys.ControllerRecords();
  ASSERT_GT(after.size(), before.size());
  const auto& old = before.back();
  const auto& now = after.back();
  std::printf("centroid error before the new reference (%g, %g), after (%g, %g)\n", old.gp1_cent_err_x,
              old.gp1_cent_err_y, now.gp1_cent_err_x, now.gp1_cent_err_y);
  // The spot (121, 118) stayed where it was; the reference moved from (120, 120) to (115, 124).
  EXPECT_NEAR(old.gp1_cent_err_x, 1.0, 1e-3);
  EXPECT_NEAR(old.gp1_cent_err_y, -2.0, 1e-3);
  EXPECT_NEAR(now.gp1_cent_err_x, 6.0, 1e-3);
  EXPECT_NEAR(now.gp1_cent_err_y, -6.0, 1e-3);

  // zarn's threads stop (its publisher goes on): the counts stand still, and the peers take what
  // is on its way.
  ASSERT_EQ(sys.ZarnStd()->Disable(), "OK");
  sys.Controller().Stop();
  const auto records = sys.Controller().Records<vorn::common::shmif::FieldStablizationTopicIn>();

  struct Stream {
    const char* name;
    DataStreamIdentifier id;
    std::size_t seen;        // by the peer
    const char* late = "";   // what zarn logs when it drops a command the host made late ("": none)
    const char* unit = "";    // the unit whose line of missed instants counts ("M5Output"; "": none)
  };
  auto settled = [&](const Stream& s) { return sys.StreamCount(s.id) == static_cast<long long>(s.seen); };
  ASSERT_TRUE(WaitFor([&] {
    return sys.M4().Count() == static_cast<std::size_t>(sys.StreamCount(DataStreamIdentifier::M4_OUTBOUND)) &&
           sys.M5().Count() == static_cast<std::size_t>(sys.StreamCount(DataStreamIdentifier::M5_OUTBOUND));
  }, 10s)) << "M4 peer " << sys.M4().Count() << " vs " << sys.StreamCount(DataStreamIdentifier::M4_OUTBOUND)
           << ", M5 peer " << sys.M5().Count() << " vs " << sys.StreamCount(DataStreamIdentifier::M5_OUTBOUND);
  const Stream streams[] = {
      {"camera frames", DataStreamIdentifier::GP1_IMG_INBOUND, sys.FramesSent()},
      {"M4 commands", DataStreamIdentifier::M4_OUTBOUND, sys.M4().Count(),
       "M4Output::Work(): Got 'am:setpoint' message with a send time that has already passed", "M4Output"},
      {"M5 commands", DataStreamIdentifier::M5_OUTBOUND, sys.M5().Count(), "M5Output: refused the command sample_id = ",
       "M5Output"},
  };
  // zarn's lines for commands it failed to send or refused as wrong: none may come.
  const char* const failed[] = {"SendPacket: ", "holds inf or NaN"};
  for (const auto& s : streams) {
    SCOPED_TRACE(s.name);
    EXPECT_TRUE(WaitFor([&] { return settled(s); }, 5s))
        << "the peer saw " << s.seen << ", the online database shows " << sys.StreamCount(s.id);
    // A command that the loaded host held past its instant, or whose instant a held unit missed (the
    // next command replaced it unread), is dropped and counted as an error of its stream, beside the
    // sent ones: zarn's own line says so. Errors are excused only with such a line and without any
    // line of a failed or refused send.
    const long long errors = sys.StreamCount(s.id, "error_count");
    const std::string out = sys.Output();
    const auto logged = [&](const char* line) { return *line != '\0' && out.find(line) != std::string::npos; };
    // "<unit>: <n> commands replaced in the slot before the unit took them, each by one for a later
    // instant ...": the unit's own line, not another unit's.
    const auto missedBy = [&](const std::string& unit) {
      if (unit.empty()) return false;
      const std::string text =
          " commands replaced in the slot before the unit took them, each by one for a later instant";
      for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) {
        const auto newline = out.rfind('\n', at);
        const std::size_t from = newline == std::string::npos ? 0 : newline + 1;
        const std::string head = out.substr(from, at - from);
        const auto named = head.rfind(unit + ": ");
        if (named != std::string::npos &&
            head.find_first_not_of("0123456789", named + unit.size() + 2) == std::string::npos) {
          return true;
        }
      }
      return false;
    };
    const bool lateOnly = (logged(s.late) || missedBy(s.unit)) &&
                          std::none_of(std::begin(failed), std::end(failed),
                                       [&](const char* f) { return out.find(f) != std::string::npos; });
    if (errors > 0 && lateOnly) {
      vorn::testing::NoteHostStalled(fmt::format("late_errors_{}", static_cast<int>(s.id)),
                                     fmt::format("left out: {} error(s) of the {}: commands the host made late, "
                                                 "dropped as zarn's log says",
                                                 errors, s.name));
    } else {
      EXPECT_EQ(errors, 0) << out;
    }
  }
  // The M4 peer answered every command; zarn's M4 input counted the answers that came before its
  // threads stopped (those to the last commands may have been on their way).
  const long long answers = sys.StreamCount(DataStreamIdentifier::M4_INBOUND);
  EXPECT_GT(answers, 0);
  EXPECT_LE(answers + sys.StreamCount(DataStreamIdentifier::M4_INBOUND, "error_count"),
            static_cast<long long>(sys.M4().Count()))
      << "M4 answers counted that the peer never sent";
  // The controller read every record the input bridge placed (the last may have been placed after
  // its last read); a record not taken within its cycle is counted as a send error.
  const long long placed = sys.StreamCount(DataStreamIdentifier::FIELD_STABILIZATION_IN_OUTBOUND);
  EXPECT_LE(placed - static_cast<long long>(records.size()), 1) << placed << " placed, " << records.size() << " read";
  EXPECT_GE(placed, static_cast<long long>(records.size()));

  // The publish/subscribe view of the same records.
  const auto sample = sys.WaitNetworkSample([&](const vornif::VornNetworkPerformanceTel& t) {
    return std::all_of(std::begin(streams), std::end(streams), [&](const Stream& s) {
      return t.streams[static_cast<std::size_t>(s.id)].sample_count == s.seen;
    });
  });
  EXPECT_TRUE(sample) << "no VORN_NW_PERF sample with the peers' counts within 10 s; the last had camera "
                      << (sys.LastNetworkSample() ? sys.LastNetworkSample()->streams[7].sample_count : 0) << ", M4 "
                      << (sys.LastNetworkSample() ? sys.LastNetworkSample()->streams[1].sample_count : 0);

  // Each command arrived at or after its instant on its grid: M4 1 ms + 200 us, M5 1 ms + 500 us.
  librarytest::ExpectOnTheirInstants(sys.M4().Commands(), 200'000, "M4");
  librarytest::ExpectOnTheirInstants(sys.M5().Commands(), 500'000, "M5", true);
  for (auto* peer : {&sys.M4(), &sys.M5()}) {
    const auto end = peer->Stop();
    EXPECT_TRUE(end.clean) << "a mirror peer did not end cleanly";
    EXPECT_EQ(end.errors, 0u) << "receive errors of a mirror peer";
    EXPECT_EQ(end.repeats, 0u) << "commands that repeat an earlier one";
  }

  // Exit stops zarn and ends vornsup; nothing is left in /dev/shm.
  const int zarn = sys.ZarnPid();
  EXPECT_EQ(sys.Std()->Exit(), "OK");
  EXPECT_EQ(sys.Supervisor().Wait(30s), 0) << sys.Output();
  EXPECT_EQ(vornsup_test::ProcessState(zarn), "") << "zarn outlived vornsup";
  EXPECT_EQ(sys.TopicsLeft(), std::vector<std::string>{});
}

}  // namespace

}  // namespace
}  // namespace vorn_endToEnd_test
