// The SQLite database's file at its path: made, checked, and watched for being removed or replaced
// under the connection (SqliteBackend's file job).
//
// Making: the file is created with permissions 0660 whatever the umask (SQLite gives its WAL and
// shared-memory files the permissions of the database file), and, when asked, its missing folders
// for the owner alone (0700). Errors are left to the open to report.
//
// Files made by others: before every open, the database file and its "-wal" and "-shm" files that
// exist are checked by the ownership rule (skolt/ownership.hpp). One that another user made, or that
// others may read or write, fails the open with the rule's text: the database is neither read nor
// written, and SQLite (which, run by root, gives the companions the database file's owner) makes
// nothing beside it. A link is followed when the deployment made it: what it leads to is checked,
// and the companions next to that (where SQLite makes them).
//
// A file removed or replaced: at the start of an operation, at most once per kFileLook, the path is
// looked at (its device, inode and birth time, one statx; where statx is refused, as the seccomp
// profiles of older container runtimes refuse it, one stat: device and inode); when it no longer
// leads to the file the connection has open (removed, or another file put in its place), the backend
// says so through the file-change hook, closes the connection and opens the path again, which makes
// a new database there when none is, and the client writes its points again. The "-wal" and "-shm"
// of the file that went, when they are still beside the path, are removed before the open: SQLite
// would take their pages for the new file's. The clients of every process take a lock on the folder
// (flock) for that removal and the open after it, so that one's new companions are never taken for
// old by another; one that cannot be removed fails the open, naming it.
//
// SQLite's in-memory and URI names ("file:...") are no file here: nothing is made, checked or
// looked at for them.
//
// Threads: one at a time, the backend's.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace juv::pesk::detail {

// A file's identity: its device and inode, and its birth time where the file system keeps one (a
// file made later may get the inode number of one removed).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t born = -1;  // nanoseconds since 1970; -1: not kept

  bool operator==(const FileIdentity& other) const noexcept {
    return device == other.device && inode == other.inode && (born < 0 || other.born < 0 || born == other.born);
  }
  std::string Text() const {
    return std::to_string(device) + ":" + std::to_string(inode) + ":" + std::to_string(born);
  }
};

// The identity of what the path leads to, by statx, or by stat (no birth time) where statx is refused
// (EPERM) or missing (ENOSYS); empty with errno set when it cannot be looked at.
std::optional<FileIdentity> IdentityOf(const std::string& path);

// The folder of a file's path.
std::string FolderOf(const std::string& path);

// An exclusive flock on a folder, polled until a deadline; none when the folder cannot be locked
// (a file system without flock), which only the rare removal of a file that went relies on.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();
  // False when another holds it still at the deadline.
  bool Take(const std::string& folder, std::chrono::steady_clock::time_point deadline);

 private:
  int m_fd = -1;
};

class SqliteFile {
 public:
  // makeFolders: the file's missing folders are made before an open.
  SqliteFile(std::string path, bool makeFolders) : m_path(std::move(path)), m_makeFolders(makeFolders) {}

  const std::string& Path() const noexcept { return m_path; }
  // False for SQLite's in-memory and URI names.
  bool IsFile() const { return m_path != ":memory:" && m_path.rfind("file:", 0) != 0; }
  // The path of the file itself (what a link leads to), beside which SQLite keeps its companions.
  std::string Base() const;

  // Before an open of a file: its folders (when asked) and the file made, its owners and its
  // companions' checked (throws PykPeskUnavailable with the ownership rule's text), and the
  // companions of a file that went removed under `lock`, which the caller holds until its open is
  // done. False when another process held the folder's lock still at the deadline (nothing removed);
  // throws PykPeskUnavailable naming a companion that cannot be removed.
  bool BeforeOpen(FolderLock& lock, std::chrono::steady_clock::time_point deadline);

  // After an open: notes the identity of the opened file and of its companions; false when the
  // path led to another file by then, or to none (replaced or removed while it was opened). A path
  // that cannot be looked at for another reason is taken as leading to the opened file, as
  // LookAtThePath takes it, and is not looked at until the next open. Nothing for what is no file.
  bool NoteIdentities(sqlite3* db);
  // Once an open worked: the companions of a file that went are no longer looked for.
  void ForgetGoneCompanions() noexcept { m_goneCompanions.clear(); }
  // The connection closed: nothing is noted.
  void Forget() noexcept {
    m_opened.reset();
    m_companions.clear();
  }

  // A look at the path, due at most once per kFileLook while a file is noted: NotDue without one;
  // InPlace when the path leads to the noted file (or cannot be looked at for another reason than
  // its absence: a folder that may not be searched); Gone when it was removed or replaced, with
  // `change` what the file-change hook is told, and the noted companions to be removed before the
  // next open.
  enum class Look { NotDue, InPlace, Gone };
  struct Change {
    std::string identity;  // of the file that went
    std::string text;      // what became of it and what follows
  };
  Look LookAtThePath(Change& change);

 private:
  void MakeFolders() const;
  void CreateFile() const;
  void CheckOwners() const;

  const std::string m_path;
  const bool m_makeFolders;              // the file's missing folders are made before an open
  std::optional<FileIdentity> m_opened;  // the database file the connection has open (none: not a file)
  std::vector<std::pair<std::string, FileIdentity>> m_companions;      // its -wal and -shm at the open
  std::vector<std::pair<std::string, FileIdentity>> m_goneCompanions;  // of a file that went, until an open works
  std::chrono::steady_clock::time_point m_nextLook;                    // no look at the path before this
};

}  // namespace juv::pesk::detail
