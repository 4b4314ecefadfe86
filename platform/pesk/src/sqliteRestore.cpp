// The points a client holds, written again after a new connection to the SQLite database
// (SqliteBackend's restore job; Backend::Restore and Together say what they do).
//
// Restore runs within Together only, from the hook of a new connection (Open runs it): the points
// in one transaction, one commit however many they are. A point is inserted unless its path has one,
// else written over an older time stamp of its type; the transaction holds the write lock from its
// start, so no other process comes between the two.
#include "sqliteBackend.hpp"

namespace juv::pesk::detail {

Backend::Restored SqliteBackend::Restore(const std::string& path, const PykPeskRecord& record) {
  const std::string what = "cannot write point '" + path + "' again";
  if (Insert(path, record, what)) return Restored::Created;
  return Update(m_restore, path, record, what) ? Restored::Overwritten : Restored::Left;
}

void SqliteBackend::Together(const std::function<void()>& f) {
  Exec("BEGIN IMMEDIATE", "cannot begin writing the points again");
  try {
    f();
    Exec("COMMIT", "cannot commit the points written again");
  } catch (...) {
    if (m_db && !sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

}  // namespace juv::pesk::detail
