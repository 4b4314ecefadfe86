#include "vorn/testing/testSupport.hpp"

#include <linux/capability.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace vorn::testing {
namespace {

// Test ports come from 20000-31999, below the kernel's ephemeral range (32768 and up by default):
// a port picked from that range can be taken by any socket the kernel binds implicitly (a sender's
// UDP socket, an outgoing TCP connection) between our probe and the test's own bind.
//
// Test processes run in parallel, and a probed port is bound only later (by a child that starts in
// a second or two, in the sanitizers' build), so two processes must never pick the same number. The
// range is cut into blocks of 16; a process takes a block by an exclusive lock on a file of its own
// under /tmp/vorn-test-ports (the lock goes with the process, however it ends) and picks ports only
// from the blocks it holds, starting at a block chosen by its pid. Where the lock files cannot be
// made, blocks are used unlocked, as a pid apart mostly keeps them apart. A port that is in use is
// skipped.
constexpr int kFirstTestPort = 20000;
constexpr int kTestPortCount = 12000;
constexpr int kPortsPerBlock = 16;
constexpr int kBlockCount = kTestPortCount / kPortsPerBlock;
constexpr const char* kPortLockDirectory = "/tmp/vorn-test-ports";

bool CanBind(int fd, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

// The blocks of ports this process holds, and the next port of the latest.
class PortBlocks {
 public:
  int NextPort() {
    std::lock_guard lock(m_mutex);
    if (m_owner != getpid()) {  // a forked child shares its parent's locks: it takes blocks of its own
      m_owner = getpid();
      m_nextBlock = static_cast<int>(m_owner) % kBlockCount;
      m_used = kPortsPerBlock;
    }
    if (m_used == kPortsPerBlock) {
      m_block = ClaimBlock();
      m_used = 0;
    }
    return kFirstTestPort + m_block * kPortsPerBlock + m_used++;
  }

 private:
  // The next block from where the last one was taken that no other process holds.
  int ClaimBlock() {
    if (::mkdir(kPortLockDirectory, 0777) == 0) ::chmod(kPortLockDirectory, 01777);  // shared, as /tmp is
    for (int attempt = 0; attempt < kBlockCount; ++attempt) {
      const int block = m_nextBlock;
      m_nextBlock = (m_nextBlock + 1) % kBlockCount;
      const std::string path = std::string(kPortLockDirectory) + "/" + std::to_string(block);
      const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd < 0) return block;  // no lock files here: the block is used unlocked
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return block;  // held, with `fd`, until the process ends
      ::close(fd);
    }
    throw std::runtime_error("every block of test ports in 20000-31999 is held by another process");
  }

  std::mutex m_mutex;
  pid_t m_owner = -1;
  int m_nextBlock = 0;
  int m_block = -1;
  int m_used = kPortsPerBlock;
};

int FreePort(int type) {
  static PortBlocks blocks;
  for (int attempt = 0; attempt < kTestPortCount; ++attempt) {
    const int port = blocks.NextPort();
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket() failed");
    const bool free = CanBind(fd, port);
    close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free port in 20000-31999");
}

}  // namespace

std::string UniquePrefix() {
  static std::atomic<int> counter{0};
  return "vt" + std::to_string(getpid()) + "_" + std::to_string(counter.fetch_add(1)) + "_";
}

int FreeUdpPort() { return FreePort(SOCK_DGRAM); }
int FreeTcpPort() { return FreePort(SOCK_STREAM); }

std::vector<std::string> ShmEntriesUnder(const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0 || name.rfind("sem." + prefix, 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> ShmNamesUnder(const std::string& prefix) {
  std::vector<std::string> names;
  for (const std::string& name : ShmEntriesUnder(prefix)) {
    if (name.rfind(prefix, 0) == 0) names.push_back(name.substr(prefix.size()));
  }
  return names;
}

void RemoveShmUnder(const std::string& prefix) {
  std::error_code ec;
  for (const auto& name : ShmEntriesUnder(prefix)) std::filesystem::remove("/dev/shm/" + name, ec);
}

EnvironmentSetting::EnvironmentSetting(const char* name, const char* value) : m_name(name) {
  if (const char* before = std::getenv(name)) m_before = before;
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

EnvironmentSetting::~EnvironmentSetting() {
  if (m_before) {
    ::setenv(m_name.c_str(), m_before->c_str(), 1);
  } else {
    ::unsetenv(m_name.c_str());
  }
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto interval = std::chrono::microseconds(50);
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(interval);
    interval = std::min(interval * 2, std::chrono::microseconds(5000));
  }
}

namespace {

// The fields of /proc/<pid>/stat after the name (which may hold blanks and parentheses): the state
// first, then the parent; empty when the pid is gone.
std::string StatAfterName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? std::string() : text.substr(close + 2);
}

}  // namespace

pid_t ParentOf(pid_t pid) {
  std::istringstream fields(StatAfterName(pid));
  std::string state;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t child = static_cast<pid_t>(std::stol(name));
    if (ParentOf(child) == pid) children.push_back(child);
  }
  return children;
}

std::string ProcessState(pid_t pid) { return StatAfterName(pid).substr(0, 1); }

std::uint64_t StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

std::vector<TcpSocket> TcpSockets() {
  std::vector<TcpSocket> sockets;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // "  12: 0100007F:6F5A 0100007F:C2B4 01 00000040:00000000 00:00000000 00000000  0  0 12345 ..."
      // (the addresses of /proc/net/tcp6 have 32 digits)
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto localColon = local.rfind(':'), remoteColon = remote.rfind(':'), queuesColon = queues.find(':');
      if (!fields || localColon == std::string::npos || remoteColon == std::string::npos ||
          queuesColon == std::string::npos) {
        continue;
      }
      TcpSocket s;
      s.localPort = static_cast<int>(std::strtol(local.c_str() + localColon + 1, nullptr, 16));
      s.remotePort = static_cast<int>(std::strtol(remote.c_str() + remoteColon + 1, nullptr, 16));
      s.state = static_cast<unsigned>(std::strtoul(state.c_str(), nullptr, 16));
      s.sendQueue = std::strtoull(queues.c_str(), nullptr, 16);
      s.receiveQueue = std::strtoull(queues.c_str() + queuesColon + 1, nullptr, 16);
      s.inode = std::strtoull(inode.c_str(), nullptr, 10);
      sockets.push_back(s);
    }
  }
  return sockets;
}

bool DropIpcLock() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

bool DropMemoryLocking() {
  if (!DropIpcLock()) return false;
  const rlimit limit{4096, 4096};
  return setrlimit(RLIMIT_MEMLOCK, &limit) == 0;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("ChildProcess: no program given");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Spawned, not forked: the child shares the test's memory until its exec, so the test's threads
  // are not held by the copy of its page tables nor slowed by copy-on-write faults afterwards (a
  // thread whose cycles a test times would be).
  if (posix_spawn(&m_pid, args[0], nullptr, nullptr, args.data(), environ) == 0) return;
  // A program that cannot be started still gives a child, which ends with 127 as a shell's would.
  m_pid = fork();
  if (m_pid < 0) throw std::runtime_error("fork() failed");
  if (m_pid == 0) _exit(127);
}

ChildProcess::ChildProcess(const std::function<int()>& body) {
  m_pid = fork();
  if (m_pid < 0) throw std::runtime_error("fork() failed");
  if (m_pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (...) {
      code = 99;
    }
    _exit(code);
  }
}

ChildProcess::~ChildProcess() {
  if (m_pid > 0 && !m_reaped) {
    kill(m_pid, SIGKILL);
    int status = 0;
    waitpid(m_pid, &status, 0);
  }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (m_reaped) return m_exitCode;
  const bool ended = WaitFor(
      [&] {
        int status = 0;
        const pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
          m_reaped = true;
          if (WIFEXITED(status)) m_exitCode = WEXITSTATUS(status);
          if (WIFSIGNALED(status)) m_signal = WTERMSIG(status);
          return true;
        }
        return false;
      },
      timeout);
  if (!ended) return std::nullopt;
  return m_exitCode;
}

void ChildProcess::Kill(int signal) {
  if (m_pid > 0 && !m_reaped) kill(m_pid, signal);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorn_test_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

bool ReturnsBesideFifo(const std::filesystem::path& fifo, const std::function<void()>& call,
                       std::chrono::milliseconds bound) {
  auto done = std::async(std::launch::async, call);
  if (done.wait_for(bound) == std::future_status::ready) {
    done.get();
    return true;
  }
  // A writer lets a reader's open return; closed once the name is gone, the reader's reads end
  // and nothing can open the FIFO again.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ::unlink(fifo.c_str());
  if (writer >= 0) ::close(writer);
  done.get();
  return false;
}

}  // namespace vorn::testing
