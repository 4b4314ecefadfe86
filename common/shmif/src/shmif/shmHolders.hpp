// Which live processes hold a shared-memory file: those whose memory map (/proc/<pid>/maps) shows a
// mapping of its device and inode. Used to tell whether a damaged segment or queue may be made anew
// (no live process holds it) and to name, in a refusal, the process that holds a file and what
// clears it.
//
// Only what this process may read is seen: the maps of processes of its own user, or of every
// process when it runs as root (or with the capability to trace others). A process of another user
// is not seen by an unprivileged one. This process itself is never listed.
//
// Threads: any thread. Cost: one read of every process's map; for start-up and for the rare
// refusal, never on a send or receive.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace vorn::common::shmif {

struct ShmHolder {
  pid_t pid = 0;
  std::string program;  // its command name (/proc/<pid>/comm), empty when gone meanwhile
};

// The live processes, other than this one, that map the file with this stat. `unseen`, when given, is
// set when some process's map could not be read (another user's, for a process that is not root).
std::vector<ShmHolder> LiveHolders(const struct stat& st, bool* unseen = nullptr);

// The command name of a process (/proc/<pid>/comm), empty when it is gone or hidden.
std::string ProcessProgram(pid_t pid);

// "process 4242 (fs_ctrl)", several joined by ", " (at most three, then "and <n> more").
std::string HoldersText(const std::vector<ShmHolder>& holders);

// What the creator says of a damaged file it made anew: "<reason>; no live process holds it: made
// anew", or "<reason>; made anew (process 4242 (vornsup) still maps the damaged one)".
std::string MadeAnewText(const std::string& reason, const std::vector<ShmHolder>& holders);

// What a refusal of another user's file adds: the process that holds it, and the command that
// clears it ("It is held by process 4242 (holder); once that process has ended, remove it as nobody
// (65534) or root: rm /dev/shm/fs_in"; "No live process holds it; remove it as ...: rm ..."; where
// other users' maps cannot be read: "No process this user may look at holds it (those of other users
// are seen by root only); remove it as ...").
std::string ForeignFileRemedy(const std::string& path, const struct stat& st);

}  // namespace vorn::common::shmif
