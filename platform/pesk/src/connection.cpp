// The connection a client and its points share: its deadline, its wait budget and the points it
// holds (connection.hpp).
#include "pesk/connection.hpp"

#include "address.hpp"
#include "backend.hpp"
#include "health.hpp"
#include "pesk/pykPesk.hpp"

#include "skolt/logger.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

namespace juv::pesk {
namespace detail {

// Carries out a client's point operations on one backend within a deadline, and keeps the points
// it holds so that a new connection can write them again. DeadlineFrom sets how long an operation
// may wait, BeforeAttempt decides whether it may go ahead, fails at once or leaves connecting to a
// background thread, and AfterAttempt records the outcome for the next one. Health is shared by
// address, while the retry time, m_cutShort and the held points belong to the connection. The wait
// budgets at the end form a per-thread chain that shortens deadlines and is charged for time
// waited.
Connection::Connection(std::string address, std::chrono::milliseconds timeout)
    : m_address(std::move(address)),
      m_shown(Masked(m_address)),
      m_timeout(timeout),
      m_health(HealthOf(m_address, m_shown)),
      m_backend(MakeBackend(m_address, timeout)) {
  m_backend->SetOnConnect([this](Backend& backend) { Restore(backend); });
  m_backend->SetOnFileChange([this](const std::string& identity, const std::string& text) {
    m_health->FileChanged(identity, text);
    m_fileChanged = true;
  });
}

// Abandon comes before the join: without it the destructor could block for the connector's whole
// patience.
Connection::~Connection() {
  if (m_connector.joinable()) {
    m_backend->Abandon();
    m_connector.join();
  }
}

PykPeskFailures Connection::GetFailures() const { return m_health->Get(); }

Connection::Waited::~Waited() { PykPeskWaitBudget::Spend(std::chrono::steady_clock::now() - m_start); }

// The smallest limit wins: with a time-out of 2000 ms, no outage and 300.2 ms of budget left,
// allowed is 301 ms. The outage number travels with the deadline so that Health ignores a success
// that began under another outage.
Deadline Connection::DeadlineFrom(std::chrono::steady_clock::time_point start) const {
  using std::chrono::milliseconds;
  const std::uint64_t outage = m_health->Outage();
  milliseconds allowed = outage != 0 ? std::min(m_timeout, PykPesk::kOutagePatience) : m_timeout;
  if (const PykPeskWaitBudget* budget = PykPeskWaitBudget::Current()) {
    const auto left = budget->Left();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      // Not the database's failure: this operation never reached it.
      throw PykPeskUnavailable("pesk database '" + m_shown +
                               "': not tried: the operations of this command waited " +
                               std::to_string(budget->Budget().count()) + " ms for the database, all they may");
    }
    // Rounded up, so that a budget's last microseconds still give an operation a try.
    allowed = std::min(allowed, std::chrono::ceil<milliseconds>(left));
  }
  return {start + allowed, allowed, outage};
}

void Connection::Busy(const Deadline& deadline) {
  const std::string text = "pesk database '" + m_shown + "': no answer within " +
                           std::to_string(deadline.allowed.count()) +
                           " ms: the client's operation before it still waits for the database";
  m_health->Failed(text);
  throw PykPeskUnavailable(text);
}

void Connection::ConnectingBehind() {
  const std::string text = "pesk database '" + m_shown +
                           "': not connected, a new connection is being made: it takes longer than an operation "
                           "may wait";
  m_health->Failed(text);
  throw PykPeskUnavailable(text);
}

void Connection::BeforeAttempt(const Deadline& deadline) {
  // The backend is told only when the state changes; while failing, it does not wait for locks
  // held elsewhere.
  const bool failing = m_health->Failing();
  if (failing != m_backendFailing) {
    m_backend->SetFailing(failing);
    m_backendFailing = failing;
  }
  m_backend->SetDeadline(deadline);
  // An operation that waited for the mutex while another started the connector.
  if (m_connectingBehind.load()) ConnectingBehind();
  // Kept for AfterAttempt, which must tell a connection that ran out of time from a command that
  // did.
  m_attemptConnects = !m_backend->IsConnected();
  if (!m_attemptConnects) return;
  // Checked before the connector is started, so background attempts are spaced by the retry
  // interval too.
  if (std::chrono::steady_clock::now() < m_nextConnect) {
    const std::string text = "pesk database '" + m_shown + "': not connected, the last attempt failed less than " +
                             std::to_string(PykPesk::kRetryInterval.count()) + " ms ago";
    m_health->Failed(text);
    throw PykPeskUnavailable(text);
  }
  // The last connection attempt used up its operation's deadline, so another under the same limit
  // would likely end the same way; the connector gets a longer one. If no thread can be started,
  // this operation goes on and connects itself.
  if (m_cutShort && StartConnectingBehind()) ConnectingBehind();
}

void Connection::AfterAttempt(Access access, const Deadline& deadline, const PykPeskUnavailable* failure) {
  if (!failure) {
    if (m_backend->IsConnected()) m_cutShort = false;
    // A successful read does not end an outage: a database that refuses writes may still answer
    // reads.
    if (access == Access::Write) m_health->Succeeded(deadline.outage);
    return;
  }
  m_health->Failed(failure->what());
  if (!m_backend->IsConnected()) {
    const auto now = std::chrono::steady_clock::now();
    m_nextConnect = now + PykPesk::kRetryInterval;
    // With 500 ms allowed, a connection refused after 20 ms leaves this false and a later
    // operation tries again itself; one still unfinished at 500 ms sets it.
    m_cutShort = m_attemptConnects && now >= deadline.at;
  }
}

bool Connection::StartConnectingBehind() {
  // Assigning to a std::thread that is still joinable would terminate the process, so a finished
  // connector is joined first.
  if (m_connector.joinable()) m_connector.join();  // done: it cleared m_connectingBehind under m_mutex
  m_connectingBehind = true;
  try {
    m_connector = std::thread([this] { ConnectBehind(); });
  } catch (const std::system_error&) {
    m_connectingBehind = false;  // the operation connects itself, as before a cut-short attempt
    return false;
  }
  return true;
}

void Connection::ConnectBehind() {
  std::lock_guard lock(m_mutex);
  // Taken once the mutex is held, so waiting for the operation that started this thread costs none
  // of the patience.
  const auto start = std::chrono::steady_clock::now();
  const auto patience = std::max(m_timeout, std::chrono::milliseconds(PykPesk::kConnectPatience));
  const Deadline deadline{start + patience, patience, m_health->Outage()};
  m_backend->SetDeadline(deadline);
  // Not an operation of the callers: its failure is not counted; theirs that follow say it.
  try {
    // The connect hook runs in here, so the held points are restored on this thread, within the
    // same deadline. Health is not told of a success; a later write ends the outage.
    m_backend->Connect();
    m_cutShort = false;
  } catch (const std::exception&) {
    const auto now = std::chrono::steady_clock::now();
    m_nextConnect = now + PykPesk::kRetryInterval;
    m_cutShort = now >= deadline.at;
  }
  m_connectingBehind = false;
}

void Connection::Restore(Backend& backend) {
  Backend::RestoredCounts counts;
  if (!m_held.empty()) counts = backend.RestoreAll(m_held);
  const std::size_t created = counts.created;
  const std::size_t overwritten = counts.overwritten;
  // After a file that went, the line that said so told of this too.
  if (std::exchange(m_fileChanged, false) || created + overwritten == 0) return;
  if (overwritten == 0) {
    VORN_LOG_WARN("Online database '{}': {} of the {} points this client holds were missing and are created again",
                  m_shown, created, m_held.size());
  } else {
    VORN_LOG_WARN("Online database '{}': {} of the {} points this client holds were missing or older there and are "
                  "written again ({} created, {} overwritten)",
                  m_shown, created + overwritten, m_held.size(), created, overwritten);
  }
}

bool Connection::Exists(const std::string& path) {
  return Use(Access::Read, [&](Backend& b) { return b.Exists(path); });
}

PykPeskRecord Connection::Read(const std::string& path, bool hold) {
  return Use(Access::Read, [&](Backend& b) {
    PykPeskRecord record = b.Read(path);
    // An empty type means the point does not exist; holding it would make a restore create a point
    // without a type.
    if (hold && !record.type.empty()) m_held.insert_or_assign(path, record);
    return record;
  });
}

std::string Connection::Create(const std::string& path, const PykPeskRecord& record) {
  return Use(Access::Write, [&](Backend& b) {
    const std::string type = b.Create(path, record);
    if (type == record.type) {
      // Held with what the database has: its stored value when the point existed already.
      PykPeskRecord stored = b.Read(path);
      // Another process may change or remove the point between the two calls; the caller's record
      // is then held instead.
      m_held.insert_or_assign(path, stored.type == record.type ? std::move(stored) : record);
    }
    return type;
  });
}

void Connection::Write(const std::string& uri, const std::string& path, const PykPeskRecord& record) {
  const std::string stored = Use(Access::Write, [&](Backend& b) {
    std::string type = b.Write(path, record);
    // Held only once the database took it: a write that throws leaves the earlier record in place,
    // and that one is restored.
    if (type.empty()) {
      auto it = m_held.find(path);
      if (it != m_held.end()) {
        it->second = record;
      } else {
        m_held.emplace(path, record);
      }
    }
    return type;
  });
  if (stored.empty()) return;
  // Tested before the type error, which would otherwise show the marker as if it were a stored
  // type.
  if (stored == kMissing) throw PykPeskException("pesk data point '" + uri + "' does not exist");
  throw PykPeskTypeError("pesk data point '" + uri + "' holds " + stored + ", not " + record.type);
}

}  // namespace detail

// ---- the wait budget of a thread ------------------------------------------------------------

namespace {
thread_local PykPeskWaitBudget* t_budget = nullptr;  // the thread's innermost budget
}  // namespace

// Budgets nest by scope: each must be destroyed on the thread that made it, innermost first, or
// t_budget is left pointing at the wrong one.
PykPeskWaitBudget::PykPeskWaitBudget(std::chrono::milliseconds budget)
    : m_budget(budget), m_left(budget), m_outer(t_budget) {
  t_budget = this;
}

PykPeskWaitBudget::~PykPeskWaitBudget() { t_budget = m_outer; }

const PykPeskWaitBudget* PykPeskWaitBudget::Current() noexcept { return t_budget; }

// An inner budget cannot extend an outer one: 500 ms inside one with 200 ms left gives 200 ms.
std::chrono::steady_clock::duration PykPeskWaitBudget::Left() const noexcept {
  return m_outer ? std::min(m_left, m_outer->Left()) : m_left;
}

// Charges the whole chain: a 350 ms wait takes an inner 300 ms to -50 and an outer 1000 ms to 650.
// DeadlineFrom treats a negative rest as used up.
void PykPeskWaitBudget::Spend(std::chrono::steady_clock::duration waited) noexcept {
  for (PykPeskWaitBudget* b = t_budget; b != nullptr; b = b->m_outer) b->m_left -= waited;
}

}  // namespace juv::pesk
