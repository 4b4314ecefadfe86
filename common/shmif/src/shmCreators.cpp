/*
 * Finds which live processes are recorded as creators of a prefix's SHM_RT topics, and removes the
 * prefix's message queues only when there are none. Both public entry points take the creation
 * lock and then share one walk over the topic table. The text helpers turn the result into the
 * wording of the warning.
 */
#include "shmif/shmCreators.hpp"

#include "shmTable.hpp"

#include "shmif/shmCreationLock.hpp"
#include "shmif/shmHolders.hpp"
#include "shmif/shmIf.hpp"
#include "shmif/shmUserRecord.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace vorn::common::shmif {
namespace {

// The caller holds the creation lock.
std::vector<TopicCreator> LiveTopicCreatorsLocked(const std::string& prefix) {
  std::vector<TopicCreator> creators;
  const ProcessIdentity self = ProcessIdentity::Self();
  // Yields one entry per process, not per topic: process 70 recorded on fs_in and fs_out gives a
  // single creator with two topics.
  for (const auto& entry : TopicTable()) {
    if (entry.type != SHM_RT) continue;
    const std::string name = prefix + entry.name;
    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) continue;  // none, or not ours to open (refused at its attach, naming its owner)
    struct stat st {};
    const bool known = fstat(fd, &st) == 0;
    close(fd);
    if (!known) continue;
    ShmUserRecord record(name, st, false);
    for (const ShmUserEntry& e : record.LiveCreators(self)) {
      const bool otherNamespace = e.pid_ns != self.pid_ns;
      auto it = std::find_if(creators.begin(), creators.end(), [&](const TopicCreator& c) {
        // The same pid number in another name space is a different process, so the flag is part of
        // the key.
        return c.pid == e.pid && c.otherNamespace == otherNamespace;
      });
      if (it == creators.end()) {
        TopicCreator creator;
        creator.pid = e.pid;
        creator.otherNamespace = otherNamespace;
        // The program is looked up by pid in this process's /proc, where a pid of another name
        // space would name the wrong process or none.
        if (!otherNamespace) creator.program = ProcessProgram(static_cast<pid_t>(e.pid));
        creators.push_back(std::move(creator));
        it = std::prev(creators.end());
      }
      it->topics.push_back(entry.name);
    }
  }
  return creators;
}

}  // namespace

std::vector<TopicCreator> LiveTopicCreators(const std::string& prefix) {
  ShmCreationLock lock;
  return LiveTopicCreatorsLocked(prefix);
}

// The search and the removal happen under one lock, so no other taker of it can come between them.
// A result of 0 can mean that queues were left or that none existed; a non-empty others tells the
// first case.
std::size_t RemoveQueuesOfTheOwner(const std::string& prefix, const std::vector<std::string>& topics,
                                   std::vector<TopicCreator>* others) {
  ShmCreationLock lock;
  const auto creators = LiveTopicCreatorsLocked(prefix);
  if (others != nullptr) *others = creators;
  // ShmIf::RemoveQueues would take the lock a second time and wait for this very process's flock.
  if (creators.empty()) return RemoveQueuesLocked(prefix, topics);
  std::string who;
  for (const auto& creator : creators) {
    if (!who.empty()) who += "; ";
    who += fmt::format("{}, the creator of {}", CreatorText(creator), TopicsText(creator.topics));
  }
  ShmIf::s_logger->warn("Left the message queues of the prefix '{}' in place: another process of this prefix still "
                        "runs as a topics' creator ({}) and may use them",
                        prefix, who);
  return 0;
}

std::string CreatorText(std::uint32_t pid, const std::string& program, bool otherNamespace) {
  if (otherNamespace) return fmt::format("process {} of another pid name space", pid);
  if (program.empty()) return fmt::format("process {}", pid);
  return fmt::format("process {} ({})", pid, program);
}

std::string CreatorText(const TopicCreator& creator) {
  return CreatorText(creator.pid, creator.program, creator.otherNamespace);
}

std::string TopicsText(const std::vector<std::string>& topics) {
  constexpr std::size_t kNamed = 5;
  if (topics.empty()) return {};
  if (topics.size() == 1) return topics.front();
  std::string text;
  // Up to five topics are all named, as in "a, b and c"; seven give the first five "and 2 more".
  if (topics.size() <= kNamed) {
    for (std::size_t i = 0; i + 1 < topics.size(); ++i) text += (i > 0 ? ", " : "") + topics[i];
    return text + " and " + topics.back();
  }
  for (std::size_t i = 0; i < kNamed; ++i) text += (i > 0 ? ", " : "") + topics[i];
  return fmt::format("{} and {} more", text, topics.size() - kNamed);
}

}  // namespace vorn::common::shmif
