/*
 * Puts a SQLite database file into a chosen fault and takes it out again, and separately slows the
 * reads of SQLite in this process. A fault has two halves: Inject changes the file or starts a
 * shell that locks it, while PrepareProcess changes the limits or capabilities of the process that
 * calls it. Lift undoes the fault, and the destructor falls back on killing a shell that is still
 * there. The slow disk is a wrapper around SQLite's default file system whose state is in globals,
 * because SQLite reaches it through plain function pointers; its constructor must run before the
 * connections that it is to slow are opened.
 */
#include "sqliteFault.hpp"

#include "vorn/testing/testSupport.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sqlite3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace vorn::testing {

namespace {

// Garbage starts at this offset, so the first 4096 bytes, with SQLite's file header, stay as they
// were.
constexpr long kPageSize = 4096;
// The capabilities that let root write a file whatever its permissions.
constexpr int kFileCapabilities[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};

void DropFileCapabilities() {
  // The bounding set is what limits a program executed later; the capset below acts on the calling
  // thread at once.
  for (int cap : kFileCapabilities) ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return;
  // Version 3 spreads the capabilities over two 32-bit words: CAP_FOWNER, number 3, is bit 3 of
  // data[0]. Only the effective set is changed.
  for (int cap : kFileCapabilities) data[cap / 32].effective &= ~(1u << (cap % 32));
  ::syscall(SYS_capset, &header, data);
}

// Reads from fd until the text has come or the time-out passed.
bool ReadUntil(int fd, const std::string& text, std::chrono::milliseconds timeout) {
  // Everything read is kept, so a text that arrives split over two reads is still found.
  std::string seen;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (seen.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A time-out or an interrupted poll goes round again, where the time left is computed anew and
    // ends the loop.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // End of file means that the writer has gone: the wait fails at once instead of lasting to the
    // time-out.
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

const char* ToString(SqliteFault fault) {
  switch (fault) {
    case SqliteFault::kReadOnly: return "read-only file";
    case SqliteFault::kDamaged: return "damaged pages";
    case SqliteFault::kDiskFull: return "full disk";
    case SqliteFault::kLocked: return "locked by another process";
  }
  return "?";
}

std::string TestName(const SqliteFaultCase& c) {
  // Indexed by the enum's value, so the order must be that of SqliteFault: kDiskFull is 2 and
  // gives "DiskFull".
  const char* names[] = {"ReadOnly", "Damaged", "DiskFull", "Locked"};
  return std::string(names[static_cast<int>(c.fault)]) + (c.whileRunning ? "WhileRunning" : "AtStartUp");
}

SqliteFaultInjector::SqliteFaultInjector(SqliteFault fault, std::string file) : m_fault(fault), m_file(std::move(file)) {}

SqliteFaultInjector::~SqliteFaultInjector() {
  try {
    // A full disk is left out: Inject changed nothing for it, and Lift without a process id would
    // act on this process's own limit.
    if (m_injected && m_fault != SqliteFault::kDiskFull) Lift();
  } catch (const std::exception&) {
    // The shell is killed below.
  }
  if (m_shellIn >= 0) ::close(m_shellIn);
  // Also reached when Inject threw after starting the shell, since m_injected is still false then
  // and Lift is not called. The kill comes first so that waitpid cannot block on a live shell.
  if (m_shell > 0) {  // a shell that did not end on its own
    ::kill(m_shell, SIGKILL);
    ::waitpid(m_shell, nullptr, 0);
  }
}

void SqliteFaultInjector::Inject() {
  switch (m_fault) {
    case SqliteFault::kReadOnly:
      std::filesystem::permissions(m_file, std::filesystem::perms(0440));
      break;
    case SqliteFault::kDamaged: {
      const auto size = static_cast<long>(std::filesystem::file_size(m_file));
      // Opening for both reading and writing does not truncate, which is what preserves the first
      // page.
      std::fstream out(m_file, std::ios::in | std::ios::out | std::ios::binary);
      out.seekp(kPageSize);
      // A file shorter than four pages grows to 16384 bytes, so there is garbage even when the
      // database had one page. The bytes vary with the offset: 4096 gives 0xA5 and 4097 gives
      // 0xA2.
      for (long i = kPageSize; i < std::max(size, 4 * kPageSize); ++i) out.put(static_cast<char>(0xA5 ^ (i * 7)));
      if (!out) throw std::runtime_error("cannot write garbage over " + m_file);
      break;
    }
    case SqliteFault::kDiskFull:
      break;  // PrepareProcess
    case SqliteFault::kLocked: {
      int in[2], out[2];
      // The shell keeps only the two ends duplicated below. Were the write end of its own input
      // inherited, closing m_shellIn would not give it end of file.
      if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
      posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
      std::string program = "sqlite3", batch = "-batch", file = m_file;
      char* argv[] = {program.data(), batch.data(), file.data(), nullptr};
      const int rc = ::posix_spawnp(&m_shell, "sqlite3", &actions, nullptr, argv, environ);
      posix_spawn_file_actions_destroy(&actions);
      ::close(in[0]);
      ::close(out[1]);
      // Stored before the result is checked, so that the destructor closes it on every failure
      // below.
      m_shellIn = in[1];
      if (rc != 0) {
        ::close(out[0]);
        // The process id is not defined after a failed spawn; -1 keeps the destructor from
        // signalling it.
        m_shell = -1;
        throw std::runtime_error("cannot start sqlite3 (scripts/install-deps): errno " + std::to_string(rc));
      }
      // Waits for a writer of the moment; stops at an error, so that "locked" means locked.
      const std::string take = ".bail on\n.timeout 5000\nBEGIN EXCLUSIVE;\nSELECT 'locked';\n";
      const bool written = ::write(m_shellIn, take.data(), take.size()) == static_cast<ssize_t>(take.size());
      // The word is printed only after BEGIN succeeded. Only standard output is read, so SQLite's
      // own "database is locked" on standard error is not mistaken for it. The shell's 5 s wait
      // for the lock fits within these 10 s.
      const bool locked = written && ReadUntil(out[0], "locked", std::chrono::seconds(10));
      ::close(out[0]);
      if (!locked) throw std::runtime_error("sqlite3 did not lock " + m_file + " within 10 s");
      break;
    }
  }
  m_injected = true;
}

void SqliteFaultInjector::PrepareProcess() const {
  switch (m_fault) {
    case SqliteFault::kReadOnly:
      if (::geteuid() == 0) DropFileCapabilities();
      break;
    case SqliteFault::kDiskFull: {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{};
      ::getrlimit(RLIMIT_FSIZE, &limit);
      // Only the soft limit is lowered; the hard one, read just before, is kept so that Lift can
      // raise the soft limit back to it. The limit and the ignored signal both survive an exec.
      limit.rlim_cur = static_cast<rlim_t>(kDiskFullLimit);
      ::setrlimit(RLIMIT_FSIZE, &limit);
      break;
    }
    case SqliteFault::kDamaged:
    case SqliteFault::kLocked:
      break;
  }
}

void SqliteFaultInjector::Lift(pid_t process) {
  switch (m_fault) {
    case SqliteFault::kReadOnly:
      // The WAL and shared-memory files made meanwhile took the file's permissions.
      for (const char* suffix : {"", "-wal", "-shm"}) {
        // The error is dropped because the "-wal" and "-shm" files need not exist.
        std::error_code error;
        std::filesystem::permissions(m_file + suffix, std::filesystem::perms(0660), error);
      }
      break;
    case SqliteFault::kDamaged:
      // Removing a file that is not there is no error; any other failure throws.
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(m_file + suffix);
      break;
    case SqliteFault::kDiskFull: {
      rlimit limit{};
      ::prlimit(process, RLIMIT_FSIZE, nullptr, &limit);
      limit.rlim_cur = limit.rlim_max;
      if (::prlimit(process, RLIMIT_FSIZE, &limit, nullptr) != 0) {
        throw std::runtime_error("cannot raise the file-size limit of process " + std::to_string(process));
      }
      break;
    }
    case SqliteFault::kLocked:
      if (m_shellIn >= 0) {
        // A shell that ended already reads nothing: nothing is written to it (no SIGPIPE).
        if (m_shell > 0 && ::waitpid(m_shell, nullptr, WNOHANG) == m_shell) m_shell = -1;
        // COMMIT is sent before the input is closed, so the lock is released by the shell itself
        // and not by its being killed.
        const std::string release = "COMMIT;\n.quit\n";
        if (m_shell > 0) [[maybe_unused]] const ssize_t n = ::write(m_shellIn, release.data(), release.size());
        ::close(m_shellIn);
        m_shellIn = -1;
      }
      // The successful waitpid reaps the shell, so its id must be forgotten afterwards. When this
      // throws, m_shell is still set and the destructor can kill it.
      if (m_shell > 0 && !WaitFor([&] { return ::waitpid(m_shell, nullptr, WNOHANG) == m_shell; }, std::chrono::seconds(10))) {
        throw std::runtime_error("sqlite3 did not end within 10 s of COMMIT");
      }
      m_shell = -1;
      break;
  }
  m_injected = false;
}

// ---- a disk that answers slowly ------------------------------------------------------------

namespace {

// Atomic because connections may read in several threads while SetDelay or Reads is called.
std::atomic<long long> g_readDelayMs{0};
std::atomic<std::uint64_t> g_reads{0};
sqlite3_vfs* g_real = nullptr;  // the default file system that SlowSqliteReads wraps
sqlite3_vfs g_slow{};
sqlite3_io_methods g_slowMethods{};

// A file of the slow file system: the real file follows it in the same allocation.
struct SlowFile {
  // Must be the first member: SQLite hands over a sqlite3_file pointer, which is cast to SlowFile.
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<SlowFile*>(f)->real; }

int SlowRead(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  ++g_reads;
  // The delay is loaded for each read, so a change applies from the next read on, not to one
  // already sleeping.
  std::this_thread::sleep_for(std::chrono::milliseconds(g_readDelayMs.load()));
  return Real(f)->pMethods->xRead(Real(f), buffer, amount, offset);
}
int SlowClose(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
int SlowWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) { return Real(f)->pMethods->xWrite(Real(f), b, n, o); }
int SlowTruncate(sqlite3_file* f, sqlite3_int64 size) { return Real(f)->pMethods->xTruncate(Real(f), size); }
int SlowSync(sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); }
int SlowFileSize(sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); }
int SlowLock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int SlowUnlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int SlowCheckReserved(sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); }
int SlowFileControl(sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); }
int SlowSectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int SlowDevice(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
// The shared-memory calls pass straight through, so access to the WAL index is neither delayed nor
// counted.
int SlowShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** p) {
  return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, p);
}
int SlowShmLock(sqlite3_file* f, int offset, int n, int flags) { return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags); }
void SlowShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int SlowShmUnmap(sqlite3_file* f, int remove) { return Real(f)->pMethods->xShmUnmap(Real(f), remove); }
// No memory-mapped reads: every read goes through SlowRead.
int SlowFetch(sqlite3_file*, sqlite3_int64, int, void** p) {
  *p = nullptr;
  // SQLITE_OK with a null pointer tells SQLite that no mapping is available, and it falls back to
  // xRead.
  return SQLITE_OK;
}
int SlowUnfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

int SlowOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  auto* slow = reinterpret_cast<SlowFile*>(file);
  // With 8-byte pointers SlowFile takes 16 bytes and the real file starts at byte 16; the szOsFile
  // set in the constructor makes SQLite allocate room for both.
  slow->real = reinterpret_cast<sqlite3_file*>(slow + 1);
  const int rc = g_real->xOpen(g_real, name, slow->real, flags, outFlags);
  // SQLite calls xClose whenever pMethods is set, even after a failed open. Mirroring the real
  // file's state closes it exactly when it needs closing.
  slow->base.pMethods = slow->real->pMethods ? &g_slowMethods : nullptr;
  return rc;
}

}  // namespace

SlowSqliteReads::SlowSqliteReads(std::chrono::milliseconds delay) {
  g_readDelayMs = delay.count();
  g_reads = 0;
  // One SlowSqliteReads at a time: a second would find g_slow as the default here and end up
  // wrapping itself.
  g_real = sqlite3_vfs_find(nullptr);
  // The copy keeps the default's other operations, such as deleting files and checking access;
  // only opening is replaced.
  g_slow = *g_real;
  g_slow.zName = "vorn-slow-reads";
  g_slow.szOsFile = static_cast<int>(sizeof(SlowFile)) + g_real->szOsFile;
  g_slow.xOpen = SlowOpen;
  g_slow.pNext = nullptr;
  // Version 3 of the table is the one that includes the shared-memory and fetch entries.
  g_slowMethods = sqlite3_io_methods{3,           SlowClose,     SlowRead,       SlowWrite,       SlowTruncate,
                                     SlowSync,    SlowFileSize,  SlowLock,       SlowUnlock,      SlowCheckReserved,
                                     SlowFileControl, SlowSectorSize, SlowDevice, SlowShmMap,      SlowShmLock,
                                     SlowShmBarrier,  SlowShmUnmap,   SlowFetch,  SlowUnfetch};
  // As the default it serves connections that name no file system; those already open keep the
  // real one.
  sqlite3_vfs_register(&g_slow, /*makeDflt=*/1);
}

SlowSqliteReads::~SlowSqliteReads() {
  // The real file system is made the default again explicitly, so that later connections do not
  // depend on what unregistering leaves as the default.
  sqlite3_vfs_unregister(&g_slow);
  sqlite3_vfs_register(g_real, /*makeDflt=*/1);
}

void SlowSqliteReads::SetDelay(std::chrono::milliseconds delay) { g_readDelayMs = delay.count(); }

// Counted from construction, which resets the counter, and over all connections together; a read
// is counted before its wait, whether or not it then succeeds.
std::uint64_t SlowSqliteReads::Reads() const { return g_reads.load(); }

}  // namespace vorn::testing
