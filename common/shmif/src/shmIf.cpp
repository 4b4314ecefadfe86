/*
 * Holds the fixed table of topics, with the byte size and kind of each, and the library's
 * process-wide state: the prefix, the set-up counter and the logger. Setup is meant to run before
 * a ShmIf is constructed; each ShmIf then copies sizes and types from the table into its own maps
 * and answers lookups from them. Queue removal walks the same table, so a name that is not listed
 * there is never touched.
 */
#include "shmif/shmIf.hpp"

#include "shmTable.hpp"

#include "shmif/shmCreationLock.hpp"
#include "shmif/shmMappingGuard.hpp"

#include <boost/interprocess/ipc/message_queue.hpp>
#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <stdexcept>

namespace vorn::common::shmif {
namespace {

// Joins a base name and a suffix, since two char pointers cannot be added; the result is the plain
// topic name, without prefix.
std::string StrConcat(const char* a, const char* b) { return std::string(a) + b; }

std::shared_ptr<spdlog::logger> MakeLogger() {
  // spdlog throws when a name is registered twice, so a logger already registered under this name
  // is reused.
  if (auto existing = spdlog::get(ShmIf::LOGGER_NAME)) return existing;
  return spdlog::stdout_logger_mt(ShmIf::LOGGER_NAME);
}

}  // namespace

// The number of Setup calls not yet matched by Teardown; 0 means not initialized.
int ShmIf::shm_initialized = 0;
std::string ShmIf::__shm_prefix;
// A second name for the same string, not a copy: assigning through shm_prefix changes
// __shm_prefix.
std::string& ShmIf::shm_prefix = ShmIf::__shm_prefix;
// Created when the library is loaded, before the topic table below.
std::shared_ptr<spdlog::logger> ShmIf::s_logger = MakeLogger();

namespace {

// Must equal the number of rows below. A row too many does not compile, but a row too few does:
// the array would end in blank entries that NumTopics and every loop over the table still count.
constexpr std::size_t kNumTopics = 88;

// The topic table. The sizes are part of the contract with the processes at the other end of each
// topic, the outside controllers included.
const std::array<ShmTopicEntry, kNumTopics> kTopicTable = {{
    {"m5_ptt_act", 24, SHM_RT},
    {"m4_tt_applied", 24, SHM_RT},
    {"gp_1_cent_err", 24, SHM_RT},
    {"gp_2_cent_err", 24, SHM_RT},
    {"gp_3_cent_err", 24, SHM_RT},
    {"gp_1_centroid", 24, SHM_RT},
    {"gp_2_centroid", 24, SHM_RT},
    {"gp_3_centroid", 24, SHM_RT},
    {"pds_centroid", 24, SHM_RT},
    {"gp1_wfs_img", 26160, SHM_RT},
    {"gp2_wfs_img", 26160, SHM_RT},
    {"gp3_wfs_img", 26160, SHM_RT},
    {"pds_wfs_img", 26160, SHM_RT},
    {"ecmwfsim_in", 1808, SHM_RT},
    {"pfs_in", 144, SHM_RT},
    {"pfs_out", 88, SHM_RT},
    {"pfs_out_copy", 88, SHM_RT},
    {"fs_in", 160, SHM_RT},
    {"fs_out", 152, SHM_RT},
    {"fs_in_telem", 176, SHM_QUEUE},
    {"fs_out_telem", 168, SHM_QUEUE},
    {"hesp_in", 640, SHM_RT},
    {"hesp_out", 256, SHM_RT},
    {"hesp_in_telem", 656, SHM_QUEUE},
    {"hesp_out_telem", 272, SHM_QUEUE},
    {"vorn_performance", 128, SHM_RT},
    {"vorn_state", 56, SHM_RT},
    // command channels: four commands, the test command, four replies, the test reply
    {StrConcat("m1_offload", "_cmd"), 792, SHM_QUEUE},
    {StrConcat("telif", "_cmd"), 72, SHM_QUEUE},
    {StrConcat("block_control", "_cmd"), 792, SHM_QUEUE},
    {StrConcat("task_control", "_cmd"), 536, SHM_QUEUE},
    {"test_cmd", 24, SHM_QUEUE},
    {StrConcat("m1_offload", "_reply"), 16, SHM_QUEUE},
    {StrConcat("telif", "_reply"), 16, SHM_QUEUE},
    {StrConcat("block_control", "_reply"), 16, SHM_QUEUE},
    {StrConcat("task_control", "_reply"), 16, SHM_QUEUE},
    {"test_reply", 16, SHM_QUEUE},
    {"tuning_tools_disturbance", 280, SHM_RT},
    {"tuning_tools_recording", 280, SHM_RT},
    {"m4_registration", 32, SHM_RT},
    {"wavefront", 40, SHM_RT},
    {"zarn_telem", 48, SHM_QUEUE},
    {"zarn_loop", 3624, SHM_RT},
    {"vorn_telemetry_queue", 256, SHM_QUEUE},
    {"unit_test", 56, SHM_RT},
    {"boost_test", 56, SHM_QUEUE},
    {"unit_test_in", 56, SHM_RT},
    {"unit_test_out", 56, SHM_RT},
    // data-flow switches and the three test bases: command topic, then reply topic
    {StrConcat("s_1", "_cmd"), 48, SHM_RT},
    {StrConcat("s_1", "_reply"), 40, SHM_RT},
    {StrConcat("s_2", "_cmd"), 48, SHM_RT},
    {StrConcat("s_2", "_reply"), 40, SHM_RT},
    {StrConcat("s_3", "_cmd"), 48, SHM_RT},
    {StrConcat("s_3", "_reply"), 40, SHM_RT},
    {StrConcat("s_4_5", "_cmd"), 48, SHM_RT},
    {StrConcat("s_4_5", "_reply"), 40, SHM_RT},
    {StrConcat("s_7_8_9", "_cmd"), 48, SHM_RT},
    {StrConcat("s_7_8_9", "_reply"), 40, SHM_RT},
    {StrConcat("s_13_14_6", "_cmd"), 48, SHM_RT},
    {StrConcat("s_13_14_6", "_reply"), 40, SHM_RT},
    {StrConcat("s_2_11", "_cmd"), 48, SHM_RT},
    {StrConcat("s_2_11", "_reply"), 40, SHM_RT},
    {StrConcat("s_10", "_cmd"), 48, SHM_RT},
    {StrConcat("s_10", "_reply"), 40, SHM_RT},
    {StrConcat("s_11", "_cmd"), 48, SHM_RT},
    {StrConcat("s_11", "_reply"), 40, SHM_RT},
    {StrConcat("s_12", "_cmd"), 48, SHM_RT},
    {StrConcat("s_12", "_reply"), 40, SHM_RT},
    {StrConcat("s_15", "_cmd"), 48, SHM_RT},
    {StrConcat("s_15", "_reply"), 40, SHM_RT},
    {StrConcat("s_21", "_cmd"), 48, SHM_RT},
    {StrConcat("s_21", "_reply"), 40, SHM_RT},
    {StrConcat("s_22", "_cmd"), 48, SHM_RT},
    {StrConcat("s_22", "_reply"), 40, SHM_RT},
    {StrConcat("s_23", "_cmd"), 48, SHM_RT},
    {StrConcat("s_23", "_reply"), 40, SHM_RT},
    {StrConcat("s_24", "_cmd"), 48, SHM_RT},
    {StrConcat("s_24", "_reply"), 40, SHM_RT},
    {StrConcat("s_25", "_cmd"), 48, SHM_RT},
    {StrConcat("s_25", "_reply"), 40, SHM_RT},
    {StrConcat("ms_m5_m4_reset", "_cmd"), 48, SHM_RT},
    {StrConcat("ms_m5_m4_reset", "_reply"), 40, SHM_RT},
    {StrConcat("TEST_QUEUE", "_cmd"), 48, SHM_QUEUE},
    {StrConcat("TEST_QUEUE", "_reply"), 40, SHM_QUEUE},
    {StrConcat("TEST_RT", "_cmd"), 48, SHM_RT},
    {StrConcat("TEST_RT", "_reply"), 40, SHM_RT},
    {StrConcat("TEST_SWITCH", "_cmd"), 24, SHM_QUEUE},
    {StrConcat("TEST_SWITCH", "_reply"), 24, SHM_QUEUE},
}};

}  // namespace

// The first call fixes the prefix for the process; later calls must pass the same one and only
// raise the counter. For example, Setup("a") twice gives 2, and Setup("b") then throws and leaves
// it at 2. Once Teardown has brought the counter back to 0, a new prefix is accepted.
void ShmIf::Setup(const std::string& prefix) {
  if (shm_initialized >= 1) {
    if (prefix != shm_prefix) {
      const std::string text =
          fmt::format("ShmIf library already initialized with a different prefix! (set up with '{}', asked for '{}')",
                      shm_prefix, prefix);
      s_logger->error(text);
      throw std::invalid_argument(text);
    }
    ++shm_initialized;
    return;
  }
  if (!prefix.empty()) {
    shm_prefix = prefix;
    s_logger->trace("SHM prefix set to: {}", prefix);
  } else {
    shm_prefix.clear();
    s_logger->trace("No SHM prefix is set.");
  }
  // The program's start: the SIGBUS handler of shrunk mappings goes in front of the fatal-signal
  // handlers installed before (shmMappingGuard.hpp).
  ShmMappingGuard::InstallHandler();
  // The counter is raised only after this call, because it can throw: a failed first Setup leaves
  // the library uninitialized, and the next call runs the whole set-up again.
  ShmCreationLock::EnsureExists();
  shm_initialized = 1;
}

// Only counts down. The prefix string, the signal handler, the lock's file and the queues all
// stay; GetPrefix answers with an empty string once the counter is 0.
void ShmIf::Teardown() {
  assert(shm_initialized > 0 && "SHM_INITIALIZED counter must be >0 when calling Teardown()");
  --shm_initialized;
}

std::size_t ShmIf::RemoveQueues(const std::string& prefix) {
  std::vector<std::string> topics;
  for (const auto& entry : kTopicTable) topics.push_back(entry.name);
  return RemoveQueues(prefix, topics);
}

// Takes the creation lock itself, so a caller that already holds it must use RemoveQueuesLocked: a
// second lock in the same process would wait for the first without end.
std::size_t ShmIf::RemoveQueues(const std::string& prefix, const std::vector<std::string>& topics) {
  ShmCreationLock lock;
  return RemoveQueuesLocked(prefix, topics);
}

// Returns a copy in table order, through which other sources of the library reach the table.
std::vector<ShmTopicEntry> TopicTable() { return {kTopicTable.begin(), kTopicTable.end()}; }

// The caller holds the creation lock. The result counts queues that were really removed: a topic
// that is unlisted, of type SHM_RT or without an existing queue adds nothing. An empty topic list
// removes nothing.
std::size_t RemoveQueuesLocked(const std::string& prefix, const std::vector<std::string>& topics) {
  std::size_t removed = 0;
  for (const auto& entry : kTopicTable) {
    if (entry.type != SHM_QUEUE || std::find(topics.begin(), topics.end(), entry.name) == topics.end()) continue;
    if (boost::interprocess::message_queue::remove((prefix + entry.name).c_str())) ++removed;
  }
  ShmIf::s_logger->info("Removed {} message queues of the prefix '{}'", removed, prefix);
  return removed;
}

ShmIf::ShmIf() : m_logger(spdlog::get(LOGGER_NAME)) {
  // The registry entry can be gone (spdlog::drop_all); the library's own logger is still there.
  if (!m_logger) m_logger = s_logger;
  // The level is set on the shared logger, so constructing any ShmIf changes it for every user of
  // that logger.
  m_logger->set_level(spdlog::level::debug);
  // Reported but not fatal: sizes and types come from the table and work without Setup, while
  // GetPrefix returns an empty string.
  if (shm_initialized == 0) m_logger->error("ShmIf library not initialized.");
  for (const auto& entry : kTopicTable) {
    m_topicSizes.emplace(entry.name, entry.msg_size);
    m_topicTypes.emplace(entry.name, entry.type);
  }
}

std::string ShmIf::GetPrefix() const {
  if (shm_initialized == 0) return {};
  return shm_prefix;
}

// Throws for an unlisted topic, unlike GetQueueType, since no size could stand for "unknown".
std::size_t ShmIf::GetQueueSize(const std::string& topic) const {
  const auto it = m_topicSizes.find(topic);
  if (it == m_topicSizes.end()) throw std::runtime_error("SHM queue '" + topic + "' not found!");
  return it->second;
}

ShmType ShmIf::GetQueueType(const std::string& topic) const {
  const auto it = m_topicTypes.find(topic);
  // Type 0 is the answer for an unlisted topic; callers compare it with the kind they expect
  // instead of catching an exception.
  if (it == m_topicTypes.end()) return static_cast<ShmType>(0);
  return it->second;
}

int ShmIf::NumTopics() const { return static_cast<int>(kNumTopics); }

std::vector<std::string> ShmIf::GetTopics() const { return TopicNames(); }

std::vector<std::string> ShmIf::TopicNames() {
  std::vector<std::string> names;
  names.reserve(kNumTopics);
  for (const auto& entry : kTopicTable) names.push_back(entry.name);
  return names;
}

// Each name is the base of a "_cmd" and "_reply" pair in the topic table, so a switch added here
// needs both rows there. The ids and values are parallel lists and must have equal length.
std::vector<ShmSwitchType> ShmIf::GetSwitchList() {
  std::vector<ShmSwitchType> list;
  list.reserve(17);
  auto add = [&list](const char* name, std::vector<std::uint32_t> ids, std::vector<std::uint32_t> values) {
    list.push_back(ShmSwitchType{name, std::move(ids), std::move(values)});
  };
  add("s_1", {1}, {1});
  add("s_2", {2}, {0});
  add("s_3", {3}, {0});
  add("s_4_5", {4, 5}, {1, 1});
  add("s_13_14_6", {13, 14, 6}, {0, 0, 0});
  // Paired by position: id 7 goes with 0, id 8 with 1 and id 9 with 2.
  add("s_7_8_9", {7, 8, 9}, {0, 1, 2});
  add("s_10", {10}, {0});
  add("s_11", {11}, {1});
  // Ids 2 and 11 also have entries of their own above, with the same values 0 and 1, so an id does
  // not identify one entry and a changed value has to be changed in both places.
  add("s_2_11", {2, 11}, {0, 1});
  add("s_12", {12}, {0});
  add("s_15", {15}, {0});
  add("s_21", {21}, {1});
  add("s_22", {22}, {1});
  add("s_23", {23}, {1});
  add("s_24", {24}, {1});
  add("s_25", {25}, {0});
  add("ms_m5_m4_reset", {26, 27, 28}, {0, 0, 0});
  return list;
}

}  // namespace vorn::common::shmif
