// The storage behind a pesk client: one per database kind. Used by detail::Connection only, under
// its mutex; a backend connects on first use and again after a failure.
//
// Failures of the database itself (unreachable, locked, read-only, full, damaged, refusing) throw
// PykPeskUnavailable naming the database and the reason; they never leave the backend in a state
// that a later call could trip over: a connection that failed is closed at the start of the next
// operation, which connects afresh. After every successful (re)connection the backend calls the
// hook set by SetOnConnect (Connection uses it to write again the points it holds, with Restore); a
// hook that throws leaves the backend unconnected.
//
// A database that is a file (SQLite) is looked at, at most once per kFileLook, at the start of an
// operation: when the path no longer leads to the file the connection has open (removed, or
// replaced by another file), the backend calls the hook set by SetOnFileChange once with what it
// found, closes that connection and opens the path afresh within the same operation.
//
// Deadline: Connection sets one before every operation (SetDeadline), and before a connection it
// makes behind its callers (Connect). Every wait of the operation ends by it: making the connection,
// its set-up and hook, each command and each byte of its reply, a lock held by another process, a
// statement that runs long. An operation past it throws PykPeskUnavailable with LateText ("no answer
// within <n> ms"). Abandon, from any thread, ends them as the deadline would (the connection
// made behind the callers, when the client goes).
#pragma once

#include "pesk/connection.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace juv::pesk::detail {

// One point of a telemetry series as stored.
struct SeriesRecord {
  PykPeskTimestamp timestamp = 0;
  std::string type;
  std::string value;  // canonical text
};

class Backend {
 public:
  virtual ~Backend() = default;

  // True while a connection is open and has not failed (false before the first use).
  virtual bool IsConnected() const noexcept = 0;
  // While the database fails, operations wait for nothing that is held elsewhere (a SQLite lock).
  virtual void SetFailing(bool failing) = 0;
  void SetOnConnect(std::function<void(Backend&)> hook) { m_onConnect = std::move(hook); }
  // identity: of the file that went ("<device>:<inode>:<birth>"); text: what became of it and what
  // follows, for the line that says so ("its file was removed under this process; ...").
  using FileChangeHook = std::function<void(const std::string& identity, const std::string& text)>;
  void SetOnFileChange(FileChangeHook hook) { m_onFileChange = std::move(hook); }
  // The deadline of the operations that follow (until the next call).
  void SetDeadline(const Deadline& deadline) noexcept { m_deadline = deadline; }
  // Ends the waits of the operation under way, and of every one after, as if past its deadline.
  void Abandon() noexcept { m_abandoned.store(true, std::memory_order_relaxed); }

  // Makes a connection where there is none (or a failed one, or one to a file that went), within the
  // deadline, as an operation does first; throws as an operation does.
  virtual void Connect() = 0;

  virtual bool Exists(const std::string& path) = 0;
  // Type empty when the point does not exist.
  virtual PykPeskRecord Read(const std::string& path) = 0;
  // Inserts the record unless the path exists; returns the stored type afterwards.
  virtual std::string Create(const std::string& path, const PykPeskRecord& record) = 0;
  // Overwrites value, time stamp, quality, flag and source of a point of the record's type. Returns
  // the empty text when written, else the stored type ("" + missing is reported as kMissing).
  virtual std::string Write(const std::string& path, const PykPeskRecord& record) = 0;
  // A point held by the client, written again after a new connection: created with the record when
  // missing, overwritten when it has the record's type and an older time stamp, else left (newer,
  // or of another type). In one step, however many processes restore the same point.
  enum class Restored { Left, Created, Overwritten };
  virtual Restored Restore(const std::string& path, const PykPeskRecord& record) = 0;
  // Runs f with the restores of a new connection in one transaction where the database has them
  // (SQLite: one commit, not one per point).
  virtual void Together(const std::function<void()>& f) { f(); }
  // Every point a client holds, restored as Restore does, in one batch: within Together here; a
  // backend that can send them all before it reads the first answer does so (Redis: one wait for the
  // server in all, not one per point). Throws as Restore does, after the batch, for the first point
  // refused.
  struct RestoredCounts {
    std::size_t created = 0;
    std::size_t overwritten = 0;
    void Add(Restored r) {
      created += r == Restored::Created ? 1 : 0;
      overwritten += r == Restored::Overwritten ? 1 : 0;
    }
  };
  virtual RestoredCounts RestoreAll(const std::unordered_map<std::string, PykPeskRecord>& points) {
    RestoredCounts counts;
    Together([&] {
      for (const auto& [path, record] : points) counts.Add(Restore(path, record));
    });
    return counts;
  }

  // Telemetry series: the description of a series, and its points (oldest first, the last
  // `limit`). A series keeps its newest kSeriesRetention points.
  virtual void DeclareSeries(const std::string& source, const std::string& series, const std::string& description) = 0;
  virtual void AppendSeriesPoint(const std::string& source, const std::string& series, const SeriesRecord& point) = 0;
  virtual std::vector<SeriesRecord> ReadSeries(const std::string& source, const std::string& series,
                                               std::size_t limit) = 0;

 protected:
  // Runs the hook after a connection was made; the caller closes the connection when it throws.
  void Connected() {
    if (m_onConnect) m_onConnect(*this);
  }
  void FileChanged(const std::string& identity, const std::string& text) {
    if (m_onFileChange) m_onFileChange(identity, text);
  }
  const Deadline& GetDeadline() const noexcept { return m_deadline; }
  bool Late() const noexcept {
    return m_abandoned.load(std::memory_order_relaxed) || std::chrono::steady_clock::now() >= m_deadline.at;
  }
  // The reason of an operation past its deadline.
  std::string LateText() const { return "no answer within " + std::to_string(m_deadline.allowed.count()) + " ms"; }

 private:
  std::function<void(Backend&)> m_onConnect;
  FileChangeHook m_onFileChange;
  Deadline m_deadline;
  std::atomic<bool> m_abandoned{false};
};

inline constexpr const char* kMissing = "\x01missing";
inline constexpr std::size_t kSeriesRetention = 10000;
// How often, at most, a database file is looked at for whether it is still the one at its path.
inline constexpr std::chrono::milliseconds kFileLook{1000};

// makeFolders: the folders of the file are made (0700) when missing.
std::unique_ptr<Backend> MakeSqliteBackend(const std::string& file, bool makeFolders);
std::unique_ptr<Backend> MakeRedisBackend(const std::string& address);

// How a backend stores a value of the type (values.cpp): SQLite as an integer, a real or text.
enum class StorageKind { Integer, Real, Text };
StorageKind StorageKindOf(const std::string& type);

}  // namespace juv::pesk::detail
