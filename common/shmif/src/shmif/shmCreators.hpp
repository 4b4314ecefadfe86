// Who holds a prefix's topic set as its creator. The creator of a topic (ShmRole::kCreator: the
// network-interface service, of every topic it writes or reads) is listed as such in the user record
// of each segment it is attached to (shmUserRecord.hpp, the entry's `creators`). The topics of one
// prefix on a host belong to one system: a second creator on them would share the controllers'
// topics with the first, each service's records read by the other's controller and the controllers'
// answers taken by whichever service reads first. So (docs/shared-memory.md, "One creator to a
// topic set"):
//  - a creator's endpoint neither attaches to a segment whose record lists a live creator of another
//    process nor makes such a segment anew (shmRt.hpp): it is refused, naming that process;
//  - the service, before it makes or opens any topic, looks for the live creators of the segments
//    under its prefix (LiveTopicCreators) and refuses to start when it finds one;
//  - the owner's clean end removes its queues only while no other live creator holds a segment of
//    its prefix (RemoveQueuesOfTheOwner).
// A creator is live as the record judges a process (EntryProcessEnded): one killed with signal 9, or
// a zombie, is not, so a service started again after it takes its topics over. One of another pid
// name space counts as live: its pid cannot be judged here. Queues keep no record; the service that
// writes them is the creator of the segments of the same prefix.
//
// Threads: any thread. Cost: one shm_open of each segment topic of the table (most find nothing),
// under the creation lock: for the start and the end of a service, never on a send or receive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::common::shmif {

// A live process listed as the creator of segments under a prefix.
struct TopicCreator {
  std::uint32_t pid = 0;
  std::string program;              // its command name (/proc/<pid>/comm); empty when unknown here
  bool otherNamespace = false;      // listed from another pid name space: not one of this one's pids
  std::vector<std::string> topics;  // the topics (without the prefix) whose segment lists it, in table order
};

// Every live process other than this one listed as the creator of a segment under the prefix, in the
// order the table first meets them. Takes the creation lock (throws as ShmCreationLock does).
std::vector<TopicCreator> LiveTopicCreators(const std::string& prefix);

// For the process that owns the prefix's topic set, at its clean end: under the creation lock, the
// queues of the listed topics (ShmIf::RemoveQueues(prefix, topics)) are removed, unless another live
// process is listed as the creator of a segment under the prefix (a second system's service, which
// may use them): then none is removed, and `others` holds those processes. Returns how many were
// removed; logs as RemoveQueues does (INFO), and a WARN naming the creators when it removes none.
std::size_t RemoveQueuesOfTheOwner(const std::string& prefix, const std::vector<std::string>& topics,
                                   std::vector<TopicCreator>* others = nullptr);

// "process 4242 (zarn)"; "process 4242" when its program is unknown; "process 4242 of another pid
// name space".
std::string CreatorText(std::uint32_t pid, const std::string& program, bool otherNamespace);
std::string CreatorText(const TopicCreator& creator);
// The topic names joined: "fs_in", "fs_in and fs_out", "fs_in, fs_out and vorn_state"; at most five
// named, then "and <n> more".
std::string TopicsText(const std::vector<std::string>& topics);

}  // namespace vorn::common::shmif
