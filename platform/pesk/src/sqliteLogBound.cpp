// The SQLite database's write-ahead log, bounded by the partition's room (SqliteBackend's log job).
//
// The log is bounded by an eighth of the partition's free room at the open, from 256 KiB to SQLite's
// own 4 MB: a checkpoint once it holds that much, and after each checkpoint the file is cut back to
// that size, so that a database of the programs' points works on a partition of about a megabyte
// (SQLite's default, a checkpoint at 1000 pages, lets the log grow to 4 MB, and the disk was full at
// the start), while on a large disk checkpoints, two syncs each, stay as rare as SQLite makes them.
// The transactions here are small (a point, a series point, the points written again after a new
// connection in one), so the log passes the bound by one of them at most, unless a reader elsewhere
// holds a snapshot for long and the checkpoint cannot finish. What the partition keeps free for the
// log is sqliteRoom.cpp's.
#include "sqliteBackend.hpp"

#include <algorithm>
#include <string>

namespace juv::pesk::detail {
namespace {

// What the write-ahead log may hold before a checkpoint, and what its file is cut back to after one:
// an eighth of what the partition has free when the database is opened, from kWalLeast (on a
// partition of a megabyte) to kWalMost. A checkpoint costs two syncs of the disk in the write that
// makes it: where there is room, no more often than SQLite's.
constexpr std::uintmax_t kWalLeast = 256 * 1024;
// A frame of the log: a page and its header.
constexpr int kWalFrameHeader = 24;

}  // namespace

void SqliteBackend::BoundTheLog() {
  m_pageSize = 4096;
  {
    Statement pageSize;
    Prepare(pageSize, "PRAGMA page_size");
    StepGuard guard(pageSize.get());
    if (Step(pageSize.get(), "cannot read the page size") == SQLITE_ROW) {
      m_pageSize = std::max(512, sqlite3_column_int(pageSize.get(), 0));
    }
  }
  const auto free = FreeRoom();
  m_walBytes = free ? std::clamp(*free / 8, kWalLeast, kWalMost) : kWalMost;
  const auto frames = std::max<std::uintmax_t>(1, m_walBytes / static_cast<std::uintmax_t>(m_pageSize + kWalFrameHeader));
  Exec(("PRAGMA wal_autocheckpoint=" + std::to_string(frames)).c_str(), "cannot bound the write-ahead log");
  Exec(("PRAGMA journal_size_limit=" + std::to_string(m_walBytes)).c_str(), "cannot bound the write-ahead log");
}

}  // namespace juv::pesk::detail
