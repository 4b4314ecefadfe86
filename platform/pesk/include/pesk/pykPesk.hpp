// The online database pesk: typed data points addressed by URI ("pyk.pesk:///juv/cs/vorn/mon/state"),
// each holding its latest value with a time stamp, a quality, a flag and a source text.
//
// Backends, chosen by the database address (docs/online-database.md):
//  - SQLite (default): "sqlite:///path/file.db" (no query or fragment: refused) or a plain path (the
//    file's name as it stands); one database file shared by the
//    processes of a host, in WAL mode, created with permissions 0660; the default file is
//    PykPesk::DefaultAddress(). An existing file, "-wal" or "-shm" that another user made (the
//    ownership rule of skolt/ownership.hpp) is refused, unread and unwritten.
//  - Redis: "redis://host:port" or "redis://host:port/<db index>", through hiredis; a password
//    (and user) from the address ("redis://user:password@host:port"), or from an environment
//    variable or file the address names ("?password_env=VAR", "?password_file=/path", "&user="),
//    sent with AUTH on every new connection.
// Both store one record per point (type, value, time stamp, quality, flag, source) that the
// backend's own client reads (sqlite3, redis-cli).
//
// Types: bool, int32_t, uint32_t, int64_t, float, double, std::string, std::vector<float>,
// std::vector<double>. A point has the type it was created with; getting or writing it as another
// type throws PykPeskTypeError.
// URIs: scheme "pyk.pesk", no host, an absolute path of segments of letters, digits, '_', '-' and
// '.', no query or fragment; anything else throws PykPeskException naming the URI.
// Addresses are shown (in errors and log lines) with their credentials masked (MaskAddress).
//
// Failures of the database: an operation that cannot be done because of the database (unreachable,
// locked by another process, read-only, full, damaged, a server that refuses, too slow) throws
// PykPeskUnavailable naming the database and the reason; nothing is reported as written that was
// not, and nothing crashes. The connection is made on first use and again after a failure, at most
// once per kRetryInterval (in between, operations fail at once); a Redis connection that breaks
// is made again once and the operation retried once before it fails.
// Deadline: every operation has one, the time-out from its call, for the whole of it: the wait for
// the client's operation before it (another thread's), the connection and its set-up (AUTH, the
// points created again), every statement and every byte of every reply. An operation past it fails
// with "no answer within <n> ms" as any failure of the database (a Redis connection is closed, since
// its reply may still come). While the database fails, the deadline is kOutagePatience when the
// time-out is longer, and an operation does not wait for a SQLite lock held elsewhere at all, so
// that a failing database does not hold up its callers. PykPeskWaitBudget bounds the waits of
// several operations of one thread together. Only what the kernel does in one call is not cut
// short: the resolution of a host name, and a read or sync of a SQLite file on a stalled disk.
// Every failed operation is counted (GetFailures); the
// process logs, per database, one ERROR when the database starts failing, a WARN at the 10th,
// 100th, ... failed operation, and one INFO when a write begun during the outage goes through (one
// begun before it, with the whole time-out, shows no more than a slow database). A database that
// takes some writes and not others (a full disk takes a write that fits the file's pages) fails
// again soon after it worked: an outage that begins within kRelapseWindow of the end of the one
// before is a relapse, logged at WARN with its end at the 1st, 10th, 100th ... relapse in a row
// only, and once the database has then taken writes for kRelapseWindow without a failure, one INFO
// says so: a flapping database costs a few lines, not two a write.
// Points held: the client remembers every point it has created, got or written, with the record
// last written or read; after every new connection (a Redis server that restarted empty, a SQLite
// file that was replaced) each of them that is missing is created again with that record.
// Threads: a PykPesk and its data points may be used from any thread; operations on one client
// are serialised by its mutex. Separate clients (processes) share the database.
#pragma once

#include "network/uri.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace juv::pesk {

// Nanoseconds since 1970-01-01T00:00:00 UTC.
using PykPeskTimestamp = std::int64_t;

// Quality of a written value.
enum class PykPeskDpQuality : std::int32_t { GOOD = 0, UNCERTAIN = 1, BAD = 2 };

class PykPeskException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A point exists with another type than the one asked for.
class PykPeskTypeError : public PykPeskException {
 public:
  using PykPeskException::PykPeskException;
};

// The database could not do the operation: unreachable, locked, read-only, full, damaged or
// refusing. Trying again later may succeed.
class PykPeskUnavailable : public PykPeskException {
 public:
  using PykPeskException::PykPeskException;
};

// The failures of one database address in this process (shared by all its clients).
struct PykPeskFailures {
  bool failing = false;             // the last operation that reached the database failed
  std::uint64_t failed = 0;         // operations failed since the process started
  std::uint64_t failedNow = 0;      // operations failed since the database last worked
  std::uint64_t outages = 0;        // times the database started failing
};

class PykPeskUtil {
 public:
  // The system clock now, as a pesk time stamp.
  static PykPeskTimestamp Now() noexcept;
};

// The value types of points: their stored type name and canonical text (also what Redis stores).
template <class T>
struct PykPeskType;  // no definition: an unsupported type does not compile

#define PYK_PESK_TYPE(T, NAME)                          \
  template <>                                           \
  struct PykPeskType<T> {                               \
    static constexpr const char* kName = NAME;          \
    static std::string ToText(const T& value);          \
    static bool FromText(const std::string& text, T& out); \
  }
PYK_PESK_TYPE(bool, "bool");
PYK_PESK_TYPE(std::int32_t, "int32");
PYK_PESK_TYPE(std::uint32_t, "uint32");
PYK_PESK_TYPE(std::int64_t, "int64");
PYK_PESK_TYPE(float, "float");
PYK_PESK_TYPE(double, "double");
PYK_PESK_TYPE(std::string, "string");
PYK_PESK_TYPE(std::vector<float>, "float[]");
PYK_PESK_TYPE(std::vector<double>, "double[]");
#undef PYK_PESK_TYPE

// One stored record in its untyped form.
struct PykPeskRecord {
  std::string type;
  std::string value;  // canonical text of the value
  PykPeskTimestamp timestamp = 0;
  std::int32_t quality = 0;
  bool flag = false;
  std::string source;
};

// What a read gives back.
template <class T>
struct PykPeskValue {
  T value{};
  PykPeskTimestamp timestamp = 0;
  PykPeskDpQuality quality = PykPeskDpQuality::GOOD;
  bool flag = false;
  std::string source;
};

namespace detail {
class Connection;
}

// The time that the database operations of the calling thread may wait, in all, while the budget
// lives: a handler of a command opens one, so that it waits on the database at most that long
// however many operations it makes. Each operation's deadline is then the earlier of its own and
// the end of what is left; once nothing is left, an operation fails at once with PykPeskUnavailable
// ("...: not tried: the operations of this command waited <n> ms for the database, all they may"),
// without reaching the database and without counting as its failure. Budgets nest: an inner one
// takes from the outer one too.
// Threads: the budget belongs to the thread that made it; made and destroyed in one scope.
class PykPeskWaitBudget {
 public:
  explicit PykPeskWaitBudget(std::chrono::milliseconds budget);
  ~PykPeskWaitBudget();
  PykPeskWaitBudget(const PykPeskWaitBudget&) = delete;
  PykPeskWaitBudget& operator=(const PykPeskWaitBudget&) = delete;

  // What is left to the calling thread's operations (of the innermost budget and those around it);
  // nullptr when the thread has none.
  static const PykPeskWaitBudget* Current() noexcept;
  std::chrono::steady_clock::duration Left() const noexcept;
  std::chrono::milliseconds Budget() const noexcept { return m_budget; }

 private:
  friend class detail::Connection;
  // Takes the time an operation waited from the thread's budgets.
  static void Spend(std::chrono::steady_clock::duration waited) noexcept;

  const std::chrono::milliseconds m_budget;
  std::chrono::steady_clock::duration m_left;
  PykPeskWaitBudget* const m_outer;
};

namespace detail {
class Backend;
class Health;

// An operation's deadline: when it ends, and the time it was given (for the failure's text); and
// the outage under way when it began (0: none), which only such an operation can end.
struct Deadline {
  std::chrono::steady_clock::time_point at;
  std::chrono::milliseconds allowed{0};
  std::uint64_t outage = 0;
};

// The connection a client and its points share.
class Connection {
 public:
  Connection(std::string address, std::chrono::milliseconds timeout);
  ~Connection();
  bool Exists(const std::string& path);
  // Empty type when the point does not exist. `hold`: a point that exists is held (see PykPesk).
  PykPeskRecord Read(const std::string& path, bool hold = false);
  // Creates the point unless it exists; returns the type it has afterwards. The point is held
  // when it has the record's type.
  std::string Create(const std::string& path, const PykPeskRecord& record);
  // Writes the record over an existing point of the same type (throws otherwise) and holds it.
  void Write(const std::string& uri, const std::string& path, const PykPeskRecord& record);
  // The address as given, and as it may be shown (credentials masked).
  const std::string& Address() const noexcept { return m_address; }
  const std::string& ShownAddress() const noexcept { return m_shown; }
  PykPeskFailures GetFailures() const;
  // What an attempt does: only a write that goes through shows that a failing database works
  // again (a read-only or full database still answers reads).
  enum class Access { Read, Write };
  // Runs f(backend) under the mutex as one attempt on the database (for the library's own users of
  // the backend), within one deadline from the call (the wait for the mutex included): refused at
  // once while a new connection may not be tried yet or when the thread's wait budget is spent,
  // made with the patience of the database's state, counted.
  template <class F>
  auto Use(Access access, F&& f) {
    const auto start = std::chrono::steady_clock::now();
    const Deadline deadline = DeadlineFrom(start);
    const Waited waited(start);
    std::unique_lock lock(m_mutex, std::defer_lock);
    if (!lock.try_lock_until(deadline.at)) Busy(deadline);
    BeforeAttempt(deadline);
    try {
      if constexpr (std::is_void_v<decltype(f(*m_backend))>) {
        f(*m_backend);
        AfterAttempt(access, deadline, nullptr);
      } else {
        auto result = f(*m_backend);
        AfterAttempt(access, deadline, nullptr);
        return result;
      }
    } catch (const PykPeskUnavailable& e) {
      AfterAttempt(access, deadline, &e);
      throw;
    } catch (...) {
      AfterAttempt(access, deadline, nullptr);  // the database answered: the fault is the caller's
      throw;
    }
  }

 private:
  // Takes the time an operation waited, from its start, from the thread's wait budget.
  class Waited {
   public:
    explicit Waited(std::chrono::steady_clock::time_point start) noexcept : m_start(start) {}
    ~Waited();
    Waited(const Waited&) = delete;
    Waited& operator=(const Waited&) = delete;

   private:
    std::chrono::steady_clock::time_point m_start;
  };
  // The deadline of an operation called at `start`: the time-out, or the outage's patience, or what
  // is left of the thread's budget; throws when nothing is left.
  Deadline DeadlineFrom(std::chrono::steady_clock::time_point start) const;
  // The client's operation before this one held the connection past this one's deadline: counted
  // as a failure, thrown.
  [[noreturn]] void Busy(const Deadline& deadline);
  // Under m_mutex.
  void BeforeAttempt(const Deadline& deadline);
  void AfterAttempt(Access access, const Deadline& deadline, const PykPeskUnavailable* failure);
  // The hook of a new connection: creates again every held point that is missing.
  void Restore(Backend& backend);

  const std::string m_address;
  const std::string m_shown;
  const std::chrono::milliseconds m_timeout;  // of every operation
  const std::shared_ptr<Health> m_health;  // of the address, shared by the process's clients
  std::timed_mutex m_mutex;                // serialises every use of m_backend and guards below
  std::unique_ptr<Backend> m_backend;
  bool m_backendFailing = false;                            // what m_backend was last told
  std::chrono::steady_clock::time_point m_nextConnect{};   // no new connection before this
  std::unordered_map<std::string, PykPeskRecord> m_held;   // path -> record last written or read
};

// The counts at which a failure that repeats is logged again: 1, 10, 100, ...
constexpr bool IsLogCount(std::uint64_t n) noexcept {
  while (n >= 10 && n % 10 == 0) n /= 10;
  return n == 1;
}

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
