// The connection that a pesk client and its points share: one backend (the database behind the
// address), the deadline of each operation on it, the wait budget of a thread's operations, and the
// points the client holds.
//
// Deadline: every operation has one, the time-out from its call, for the whole of it: the wait for
// the client's operation before it (another thread's), the connection and its set-up (AUTH, the
// points created again), every statement and every byte of every reply. An operation past it fails
// with PykPeskUnavailable ("no answer within <n> ms") as any failure of the database. While the
// database fails, the deadline is PykPesk::kOutagePatience when the time-out is longer, and an
// operation does not wait for a SQLite lock held elsewhere at all, so that a failing database does
// not hold up its callers. PykPeskWaitBudget bounds the waits of several operations of one thread
// together.
// Connecting: on first use, and again after a failure, at most once per PykPesk::kRetryInterval (in
// between, operations fail at once, "not connected, the last attempt failed less than 100 ms ago").
// A connection that an operation's deadline cut short (a loaded host, where opening a file and
// writing the points held again take longer than the 200 ms an operation gets during an outage) is
// made next behind the callers, on a thread of its own, within PykPesk::kConnectPatience (or the
// time-out when longer): made within each operation's deadline, every attempt would begin anew and
// none would end. Meanwhile operations fail at once ("not connected, a new connection is being
// made: ..."); the one after it uses the connection. The client, when it goes, ends that attempt.
// Failures: each failed operation is counted and logged by the address's health (health.hpp), which
// the process's clients of the address share; only a write begun during an outage ends it.
// Points held: the connection remembers every point it has created, got or written, with the record
// last written or read; after every new connection (a Redis server that restarted empty or from an
// old copy, a SQLite file that was removed or replaced) each of them is written again with that
// record where it is missing, or holds an older time stamp with the same type (a newer one, written
// by another client since, is left), all in one transaction where the backend has them.
// A database file removed or replaced under the process is found within kFileLook of the
// connection's next operation (backend.hpp) and said once per process (health.hpp).
// Threads: any thread; operations are serialised by the connection's mutex, waited for only until
// the operation's deadline.
#pragma once

#include "pesk/deadlineMutex.hpp"
#include "pesk/errors.hpp"
#include "pesk/values.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>

namespace juv::pesk {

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
    if (m_connectingBehind.load()) ConnectingBehind();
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
  // A connection is being made behind the callers: counted as a failure, thrown.
  [[noreturn]] void ConnectingBehind();
  // Under m_mutex: starts the connection behind the callers (false: no thread could be had).
  bool StartConnectingBehind();
  // The connector thread's work: the connection made under m_mutex within the patience.
  void ConnectBehind();
  // Under m_mutex.
  void BeforeAttempt(const Deadline& deadline);
  void AfterAttempt(Access access, const Deadline& deadline, const PykPeskUnavailable* failure);
  // The hook of a new connection: writes again every held point that is missing, or older there.
  void Restore(Backend& backend);

  const std::string m_address;
  const std::string m_shown;
  const std::chrono::milliseconds m_timeout;  // of every operation
  const std::shared_ptr<Health> m_health;  // of the address, shared by the process's clients
  DeadlineMutex m_mutex;                   // serialises every use of m_backend and guards below
  std::unique_ptr<Backend> m_backend;
  bool m_backendFailing = false;                            // what m_backend was last told
  std::chrono::steady_clock::time_point m_nextConnect{};   // no new connection before this
  std::unordered_map<std::string, PykPeskRecord> m_held;   // path -> record last written or read
  bool m_fileChanged = false;  // the backend found its file removed or replaced: said, not by Restore
  bool m_attemptConnects = false;  // the attempt under way began without a connection
  bool m_cutShort = false;         // the last connection attempted ran out of its time
  std::atomic<bool> m_connectingBehind{false};  // m_connector makes a connection (set under m_mutex)
  std::thread m_connector;                       // joined before the next one starts, and at the end
};

}  // namespace detail
}  // namespace juv::pesk
