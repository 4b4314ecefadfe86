// SQLite backend: one database file shared by the processes of a host, in WAL mode, so that readers
// never wait for the writer and writers wait for each other at most until the operation's deadline.
//
// The deadline covers the whole operation, however many statements it runs: a busy handler waits
// for a lock held elsewhere only until then (not at all while the database fails), and a progress
// handler interrupts a statement that runs past it ("no answer within <n> ms"; the statement is
// rolled back, the connection kept).
//
// A database that is busy (locked by another process) keeps its connection; after any other
// failure the connection is closed at the start of the next operation and the file opened afresh,
// so that a file that was replaced, repaired or given back its space is used again.
//
// A connection that cannot write is not kept. SQLite opens a file it may not write (or whose WAL or
// shared-memory file it may not write) read-only without a word, and maps the shared-memory file
// once per process for every connection to the file: a read-only mapping stays, for connections
// opened later too, until the last connection of the process to the file is closed. Kept, a
// read-only connection would keep every connection of the process from writing after the
// permissions were mended. So Open tries to take the write lock and closes again when the database
// answers that it is read-only; while the file is read-only, its points cannot be read either.
//
// The class's jobs, a file each:
//   sqliteBackend.cpp   the SQL: the operations, the open and its set-up, the statements, the
//                       failures and the busy and progress handlers;
//   sqliteFile.hpp/cpp  the database file at its path: made for owner and group, its owners
//                       checked, its identity looked at, and the companions of a file that went
//                       removed under the folder's lock (SqliteFile);
//   sqliteLogBound.cpp  the write-ahead log bounded by the partition's free room;
//   sqliteRoom.cpp      the room the log and index need, kept free on the partition;
//   sqliteRestore.cpp   the points of a new connection written again, in one transaction.
//
// Threads: one at a time (detail::Connection's mutex); none of its own.
#pragma once

#include "backend.hpp"
#include "sqliteFile.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace juv::pesk::detail {

// A prepared statement, finalized with its holder.
class Statement {
 public:
  Statement() = default;
  ~Statement() { sqlite3_finalize(m_stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt*& Handle() noexcept { return m_stmt; }
  sqlite3_stmt* get() const noexcept { return m_stmt; }

 private:
  sqlite3_stmt* m_stmt = nullptr;
};

// Resets the statement when the step sequence ends, whatever happens.
class StepGuard {
 public:
  explicit StepGuard(sqlite3_stmt* s) : m_s(s) {}
  ~StepGuard() {
    sqlite3_reset(m_s);
    sqlite3_clear_bindings(m_s);
  }
  StepGuard(const StepGuard&) = delete;
  StepGuard& operator=(const StepGuard&) = delete;

 private:
  sqlite3_stmt* m_s;
};

// The bound of the write-ahead log when the partition's room cannot be told (SQLite's own, 1000
// pages of 4 KiB); sqliteLogBound.cpp.
inline constexpr std::uintmax_t kWalMost = 4 * 1024 * 1024;

class SqliteBackend final : public Backend {
 public:
  SqliteBackend(std::string file, bool makeFolders) : m_file(std::move(file), makeFolders) {}
  ~SqliteBackend() override { Close(); }

  bool IsConnected() const noexcept override { return m_db != nullptr && !m_broken; }

  // A lock held elsewhere is waited for until the deadline, but not at all while failing: a lock
  // held for long would otherwise hold every caller for the time-out.
  void SetFailing(bool failing) override { m_failing = failing; }
  void Connect() override { Open(); }

  bool Exists(const std::string& path) override;
  PykPeskRecord Read(const std::string& path) override;
  std::string Create(const std::string& path, const PykPeskRecord& record) override;
  std::string Write(const std::string& path, const PykPeskRecord& record) override;
  Restored Restore(const std::string& path, const PykPeskRecord& record) override;  // sqliteRestore.cpp
  void Together(const std::function<void()>& f) override;                          // sqliteRestore.cpp
  void DeclareSeries(const std::string& source, const std::string& series, const std::string& description) override;
  void AppendSeriesPoint(const std::string& source, const std::string& series, const SeriesRecord& point) override;
  std::vector<SeriesRecord> ReadSeries(const std::string& source, const std::string& series,
                                       std::size_t limit) override;

 private:
  // --- the SQL (sqliteBackend.cpp) ---
  [[noreturn]] void Fail(const std::string& what, int rc);
  static int Busy(void* self, int count);
  static int Progress(void* self);
  // Connects when there is no connection, or a broken one, or the file at the path went.
  void Open();
  void CheckWritable();
  void Close() noexcept;
  void Exec(const char* sql, const char* what);
  // Exec, tried again while SQLite answers busy without waiting (ExecOpening in sqliteBackend.cpp).
  void ExecOpening(const char* sql, const char* what);
  void Prepare(Statement& statement, const char* sql);
  int Step(sqlite3_stmt* s, const std::string& what);
  bool Insert(const std::string& path, const PykPeskRecord& record, const std::string& what);
  bool Update(Statement& statement, const std::string& path, const PykPeskRecord& record, const std::string& what);
  std::string TypeOf(const std::string& path);
  static void BindText(sqlite3_stmt* s, int index, const std::string& text);
  void BindValue(sqlite3_stmt* s, int index, const PykPeskRecord& record);
  static std::string ColumnText(sqlite3_stmt* s, int index);
  static std::string ColumnValue(sqlite3_stmt* s, int index, const std::string& type);
  // True, once the file-change hook was told, when the path no longer leads to the file that the
  // connection has open (SqliteFile::Look); the room kept at each look that finds it in place.
  bool Moved();

  // --- the write-ahead log's bound (sqliteLogBound.cpp) ---
  void BoundTheLog();

  // --- the partition's room (sqliteRoom.cpp) ---
  std::optional<std::uintmax_t> FreeRoom() const;
  void KeepRoomForTheLog();

  SqliteFile m_file;          // the path and what is known of the file there
  bool m_failing = false;     // SetFailing
  bool m_noWait = false;      // a lock held elsewhere is not waited for (CheckWritable)
  bool m_lockGaveUp = false;  // the statement under way stopped waiting for a lock at its deadline
  sqlite3* m_db = nullptr;
  bool m_broken = false;  // the connection failed: Open closes and opens it again
  std::uint64_t m_appends = 0;
  Statement m_exists, m_read, m_type, m_insert, m_update, m_restore, m_declare, m_append, m_prune, m_series, m_pageCount;
  int m_pageSize = 4096;                 // of the open database
  std::uintmax_t m_walBytes = kWalMost;  // the bound of its write-ahead log
};

}  // namespace juv::pesk::detail
