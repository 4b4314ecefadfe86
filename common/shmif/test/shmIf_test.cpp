/*
 * Checks the topic registry from three sides: the set-up count with its prefix, the lookups by
 * topic name, and the fixed order of the topic table and switch list. The count and the stored
 * prefix are static members of ShmIf, so registry objects built before a Setup see its effect too.
 * Lookups need no Setup: the table tests run without one, and an object built that way only logs
 * an error. A small log sink hooked into the library's logger lets a test count such errors.
 */
#include "shmif/shmIf.hpp"

#include "shmif/shmCreationLock.hpp"

#include <gtest/gtest.h>
#include <semaphore.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>

namespace vorn_shmIf_test {
namespace {

using namespace vorn::common::shmif;

namespace {

// Collects what the "shmif" logger writes while it lives.
class ShmifLogSink {
 public:
  // The logger must already be registered, since spdlog::get gives a null pointer for an unknown
  // name. The buffer keeps the last 64 messages, so a test that logs more would count too few.
  ShmifLogSink() : m_sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    spdlog::get(ShmIf::LOGGER_NAME)->sinks().push_back(m_sink);
  }
  // Removes its own sink by pointer and leaves the others in place. The sink list is changed
  // without a lock, so no other thread may log through this logger at that moment.
  ~ShmifLogSink() {
    auto& sinks = spdlog::get(ShmIf::LOGGER_NAME)->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), m_sink), sinks.end());
  }
  int Count(spdlog::level::level_enum level, const std::string& text) const {
    int n = 0;
    for (const auto& msg : m_sink->last_raw()) {
      // The payload is a view without a terminating zero, hence the copy by length. The whole text
      // must match, not a part of it.
      if (msg.level == level && std::string(msg.payload.data(), msg.payload.size()) == text) ++n;
    }
    return n;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> m_sink;
};

}  // namespace

// The counter is process-wide: every test that sets the registry up tears it down as often (as
// ShmEnv does), so it is 0 at the start of each test, in whatever order the tests of a process run.
TEST(ShmIfSetup, CounterAndPrefixFollowSetupAndTeardown) {
  ASSERT_EQ(ShmIf::shm_initialized, 0) << "a test that ran before in this process left the registry set up";
  ShmIf registry;
  EXPECT_EQ(registry.GetPrefix(), "");

  // Two set-ups with the same prefix bring the count to 2, so the first tear-down leaves 1 and the
  // prefix stays visible.
  ShmIf::Setup("p");
  ShmIf::Setup("p");
  ShmIf::Teardown();
  EXPECT_EQ(ShmIf::shm_initialized, 1);
  EXPECT_EQ(registry.GetPrefix(), "p");

  ShmIf::Teardown();
  EXPECT_EQ(ShmIf::shm_initialized, 0);
  EXPECT_EQ(registry.GetPrefix(), "") << "hidden after the last tear-down";
  EXPECT_EQ(ShmIf::shm_prefix, "p") << "but still stored";

  // With the count back at 0 another prefix is accepted, and the empty one replaces the stored
  // "p".
  ShmIf::Setup("");
  EXPECT_EQ(registry.GetPrefix(), "");
  ShmIf::Teardown();
}

TEST(ShmIfSetup, ADifferentPrefixWhileSetUpIsRefused) {
  ShmIf::Setup("first_");
  try {
    ShmIf::Setup("second_");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    // rfind with position 0 can match at the start only, so this is a test for the beginning of
    // the message.
    EXPECT_EQ(std::string(e.what()).rfind("ShmIf library already initialized with a different prefix!", 0), 0u)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("'second_'"), std::string::npos) << e.what();
  }
  // The refused call is not counted, so the single Teardown below balances the first Setup.
  EXPECT_EQ(ShmIf::shm_initialized, 1);
  EXPECT_EQ(ShmIf().GetPrefix(), "first_");
  ShmIf::Teardown();
}

TEST(ShmIfSetup, LeavesTheCreationLockInTheSystem) {
  ShmIf::Setup("");
  // Without O_CREAT, sem_open finds only a semaphore that exists already. The sem_close below
  // drops this handle and leaves the name in the system.
  sem_t* sem = sem_open(ShmCreationLock::kName, 0);
  ASSERT_NE(sem, SEM_FAILED) << "\"/shm_mtx\" does not exist after Setup";
  sem_close(sem);
  ShmIf::Teardown();
}

TEST(ShmIfSetup, ARegistryBuiltBeforeSetupLogsOncePerObjectAndStillAnswers) {
  ShmifLogSink log;
  ShmIf a;
  ShmIf b;
  EXPECT_EQ(log.Count(spdlog::level::err, "ShmIf library not initialized."), 2);
  EXPECT_EQ(a.GetQueueSize("hesp_out"), 256u);
  EXPECT_EQ(b.GetQueueType("zarn_telem"), SHM_QUEUE);

  ShmIf::Setup("x");
  ShmIf c;
  // Still 2, one each for a and b: neither the lookups above nor c, built while the library is set
  // up, added a line.
  EXPECT_EQ(log.Count(spdlog::level::err, "ShmIf library not initialized."), 2);
  ShmIf::Teardown();
}

TEST(ShmIfLookup, SizesAndKindsOfTopics) {
  struct Case {
    const char* topic;
    std::size_t size;
    ShmType type;
  };
  const Case cases[] = {
      {"m5_ptt_act", 24, SHM_RT},          {"gp3_wfs_img", 26160, SHM_RT},
      {"ecmwfsim_in", 1808, SHM_RT},       {"fs_in", 160, SHM_RT},
      {"fs_out", 152, SHM_RT},             {"fs_in_telem", 176, SHM_QUEUE},
      {"hesp_in", 640, SHM_RT},            {"hesp_out", 256, SHM_RT},
      {"hesp_in_telem", 656, SHM_QUEUE},   {"vorn_performance", 128, SHM_RT},
      {"vorn_state", 56, SHM_RT},          {"m1_offload_cmd", 792, SHM_QUEUE},
      {"telif_cmd", 72, SHM_QUEUE},        {"task_control_cmd", 536, SHM_QUEUE},
      {"test_cmd", 24, SHM_QUEUE},         {"block_control_reply", 16, SHM_QUEUE},
      {"m4_registration", 32, SHM_RT},     {"wavefront", 40, SHM_RT},
      {"zarn_telem", 48, SHM_QUEUE},       {"vorn_telemetry_queue", 256, SHM_QUEUE},
      {"boost_test", 56, SHM_QUEUE},       {"s_13_14_6_cmd", 48, SHM_RT},
      {"s_13_14_6_reply", 40, SHM_RT},     {"ms_m5_m4_reset_reply", 40, SHM_RT},
      {"TEST_QUEUE_cmd", 48, SHM_QUEUE},   {"TEST_RT_reply", 40, SHM_RT},
      {"TEST_SWITCH_reply", 24, SHM_QUEUE},
  };
  ShmIf registry;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    EXPECT_EQ(registry.GetQueueSize(c.topic), c.size);
    EXPECT_EQ(registry.GetQueueType(c.topic), c.type);
  }
}

TEST(ShmIfLookup, AnUnknownTopicHasKindZeroAndNoSize) {
  ShmIf registry;
  // The last two differ from "fs_in" only by case and by a trailing blank, so names must match
  // exactly.
  for (const char* name : {"no_such_topic", "", "FS_IN", "fs_in "}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(registry.GetQueueType(name), 0u);
    try {
      registry.GetQueueSize(name);
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), ("SHM queue '" + std::string(name) + "' not found!").c_str());
    }
  }
}

TEST(ShmIfTable, HasEightyEightDistinctTopicsInTableOrder) {
  ShmIf registry;
  const auto topics = registry.GetTopics();
  // Stops the test here on a wrong count, because the fixed indexes below, up to 87, would
  // otherwise read past the end.
  ASSERT_EQ(registry.NumTopics(), 88);
  ASSERT_EQ(topics.size(), 88u);
  EXPECT_EQ(std::set<std::string>(topics.begin(), topics.end()).size(), 88u) << "a name appears twice";
  EXPECT_EQ(topics.front(), "m5_ptt_act");
  EXPECT_EQ(topics.back(), "TEST_SWITCH_reply");

  // Command channels: entries 27 to 36.
  const std::vector<std::string> channels(topics.begin() + 27, topics.begin() + 37);
  // Five commands, then their five replies in the same order, so a reply stands five entries after
  // its command: telif_cmd is 28, telif_reply 33.
  EXPECT_EQ(channels, (std::vector<std::string>{"m1_offload_cmd", "telif_cmd", "block_control_cmd", "task_control_cmd",
                                                "test_cmd", "m1_offload_reply", "telif_reply", "block_control_reply",
                                                "task_control_reply", "test_reply"}));
  // Switch pairs from entry 48 on: command then reply, of one kind, sizes 48/40 (24/24 for the
  // last test base).
  for (std::size_t i = 48; i < 88; i += 2) {
    SCOPED_TRACE(topics[i]);
    // Cuts the four characters of "_cmd": "s_1_cmd" gives "s_1", and the next entry must then be
    // "s_1_reply".
    const std::string base = topics[i].substr(0, topics[i].size() - 4);
    EXPECT_EQ(topics[i], base + "_cmd");
    EXPECT_EQ(topics[i + 1], base + "_reply");
    EXPECT_EQ(registry.GetQueueType(topics[i]), registry.GetQueueType(topics[i + 1]));
  }
  EXPECT_EQ(topics[48], "s_1_cmd");
  EXPECT_EQ(topics[80], "ms_m5_m4_reset_cmd");
}

TEST(ShmIfSwitches, SeventeenSwitchesOfThePairBasesInListOrder) {
  ShmIf registry;
  auto first = registry.GetSwitchList();
  const auto second = registry.GetSwitchList();
  ASSERT_EQ(first.size(), 17u);

  const char* order[] = {"s_1",  "s_2",  "s_3",  "s_4_5", "s_13_14_6", "s_7_8_9", "s_10", "s_11",          "s_2_11",
                         "s_12", "s_15", "s_21", "s_22",  "s_23",      "s_24",    "s_25", "ms_m5_m4_reset"};
  const auto topics = registry.GetTopics();
  const std::set<std::string> pairBases = [&] {
    std::set<std::string> bases;
    // Runs from 48 up to 82, the 17 switch pairs; the three test pairs in entries 82 to 87 are
    // left out.
    for (std::size_t i = 48; i < 48 + 2 * 17; i += 2) bases.insert(topics[i].substr(0, topics[i].size() - 4));
    return bases;
  }();
  for (std::size_t i = 0; i < 17; ++i) {
    SCOPED_TRACE(order[i]);
    EXPECT_EQ(first[i].name, order[i]);
    EXPECT_EQ(pairBases.count(first[i].name), 1u) << "not a switch topic pair of the table";
    // Ids and values belong together by index, so both lists need the same length.
    EXPECT_EQ(first[i].switch_ids.size(), first[i].values.size());
    EXPECT_EQ(first[i].switch_ids, second[i].switch_ids);
    EXPECT_EQ(first[i].values, second[i].values);
  }
  EXPECT_EQ(first[4].switch_ids, (std::vector<std::uint32_t>{13, 14, 6})) << "kept in the order of the name";
  EXPECT_EQ(first[5].values, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(first[16].switch_ids, (std::vector<std::uint32_t>{26, 27, 28}));
  // A switch number in two entries has one value.
  EXPECT_EQ(first[1].values[0], first[8].values[0]);  // 2 in s_2 and s_2_11
  EXPECT_EQ(first[7].values[0], first[8].values[1]);  // 11 in s_11 and s_2_11

  // Changes the first list only; a list fetched afterwards must still hold 1, which shows that
  // callers get copies.
  first[0].values[0] = 99;
  EXPECT_EQ(registry.GetSwitchList()[0].values[0], 1u) << "lists are independent";
}

}  // namespace
}  // namespace vorn_shmIf_test
