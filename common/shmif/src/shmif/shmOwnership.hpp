// Who may have made a shared-memory object that this process opens: the trust rule for an existing
// segment, message queue, user record or the creation lock (skolt/ownership.hpp, shared with the
// online database's files).
//
// An existing object is used only when nobody outside its owner and group may read or write it (no
// read or write bit for others) and either its owner is this process's user or root, or its group
// is one of this process's groups (the deployment's group that every process of the system shares).
// Anything else was made by a user outside the deployment, who could read what we write and forge
// what we read: it is refused with an error naming the object, its owner, group and mode.
//
// Objects are created 0660 (kObjectPermissions), set explicitly after creation so that the umask
// cannot take the group's write bit.
//
// Threads: any thread.
#pragma once

#include <sys/stat.h>

#include <string>

namespace vorn::common::shmif {

inline constexpr mode_t kObjectPermissions = 0660;

// The refusal text for an object with this stat, or an empty text when the rule lets this process
// use it. `kind` and `name` name the object in the text ("shared-memory segment", "/vorn1_fs_in").
std::string OwnershipProblem(const std::string& kind, const std::string& name, const struct stat& st);

// Throws std::runtime_error with OwnershipProblem's text (logged at ERROR first) when it is not empty.
void CheckOwnership(const std::string& kind, const std::string& name, const struct stat& st);

// The file under /dev/shm of a POSIX shared-memory name ("/vorn1_fs_in" or "vorn1_fs_in" gives
// "/dev/shm/vorn1_fs_in").
std::string ShmFilePath(const std::string& name);

}  // namespace vorn::common::shmif
