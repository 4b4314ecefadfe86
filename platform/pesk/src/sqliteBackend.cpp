// The SQLite backend's SQL (sqliteBackend.hpp): the operations and their statements, the open and
// its set-up, the failures, and the busy and progress handlers that hold every wait of an operation
// to its deadline.
//
// Tables: "datapoints" (a point per path: its type, its value, native for integers and reals and
// text for the rest, its time stamp, quality, flag and source), "telem_series" (a series'
// description) and "telem_points" (a series' points in the order written; a series keeps its newest
// kSeriesRetention, pruned every 100th point appended).
//
// Failures: a value the database refuses (constraint, too big, mismatch) is the caller's fault and
// throws PykPeskException; the rest throw PykPeskUnavailable naming the file and the reason, and
// all but a busy or slow database leave the connection to be closed by the next operation's Open.
#include "sqliteBackend.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <memory>
#include <thread>
#include <utility>

namespace juv::pesk::detail {
namespace {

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

std::string FloatText(double value, bool single) {
  char buffer[64];
  const auto r = single ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(value))
                        : std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, r.ptr);
}

// The progress handler's period, in virtual-machine steps: a look at the clock at every point where
// a statement may be interrupted (its loops and jumps, between the reads of a slow disk); a statement
// of ours takes a few tens of steps.
constexpr int kProgressSteps = 1;

}  // namespace

bool SqliteBackend::Exists(const std::string& path) {
  Open();
  sqlite3_stmt* s = m_exists.get();
  StepGuard guard(s);
  BindText(s, 1, path);
  const int rc = Step(s, "cannot look up point '" + path + "'");
  return rc == SQLITE_ROW;
}

PykPeskRecord SqliteBackend::Read(const std::string& path) {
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

std::string SqliteBackend::Create(const std::string& path, const PykPeskRecord& record) {
  Open();
  Insert(path, record, "cannot create point '" + path + "'");
  return TypeOf(path);
}

std::string SqliteBackend::Write(const std::string& path, const PykPeskRecord& record) {
  Open();
  if (Update(m_update, path, record, "cannot write point '" + path + "'")) return {};
  const std::string type = TypeOf(path);
  return type.empty() ? kMissing : type;
}

void SqliteBackend::DeclareSeries(const std::string& source, const std::string& series,
                                  const std::string& description) {
  Open();
  sqlite3_stmt* s = m_declare.get();
  StepGuard guard(s);
  BindText(s, 1, source);
  BindText(s, 2, series);
  BindText(s, 3, description);
  Step(s, "cannot declare series '" + source + "/" + series + "'");
}

void SqliteBackend::AppendSeriesPoint(const std::string& source, const std::string& series,
                                      const SeriesRecord& point) {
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

std::vector<SeriesRecord> SqliteBackend::ReadSeries(const std::string& source, const std::string& series,
                                                    std::size_t limit) {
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

void SqliteBackend::Fail(const std::string& what, int rc) {
  const int primary = rc & 0xff;
  const std::string reason =
      primary == SQLITE_INTERRUPT ? LateText() : m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
  const std::string text = "pesk database '" + m_file.Path() + "': " + what + ": " + reason;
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
int SqliteBackend::Busy(void* self, int count) {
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
int SqliteBackend::Progress(void* self) {
  const auto& backend = *static_cast<const SqliteBackend*>(self);
  return backend.Late() && !backend.m_lockGaveUp ? 1 : 0;
}

bool SqliteBackend::Moved() {
  SqliteFile::Change change;
  switch (m_file.LookAtThePath(change)) {
    case SqliteFile::Look::NotDue:
      return false;
    case SqliteFile::Look::InPlace:
      KeepRoomForTheLog();
      return false;
    case SqliteFile::Look::Gone:
      FileChanged(change.identity, change.text);
      return true;
  }
  return false;
}

void SqliteBackend::Open() {
  if (m_db && !m_broken && !Moved()) return;
  Close();
  FolderLock folderLock;  // held until the open is done
  if (m_file.IsFile() && !m_file.BeforeOpen(folderLock, GetDeadline().at)) {
    throw PykPeskUnavailable("pesk database '" + m_file.Path() + "': cannot open: " + LateText() +
                             " (another process opens it after its file went)");
  }
  try {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(m_file.Path().c_str(), &m_db, flags, nullptr);
    if (rc != SQLITE_OK) Fail("cannot open", rc);
    sqlite3_busy_handler(m_db, &SqliteBackend::Busy, this);
    sqlite3_progress_handler(m_db, kProgressSteps, &SqliteBackend::Progress, this);
    ExecOpening("PRAGMA journal_mode=WAL", "cannot switch to WAL mode");
    BoundTheLog();
    Exec("PRAGMA synchronous=NORMAL", "cannot set the synchronous mode");
    ExecOpening(kSchema, "cannot create the tables");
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
    if (!m_file.NoteIdentities(m_db)) {
      throw PykPeskUnavailable("pesk database '" + m_file.Path() +
                               "': cannot open: the file was replaced by another while it was opened");
    }
    Connected();
    m_file.ForgetGoneCompanions();
  } catch (...) {
    // Half a connection is none: the next operation starts again from the file.
    Close();
    throw;
  }
}

// Fails when the file was opened read-only, or when the database answers the write lock with
// read-only (its WAL or shared-memory file). Not waited for: a write lock held elsewhere (busy)
// leaves the connection open as for any other operation.
void SqliteBackend::CheckWritable() {
  if (sqlite3_db_readonly(m_db, "main") == 1) {
    throw PykPeskUnavailable("pesk database '" + m_file.Path() + "': the file cannot be written: " +
                             sqlite3_errstr(SQLITE_READONLY));
  }
  m_noWait = true;
  const int rc = sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  m_noWait = false;
  if ((rc & 0xff) == SQLITE_READONLY) Fail("the file cannot be written", rc);
  if (rc == SQLITE_OK || !sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

void SqliteBackend::Close() noexcept {
  for (Statement* s : {&m_exists, &m_read, &m_type, &m_insert, &m_update, &m_restore, &m_declare, &m_append, &m_prune,
                       &m_series, &m_pageCount}) {
    sqlite3_finalize(s->Handle());
    s->Handle() = nullptr;
  }
  if (m_db) sqlite3_close_v2(m_db);
  m_db = nullptr;
  m_broken = false;
  m_file.Forget();
}

void SqliteBackend::Exec(const char* sql, const char* what) {
  m_lockGaveUp = false;
  char* message = nullptr;
  const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &message);
  sqlite3_free(message);
  if (rc != SQLITE_OK) Fail(what, rc);
}

// Two connections that make a new file ready at once (two programs starting on a fresh database, or
// a writer and a reader) each read the file, then want its write lock: SQLite answers one of them
// busy at once, without its busy handler, since waiting could deadlock. That one's statement has then
// let its read go, so it is tried again, in the busy handler's steps, until the deadline.
void SqliteBackend::ExecOpening(const char* sql, const char* what) {
  for (int count = 0;; ++count) {
    m_lockGaveUp = false;
    char* message = nullptr;
    const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &message);
    sqlite3_free(message);
    if (rc == SQLITE_OK) return;
    if ((rc & 0xff) != SQLITE_BUSY || m_lockGaveUp || Busy(this, count) == 0) Fail(what, rc);
  }
}

void SqliteBackend::Prepare(Statement& statement, const char* sql) {
  const int rc = sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement.Handle(), nullptr);
  if (rc != SQLITE_OK) Fail("cannot prepare a statement", rc);
}

int SqliteBackend::Step(sqlite3_stmt* s, const std::string& what) {
  m_lockGaveUp = false;
  const int rc = sqlite3_step(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail(what, rc);
  return rc;
}

// The record as a new point unless the path has one (m_insert); true when inserted.
bool SqliteBackend::Insert(const std::string& path, const PykPeskRecord& record, const std::string& what) {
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
bool SqliteBackend::Update(Statement& statement, const std::string& path, const PykPeskRecord& record,
                           const std::string& what) {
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

std::string SqliteBackend::TypeOf(const std::string& path) {
  sqlite3_stmt* s = m_type.get();
  StepGuard guard(s);
  BindText(s, 1, path);
  if (Step(s, "cannot look up point '" + path + "'") != SQLITE_ROW) return {};
  return ColumnText(s, 0);
}

void SqliteBackend::BindText(sqlite3_stmt* s, int index, const std::string& text) {
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Integers and reals are stored natively, so that SQL sees numbers; the rest as text.
void SqliteBackend::BindValue(sqlite3_stmt* s, int index, const PykPeskRecord& record) {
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

std::string SqliteBackend::ColumnText(sqlite3_stmt* s, int index) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, index));
  return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, index))) : std::string();
}

std::string SqliteBackend::ColumnValue(sqlite3_stmt* s, int index, const std::string& type) {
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

std::unique_ptr<Backend> MakeSqliteBackend(const std::string& file, bool makeFolders) {
  return std::make_unique<SqliteBackend>(file, makeFolders);
}

}  // namespace juv::pesk::detail
