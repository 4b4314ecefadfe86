#include "shmif/shmHolders.hpp"

#include "skolt/ownership.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace vorn::common::shmif {
namespace {

// True when a line of /proc/<pid>/maps maps the device and inode ("... 00:1a 12345 /dev/shm/x").
bool MapsFile(const char* line, unsigned major, unsigned minor, unsigned long long inode) {
  unsigned lineMajor = 0;
  unsigned lineMinor = 0;
  unsigned long long lineInode = 0;
  return std::sscanf(line, "%*s %*s %*s %x:%x %llu", &lineMajor, &lineMinor, &lineInode) == 3 && lineInode == inode &&
         lineMajor == major && lineMinor == minor;
}

// Whether the process maps the file; `unseen` is set when its map may not be read (another user's).
bool Maps(pid_t pid, unsigned major, unsigned minor, unsigned long long inode, bool& unseen) {
  const std::string path = fmt::format("/proc/{}/maps", pid);
  std::FILE* maps = std::fopen(path.c_str(), "re");
  if (maps == nullptr) {
    if (errno == EACCES || errno == EPERM) unseen = true;
    return false;  // gone, or not ours to read
  }
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, maps) != nullptr) {
    found = MapsFile(line, major, minor, inode);
    // The rest of a line longer than the buffer (a long path) is no line of its own.
    while (std::strchr(line, '\n') == nullptr && std::fgets(line, sizeof line, maps) != nullptr) {
    }
  }
  std::fclose(maps);
  return found;
}

}  // namespace

std::string ProcessProgram(pid_t pid) {
  std::ifstream comm(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(comm, name);
  return name;
}

std::vector<ShmHolder> LiveHolders(const struct stat& st, bool* unseen) {
  std::vector<ShmHolder> holders;
  bool hidden = false;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return holders;
  const pid_t self = getpid();
  const unsigned major = ::major(st.st_dev);
  const unsigned minor = ::minor(st.st_dev);
  const auto inode = static_cast<unsigned long long>(st.st_ino);
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    if (Maps(static_cast<pid_t>(pid), major, minor, inode, hidden)) {
      holders.push_back({static_cast<pid_t>(pid), ProcessProgram(static_cast<pid_t>(pid))});
    }
  }
  closedir(proc);
  // Root reads every map but those of processes that forbid it (a set-user-ID program): only an
  // unprivileged process misses holders of other users.
  if (unseen != nullptr) *unseen = hidden && geteuid() != 0;
  return holders;
}

std::string HoldersText(const std::vector<ShmHolder>& holders) {
  constexpr std::size_t kNamed = 3;
  std::string text;
  for (std::size_t i = 0; i < holders.size() && i < kNamed; ++i) {
    if (i > 0) text += ", ";
    text += holders[i].program.empty() ? fmt::format("process {}", holders[i].pid)
                                       : fmt::format("process {} ({})", holders[i].pid, holders[i].program);
  }
  if (holders.size() > kNamed) text += fmt::format(" and {} more", holders.size() - kNamed);
  return text;
}

std::string MadeAnewText(const std::string& reason, const std::vector<ShmHolder>& holders) {
  if (holders.empty()) return fmt::format("{}; no live process holds it: made anew", reason);
  return fmt::format("{}; made anew ({} still {} the damaged one)", reason, HoldersText(holders),
                     holders.size() == 1 ? "maps" : "map");
}

std::string ForeignFileRemedy(const std::string& path, const struct stat& st) {
  const std::string who = st.st_uid == 0 ? "root" : vorn::common::UserText(st.st_uid) + " or root";
  const std::string remove = fmt::format("remove it as {}: rm {}", who, path);
  bool unseen = false;
  const auto holders = LiveHolders(st, &unseen);
  if (holders.empty() && unseen) {
    return fmt::format("No process this user may look at holds it (those of other users are seen by root only); {}",
                       remove);
  }
  if (holders.empty()) return fmt::format("No live process holds it; {}", remove);
  return fmt::format("It is held by {}; once {} ended, {}", HoldersText(holders),
                     holders.size() == 1 ? "that process has" : "those processes have", remove);
}

}  // namespace vorn::common::shmif
