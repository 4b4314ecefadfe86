#include "pesk/pykPesk.hpp"

#include "backend.hpp"

#include "skolt/logger.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace juv::pesk {

PykPeskTimestamp PykPeskUtil::Now() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- canonical texts ------------------------------------------------------------------------

namespace {

template <class T>
std::string NumberText(T value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

template <class T>
bool ParseNumber(const std::string& text, T& out) {
  if (text.empty()) return false;
  const char* first = text.data();
  const char* last = first + text.size();
  std::from_chars_result result;
  if constexpr (std::is_floating_point_v<T>) {
    // from_chars does not take "inf"/"nan" with a sign prefix "+"; the texts we write never have one.
    result = std::from_chars(first, last, out);
  } else {
    result = std::from_chars(first, last, out);
  }
  return result.ec == std::errc() && result.ptr == last;
}

template <class T>
std::string VectorText(const std::vector<T>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) text += ',';
    text += NumberText(values[i]);
  }
  text += ']';
  return text;
}

template <class T>
bool ParseVector(const std::string& text, std::vector<T>& out) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
  out.clear();
  const std::string body = text.substr(1, text.size() - 2);
  if (body.empty()) return true;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = body.find(',', start);
    T value;
    if (!ParseNumber(body.substr(start, comma == std::string::npos ? std::string::npos : comma - start), value)) {
      return false;
    }
    out.push_back(value);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

}  // namespace

std::string PykPeskType<bool>::ToText(const bool& value) { return value ? "true" : "false"; }
bool PykPeskType<bool>::FromText(const std::string& text, bool& out) {
  if (text == "true") return out = true, true;
  if (text == "false") return out = false, true;
  return false;
}

#define PYK_PESK_NUMBER_TEXT(T)                                                                   \
  std::string PykPeskType<T>::ToText(const T& value) { return NumberText(value); }              \
  bool PykPeskType<T>::FromText(const std::string& text, T& out) { return ParseNumber(text, out); }
PYK_PESK_NUMBER_TEXT(std::int32_t)
PYK_PESK_NUMBER_TEXT(std::uint32_t)
PYK_PESK_NUMBER_TEXT(std::int64_t)
PYK_PESK_NUMBER_TEXT(float)
PYK_PESK_NUMBER_TEXT(double)
#undef PYK_PESK_NUMBER_TEXT

std::string PykPeskType<std::string>::ToText(const std::string& value) { return value; }
bool PykPeskType<std::string>::FromText(const std::string& text, std::string& out) {
  out = text;
  return true;
}

std::string PykPeskType<std::vector<float>>::ToText(const std::vector<float>& value) { return VectorText(value); }
bool PykPeskType<std::vector<float>>::FromText(const std::string& text, std::vector<float>& out) {
  return ParseVector(text, out);
}
std::string PykPeskType<std::vector<double>>::ToText(const std::vector<double>& value) { return VectorText(value); }
bool PykPeskType<std::vector<double>>::FromText(const std::string& text, std::vector<double>& out) {
  return ParseVector(text, out);
}

// ---- URIs and errors ------------------------------------------------------------------------

namespace detail {

std::string PathOf(const network::uri& uri) {
  auto fail = [&](const char* why) -> std::string {
    throw PykPeskException("Malformed pesk data point URI '" + uri.string() + "': " + why);
  };
  if (uri.scheme() != "pyk.pesk") fail("the scheme must be pyk.pesk");
  if (!uri.host().empty() || !uri.port().empty() || !uri.user_info().empty()) {
    fail("a data point URI names no host (pyk.pesk:///path)");
  }
  if (uri.has_query() || uri.has_fragment()) fail("a data point URI has no query or fragment");
  const std::string& path = uri.path();
  if (path.size() < 2 || path.front() != '/') fail("the path is empty");
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string segment = path.substr(start, end - start);
    if (segment.empty()) fail("the path has an empty segment");
    if (segment == "." || segment == "..") fail("the path has a '.' or '..' segment");
    for (char c : segment) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '.';
      if (!ok) fail("the path may hold only letters, digits, '_', '-', '.' and '/'");
    }
    start = end + 1;
  }
  return path;
}

void ThrowTypeError(const network::uri& uri, const std::string& stored, const char* wanted) {
  throw PykPeskTypeError("pesk data point '" + uri.string() + "' holds " + stored + ", not " + wanted);
}

void ThrowBadValue(const network::uri& uri, const PykPeskRecord& record) {
  throw PykPeskException("pesk data point '" + uri.string() + "': stored value '" + record.value +
                         "' is not a valid " + record.type);
}

StorageKind StorageKindOf(const std::string& type) {
  if (type == "bool" || type == "int32" || type == "uint32" || type == "int64") return StorageKind::Integer;
  if (type == "float" || type == "double") return StorageKind::Real;
  return StorageKind::Text;
}

namespace {

// The spans of the address's parameters, from `first` on, whose values are not shown: each '?',
// '&' or '#' may begin one, whose value runs to the next '&'. Only the values of the parameters that
// name where the password is, and the user, are shown; any other (password=, which no backend
// takes, under any spelling) is not.
void HideParameters(const std::string& address, std::size_t first,
                    std::vector<std::pair<std::size_t, std::size_t>>& hidden) {
  static constexpr std::string_view kShownKeys[] = {"user", "password_env", "password_file"};
  for (std::size_t item = first; item != std::string::npos; item = address.find_first_of("?&#", item + 1)) {
    const std::size_t end = std::min(address.find('&', item + 1), address.size());
    const std::size_t eq = address.find('=', item + 1);
    if (eq == std::string::npos || eq >= end || eq + 1 == end) continue;
    const std::string_view key(address.data() + item + 1, eq - item - 1);
    if (key.find_first_of("?#") != std::string_view::npos) continue;  // a later start reads it
    if (std::find(std::begin(kShownKeys), std::end(kShownKeys), key) != std::end(kShownKeys)) continue;
    hidden.emplace_back(eq + 1, end);
  }
}

// The text with each span replaced by "***"; overlapping spans become one.
std::string WithHidden(const std::string& text, std::vector<std::pair<std::size_t, std::size_t>> hidden) {
  std::sort(hidden.begin(), hidden.end());
  std::string shown;
  std::size_t next = 0;
  for (std::size_t i = 0; i < hidden.size();) {
    const std::size_t first = hidden[i].first;
    std::size_t last = hidden[i].second;
    for (++i; i < hidden.size() && hidden[i].first <= last; ++i) last = std::max(last, hidden[i].second);
    shown.append(text, next, first - next).append("***");
    next = last;
  }
  return shown.append(text, next);
}

}  // namespace

std::string Masked(const std::string& address) {
  const std::size_t scheme = address.find("://");
  if (scheme == std::string::npos) return address;  // a file path: its '@', '?' and '#' are its name's
  const std::size_t start = scheme + 3;
  // The spans to hide, [first, last).
  std::vector<std::pair<std::size_t, std::size_t>> hidden;
  if (address.rfind("sqlite://", 0) == 0) {
    // A file's name may hold an '@' of its own, so no credentials; a query or a fragment (refused:
    // a SQLite address takes none) is masked as a network address's parameters.
    HideParameters(address, address.find_first_of("?#", start), hidden);
    return WithHidden(address, std::move(hidden));
  }
  // Under both readings of an address whose parts hold the characters that end them: what hides a
  // secret under either reading is hidden. The credentials end at the last '@' (as the backend reads
  // them): the password after the first ':', a user part without one whole.
  const std::size_t at = address.rfind('@');
  if (at != std::string::npos && at >= start) {
    const std::size_t colon = address.find(':', start);
    hidden.emplace_back(colon != std::string::npos && colon < at ? colon + 1 : start, at);
  }
  HideParameters(address, address.find_first_of("?&#", start), hidden);
  return WithHidden(address, std::move(hidden));
}

std::string MaskedParameterValue(const std::string& value) {
  std::vector<std::pair<std::size_t, std::size_t>> hidden;
  HideParameters(value, value.find_first_of("?&#"), hidden);
  return WithHidden(value, std::move(hidden));
}

std::string BuiltInFile() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/') {
    return std::string(state) + "/vorn/pesk.db";
  }
  std::string home;
  if (const char* env = std::getenv("HOME"); env && env[0] == '/') {
    home = env;
  } else {
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return {};
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return (home == "/" ? std::string() : home) + "/.local/state/vorn/pesk.db";
}

std::unique_ptr<Backend> MakeBackend(const std::string& address, std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) {
    throw std::invalid_argument("pesk database '" + Masked(address) + "': the time-out must be positive");
  }
  if (address.rfind("redis://", 0) == 0) return MakeRedisBackend(address);
  if (address.rfind("sqlite://", 0) == 0) {
    // Taken as part of the file's name, a query or a fragment would make a file of that name (and
    // a password in it would be shown wherever the name is).
    if (address.find_first_of("?#", 9) != std::string::npos) {
      throw std::invalid_argument("pesk database address '" + Masked(address) +
                                  "': a sqlite:// address takes no query or fragment ('?', '#'); a file whose name "
                                  "holds them is given as a plain path");
    }
    const std::string file = address.substr(9);
    if (file.empty()) throw std::invalid_argument("pesk database address 'sqlite://' names no file");
    return MakeSqliteBackend(file, false);
  }
  if (address.find("://") != std::string::npos) {
    throw std::invalid_argument("Unknown pesk database address '" + Masked(address) +
                                "': use a file path, sqlite:///path/file.db or redis://host:port");
  }
  if (address.empty()) throw std::invalid_argument("pesk database address is empty");
  // The built-in place is the user's own: its folders are made when missing. A configured file's
  // folder is the deployment's to make.
  return MakeSqliteBackend(address, address == BuiltInFile());
}

// ---- the failures of one database in this process ------------------------------------------

class Health {
 public:
  explicit Health(std::string shown) : m_shown(std::move(shown)), m_prefix("pesk database '" + m_shown + "': ") {}

  bool Failing() const {
    std::lock_guard lock(m_mutex);
    return m_failures.failing;
  }

  // The outage under way (its number), 0 when the database works.
  std::uint64_t Outage() const {
    std::lock_guard lock(m_mutex);
    return m_failures.failing ? m_failures.outages : 0;
  }

  PykPeskFailures Get() const {
    std::lock_guard lock(m_mutex);
    return m_failures;
  }

  void Failed(std::string_view reason) {
    if (reason.rfind(m_prefix, 0) == 0) reason.remove_prefix(m_prefix.size());  // the line names it already
    if (!reason.empty() && reason.back() == '.') reason.remove_suffix(1);        // a server's sentence
    std::lock_guard lock(m_mutex);
    ++m_failures.failed;
    ++m_failures.failedNow;
    if (!m_failures.failing) {
      m_failures.failing = true;
      ++m_failures.outages;
      m_since = std::chrono::steady_clock::now();
      if (m_worked && m_since - m_workedSince < PykPesk::kRelapseWindow) {
        ++m_relapses;
        if (IsLogCount(m_relapses)) {
          // Only the 1st, 10th, 100th ...
          VORN_LOG_WARN("Online database '{}' fails again within {} s of working again, the {}{} time in a row (it "
                        "takes some writes and not others): {}",
                        m_shown, PykPesk::kRelapseWindow.count(), m_relapses, m_relapses == 1 ? "st" : "th", reason);
        }
      } else {
        m_relapses = 0;
        VORN_LOG_ERROR("Online database '{}' fails: {}. Its points are not written until it works again.", m_shown,
                       reason);
      }
    } else if (IsLogCount(m_failures.failedNow) &&
               (m_relapses == 0 || IsLogCount(m_relapses) || m_failures.failedNow >= 100)) {
      // A relapse whose start was not logged: from its 100th failure on, a relapse that lasts.
      VORN_LOG_WARN("Online database '{}' still fails: {} operations failed in {:.1f} s, the last: {}", m_shown,
                    m_failures.failedNow, Seconds(), reason);
    }
  }

  // A write that began during the outage `outage` went through. One that began before the outage
  // (with the time-out, not the outage's patience) shows no more than that the database is slow.
  void Succeeded(std::uint64_t outage) {
    std::lock_guard lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (!m_failures.failing) {
      // After relapses whose end was not logged: the line that the database works, once it has for
      // a whole window.
      if (m_unsaid && now - m_workedSince >= PykPesk::kRelapseWindow) {
        VORN_LOG_INFO("Online database '{}' works again: no failure for {} s after it failed again {} times in a row",
                      m_shown, PykPesk::kRelapseWindow.count(), m_relapses);
        m_unsaid = false;
      }
      return;
    }
    if (outage != m_failures.outages) return;
    m_unsaid = m_relapses != 0 && !IsLogCount(m_relapses);
    if (!m_unsaid) {
      VORN_LOG_INFO("Online database '{}' works again, after {} failed operations in {:.1f} s", m_shown,
                    m_failures.failedNow, Seconds());
    }
    m_failures.failing = false;
    m_failures.failedNow = 0;
    m_worked = true;
    m_workedSince = now;
  }

 private:
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_since).count();
  }

  const std::string m_shown;
  const std::string m_prefix;  // of the errors' texts
  mutable std::mutex m_mutex;  // guards the members below
  PykPeskFailures m_failures;
  std::chrono::steady_clock::time_point m_since;  // the start of the current outage
  bool m_worked = false;                              // an outage ended
  std::chrono::steady_clock::time_point m_workedSince;  // when the last outage ended
  std::uint64_t m_relapses = 0;  // outages in a row, each within kRelapseWindow of the end of the one before
  bool m_unsaid = false;         // the end of the last relapse was not logged
};

namespace {

// The health of an address, shared by the clients of the process that use it (and forgotten with
// the last of them).
std::shared_ptr<Health> HealthOf(const std::string& address, const std::string& shown) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<Health>> healths;
  std::lock_guard lock(mutex);
  for (auto it = healths.begin(); it != healths.end();) {
    it = it->second.expired() ? healths.erase(it) : std::next(it);
  }
  auto& slot = healths[address];
  auto health = slot.lock();
  if (!health) {
    health = std::make_shared<Health>(shown);
    slot = health;
  }
  return health;
}

}  // namespace

Connection::Connection(std::string address, std::chrono::milliseconds timeout)
    : m_address(std::move(address)),
      m_shown(Masked(m_address)),
      m_timeout(timeout),
      m_health(HealthOf(m_address, m_shown)),
      m_backend(MakeBackend(m_address, timeout)) {
  m_backend->SetOnConnect([this](Backend& backend) { Restore(backend); });
}

Connection::~Connection() = default;

PykPeskFailures Connection::GetFailures() const { return m_health->Get(); }

Connection::Waited::~Waited() { PykPeskWaitBudget::Spend(std::chrono::steady_clock::now() - m_start); }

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

void Connection::BeforeAttempt(const Deadline& deadline) {
  const bool failing = m_health->Failing();
  if (failing != m_backendFailing) {
    m_backend->SetFailing(failing);
    m_backendFailing = failing;
  }
  m_backend->SetDeadline(deadline);
  if (m_backend->IsConnected() || std::chrono::steady_clock::now() >= m_nextConnect) return;
  const std::string text = "pesk database '" + m_shown + "': not connected, the last attempt failed less than " +
                           std::to_string(PykPesk::kRetryInterval.count()) + " ms ago";
  m_health->Failed(text);
  throw PykPeskUnavailable(text);
}

void Connection::AfterAttempt(Access access, const Deadline& deadline, const PykPeskUnavailable* failure) {
  if (!failure) {
    if (access == Access::Write) m_health->Succeeded(deadline.outage);
    return;
  }
  m_health->Failed(failure->what());
  if (!m_backend->IsConnected()) m_nextConnect = std::chrono::steady_clock::now() + PykPesk::kRetryInterval;
}

void Connection::Restore(Backend& backend) {
  std::size_t created = 0;
  for (const auto& [path, record] : m_held) {
    if (backend.Exists(path)) continue;
    backend.Create(path, record);
    ++created;
  }
  if (created > 0) {
    VORN_LOG_WARN("Online database '{}': {} of the {} points this client holds were missing and are created again",
                  m_shown, created, m_held.size());
  }
}

bool Connection::Exists(const std::string& path) {
  return Use(Access::Read, [&](Backend& b) { return b.Exists(path); });
}

PykPeskRecord Connection::Read(const std::string& path, bool hold) {
  return Use(Access::Read, [&](Backend& b) {
    PykPeskRecord record = b.Read(path);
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
      m_held.insert_or_assign(path, stored.type == record.type ? std::move(stored) : record);
    }
    return type;
  });
}

void Connection::Write(const std::string& uri, const std::string& path, const PykPeskRecord& record) {
  const std::string stored = Use(Access::Write, [&](Backend& b) {
    std::string type = b.Write(path, record);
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
  if (stored == kMissing) throw PykPeskException("pesk data point '" + uri + "' does not exist");
  throw PykPeskTypeError("pesk data point '" + uri + "' holds " + stored + ", not " + record.type);
}

}  // namespace detail

// ---- the wait budget of a thread ------------------------------------------------------------

namespace {
thread_local PykPeskWaitBudget* t_budget = nullptr;  // the thread's innermost budget
}  // namespace

PykPeskWaitBudget::PykPeskWaitBudget(std::chrono::milliseconds budget)
    : m_budget(budget), m_left(budget), m_outer(t_budget) {
  t_budget = this;
}

PykPeskWaitBudget::~PykPeskWaitBudget() { t_budget = m_outer; }

const PykPeskWaitBudget* PykPeskWaitBudget::Current() noexcept { return t_budget; }

std::chrono::steady_clock::duration PykPeskWaitBudget::Left() const noexcept {
  return m_outer ? std::min(m_left, m_outer->Left()) : m_left;
}

void PykPeskWaitBudget::Spend(std::chrono::steady_clock::duration waited) noexcept {
  for (PykPeskWaitBudget* b = t_budget; b != nullptr; b = b->m_outer) b->m_left -= waited;
}

// ---- client ---------------------------------------------------------------------------------

namespace {
std::mutex g_defaultMutex;
std::string g_defaultAddress;  // guarded by g_defaultMutex; empty: not set
}  // namespace

std::string PykPesk::DefaultAddress() {
  {
    std::lock_guard lock(g_defaultMutex);
    if (!g_defaultAddress.empty()) return g_defaultAddress;
  }
  if (const char* env = std::getenv(kAddressVariable); env && *env) return env;
  return BuiltInAddress();
}

std::string PykPesk::BuiltInAddress() {
  std::string file = detail::BuiltInFile();
  if (file.empty()) {
    throw std::invalid_argument(
        "pesk database: none is configured (cfg/pesk_db, PESK_DB) and the user has no home folder for the "
        "default one (XDG_STATE_HOME, HOME)");
  }
  return file;
}

void PykPesk::SetDefaultAddress(const std::string& address) {
  std::lock_guard lock(g_defaultMutex);
  g_defaultAddress = address;
}

PykPesk::PykPesk(const std::string& address, std::chrono::milliseconds timeout)
    : m_connection(std::make_shared<detail::Connection>(address.empty() ? DefaultAddress() : address, timeout)) {}

PykPesk::~PykPesk() = default;

const std::string& PykPesk::GetAddress() const noexcept { return m_connection->Address(); }

std::string PykPesk::MaskAddress(const std::string& address) { return detail::Masked(address); }

PykPeskFailures PykPesk::GetFailures() const { return m_connection->GetFailures(); }

bool PykPesk::DataPointExists(const network::uri& uri) { return m_connection->Exists(detail::PathOf(uri)); }

PykPeskRecord PykPesk::ReadRecord(const network::uri& uri) { return m_connection->Read(detail::PathOf(uri)); }

}  // namespace juv::pesk
