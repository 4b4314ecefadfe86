/*
 * Turns repeated trouble with clients into few log lines. NoteRefusal reduces a reason to a key
 * with its numbers masked, finds or makes the entry for that key, and lets the entry's condition
 * decide whether a line is due. Tick later asks each condition whether its spell has ended and
 * writes the end line. Both hold m_mutex while they work on these shared conditions; NoteUnrun
 * keeps no state and goes by the count its caller passes.
 */
#include "clientLog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace juv::wyv::rr::detail {

namespace {

// Tick indexes this by Cause, so the entries must stand in the enumerators' order; the assertion
// below checks only their number.
constexpr const char* kCauseEnds[] = {
    "requests refused",
    "peers disconnected without a handshake",
    "peers disconnected with a request not complete in time",
    "peers disconnected as dead",
    "idle connections closed for new ones",
    "new connections kept waiting at the bound",
    "connections turned away without a descriptor",
    "failures of the I/O thread",
    "replies larger than the bound on a connection's queue",
    "replies that did not fit what their connection left unread",
    "replies that found no room among the replies queued for all connections",
    "requests refused past their deadline",
    "requests that came on idle connections after they were closed for new ones",
};
static_assert(std::size(kCauseEnds) == static_cast<std::size_t>(Cause::kCount));

// True for 1, 10, 100 and so on: 100 shrinks to 10, then 1, while 20 stops at 2 and 0 stays 0.
bool IsDecade(std::uint64_t n) noexcept {
  while (n >= 10 && n % 10 == 0) n /= 10;
  return n == 1;
}

// The words of a reason: each run of digits is one '#'.
std::string KeyOf(const std::string& reason) {
  std::string key;
  key.reserve(reason.size());
  for (char c : reason) {
    if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
      // Later digits of a run add nothing: "reply of 120 bytes" and "reply of 7 bytes" both become
      // "reply of # bytes".
      if (key.empty() || key.back() != '#') key += '#';
    } else {
      key += c;
    }
  }
  return key;
}

}  // namespace

void ClientLog::NoteRefusal(const std::string& peer, const std::string& reason) {
  std::lock_guard lock(m_mutex);
  const auto now = vorn::common::RepeatingCondition::Clock::now();
  const std::string key = KeyOf(reason);
  auto it = std::find_if(m_reasons.begin(), m_reasons.end(), [&](const auto& r) { return r->key == key; });
  if (it == m_reasons.end()) {
    if (m_reasons.size() < kMaxReasons) {
      it = m_reasons.insert(m_reasons.end(), std::make_unique<Reason>());
    } else {
      // A reason not seen for a whole interval gives its place: its next line would be due anyway.
      it = std::find_if(m_reasons.begin(), m_reasons.end(), [&](const auto& r) {
        // An active condition is still owed its end line, which Tick writes from this entry's
        // text, so the entry is not replaced.
        return !r->condition.Active() && now - r->lastSeen >= vorn::common::RepeatingCondition::kDefaultInterval;
      });
      if (it != m_reasons.end()) *it = std::make_unique<Reason>();
    }
    if (it != m_reasons.end()) {
      (*it)->key = key;
      (*it)->shown = reason;
    }
  }
  // Set even when no line is due, so a reason that keeps coming keeps its place.
  if (it != m_reasons.end()) (*it)->lastSeen = now;
  // With the table full and no entry to replace, `it` is still end() and the shared condition
  // counts the occurrence.
  auto& condition = it != m_reasons.end() ? (*it)->condition : m_otherReasons;
  const auto r = condition.Seen(now.time_since_epoch());
  if (r.line == vorn::common::RepeatingCondition::Line::kNone) return;
  VORN_LOG_AT(Logger(), log4cplus::WARN_LOG_LEVEL, "Request/reply server {}: peer {} disconnected: {}{}", m_endpoint,
              peer, reason, vorn::common::RepeatNote(r));
}

void ClientLog::Tick() {
  std::lock_guard lock(m_mutex);
  using Line = vorn::common::RepeatingCondition::Line;
  for (std::size_t i = 0; i < m_causes.size(); ++i) {
    if (const auto r = m_causes[i].Cleared(); r.line == Line::kEnded) {
      VORN_LOG_AT(Logger(), log4cplus::INFO_LOG_LEVEL, "Request/reply server {}: no more {} ({})", m_endpoint,
                  kCauseEnds[i], vorn::common::EndNote(r));
    }
  }
  // An ended entry stays in the table, ready for the same key, until NoteRefusal needs its place.
  for (auto& reason : m_reasons) {
    if (const auto r = reason->condition.Cleared(); r.line == Line::kEnded) {
      VORN_LOG_AT(Logger(), log4cplus::INFO_LOG_LEVEL, "Request/reply server {}: no more peers disconnected for \"{}\" ({})",
                  m_endpoint, reason->shown, vorn::common::EndNote(r));
    }
  }
  if (const auto r = m_otherReasons.Cleared(); r.line == Line::kEnded) {
    VORN_LOG_AT(Logger(), log4cplus::INFO_LOG_LEVEL,
                "Request/reply server {}: no more peers disconnected for other reasons ({})", m_endpoint,
                vorn::common::EndNote(r));
  }
}

void ClientLog::NoteUnrun(const std::string& name, std::uint64_t n) {
  if (!IsDecade(n)) return;
  VORN_LOG_AT(Logger(), log4cplus::WARN_LOG_LEVEL,
              "Request/reply server {}: request {} of a client that left was dropped, not run: it still waited for "
              "room among the requests in progress ({} such request{} dropped so far)",
              m_endpoint, name, n, n == 1 ? "" : "s");
}

}  // namespace juv::wyv::rr::detail
