// SQLite backend: one database file shared by the processes of a host, in WAL mode, so that readers
// never wait for the writer and writers wait for each other at most until the operation's deadline.
//
// The deadline covers the whole operation, however many statements it runs: a busy handler waits
// for a lock held elsewhere only until then (not at all while the database fails), and a progress
// handler interrupts a statement that runs past it ("no answer within <n> ms"; the statement is
// rolled back, the connection kept).
//
// The file is created with permissions 0660 whatever the umask (SQLite gives its WAL and
// shared-memory files the permissions of the database file). A database that is busy (locked by
// another process) keeps its connection; after any other failure the connection is closed at the
// start of the next operation and the file opened afresh, so that a file that was replaced,
// repaired or given back its space is used again.
//
// A connection that cannot write is not kept. SQLite opens a file it may not write (or whose WAL or
// shared-memory file it may not write) read-only without a word, and maps the shared-memory file
// once per process for every connection to the file: a read-only mapping stays, for connections
// opened later too, until the last connection of the process to the file is closed. Kept, a
// read-only connection would keep every connection of the process from writing after the
// permissions were mended. So Open tries to take the write lock and closes again when the database
// answers that it is read-only; while the file is read-only, its points cannot be read either.
//
// A file removed or replaced: at the start of an operation, at most once per kFileLook, the path is
// looked at (its device, inode and birth time, one statx); when it no longer leads to the file the
// connection has open (removed, or another file put in its place), the backend says so through the
// file-change hook, closes the connection and opens the path again, which makes a new database
// there when none is, and the client writes its points again. The "-wal" and "-shm" of the file
// that went, when they are still beside the path, are removed before the open: SQLite would take
// their pages for the new file's. The clients of every process take a lock on the folder (flock)
// for that removal and the open after it, so that one's new companions are never taken for old by
// another; one that cannot be removed fails the open, naming it.
//
// The write-ahead log is bounded, by an eighth of the partition's free room at the open, from 256 KiB
// to SQLite's own 4 MB: a checkpoint once it holds that much, and after each checkpoint the file is
// cut back to that size, so that a database of the programs' points works on a partition of about a
// megabyte (SQLite's default, a checkpoint at 1000 pages, lets the log grow to 4 MB, and the disk
// was full at the start), while on a large disk checkpoints, two syncs each, stay as rare as SQLite
// makes them. The transactions here are small (a point, a series point, the points written
// again after a new connection in one), so the log passes the bound by one of them at most, unless a
// reader elsewhere holds a snapshot for long and the checkpoint cannot finish. The database keeps
// the room its log and index need free on the partition (KeepRoomForTheLog): what cannot grow then
// is a series, not the log, and the points go on being written.
//
// Files made by others: before every open, the database file and its "-wal" and "-shm" files that
// exist are checked by the ownership rule (skolt/ownership.hpp). One that another user made, or that
// others may read or write, fails the open with the rule's text: the database is neither read nor
// written, and SQLite (which, run by root, gives the companions the database file's owner) makes
// nothing beside it. A link is followed when the deployment made it: what it leads to is checked,
// and the companions next to that (where SQLite makes them).
#include "backend.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "skolt/ownership.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace juv::pesk::detail {
namespace {

constexpr mode_t kFilePermissions = 0660;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS datapoints ("
    " path TEXT PRIMARY KEY NOT NULL, type TEXT NOT NULL, value, timestamp INTEGER NOT NULL,"
    " quality INTEGER NOT NULL, flag INTEGER NOT NULL, source TEXT NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS telem_series ("
    " source TEXT NOT NULL, series TEXT NOT NULL, description TEXT NOT NULL,"
    " PRIMARY KEY (source, series)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS telem_points ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, source TEXT NOT NULL, series TEXT NOT NULL,"
    " timestamp INTEGER NOT NULL, type TEXT NOT NULL, value);"
    "CREATE INDEX IF NOT EXISTS telem_points_series ON telem_points (source, series, id);";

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

 private:
  sqlite3_stmt* m_s;
};

std::string FloatText(double value, bool single) {
  char buffer[64];
  const auto r = single ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(value))
                        : std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, r.ptr);
}

// What the write-ahead log may hold before a checkpoint, and what its file is cut back to after one:
// an eighth of what the partition has free when the database is opened, from kWalLeast (on a
// partition of a megabyte) to kWalMost (SQLite's own, 1000 pages of 4 KiB). A checkpoint costs two
// syncs of the disk in the write that makes it: where there is room, no more often than SQLite's.
constexpr std::uintmax_t kWalLeast = 256 * 1024;
constexpr std::uintmax_t kWalMost = 4 * 1024 * 1024;
// A frame of the log: a page and its header.
constexpr int kWalFrameHeader = 24;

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

// The identity of what the path leads to; empty with errno set when it cannot be looked at.
std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &st) != 0) return std::nullopt;
  FileIdentity id;
  id.device = makedev(st.stx_dev_major, st.stx_dev_minor);
  id.inode = st.stx_ino;
  if (st.stx_mask & STATX_BTIME) id.born = st.stx_btime.tv_sec * 1'000'000'000LL + st.stx_btime.tv_nsec;
  return id;
}

// Beyond the log's bound: a transaction's frames and the index (32 KiB for up to 4,000 frames), with
// room to spare; what the database leaves free on its partition is the bound and this
// (KeepRoomForTheLog); and the least it leaves, however large the log and index are already.
constexpr std::uintmax_t kRoomBeyondTheLog = 192 * 1024;
constexpr std::uintmax_t kRoomLeast = 64 * 1024;

// The folder of a file's path.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// An exclusive flock on a folder, polled until a deadline; none when the folder cannot be locked
// (a file system without flock), which only the rare removal of a file that went relies on.
class FolderLock {
 public:
  // False when another holds it still at the deadline.
  bool Take(const std::string& folder, std::chrono::steady_clock::time_point deadline) {
    m_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd < 0) return true;
    for (;;) {
      if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno != EWOULDBLOCK && errno != EINTR) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~FolderLock() {
    if (m_fd >= 0) ::close(m_fd);  // releases the flock
  }

 private:
  int m_fd = -1;
};

// The progress handler's period, in virtual-machine steps: a look at the clock at every point where
// a statement may be interrupted (its loops and jumps, between the reads of a slow disk); a statement
// of ours takes a few tens of steps.
constexpr int kProgressSteps = 1;

class SqliteBackend final : public Backend {
 public:
  SqliteBackend(std::string file, bool makeFolders) : m_file(std::move(file)), m_makeFolders(makeFolders) {}
  ~SqliteBackend() override { Close(); }

  bool IsConnected() const noexcept override { return m_db != nullptr && !m_broken; }

  // A lock held elsewhere is waited for until the deadline, but not at all while failing: a lock
  // held for long would otherwise hold every caller for the time-out.
  void SetFailing(bool failing) override { m_failing = failing; }

  bool Exists(const std::string& path) override {
    Open();
    sqlite3_stmt* s = m_exists.get();
    StepGuard guard(s);
    BindText(s, 1, path);
    const int rc = Step(s, "cannot look up point '" + path + "'");
    return rc == SQLITE_ROW;
  }

  PykPeskRecord Read(const std::string& path) override {
    Open();
    sqlite3_stmt* s = m_read.get();
    StepGuard guard(s);
    BindText(s, 1, path);
    PykPeskRecord record;
    if (Step(s, "cannot read point '" + path + "'") != SQLITE_ROW) return record;
    record.type = ColumnText(s, 0);
    record.value = ColumnValue(s, 1, record.type);
    record.timestamp = sqlite3_column_int64(s, 2);
    record.quality = sqlite3_column_int(s, 3);
    record.flag = sqlite3_column_int(s, 4) != 0;
    record.source = ColumnText(s, 5);
    return record;
  }

  std::string Create(const std::string& path, const PykPeskRecord& record) override {
    Open();
    Insert(path, record, "cannot create point '" + path + "'");
    return TypeOf(path);
  }

  std::string Write(const std::string& path, const PykPeskRecord& record) override {
    Open();
    if (Update(m_update, path, record, "cannot write point '" + path + "'")) return {};
    const std::string type = TypeOf(path);
    return type.empty() ? kMissing : type;
  }

  // Called by the hook of a new connection only (Open runs it), within Together.
  Restored Restore(const std::string& path, const PykPeskRecord& record) override {
    const std::string what = "cannot write point '" + path + "' again";
    if (Insert(path, record, what)) return Restored::Created;
    return Update(m_restore, path, record, what) ? Restored::Overwritten : Restored::Left;
  }

  void Together(const std::function<void()>& f) override {
    Exec("BEGIN IMMEDIATE", "cannot begin writing the points again");
    try {
      f();
      Exec("COMMIT", "cannot commit the points written again");
    } catch (...) {
      if (m_db && !sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  void DeclareSeries(const std::string& source, const std::string& series, const std::string& description) override {
    Open();
    sqlite3_stmt* s = m_declare.get();
    StepGuard guard(s);
    BindText(s, 1, source);
    BindText(s, 2, series);
    BindText(s, 3, description);
    Step(s, "cannot declare series '" + source + "/" + series + "'");
  }

  void AppendSeriesPoint(const std::string& source, const std::string& series, const SeriesRecord& point) override {
    Open();
    {
      sqlite3_stmt* s = m_append.get();
      StepGuard guard(s);
      BindText(s, 1, source);
      BindText(s, 2, series);
      sqlite3_bind_int64(s, 3, point.timestamp);
      BindText(s, 4, point.type);
      PykPeskRecord r;
      r.type = point.type;
      r.value = point.value;
      BindValue(s, 5, r);
      Step(s, "cannot append to series '" + source + "/" + series + "'");
    }
    // Keep the newest points; pruning every 100th insert bounds the table at retention + 100.
    if (++m_appends % 100 == 0) {
      sqlite3_stmt* s = m_prune.get();
      StepGuard guard(s);
      BindText(s, 1, source);
      BindText(s, 2, series);
      sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(kSeriesRetention));
      Step(s, "cannot prune series '" + source + "/" + series + "'");
    }
  }

  std::vector<SeriesRecord> ReadSeries(const std::string& source, const std::string& series,
                                       std::size_t limit) override {
    Open();
    sqlite3_stmt* s = m_series.get();
    StepGuard guard(s);
    BindText(s, 1, source);
    BindText(s, 2, series);
    sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(limit));
    std::vector<SeriesRecord> points;
    while (Step(s, "cannot read series '" + source + "/" + series + "'") == SQLITE_ROW) {
      SeriesRecord p;
      p.timestamp = sqlite3_column_int64(s, 0);
      p.type = ColumnText(s, 1);
      p.value = ColumnValue(s, 2, p.type);
      points.push_back(std::move(p));
    }
    return {points.rbegin(), points.rend()};
  }

 private:
  [[noreturn]] void Fail(const std::string& what, int rc) {
    const int primary = rc & 0xff;
    const std::string reason =
        primary == SQLITE_INTERRUPT ? LateText() : m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
    const std::string text = "pesk database '" + m_file + "': " + what + ": " + reason;
    // A value the database refuses is the caller's fault, not the database's.
    if (primary == SQLITE_CONSTRAINT || primary == SQLITE_TOOBIG || primary == SQLITE_MISMATCH) {
      throw PykPeskException(text);
    }
    // A database that is merely busy, or slow, stays open. Anything else is closed by the next
    // operation's Open: not here, since the statement that failed is still reset by its guard.
    if (primary != SQLITE_BUSY && primary != SQLITE_LOCKED && primary != SQLITE_INTERRUPT) m_broken = true;
    throw PykPeskUnavailable(text);
  }

  // SQLite's busy handler: true (wait and try again) while the deadline allows, in growing steps
  // as SQLite's own time-out does; false at once while failing or checking for writability.
  static int Busy(void* self, int count) {
    static constexpr int kStepsMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    auto& backend = *static_cast<SqliteBackend*>(self);
    if (backend.m_failing || backend.m_noWait) return 0;
    const auto left = backend.GetDeadline().at - std::chrono::steady_clock::now();
    if (left > std::chrono::steady_clock::duration::zero()) {
      const auto step = std::chrono::milliseconds(kStepsMs[std::min<std::size_t>(count, std::size(kStepsMs) - 1)]);
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, left));
      if (!backend.Late()) return 1;
    }
    // No try at or past the deadline: the lock is the reason, "database is locked", which the
    // progress handler leaves as it is.
    backend.m_lockGaveUp = true;
    return 0;
  }

  // SQLite's progress handler: interrupts the statement once the deadline has passed (but one that
  // ends because a lock was not had in time).
  static int Progress(void* self) {
    const auto& backend = *static_cast<const SqliteBackend*>(self);
    return backend.Late() && !backend.m_lockGaveUp ? 1 : 0;
  }

  // Creates the database file with kFilePermissions when it does not exist (SQLite would create it
  // 0644 less the umask). Errors are left to sqlite3_open_v2 to report.
  void CreateFile() const {
    const int fd = ::open(m_file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kFilePermissions);
    if (fd < 0) return;
    ::fchmod(fd, kFilePermissions);  // whatever the umask took away
    ::close(fd);
  }

  static bool IsFile(const std::string& name) { return name != ":memory:" && name.rfind("file:", 0) != 0; }

  // Makes the missing folders of the file's path, for the owner only. Errors are left to
  // sqlite3_open_v2 to report.
  void MakeFolders() const {
    for (std::size_t slash = m_file.find('/', 1); slash != std::string::npos; slash = m_file.find('/', slash + 1)) {
      ::mkdir(m_file.substr(0, slash).c_str(), 0700);
    }
  }

  // The ownership rule for one name: a link must have been made by the deployment (its own mode
  // means nothing), and the file that the name is, or leads to, must pass the whole rule. Empty when
  // it passes or does not exist; a file that cannot be looked at is left to SQLite to report.
  static std::string OwnerProblem(const std::string& path) {
    constexpr const char* kKind = "online database file";
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0) return {};
    if (S_ISLNK(entry.st_mode) && !vorn::common::MadeByTheDeployment(entry)) {
      return vorn::common::OwnershipProblem(kKind, path, entry);
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return vorn::common::OwnershipProblem(kKind, path, st);
  }

  // The path of the file itself (what a link leads to), beside which SQLite keeps its companions.
  std::string BaseFile() const {
    struct stat link {};
    if (::lstat(m_file.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(m_file.c_str(), nullptr), &std::free);
      if (resolved) return resolved.get();
    }
    return m_file;
  }

  // Throws PykPeskUnavailable with the ownership rule's text when the file or one of its companions
  // that exist was made by another user.
  void CheckOwners() const {
    const std::string base = BaseFile();
    for (const std::string& path : {m_file, base + "-wal", base + "-shm"}) {
      const std::string problem = OwnerProblem(path);
      if (!problem.empty()) throw PykPeskUnavailable("pesk database '" + m_file + "': " + problem);
    }
  }

  // True, once the file-change hook was told, when the path no longer leads to the file that the
  // connection has open; looked at no more often than kFileLook. A path that cannot be looked at
  // for another reason than its absence (a folder that may not be searched) is taken as unchanged.
  bool Moved() {
    if (!m_opened) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now < m_nextLook) return false;
    m_nextLook = now + kFileLook;
    const auto current = IdentityOf(m_file);
    if (current ? *current == *m_opened : errno != ENOENT && errno != ENOTDIR) {
      KeepRoomForTheLog();
      return false;
    }
    m_goneCompanions = m_companions;
    // Removed, or replaced: another process of the database may have made it anew already.
    FileChanged(m_opened->Text(),
                current ? "its file was removed or replaced under this process: another is at its path, which is used "
                          "from now on, and the points this process holds are written to it where it holds none of "
                          "them or an older value"
                        : "its file was removed or replaced under this process: none is at its path, a new database is "
                          "made there, and the points this process holds are written to it");
    return true;
  }

  // Removes the "-wal" and "-shm" of a file that went that are still beside the path (the same files
  // the connection had), under the folder's lock, which is held until the open after it is done.
  void RemoveGoneCompanions(FolderLock& lock) {
    if (m_goneCompanions.empty()) return;
    if (!lock.Take(FolderOf(BaseFile()), GetDeadline().at)) {
      throw PykPeskUnavailable("pesk database '" + m_file + "': cannot open: " + LateText() +
                               " (another process opens it after its file went)");
    }
    for (const auto& [path, identity] : m_goneCompanions) {
      const auto current = IdentityOf(path);
      if (!current || !(*current == identity)) continue;
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw PykPeskUnavailable("pesk database '" + m_file + "': cannot open: " + path +
                                 " belongs to the database file that went, whose pages SQLite would take for the new "
                                 "one's, and cannot be removed: " + std::strerror(errno) + "; remove it (rm " + path + ")");
      }
    }
  }

  // Notes the identity of the opened file and of its companions; false when the path led to another
  // file by then (replaced while it was opened).
  bool NoteIdentities() {
    m_opened.reset();
    m_companions.clear();
    if (!IsFile(m_file)) return true;
    int moved = 0;
    const auto opened = IdentityOf(m_file);
    if (!opened || sqlite3_file_control(m_db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved) {
      return false;
    }
    m_opened = opened;
    const std::string base = BaseFile();
    for (const char* suffix : {"-wal", "-shm"}) {
      if (const auto id = IdentityOf(base + suffix)) m_companions.emplace_back(base + suffix, *id);
    }
    m_nextLook = std::chrono::steady_clock::now() + kFileLook;
    return true;
  }

  // What the partition of the file has free (for this process's user); empty when it cannot be told.
  std::optional<std::uintmax_t> FreeRoom() const {
    struct statvfs partition {};
    if (!IsFile(m_file) || ::statvfs(FolderOf(BaseFile()).c_str(), &partition) != 0) return std::nullopt;
    return static_cast<std::uintmax_t>(partition.f_bavail) * partition.f_frsize;
  }

  // The write-ahead log bounded (see kWalLeast and the head of the file).
  void BoundTheLog() {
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

  // Keeps the database from taking the room its log and index need on the partition: its pages are
  // limited (max_page_count) to those it has and what the partition has free beyond what the log and
  // the index have yet to grow to (the log's bound and kRoomBeyondTheLog). A database that cannot grow fails the writes that
  // would grow it (a series that has not reached its length) as a full disk, and takes the rest (its
  // points, written in place); one whose log could not grow would take no write at all until room is
  // made (the log's frames could not be copied into the file, nor the log begin again). Set at the
  // open and at each look at the file; a limit that cannot be set leaves the one before.
  void KeepRoomForTheLog() {
    const auto room = FreeRoom();
    if (!room) return;
    const std::uintmax_t free = *room;
    const std::string base = BaseFile();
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

  void Open() {
    if (m_db && !m_broken && !Moved()) return;
    Close();
    FolderLock folderLock;
    if (IsFile(m_file)) {
      if (m_makeFolders) MakeFolders();
      CreateFile();
      CheckOwners();
      RemoveGoneCompanions(folderLock);
    }
    try {
      const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
      const int rc = sqlite3_open_v2(m_file.c_str(), &m_db, flags, nullptr);
      if (rc != SQLITE_OK) Fail("cannot open", rc);
      sqlite3_busy_handler(m_db, &SqliteBackend::Busy, this);
      sqlite3_progress_handler(m_db, kProgressSteps, &SqliteBackend::Progress, this);
      Exec("PRAGMA journal_mode=WAL", "cannot switch to WAL mode");
      BoundTheLog();
      Exec("PRAGMA synchronous=NORMAL", "cannot set the synchronous mode");
      Exec(kSchema, "cannot create the tables");
      CheckWritable();
      Prepare(m_exists, "SELECT 1 FROM datapoints WHERE path=?1");
      Prepare(m_read, "SELECT type, value, timestamp, quality, flag, source FROM datapoints WHERE path=?1");
      Prepare(m_type, "SELECT type FROM datapoints WHERE path=?1");
      Prepare(m_insert,
              "INSERT INTO datapoints (path, type, value, timestamp, quality, flag, source)"
              " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (path) DO NOTHING");
      Prepare(m_update,
              "UPDATE datapoints SET value=?1, timestamp=?2, quality=?3, flag=?4, source=?5"
              " WHERE path=?6 AND type=?7");
      Prepare(m_restore,
              "UPDATE datapoints SET value=?1, timestamp=?2, quality=?3, flag=?4, source=?5"
              " WHERE path=?6 AND type=?7 AND timestamp<?2");
      Prepare(m_declare,
              "INSERT INTO telem_series (source, series, description) VALUES (?1, ?2, ?3)"
              " ON CONFLICT (source, series) DO UPDATE SET description=excluded.description");
      Prepare(m_append, "INSERT INTO telem_points (source, series, timestamp, type, value) VALUES (?1, ?2, ?3, ?4, ?5)");
      Prepare(m_prune,
              "DELETE FROM telem_points WHERE source=?1 AND series=?2 AND id <= (SELECT id FROM telem_points"
              " WHERE source=?1 AND series=?2 ORDER BY id DESC LIMIT 1 OFFSET ?3)");
      Prepare(m_pageCount, "PRAGMA page_count");
      KeepRoomForTheLog();
      Prepare(m_series,
              "SELECT timestamp, type, value FROM telem_points WHERE source=?1 AND series=?2 ORDER BY id DESC LIMIT ?3");
      m_broken = false;
      if (!NoteIdentities()) {
        throw PykPeskUnavailable("pesk database '" + m_file +
                                 "': cannot open: the file was replaced by another while it was opened");
      }
      Connected();
      m_goneCompanions.clear();
    } catch (...) {
      // Half a connection is none: the next operation starts again from the file.
      Close();
      throw;
    }
  }

  // Fails when the file was opened read-only, or when the database answers the write lock with
  // read-only (its WAL or shared-memory file). Not waited for: a write lock held elsewhere (busy)
  // leaves the connection open as for any other operation.
  void CheckWritable() {
    if (sqlite3_db_readonly(m_db, "main") == 1) {
      throw PykPeskUnavailable("pesk database '" + m_file + "': the file cannot be written: " +
                               sqlite3_errstr(SQLITE_READONLY));
    }
    m_noWait = true;
    const int rc = sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    m_noWait = false;
    if ((rc & 0xff) == SQLITE_READONLY) Fail("the file cannot be written", rc);
    if (rc == SQLITE_OK || !sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
  }

  void Close() noexcept {
    for (Statement* s : {&m_exists, &m_read, &m_type, &m_insert, &m_update, &m_restore, &m_declare, &m_append, &m_prune,
                         &m_series, &m_pageCount}) {
      sqlite3_finalize(s->Handle());
      s->Handle() = nullptr;
    }
    if (m_db) sqlite3_close_v2(m_db);
    m_db = nullptr;
    m_broken = false;
    m_opened.reset();
    m_companions.clear();
  }

  void Exec(const char* sql, const char* what) {
    m_lockGaveUp = false;
    char* message = nullptr;
    const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &message);
    sqlite3_free(message);
    if (rc != SQLITE_OK) Fail(what, rc);
  }

  void Prepare(Statement& statement, const char* sql) {
    const int rc = sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement.Handle(), nullptr);
    if (rc != SQLITE_OK) Fail("cannot prepare a statement", rc);
  }

  int Step(sqlite3_stmt* s, const std::string& what) {
    m_lockGaveUp = false;
    const int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail(what, rc);
    return rc;
  }

  // The record as a new point unless the path has one (m_insert); true when inserted.
  bool Insert(const std::string& path, const PykPeskRecord& record, const std::string& what) {
    sqlite3_stmt* s = m_insert.get();
    StepGuard guard(s);
    BindText(s, 1, path);
    BindText(s, 2, record.type);
    BindValue(s, 3, record);
    sqlite3_bind_int64(s, 4, record.timestamp);
    sqlite3_bind_int(s, 5, record.quality);
    sqlite3_bind_int(s, 6, record.flag ? 1 : 0);
    BindText(s, 7, record.source);
    Step(s, what);
    return sqlite3_changes(m_db) == 1;
  }

  // The record over the point of its type by `statement` (m_update, or m_restore: only over an older
  // time stamp); true when written.
  bool Update(Statement& statement, const std::string& path, const PykPeskRecord& record, const std::string& what) {
    sqlite3_stmt* s = statement.get();
    StepGuard guard(s);
    BindValue(s, 1, record);
    sqlite3_bind_int64(s, 2, record.timestamp);
    sqlite3_bind_int(s, 3, record.quality);
    sqlite3_bind_int(s, 4, record.flag ? 1 : 0);
    BindText(s, 5, record.source);
    BindText(s, 6, path);
    BindText(s, 7, record.type);
    Step(s, what);
    return sqlite3_changes(m_db) == 1;
  }

  std::string TypeOf(const std::string& path) {
    sqlite3_stmt* s = m_type.get();
    StepGuard guard(s);
    BindText(s, 1, path);
    if (Step(s, "cannot look up point '" + path + "'") != SQLITE_ROW) return {};
    return ColumnText(s, 0);
  }

  static void BindText(sqlite3_stmt* s, int index, const std::string& text) {
    sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }

  // Integers and reals are stored natively, so that SQL sees numbers; the rest as text.
  void BindValue(sqlite3_stmt* s, int index, const PykPeskRecord& record) {
    switch (StorageKindOf(record.type)) {
      case StorageKind::Integer: {
        sqlite3_int64 v = 0;
        if (record.type == "bool") {
          v = record.value == "true" ? 1 : 0;
        } else {
          std::from_chars(record.value.data(), record.value.data() + record.value.size(), v);
        }
        sqlite3_bind_int64(s, index, v);
        return;
      }
      case StorageKind::Real: {
        double v = 0;
        std::from_chars(record.value.data(), record.value.data() + record.value.size(), v);
        sqlite3_bind_double(s, index, v);
        return;
      }
      case StorageKind::Text:
        BindText(s, index, record.value);
        return;
    }
  }

  static std::string ColumnText(sqlite3_stmt* s, int index) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, index));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, index))) : std::string();
  }

  static std::string ColumnValue(sqlite3_stmt* s, int index, const std::string& type) {
    const int columnType = sqlite3_column_type(s, index);
    switch (StorageKindOf(type)) {
      case StorageKind::Integer:
        if (columnType != SQLITE_INTEGER) break;
        if (type == "bool") return sqlite3_column_int64(s, index) ? "true" : "false";
        return std::to_string(sqlite3_column_int64(s, index));
      case StorageKind::Real:
        if (columnType != SQLITE_FLOAT && columnType != SQLITE_INTEGER) break;
        return FloatText(sqlite3_column_double(s, index), type == "float");
      case StorageKind::Text:
        break;
    }
    // Text, or a value that someone stored in another form: handed on as text for the typed reader
    // to accept or refuse.
    return ColumnText(s, index);
  }

  const std::string m_file;
  const bool m_makeFolders;  // the file's missing folders are made before an open
  bool m_failing = false;    // SetFailing
  bool m_noWait = false;     // a lock held elsewhere is not waited for (CheckWritable)
  bool m_lockGaveUp = false; // the statement under way stopped waiting for a lock at its deadline
  sqlite3* m_db = nullptr;
  bool m_broken = false;  // the connection failed: Open closes and opens it again
  std::uint64_t m_appends = 0;
  Statement m_exists, m_read, m_type, m_insert, m_update, m_restore, m_declare, m_append, m_prune, m_series, m_pageCount;
  int m_pageSize = 4096;                 // of the open database
  std::uintmax_t m_walBytes = kWalMost;  // the bound of its write-ahead log
  std::optional<FileIdentity> m_opened;  // the database file the connection has open (none: not a file)
  std::vector<std::pair<std::string, FileIdentity>> m_companions;      // its -wal and -shm at the open
  std::vector<std::pair<std::string, FileIdentity>> m_goneCompanions;  // of a file that went, until an open works
  std::chrono::steady_clock::time_point m_nextLook;                    // no look at the path before this
};

}  // namespace

std::unique_ptr<Backend> MakeSqliteBackend(const std::string& file, bool makeFolders) {
  return std::make_unique<SqliteBackend>(file, makeFolders);
}

}  // namespace juv::pesk::detail
