// Test helpers. Every wait is bounded; nothing here sleeps to synchronise.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorn::testing {

// A name prefix unique to this process and call, for shared-memory segments, queues and files
// ("vt<pid>_<n>_").
std::string UniquePrefix();

// A port on 127.0.0.1 that was free when asked, from 20000-31999 (below the kernel's ephemeral
// range, so no implicitly bound socket takes it before the test binds it), and that no other test
// process picks: each takes blocks of ports of its own, held by a lock under /tmp/vorn-test-ports
// until it ends (one descriptor per block of 16 ports).
int FreeUdpPort();
int FreeTcpPort();

// The names of the entries of /dev/shm under a prefix (segments and message queues "<prefix>...",
// named semaphores "sem.<prefix>..."), sorted.
std::vector<std::string> ShmEntriesUnder(const std::string& prefix);
// Removes them: what a test made under its prefix, at its teardown. What is already gone is skipped.
void RemoveShmUnder(const std::string& prefix);
// The segment and queue names under prefix in /dev/shm, with the prefix taken off and without the
// semaphores, sorted: what a test compares with the topics it expects.
std::vector<std::string> ShmNamesUnder(const std::string& prefix);

// The environment setting ("VORN_TEST_SHM_PREFIX=<prefix>") through which a test gives the zarn
// program a shared-memory prefix of its own (zarn's DataContext::kTestShmPrefixVariable); the
// program never takes its prefix from its configuration.
inline std::string ZarnTestPrefixSetting(const std::string& prefix) { return "VORN_TEST_SHM_PREFIX=" + prefix; }

// Sets an environment variable of this process (or unsets it: null) while it lives; the value
// before comes back.
class EnvironmentSetting {
 public:
  EnvironmentSetting(const char* name, const char* value);
  ~EnvironmentSetting();
  EnvironmentSetting(const EnvironmentSetting&) = delete;
  EnvironmentSetting& operator=(const EnvironmentSetting&) = delete;

 private:
  std::string m_name;
  std::optional<std::string> m_before;
};

// Polls pred until it holds or the time-out passes; true when it held. The poll interval grows
// from 50 us to 5 ms, so a fast condition is seen at once and a slow one costs little CPU.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// The process table as /proc shows it: a process's parent (0 when it is gone), the processes whose
// parent it is, and its scheduler state ("Z" for a zombie, another state letter for a live process,
// empty when the pid is gone).
pid_t ParentOf(pid_t pid);
std::vector<pid_t> ChildrenOf(pid_t pid);
std::string ProcessState(pid_t pid);
// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when it cannot be read.
std::uint64_t StatusKiB(pid_t pid, const std::string& field);

// The TCP sockets of this process's network namespace as the kernel lists them (/proc/net/tcp, then
// /proc/net/tcp6), on any address: the port of each end, the state (kTcpEstablished, kTcpListen,
// ...), what waits in the send queue (not yet sent, or not yet acknowledged) and in the receive
// queue (not yet read; of a listening socket, the connections not yet accepted), and the socket's
// inode, as a descriptor of it shows in /proc/<pid>/fd ("socket:[<inode>]").
struct TcpSocket {
  int localPort = 0;
  int remotePort = 0;
  unsigned state = 0;
  std::uint64_t sendQueue = 0;
  std::uint64_t receiveQueue = 0;
  std::uint64_t inode = 0;
};
inline constexpr unsigned kTcpEstablished = 0x01;
inline constexpr unsigned kTcpListen = 0x0A;
std::vector<TcpSocket> TcpSockets();

// How long the service may take to end once its supervisor is gone (it stops as on signal 15): a
// second, and more in the sanitizers' builds (-O0 with AddressSanitizer, CI's two cores; every
// memory access checked with ThreadSanitizer).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::seconds kOrphanEnd{5};
#else
inline constexpr std::chrono::seconds kOrphanEnd{1};
#endif

// Takes CAP_IPC_LOCK out of this process's effective set (as on a host without the privilege);
// false when the system refused.
bool DropIpcLock();
// DropIpcLock, then a locked-memory limit of one page: this process may lock no more.
bool DropMemoryLocking();

// A child process running body() (fork only), or another program (fork and exec).
//
// The forked child is a copy of the test process with only the forking thread: body may not start
// threads where the test process has any (the sanitizers' runtimes do not support it, and a lock
// some other thread held at the fork stays taken). A program started with exec begins afresh and may.
class ChildProcess {
 public:
  // Runs body(); the exit status is body's result (or 99 on an exception).
  explicit ChildProcess(const std::function<int()>& body);
  // Runs the program argv[0] with the arguments argv[1...] (no shell; the environment and the open
  // descriptors without close-on-exec are inherited); the exit status is the program's, 127 when it
  // could not be started.
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();  // kills (SIGKILL) and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const noexcept { return m_pid; }
  // Waits for the exit up to the time-out: the exit code, or empty (still running, or killed by a
  // signal: see Signal()).
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // The signal that ended the child, 0 if none (or not ended yet).
  int Signal() const noexcept { return m_signal; }
  void Kill(int signal);

 private:
  pid_t m_pid = -1;
  bool m_reaped = false;
  int m_signal = 0;
  std::optional<int> m_exitCode;
};

// A directory under the system's temp folder, removed with its content at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& Path() const noexcept { return m_path; }

 private:
  std::filesystem::path m_path;
};

// For a test of code that must refuse a FIFO at `fifo` (made by the test) rather than open it: an
// open for reading waits for a writer, for good when none comes. Runs call on a thread of its own
// and waits for it at most `bound`; when it is still waiting then, the FIFO lets it go (opened for
// writing, removed, closed: a reader that opened it reads an empty file, a later open finds
// nothing) and the result is false, for the test to fail with what it waited for. An exception of
// call passes to the caller.
bool ReturnsBesideFifo(const std::filesystem::path& fifo, const std::function<void()>& call,
                       std::chrono::milliseconds bound);

}  // namespace vorn::testing
