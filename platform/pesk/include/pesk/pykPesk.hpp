// The online database pesk: typed data points addressed by URI ("pyk.pesk:///juv/cs/vorn/mon/state"),
// each holding its latest value with a time stamp, a quality, a flag and a source text.
//
// Backends, chosen by the database address (docs/online-database.md, address.hpp):
//  - SQLite (default): "sqlite:///path/file.db" (no query or fragment: refused) or a plain path (the
//    file's name as it stands); one database file shared by the
//    processes of a host, in WAL mode, created with permissions 0660; the default file is
//    PykPesk::DefaultAddress(). An existing file, "-wal" or "-shm" that another user made (the
//    ownership rule of skolt/ownership.hpp) is refused, unread and unwritten. Its write-ahead log is
//    bounded (an eighth of the partition's free room, 256 KiB to 4 MiB), and the file keeps the room the log needs on its partition free, so that the
//    programs' points are written on a partition of about a megabyte. A file removed or replaced
//    under the process is found within a second of a client's next operation and said once; the
//    client then opens the path afresh (a new database where none is) and writes its points to it.
//  - Redis: "redis://host:port" or "redis://host:port/<db index>", through hiredis; a password
//    (and user) from the address ("redis://user:password@host:port"), or from an environment
//    variable or file the address names ("?password_env=VAR", "?password_file=/path", "&user="),
//    sent with AUTH on every new connection.
// Both store one record per point (type, value, time stamp, quality, flag, source) that the
// backend's own client reads (sqlite3, redis-cli).
//
// Types and texts: values.hpp. A point has the type it was created with; getting or writing it as
// another type throws PykPeskTypeError.
// URIs: scheme "pyk.pesk", no host, an absolute path of segments of letters, digits, '_', '-' and
// '.', no query or fragment; anything else throws PykPeskException naming the URI.
// Addresses are shown (in errors and log lines) with their credentials masked (MaskAddress).
//
// Failures of the database: an operation that cannot be done because of the database (unreachable,
// locked by another process, read-only, full, damaged, a server that refuses, too slow) throws
// PykPeskUnavailable naming the database and the reason; nothing is reported as written that was
// not, and nothing crashes. A Redis connection that breaks is made again once and the operation
// retried once before it fails. Each operation has one deadline, and a thread's operations may share
// a wait budget; a new connection that a deadline cut short is made next behind the operations; the
// client's points are held and made again on a new connection where they are missing (connection.hpp). Only what the kernel does in one call is not cut short: the resolution
// of a host name, and a read or sync of a SQLite file on a stalled disk.
// Every failed operation is counted (GetFailures); the process logs, per database, one ERROR when
// the database starts failing, a WARN at the 10th, 100th, ... failed operation, and one INFO when a
// write begun during the outage goes through; a database that fails again within kRelapseWindow of
// working again costs a few lines, not two a write (health.hpp).
// Threads: a PykPesk and its data points may be used from any thread; operations on one client
// are serialised by its connection. Separate clients (processes) share the database.
#pragma once

#include "network/uri.hpp"
#include "pesk/connection.hpp"
#include "pesk/errors.hpp"
#include "pesk/values.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace juv::pesk {

namespace detail {
// The point path of a pesk URI ("/juv/cs/vorn/mon/state"); throws PykPeskException when malformed.
std::string PathOf(const network::uri& uri);
[[noreturn]] void ThrowTypeError(const network::uri& uri, const std::string& stored, const char* wanted);
[[noreturn]] void ThrowBadValue(const network::uri& uri, const PykPeskRecord& record);
}  // namespace detail

// A typed handle on one point.
template <class T>
class PykPeskDataPoint {
 public:
  PykPeskDataPoint(std::shared_ptr<detail::Connection> connection, network::uri uri, std::string path)
      : m_connection(std::move(connection)), m_uri(std::move(uri)), m_path(std::move(path)) {}

  const network::uri& GetUri() const noexcept { return m_uri; }

  // Stores the value with its time stamp, quality, flag and source (nullptr: none).
  void WriteValue(const T& value, PykPeskTimestamp timestamp = PykPeskUtil::Now(),
                  PykPeskDpQuality quality = PykPeskDpQuality::GOOD, bool flag = false,
                  const char* source = nullptr) {
    PykPeskRecord record;
    record.type = PykPeskType<T>::kName;
    record.value = PykPeskType<T>::ToText(value);
    record.timestamp = timestamp;
    record.quality = static_cast<std::int32_t>(quality);
    record.flag = flag;
    if (source) record.source = source;
    m_connection->Write(m_uri.string(), m_path, record);
  }

  // The stored value; throws when the point is gone or has another type.
  PykPeskValue<T> ReadValue() const {
    const PykPeskRecord record = m_connection->Read(m_path);
    if (record.type.empty()) throw PykPeskException("pesk data point '" + m_uri.string() + "' does not exist");
    if (record.type != PykPeskType<T>::kName) detail::ThrowTypeError(m_uri, record.type, PykPeskType<T>::kName);
    PykPeskValue<T> out;
    if (!PykPeskType<T>::FromText(record.value, out.value)) detail::ThrowBadValue(m_uri, record);
    out.timestamp = record.timestamp;
    out.quality = static_cast<PykPeskDpQuality>(record.quality);
    out.flag = record.flag;
    out.source = record.source;
    return out;
  }

 private:
  std::shared_ptr<detail::Connection> m_connection;
  network::uri m_uri;
  std::string m_path;
};

// A client of the online database.
class PykPesk {
 public:
  // address: see the backends above; empty means DefaultAddress(). Throws std::invalid_argument
  // naming the address when it is malformed; connects on first use.
  explicit PykPesk(const std::string& address = {}, std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
  ~PykPesk();
  PykPesk(const PykPesk&) = delete;
  PykPesk& operator=(const PykPesk&) = delete;

  // After a failed connection, the least time before the next attempt; while the database fails,
  // the deadline of an operation (when the time-out is longer).
  static constexpr std::chrono::milliseconds kRetryInterval{100};
  static constexpr std::chrono::milliseconds kOutagePatience{200};
  // The time a new connection is given when it is made behind the callers, after one that an
  // operation's deadline cut short (or the time-out, when longer).
  static constexpr std::chrono::seconds kConnectPatience{10};
  // An outage that begins within this time of the end of the one before is a relapse.
  static constexpr std::chrono::seconds kRelapseWindow{60};

  // The environment variable that names the database when the program's configuration does not.
  static constexpr const char* kAddressVariable = "PESK_DB";
  // The address used when none is given: the one set by SetDefaultAddress, else the environment
  // variable PESK_DB, else BuiltInAddress().
  static std::string DefaultAddress();
  // The database file of the running user's own when nothing names one: "vorn/pesk.db" in
  // $XDG_STATE_HOME (when it is an absolute path), else in ~/.local/state ($HOME, else the user's
  // home folder in the user data base). A client of this address makes the missing folders (0700).
  // Throws std::invalid_argument when the user has no home folder.
  static std::string BuiltInAddress();
  // Sets (non-empty) or clears (empty) the process's default address.
  static void SetDefaultAddress(const std::string& address);
  // The address as it may be shown: the password of a network address replaced by "***"
  // ("redis://admin:***@host:6379"; a user part without a password is masked whole), and so is the
  // value of every parameter but user, password_env and password_file ("?password=***"). An
  // address whose parts hold '@', '?' or '#' is masked under both readings (the credentials up to
  // its last '@', the parameters from each '?', '&' or '#'), so that no password shows either way.
  // A "sqlite://" address has no credentials (its file name may hold '@'); its query or fragment,
  // which it may not have, is masked as parameters are. A plain file path is shown as it stands.
  static std::string MaskAddress(const std::string& address);

  const std::string& GetAddress() const noexcept;
  // The failures of the client's database in this process.
  PykPeskFailures GetFailures() const;

  bool DataPointExists(const network::uri& uri);

  // The point's handle; empty when no point exists at the URI; PykPeskTypeError when it exists with
  // another type.
  template <class T>
  std::shared_ptr<PykPeskDataPoint<T>> GetDataPoint(const network::uri& uri) {
    const std::string path = detail::PathOf(uri);
    const PykPeskRecord record = m_connection->Read(path, /*hold=*/true);
    if (record.type.empty()) return nullptr;
    if (record.type != PykPeskType<T>::kName) detail::ThrowTypeError(uri, record.type, PykPeskType<T>::kName);
    return std::make_shared<PykPeskDataPoint<T>>(m_connection, uri, path);
  }

  // Creates the point with the value (time stamp now, quality GOOD, no flag, no source) and
  // returns its handle. A point that exists with the same type is returned as it is (its value is
  // not written); one with another type throws PykPeskTypeError.
  template <class T>
  std::shared_ptr<PykPeskDataPoint<T>> CreateDataPointByValue(const network::uri& uri, const T& value) {
    const std::string path = detail::PathOf(uri);
    PykPeskRecord record;
    record.type = PykPeskType<T>::kName;
    record.value = PykPeskType<T>::ToText(value);
    record.timestamp = PykPeskUtil::Now();
    const std::string type = m_connection->Create(path, record);
    if (type != PykPeskType<T>::kName) detail::ThrowTypeError(uri, type, PykPeskType<T>::kName);
    return std::make_shared<PykPeskDataPoint<T>>(m_connection, uri, path);
  }

  // The stored record of a point, whatever its type (empty type when there is none).
  PykPeskRecord ReadRecord(const network::uri& uri);

  // The connection the client's points share (for the platform's own libraries).
  const std::shared_ptr<detail::Connection>& GetConnection() const noexcept { return m_connection; }

 private:
  std::shared_ptr<detail::Connection> m_connection;
};

}  // namespace juv::pesk
