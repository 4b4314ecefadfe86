// The shared-memory topic registry: the process-wide name prefix, the table of the shared-memory
// topics (name, message size, transport kind) and the list of data-flow switches.
//
// Every process calls ShmIf::Setup once with its prefix before it opens any topic (the service with
// its configured prefix, the supervisor with an empty one) and ShmIf::Teardown once per Setup when
// it is done. A segment or queue of a topic is named prefix + topic name, with no separator. Setup
// also installs the process's SIGBUS handler of shrunk mappings, once, in front of the handlers
// installed before it (shmMappingGuard.hpp), and makes sure that the machine-wide creation lock
// "/shm_mtx" exists (see shmCreationLock.hpp).
// The process that owns a prefix's topic set calls RemoveQueues at its clean shutdown.
//
// Each component that opens topics holds its own ShmIf: a copy of the topic table as two lookup
// maps. The transport (shmRt.hpp, shmBoost.hpp) asks it for a topic's kind, size and the prefix.
//
// Threads: Setup and Teardown are called from the main thread during start-up and shut-down, before
// and after the threads that use topics; the counter and prefix are not guarded. An ShmIf is
// read-only after construction, so concurrent lookups on one object are safe.
// Logging: through the spdlog console logger "shmif" (created when the library is loaded).
#pragma once

#include <spdlog/logger.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vorn::common::shmif {

// Transport kind of a topic; 0 stands for a name that is not in the table.
enum ShmType : std::uint32_t {
  SHM_RT = 1,     // a single-slot shared-memory segment (ShmWriterRT / ShmReaderRT)
  SHM_QUEUE = 2,  // a message queue (ShmWriterBoost / ShmReaderBoost)
};

// What an endpoint is to its topic. The creator (the process that owns the prefix's topic set: the
// network-interface service for the topics it writes and reads) makes a segment or queue of its
// deployment anew when it finds it damaged: at its attach when no live process holds it, and while
// it runs when its own topic breaks under it. A user waits for the creator and attaches again.
enum class ShmRole { kUser, kCreator };

// One row of the topic table.
struct ShmTopicEntry {
  std::string name;      // without the prefix
  std::size_t msg_size;  // data slot of an SHM_RT segment, or each message of an SHM_QUEUE queue
  ShmType type;
};

// One data-flow switch: its name (also the base of its "_cmd"/"_reply" topics), the switch numbers
// it groups in the order of its name, and one value per switch number.
struct ShmSwitchType {
  std::string name;
  std::vector<std::uint32_t> switch_ids;
  std::vector<std::uint32_t> values;
};

class ShmIf {
 public:
  // Process-wide state.
  static int shm_initialized;                    // set-up counter; 0 when the library is loaded
  static std::string __shm_prefix;               // the stored prefix; outlives a return of the counter to 0
  static std::string& shm_prefix;                // bound to __shm_prefix
  static std::shared_ptr<spdlog::logger> s_logger;  // the console logger LOGGER_NAME
  static constexpr char LOGGER_NAME[] = "shmif";

  // Sets the process up with the prefix, or counts one more user of a set-up with the same prefix.
  // A different prefix while set up is logged at ERROR and thrown as std::invalid_argument naming
  // both prefixes; a refused "/shm_mtx" is logged at ERROR and thrown as ShmLoggedError
  // (shmError.hpp); another failure to create or open it throws
  // boost::interprocess::interprocess_exception; either leaves the counter at 0.
  static void Setup(const std::string& prefix);
  // Counts one user less. Removes nothing. Calling it more often than Setup is a programming error
  // (assertion).
  static void Teardown();
  // Removes the message queue of every SHM_QUEUE topic of the table under the prefix, under the
  // creation lock, and returns how many existed (logged at INFO). For the process that owns the
  // prefix's topic set, at its clean shutdown, once no endpoint of these queues is used any more in
  // any process: no endpoint removes a queue itself, so that a name outlives the restart of any
  // endpoint. An endpoint still attached keeps a removed queue; whoever comes next makes a new one.
  // Segments are left alone (the last endpoint of a segment removes it). Throws
  // boost::interprocess::interprocess_exception when the creation lock cannot be taken.
  static std::size_t RemoveQueues(const std::string& prefix);
  // As RemoveQueues, for the listed topics only (those of the table's SHM_QUEUE topics that it
  // lists): for a process that shares its prefix with others and owns some of its queues.
  static std::size_t RemoveQueues(const std::string& prefix, const std::vector<std::string>& topics);

  // Logs "ShmIf library not initialized." at ERROR when built before Setup; usable all the same.
  ShmIf();
  ~ShmIf() = default;

  // The prefix, or an empty text while the set-up counter is 0.
  std::string GetPrefix() const;
  // The topic's message size in bytes; std::runtime_error "SHM queue '<name>' not found!" for a
  // name that is not in the table.
  std::size_t GetQueueSize(const std::string& topic) const;
  // The topic's transport kind, 0 for a name that is not in the table.
  ShmType GetQueueType(const std::string& topic) const;

  // For outside users of the library; nothing in the system calls them.
  int NumTopics() const;                          // 88
  std::vector<std::string> GetTopics() const;     // in table order
  // The table's topic names in table order, without an ShmIf (nor a Setup): what a process under
  // the empty prefix may open.
  static std::vector<std::string> TopicNames();
  std::vector<ShmSwitchType> GetSwitchList();     // the 17 switches, built anew on every call

 private:
  std::shared_ptr<spdlog::logger> m_logger;
  std::map<std::string, std::size_t> m_topicSizes;
  std::map<std::string, ShmType> m_topicTypes;
};

}  // namespace vorn::common::shmif
