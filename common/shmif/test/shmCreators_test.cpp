// One creator to a prefix's topic set: a creator's endpoint is refused a segment whose user record
// lists a live creator of another process (a second service on the same topics), whole or damaged,
// and leaves it as it is; the prefix's live creators are found for the service's start; the owner's
// clean end leaves its queues while another creator runs. Once that creator is killed, its topics
// are taken over. The other creator runs in a program of its own (shmif_test_child rt-endpoints,
// fork and exec).
#include "shmif/shmBoost.hpp"
#include "shmif/shmCreators.hpp"
#include "shmif/shmRt.hpp"

#include "shmTestSupport.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "vorn/testing/thrownText.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>

namespace vorn_shmCreators_test {
namespace {

using namespace vorn::common::shmif;
using namespace std::chrono_literals;
using shmtest::ShmEnv;
using shmtest::StatOf;
using vorn::testing::ChildProcess;

constexpr std::size_t kUserCount = 60;  // the header's user_count
constexpr std::size_t kCreatorsOffset = 32 + 12;  // the first entry's `creators` in the user record

std::uint32_t U32At(const std::string& path, std::size_t offset) {
  std::uint32_t value = 0;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    if (pread(fd, &value, sizeof value, static_cast<off_t>(offset)) != sizeof value) value = 0;
    close(fd);
  }
  return value;
}

// A live creator of another process (the first system's service) holds fs_in and vorn_state; this
// process plays the second service. While it lives: its creator entry is marked in the record; a
// creator here is refused fs_in with one ERROR naming it, whole and then cut to 0 bytes (which that
// creator makes anew itself), and the segment is left as it is (same file, its counts unchanged); a
// user attaches as ever; the prefix's live creators name it with both topics; the owner's end leaves
// the queues. Once it is killed with signal 9: a creator here attaches (the cut segment made anew),
// no live creator is left, and the end removes the queues.
TEST(ShmCreators, ASecondCreatorIsRefusedWhileTheFirstLivesAndTakesOverOnceItIsKilled) {
  ShmEnv env;
  ShmIf registry;
  shmtest::Signal attached;
  ChildProcess first({SHMIF_TEST_CHILD, "rt-endpoints", env.Prefix(), std::to_string(attached.RaiseFd()), "pause",
                      "creator:fs_in", "creator:vorn_state"});
  ASSERT_TRUE(attached.Wait(10s)) << "the first creator did not attach within 10 s";
  const std::string name = env.Prefix() + "fs_in";
  const std::string path = env.Path("fs_in");
  const auto made = StatOf(path);
  EXPECT_EQ(U32At(path + ".users", kCreatorsOffset), 1u) << "the first creator's entry does not count it a creator";
  // The telemetry queue of the topic set, made by this process (a queue keeps no record).
  auto queue = std::make_unique<ShmWriterBoost>(registry, "fs_in_telem", ShmRole::kCreator);
  queue.reset();

  const std::string who = fmt::format("process {} (shmif_test_chil)", first.Pid());  // its command name, cut to 15
  struct Case {
    const char* what;
    off_t size;  // the segment cut to this length first; -1: whole
    std::string line;
  };
  const Case cases[] = {
      {"whole", -1,
       fmt::format("Shared memory {}: its creator, {}, still runs: a second creator would share the topic with it, so "
                   "this endpoint is refused and the segment left as it is; once that process has ended, its topics "
                   "are taken over",
                   name, who)},
      {"cut to 0 bytes", 0,
       fmt::format("Shared memory {}: it has 0 bytes, a segment of the topic has 240 (80 + 160); its creator, {}, still "
                   "runs and makes it anew itself, so this endpoint is refused and the file left as it is",
                   name, who)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vorn::common::LogCapture log;
    if (c.size == -1) {
      ShmReaderRT user(registry, "fs_in");  // a controller, the supervisor: users attach as ever
      EXPECT_EQ(U32At(path, kUserCount), 2u);
    } else {
      ASSERT_EQ(truncate(path.c_str(), c.size), 0);
    }
    EXPECT_EQ(vorn::testing::ThrownText<std::runtime_error>(
                  [&] { ShmWriterRT second(registry, "fs_in", ShmRole::kCreator); }),
              c.line);
    EXPECT_EQ(log.Count(vorn::common::kErrorLevel, c.line), 1u) << log.Dump();
    EXPECT_EQ(log.CountAtLevel(vorn::common::kErrorLevel), 1u) << log.Dump();
    const auto now = StatOf(path);
    EXPECT_EQ(now.st_ino, made.st_ino) << "the segment was made anew";
    if (c.size == -1) {
      EXPECT_EQ(U32At(path, kUserCount), 1u) << "the refused creator's count stayed in the header";
    }
  }

  const auto creators = LiveTopicCreators(env.Prefix());
  ASSERT_EQ(creators.size(), 1u);
  EXPECT_EQ(creators[0].pid, static_cast<std::uint32_t>(first.Pid()));
  EXPECT_EQ(CreatorText(creators[0]), who);
  EXPECT_EQ(creators[0].topics, (std::vector<std::string>{"fs_in", "vorn_state"}));
  std::vector<TopicCreator> others;
  EXPECT_EQ(RemoveQueuesOfTheOwner(env.Prefix(), {"fs_in_telem"}, &others), 0u);
  EXPECT_EQ(others.size(), 1u);
  EXPECT_TRUE(shmtest::Exists(env.Path("fs_in_telem"))) << "the end removed a queue while another creator runs";

  first.Kill(SIGKILL);
  first.Wait(10s);
  ASSERT_EQ(first.Signal(), SIGKILL);
  {
    vorn::common::LogCapture log;
    ShmWriterRT taker(registry, "fs_in", ShmRole::kCreator);
    EXPECT_EQ(log.Count(vorn::common::kWarnLevel,
                        fmt::format("Shared memory {}: it has 0 bytes, a segment of the topic has 240 (80 + 160); no "
                                    "live process holds it: made anew",
                                    name)),
              1u)
        << log.Dump();
    ShmWriterRT state(registry, "vorn_state", ShmRole::kCreator);  // the killed creator counted out
    EXPECT_EQ(log.CountAtLevel(vorn::common::kErrorLevel), 0u) << log.Dump();
    EXPECT_TRUE(LiveTopicCreators(env.Prefix()).empty()) << "this process is never its own other creator";
  }
  EXPECT_TRUE(LiveTopicCreators(env.Prefix()).empty());
  EXPECT_EQ(RemoveQueuesOfTheOwner(env.Prefix(), {"fs_in_telem"}, &others), 1u);
  EXPECT_TRUE(others.empty());
}

TEST(ShmCreators, TheTopicsAreNamedFiveAtMost) {
  EXPECT_EQ(TopicsText({"fs_in"}), "fs_in");
  EXPECT_EQ(TopicsText({"fs_in", "fs_out"}), "fs_in and fs_out");
  EXPECT_EQ(TopicsText({"a", "b", "c", "d", "e"}), "a, b, c, d and e");
  EXPECT_EQ(TopicsText({"a", "b", "c", "d", "e", "f", "g"}), "a, b, c, d, e and 2 more");
  EXPECT_EQ(CreatorText(7, "", true), "process 7 of another pid name space");
  EXPECT_EQ(CreatorText(7, "", false), "process 7");
}

}  // namespace
}  // namespace vorn_shmCreators_test
