#include "vorn/testing/hostIsolation.hpp"
#include "vorn/testing/testSupport.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <net/if.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace vorn::testing {
namespace {

constexpr const char* kMoved = "namespaces";

std::string Errno(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

bool WriteTo(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

int ThreadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 1;
}

// In the new mount namespace: nothing mounted here reaches the host, and /dev/shm is a tmpfs of
// its own; in the new network namespace: the loopback interface up (127.0.0.1 and ::1).
std::string FurnishTheNamespaces() {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Errno("making / private");
  if (::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    return Errno("mounting a tmpfs on /dev/shm");
  }
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return Errno("a socket to bring lo up");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string failure;
  if (::ioctl(sock, SIOCGIFFLAGS, &request) != 0) {
    failure = Errno("reading the flags of lo");
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(sock, SIOCSIFFLAGS, &request) != 0) failure = Errno("bringing lo up");
  }
  ::close(sock);
  return failure;
}

// The new namespaces: as root directly; otherwise (or where root may not) in a user namespace of
// this process's own, in which its user and group map onto themselves. Empty when made; otherwise
// why not. A user namespace made whose map cannot be written ends the process (half made: it can
// be neither used nor left).
std::string Unshare(char** argv) {
  constexpr int kNamespaces = CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWNS;
  if (::unshare(kNamespaces) == 0) return {};
  const std::string direct = Errno("unshare");
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(kNamespaces | CLONE_NEWUSER) != 0) return fmt::format("{}; {}", direct, Errno("in a user namespace"));
  if (!WriteTo("/proc/self/setgroups", "deny") || !WriteTo("/proc/self/uid_map", fmt::format("{} {} 1", uid, uid)) ||
      !WriteTo("/proc/self/gid_map", fmt::format("{} {} 1", gid, gid))) {
    std::fprintf(stderr, "%s: cannot map its user into its user namespace: %s\n", argv[0], std::strerror(errno));
    std::_Exit(1);
  }
  return {};
}

pid_t g_child = -1;  // the child that runs the program in its namespaces (RunInAChild)

void ForwardToTheChild(int signal) {
  if (g_child > 0) ::kill(g_child, signal);
}

// As another user, in a process that has threads already (log4cplus starts its pool when its library
// is loaded), no user namespace can be made: a child, which has the one thread, makes the namespaces
// and executes the program again in them, while this process forwards the signals it gets and ends
// as the child ends. Returns only when the child could not make them: why (this process then stays
// in the host's namespaces).
std::string RunInAChild(char** argv) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Errno("a pipe to a child");
  const pid_t parent = ::getpid();
  ::setenv(kIsolationVariable, kMoved, 1);  // the child's program finds itself moved
  const pid_t child = ::fork();
  if (child < 0) {
    ::unsetenv(kIsolationVariable);
    return Errno("fork");
  }
  if (child == 0) {
    ::close(report[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // goes with the process that waits for it
    if (::getppid() != parent) std::_Exit(1);
    std::string why = Unshare(argv);
    if (why.empty()) why = FurnishTheNamespaces();
    if (why.empty()) {
      ::execv("/proc/self/exe", argv);
      why = Errno("starting again in its namespaces");
    }
    [[maybe_unused]] const auto written = ::write(report[1], why.data(), why.size());
    std::_Exit(1);
  }
  ::close(report[1]);
  std::string why;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) why.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR) break;
  }
  ::close(report[0]);
  if (!why.empty()) {  // nothing was executed: the child has ended
    ::waitpid(child, nullptr, 0);
    ::unsetenv(kIsolationVariable);
    return why;
  }
  g_child = child;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(signal, ForwardToTheChild);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    std::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
    std::_Exit(128 + WTERMSIG(status));
  }
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

std::string& Result() {
  static std::string result = "not moved (MoveOutOfTheHost was not called)";
  return result;
}

std::string ReadLink(const std::string& path) {
  std::error_code error;
  const auto target = std::filesystem::read_symlink(path, error);
  return error ? std::string() : target.string();
}

std::string Comm(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::string Describe(const std::string& pid) {
  const std::string exe = ReadLink("/proc/" + pid + "/exe");
  return fmt::format("{} (pid {}{})", Comm(pid), pid, exe.empty() ? "" : ", " + exe);
}

std::string OwnerOf(uid_t uid) {
  if (const passwd* user = ::getpwuid(uid)) return user->pw_name;
  return std::to_string(uid);
}

// What the processes of this namespace hold: the socket inodes of their descriptors and the
// /dev/shm files they map or have open. Processes whose descriptors cannot be read are counted.
struct Holdings {
  std::map<std::string, std::set<std::string>> sockets;  // inode -> pids
  std::map<std::string, std::set<std::string>> shm;      // name -> pids
  std::size_t unreadable = 0;
};

Holdings LookAtProcesses() {
  Holdings h;
  const std::string self = std::to_string(::getpid());
  // A /dev/shm path means this process's /dev/shm only in a process of the same mount namespace, and
  // a socket listens on this loopback interface only in one of the same network namespace.
  const std::string mounts = ReadLink("/proc/self/ns/mnt");
  const std::string network = ReadLink("/proc/self/ns/net");
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    const std::string itsMounts = ReadLink((entry.path() / "ns" / "mnt").string());
    if (itsMounts.empty()) {  // a process of another user: nothing of it can be read
      ++h.unreadable;
      continue;
    }
    const bool sameMounts = itsMounts == mounts;
    const bool sameNetwork = ReadLink((entry.path() / "ns" / "net").string()) == network;
    if (!sameMounts && !sameNetwork) continue;
    std::error_code fdError;
    std::filesystem::directory_iterator fds(entry.path() / "fd", fdError);
    if (fdError) {
      ++h.unreadable;
      continue;
    }
    for (const auto& fd : fds) {
      const std::string target = ReadLink(fd.path().string());
      if (sameNetwork && target.rfind("socket:[", 0) == 0) {
        h.sockets[target.substr(8, target.size() - 9)].insert(pid);
      } else if (sameMounts && target.rfind("/dev/shm/", 0) == 0) {
        h.shm[target.substr(9)].insert(pid);
      }
    }
    if (!sameMounts) continue;
    std::ifstream maps(entry.path() / "maps");
    for (std::string line; std::getline(maps, line);) {
      const auto at = line.find(" /dev/shm/");
      if (at == std::string::npos) continue;
      std::string name = line.substr(at + 10);
      if (const auto deleted = name.find(" (deleted)"); deleted != std::string::npos) continue;
      h.shm[name].insert(pid);
    }
  }
  return h;
}

// The inodes of the TCP sockets listening on a port, on any address.
std::set<std::string> ListeningOn(int port) {
  std::set<std::string> inodes;
  for (const auto& socket : TcpSockets()) {
    if (socket.state == kTcpListen && socket.localPort == port) inodes.insert(std::to_string(socket.inode));
  }
  return inodes;
}

std::string Holders(const std::set<std::string>& pids) {
  std::string text;
  for (const auto& pid : pids) text += (text.empty() ? "" : ", ") + Describe(pid);
  return text;
}

}  // namespace

std::string MoveOutOfTheHost(char** argv) {
  if (const char* inherited = std::getenv(kIsolationVariable); inherited != nullptr && *inherited != '\0') {
    return Result() = inherited == std::string(kMoved) ? std::string() : std::string(inherited);
  }
  const bool threads = ThreadsOfThisProcess() > 1;
  std::string why;
  if (const char* host = std::getenv(kHostNamespacesVariable); host != nullptr && std::string(host) == "1") {
    why = fmt::format("{}=1", kHostNamespacesVariable);
  } else if (threads && ::geteuid() != 0) {
    why = RunInAChild(argv);  // returns only when the child could not make the namespaces
  } else {
    why = Unshare(argv);
  }
  if (!why.empty()) {
    ::setenv(kIsolationVariable, ("host: " + why).c_str(), 1);
    return Result() = why;
  }
  if (const std::string failed = FurnishTheNamespaces(); !failed.empty()) {
    // Half made: nothing of it can be undone for this process, which must not run there.
    std::fprintf(stderr, "%s: cannot run in namespaces of its own: %s\n", argv[0], failed.c_str());
    std::_Exit(1);
  }
  ::setenv(kIsolationVariable, kMoved, 1);
  if (threads) {
    // The threads that exist stay in the host's namespaces: the program starts again in these.
    ::execv("/proc/self/exe", argv);
    std::fprintf(stderr, "%s: cannot start again in its namespaces: %s\n", argv[0], std::strerror(errno));
    std::_Exit(1);
  }
  return Result() = std::string();
}

bool MovedOutOfTheHost() { return Result().empty(); }

const std::string& WhyInTheHostsNamespaces() { return Result(); }

std::vector<std::string> HeldOnThisHost(const std::vector<int>& tcpPorts, const std::vector<std::string>& shmNames) {
  const Holdings held = LookAtProcesses();
  std::vector<std::string> found;
  for (const int port : tcpPorts) {
    std::set<std::string> pids;
    const auto inodes = ListeningOn(port);
    for (const auto& inode : inodes) {
      if (const auto it = held.sockets.find(inode); it != held.sockets.end()) pids.insert(it->second.begin(), it->second.end());
    }
    if (!pids.empty()) {
      found.push_back(fmt::format("TCP port {} is listened on by {}", port, Holders(pids)));
    } else if (!inodes.empty()) {
      found.push_back(fmt::format("TCP port {} is listened on by a process of another user ({} processes cannot be "
                                  "looked at)",
                                  port, held.unreadable));
    }
  }
  for (const auto& name : shmNames) {
    if (const auto it = held.shm.find(name); it != held.shm.end()) {
      found.push_back(fmt::format("/dev/shm/{} is held by {}", name, Holders(it->second)));
      continue;
    }
    struct stat st {};
    if (held.unreadable > 0 && ::stat(("/dev/shm/" + name).c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
      found.push_back(fmt::format("/dev/shm/{} exists, made by {}, whose processes cannot be looked at", name,
                                  OwnerOf(st.st_uid)));
    }
  }
  return found;
}

}  // namespace vorn::testing
