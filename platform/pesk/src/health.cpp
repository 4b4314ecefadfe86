// The failures of one database address in a process, and their lines (health.hpp).
#include "health.hpp"

#include "pesk/pykPesk.hpp"

#include "skolt/logger.hpp"

#include <algorithm>
#include <map>
#include <mutex>

namespace juv::pesk::detail {

void Health::Failed(std::string_view reason) {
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

void Health::Succeeded(std::uint64_t outage) {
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

void Health::FileChanged(const std::string& identity, std::string_view text) {
  // A few are enough: each client finds a change within a second of its next operation.
  constexpr std::size_t kGoneKept = 16;
  std::lock_guard lock(m_mutex);
  if (std::find(m_gone.begin(), m_gone.end(), identity) != m_gone.end()) return;
  m_gone.push_back(identity);
  if (m_gone.size() > kGoneKept) m_gone.pop_front();
  VORN_LOG_WARN("Online database '{}': {}", m_shown, text);
}

double Health::Seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_since).count();
}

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

}  // namespace juv::pesk::detail
