// The faults of a SQLite database file that operators' machines meet, for tests: the file is put
// into the fault and taken out of it again, while a process (the test itself, a forked child or a
// program) uses the database.
//
//   kReadOnly  the file is made 0440 (read-only for its owner and group, nothing for others, as the
//              ownership rule wants). Root writes any file whatever its permissions, so the process
//              that meets the fault loses the capabilities that let it (PrepareProcess: from its
//              effective set, and from its bounding set so that a program it executes has them
//              neither). Lift makes the file 0660 again, and its WAL and shared-memory files, which
//              took its permissions when they were made meanwhile.
//   kDamaged   every byte after the first page is overwritten with garbage (the file must exist and
//              no process may have it open). Lift removes the file and its WAL and shared-memory
//              files: the next connection makes a new database.
//   kDiskFull  the process that meets the fault may not make a file larger than kDiskFullLimit, with
//              SIGXFSZ ignored, so that a write fails as on a full disk once the WAL reaches the
//              limit (PrepareProcess). Lift(pid) raises that process's limit again (0: this process).
//   kLocked    another process (the sqlite3 shell) holds an exclusive lock on the file (BEGIN
//              EXCLUSIVE; the file must exist). Lift commits and ends it.
//
// PrepareProcess runs in the process that meets the fault, before it opens the database (in a
// forked child before exec: it calls only prctl, capset, setrlimit and signal). The destructor lifts
// a fault still injected.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace vorn::testing {

enum class SqliteFault { kReadOnly, kDamaged, kDiskFull, kLocked };

const char* ToString(SqliteFault fault);

// A fault and when it comes to a program under test: before it starts, or while it runs.
struct SqliteFaultCase {
  SqliteFault fault;
  bool whileRunning;
};
// Every fault from the program's start, and the lock also while it runs.
inline constexpr SqliteFaultCase kSqliteFaultCases[] = {{SqliteFault::kReadOnly, false},
                                                        {SqliteFault::kDamaged, false},
                                                        {SqliteFault::kDiskFull, false},
                                                        {SqliteFault::kLocked, false},
                                                        {SqliteFault::kLocked, true}};
// A name for a parameterised test: "ReadOnlyAtStartUp", "LockedWhileRunning".
std::string TestName(const SqliteFaultCase& c);

class SqliteFaultInjector {
 public:
  static constexpr long kDiskFullLimit = 64 * 1024;  // above the 32 KiB shared-memory file

  SqliteFaultInjector(SqliteFault fault, std::string file);
  ~SqliteFaultInjector();
  SqliteFaultInjector(const SqliteFaultInjector&) = delete;
  SqliteFaultInjector& operator=(const SqliteFaultInjector&) = delete;

  SqliteFault Fault() const noexcept { return m_fault; }
  // Throws std::runtime_error when the fault cannot be made (a lock not taken within 10 s).
  void Inject();
  void PrepareProcess() const;
  void Lift(pid_t process = 0);

 private:
  SqliteFault m_fault;
  std::string m_file;
  bool m_injected = false;
  pid_t m_shell = -1;   // kLocked: the sqlite3 shell holding the lock
  int m_shellIn = -1;   // its standard input
};

// A disk that answers slowly, in this process: while it lives, every SQLite connection opened in the
// process (through the default file system, which it wraps and replaces) waits `delay` before each
// read of a database or WAL file; SetDelay changes the wait of every such connection, the ones opened
// before included. Reads counts them. Connections opened while it lives must be closed before it
// goes (the file system they use goes with it).
// Threads: the connections may read from any thread.
class SlowSqliteReads {
 public:
  explicit SlowSqliteReads(std::chrono::milliseconds delay);
  ~SlowSqliteReads();
  SlowSqliteReads(const SlowSqliteReads&) = delete;
  SlowSqliteReads& operator=(const SlowSqliteReads&) = delete;

  void SetDelay(std::chrono::milliseconds delay);
  std::uint64_t Reads() const;
};

}  // namespace vorn::testing
