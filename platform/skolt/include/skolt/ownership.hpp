// Who may have made a file that a process of the deployment reads and writes: the trust rule for an
// existing shared-memory segment, message queue, user record, creation lock, and for the online
// database's file and its companions.
//
// An existing file is used only when nobody outside its owner and group may read or write it (no
// read or write bit for others) and either its owner is this process's user or root, or its group
// is one of this process's groups (the deployment's group that every process of the system shares).
// Anything else was made by a user outside the deployment, who could read what we write and forge
// what we read: it is refused with a text naming the file, its owner, group and mode.
//
// Threads: any thread.
#pragma once

#include <sys/stat.h>

#include <string>

namespace vorn::common {

// The refusal text for a file with this stat, or an empty text when the rule lets this process use
// it. `kind` and `name` name the file in the text ("message queue", "/dev/shm/vorn1_fs_in_telem"):
//   Refusing the <kind> <name>: owner <user> (<uid>), group <group> (<gid>), mode <mode>; it must be
//   owned by this process's user or root or belong to one of its groups, and give others no access
std::string OwnershipProblem(const std::string& kind, const std::string& name, const struct stat& st);

// The first half of the rule: the file's owner is this process's user or root, or its group is one
// of this process's groups. For a link, whose own mode means nothing, this is all there is to check.
bool MadeByTheDeployment(const struct stat& st);

// "owner <user> (<uid>), group <group> (<gid>), mode <mode>" of a file, as the texts above name it.
std::string OwnerGroupMode(const struct stat& st);

// "user <user> (<uid>)": the effective user of this process.
std::string ProcessUserText();

// "<user> (<uid>)" for a user id, or the id alone when the system does not name it.
std::string UserText(uid_t uid);

}  // namespace vorn::common
