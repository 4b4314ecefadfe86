// The room the SQLite database's write-ahead log and index need, kept free on the partition
// (SqliteBackend's room job).
//
// The database keeps the room its log and index need free on the partition: what cannot grow then
// is a series, not the log, and the points go on being written. Its pages are limited
// (max_page_count) to those it has and what the partition has free beyond what the log and the index
// have yet to grow to (the log's bound, sqliteLogBound.cpp, and kRoomBeyondTheLog). A database that
// cannot grow fails the writes that would grow it (a series that has not reached its length) as a
// full disk, and takes the rest (its points, written in place); one whose log could not grow would
// take no write at all until room is made (the log's frames could not be copied into the file, nor
// the log begin again). Set at the open and at each look at the file; a limit that cannot be set
// leaves the one before.
#include "sqliteBackend.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <string>

namespace juv::pesk::detail {
namespace {

// Beyond the log's bound: a transaction's frames and the index (32 KiB for up to 4,000 frames), with
// room to spare; what the database leaves free on its partition is the bound and this; and the least
// it leaves, however large the log and index are already.
constexpr std::uintmax_t kRoomBeyondTheLog = 192 * 1024;
constexpr std::uintmax_t kRoomLeast = 64 * 1024;

}  // namespace

// What the partition of the file has free (for this process's user); empty when it cannot be told.
std::optional<std::uintmax_t> SqliteBackend::FreeRoom() const {
  struct statvfs partition {};
  if (!m_file.IsFile() || ::statvfs(FolderOf(m_file.Base()).c_str(), &partition) != 0) return std::nullopt;
  return static_cast<std::uintmax_t>(partition.f_bavail) * partition.f_frsize;
}

void SqliteBackend::KeepRoomForTheLog() {
  const auto room = FreeRoom();
  if (!room) return;
  const std::uintmax_t free = *room;
  const std::string base = m_file.Base();
  std::uintmax_t companions = 0;
  for (const char* suffix : {"-wal", "-shm"}) {
    struct stat st {};
    if (::stat((base + suffix).c_str(), &st) == 0) companions += static_cast<std::uintmax_t>(st.st_size);
  }
  const std::uintmax_t needed = m_walBytes + kRoomBeyondTheLog;
  const std::uintmax_t kept = std::max<std::uintmax_t>(needed > companions ? needed - companions : 0, kRoomLeast);
  sqlite3_stmt* s = m_pageCount.get();
  StepGuard guard(s);
  if (sqlite3_step(s) != SQLITE_ROW) return;
  const auto pages = static_cast<std::uintmax_t>(sqlite3_column_int64(s, 0));
  const std::uintmax_t most =
      std::min<std::uintmax_t>(pages + (free > kept ? (free - kept) / static_cast<std::uintmax_t>(m_pageSize) : 0),
                               0xfffffffeU);
  sqlite3_exec(m_db, ("PRAGMA max_page_count=" + std::to_string(most)).c_str(), nullptr, nullptr, nullptr);
}

}  // namespace juv::pesk::detail
