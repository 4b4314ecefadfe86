// Helpers of the shared-memory tests: a registry set up with a unique prefix (and everything under
// that prefix removed afterwards), a raw view of a segment that reads the header by its byte
// offsets, a one-shot signal between processes, and recognisable records.
#pragma once

#include "shmif/shmCreationLock.hpp"
#include "shmif/shmIf.hpp"
#include "shmif/shmRt.hpp"
#include "vorn/testing/testSupport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace shmtest {

// Sets the process's registry up with a fresh prefix, and the warnings logged once per process as
// in a new one (a test that runs again in the same process sees them again); at the end removes its
// queues as the owner of a topic set does, and whatever else was left under it.
class ShmEnv {
 public:
  ShmEnv() : m_prefix(vorn::testing::UniquePrefix()) {
    vorn::common::shmif::RestartShmRtWarnings();
    vorn::common::shmif::ShmIf::Setup(m_prefix);
  }
  ~ShmEnv() {
    try {
      vorn::common::shmif::ShmIf::RemoveQueues(m_prefix);
    } catch (const std::exception&) {
    }
    vorn::common::shmif::ShmIf::Teardown();
    vorn::testing::RemoveShmUnder(m_prefix);
  }
  const std::string& Prefix() const { return m_prefix; }
  std::string Path(const std::string& topic) const { return "/dev/shm/" + m_prefix + topic; }

 private:
  std::string m_prefix;
};

// Gives this test's processes (this one and the children it forks afterwards) a creation lock of
// their own, so that no other test process meets a holder this test kills or stops; removed at the
// end. Made before the ShmEnv, so that the environment's set-up and clean-up use it too.
class PrivateLock {
 public:
  PrivateLock() : m_name("/" + vorn::testing::UniquePrefix() + "shm_mtx") {
    vorn::common::shmif::ShmCreationLock::OverrideName(m_name.c_str());
  }
  ~PrivateLock() {
    sem_unlink(m_name.c_str());
    vorn::common::shmif::ShmCreationLock::OverrideName(vorn::common::shmif::ShmCreationLock::kName);
  }
  PrivateLock(const PrivateLock&) = delete;
  PrivateLock& operator=(const PrivateLock&) = delete;

 private:
  std::string m_name;
};

inline bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

inline struct stat StatOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st;
}

// Cuts the file to 0 bytes and grows it back at once to its size: all zeros, and a mapping of it
// faults nowhere (what a cut under a running system or a creation cut short leaves).
inline void CutAndRegrow(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || truncate(path.c_str(), 0) != 0 || truncate(path.c_str(), st.st_size) != 0) {
    throw std::runtime_error("cannot cut and regrow " + path);
  }
}

// The scheduler state of a process as /proc shows it ('R' running, 'S' sleeping, 'T' stopped, ...),
// '?' when it cannot be read.
inline char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() ? '?' : line[paren + 2];
}

// Counters shared between this process and its children: those it forks afterwards share the
// mapping, a program it starts afterwards (fork and exec) maps them from the descriptor Fd(), which
// is inherited (not closed on exec).
class SharedCounters {
 public:
  explicit SharedCounters(std::size_t n) : m_n(n), m_fd(memfd_create("vorn_test_counters", 0)) {
    if (m_fd < 0 || ftruncate(m_fd, static_cast<off_t>(n * sizeof(std::uint64_t))) != 0) {
      throw std::runtime_error("memfd_create failed");
    }
    Map();
  }
  // The counters of the process that made them, from the inherited descriptor.
  SharedCounters(int fd, std::size_t n) : m_n(n), m_fd(fd) { Map(); }
  ~SharedCounters() {
    munmap(m_values, m_n * sizeof(std::uint64_t));
    close(m_fd);
  }
  SharedCounters(const SharedCounters&) = delete;
  SharedCounters& operator=(const SharedCounters&) = delete;
  int Fd() const { return m_fd; }
  std::uint64_t Get(std::size_t i) const { return __atomic_load_n(&m_values[i], __ATOMIC_SEQ_CST); }
  void Set(std::size_t i, std::uint64_t v) { __atomic_store_n(&m_values[i], v, __ATOMIC_SEQ_CST); }
  void Add(std::size_t i) { __atomic_fetch_add(&m_values[i], 1, __ATOMIC_SEQ_CST); }

 private:
  void Map() {
    void* p = mmap(nullptr, m_n * sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
    m_values = static_cast<std::uint64_t*>(p);
  }

  std::size_t m_n;
  int m_fd;
  std::uint64_t* m_values = nullptr;
};

// A read-only mapping of a segment, read by byte offsets (independent of the library's struct).
class RawSegment {
 public:
  explicit RawSegment(const std::string& path) {
    m_fd = open(path.c_str(), O_RDONLY);
    if (m_fd < 0) throw std::runtime_error("cannot open " + path);
    struct stat st {};
    fstat(m_fd, &st);
    m_size = static_cast<std::size_t>(st.st_size);
    m_mode = st.st_mode & 07777;
    m_base = static_cast<const std::uint8_t*>(mmap(nullptr, m_size, PROT_READ, MAP_SHARED, m_fd, 0));
  }
  ~RawSegment() {
    munmap(const_cast<std::uint8_t*>(m_base), m_size);
    close(m_fd);
  }
  std::size_t Size() const { return m_size; }
  unsigned Mode() const { return m_mode; }
  std::uint64_t U64(std::size_t offset) const { return __atomic_load_n(reinterpret_cast<const std::uint64_t*>(m_base + offset), __ATOMIC_SEQ_CST); }
  std::uint32_t U32(std::size_t offset) const { return __atomic_load_n(reinterpret_cast<const std::uint32_t*>(m_base + offset), __ATOMIC_SEQ_CST); }
  std::vector<std::uint8_t> Bytes(std::size_t offset, std::size_t n) const {
    return std::vector<std::uint8_t>(m_base + offset, m_base + offset + n);
  }

 private:
  int m_fd = -1;
  std::size_t m_size = 0;
  unsigned m_mode = 0;
  const std::uint8_t* m_base = nullptr;
};

// Attaches to an existing segment (a name with its slash) as a peer that keeps no user record does:
// under the creation lock, one more user (and reader) in the header and nothing else. The mapping
// is left to the end of the process.
inline void AttachAsOutsidePeer(const std::string& name, bool reader) {
  vorn::common::shmif::ShmCreationLock lock;
  const int fd = shm_open(name.c_str(), O_RDWR, 0);
  if (fd < 0) throw std::runtime_error("cannot open " + name);
  struct stat st {};
  fstat(fd, &st);
  void* p = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) throw std::runtime_error("cannot map " + name);
  auto* base = static_cast<std::uint8_t*>(p);
  __atomic_fetch_add(reinterpret_cast<std::uint32_t*>(base + 60), 1, __ATOMIC_SEQ_CST);
  if (reader) __atomic_fetch_add(reinterpret_cast<std::uint32_t*>(base + 56), 1, __ATOMIC_SEQ_CST);
}

// Ends the test process with a message when the test is still running after the bound, so that a
// hang in this process (not only in the children it waits for with bounds) fails the test at once.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds bound, std::string what) : m_what(std::move(what)) {
    m_thread = std::thread([this, bound] {
      std::unique_lock<std::mutex> lock(m_mutex);
      if (!m_done.wait_for(lock, bound, [this] { return m_finished; })) {
        std::fprintf(stderr, "watchdog: %s still running after %lld s; ending the test\n", m_what.c_str(),
                     static_cast<long long>(bound.count()));
        std::fflush(stderr);
        _exit(3);
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_finished = true;
    }
    m_done.notify_all();
    m_thread.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::string m_what;
  std::mutex m_mutex;
  std::condition_variable m_done;
  bool m_finished = false;
  std::thread m_thread;
};

// A one-shot signal from one process to another (made before the fork).
class Signal {
 public:
  Signal() {
    if (pipe(m_fds) != 0) throw std::runtime_error("pipe failed");
  }
  ~Signal() {
    close(m_fds[0]);
    close(m_fds[1]);
  }
  void Raise() { RaiseOn(m_fds[1]); }
  // True when raised within the time-out.
  bool Wait(std::chrono::milliseconds timeout) { return WaitOn(m_fds[0], timeout); }
  // The pipe's ends, inherited by a program started with fork and exec, which raises or waits on
  // them with RaiseOn and WaitOn.
  int RaiseFd() const { return m_fds[1]; }
  int WaitFd() const { return m_fds[0]; }
  static void RaiseOn(int fd) {
    const char c = 1;
    [[maybe_unused]] auto n = write(fd, &c, 1);
  }
  static bool WaitOn(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    char c = 0;
    return read(fd, &c, 1) == 1;
  }

 private:
  int m_fds[2] = {-1, -1};
};

// What a child process found wrong, for the test that waits for it: the first failed check's text,
// in a shared memory file made before the fork (the child's exit status alone says nothing of why).
// A child forked afterwards shares its mapping; a program started with fork and exec maps it from
// the inherited descriptor Fd().
class ChildReport {
 public:
  static constexpr std::size_t kSize = 4096;
  ChildReport() : m_fd(memfd_create("vorn_test_report", 0)) {
    if (m_fd < 0 || ftruncate(m_fd, kSize) != 0) throw std::runtime_error("memfd_create failed");
    Map();
    m_text[0] = '\0';
  }
  // The report of the test process that made it, from the inherited descriptor.
  explicit ChildReport(int fd) : m_fd(fd) { Map(); }
  ~ChildReport() {
    munmap(m_text, kSize);
    close(m_fd);
  }
  int Fd() const { return m_fd; }
  ChildReport(const ChildReport&) = delete;
  ChildReport& operator=(const ChildReport&) = delete;
  // In the child: keeps the first failure's text; returns whether `ok`.
  bool Check(bool ok, const std::string& what) {
    if (!ok && m_text[0] == '\0') std::snprintf(m_text, kSize, "%s", what.c_str());
    return ok;
  }
  // In the child: the exit status, 0 when every check passed.
  int Status() const { return m_text[0] == '\0' ? 0 : 1; }
  // In the test.
  std::string Text() const { return m_text; }

 private:
  void Map() {
    void* p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
    m_text = static_cast<char*>(p);
  }

  int m_fd;
  char* m_text = nullptr;
};

// A record of n bytes that differs from every other index in every byte.
inline std::vector<std::uint8_t> Record(std::size_t n, std::uint32_t index) {
  std::vector<std::uint8_t> r(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = static_cast<std::uint8_t>(index * 131u + i * 7u + 1u);
  std::memcpy(r.data(), &index, std::min<std::size_t>(n, sizeof(index)));
  return r;
}

}  // namespace shmtest
