// The lines a request/reply server's clients make it write, each cause rate-limited on its own
// (skolt/repeatingCondition.hpp): a line when a spell of the cause starts, then one a minute with the
// count while it lasts, and one at INFO when it ends ("Request/reply server <endpoint>: no more ...").
//
// Peers disconnected for the protocol or a limit are counted per reason, so that an operator whose
// client is refused learns why even while other peers are refused for something else: each
// distinct reason (its words; the numbers in it do not make a reason of their own) has its first
// line at once. At most kMaxReasons reasons are followed at a time, a reason giving its place to a
// new one once it has not been seen for a minute; beyond them, the reasons share one more condition,
// whose lines still name the reason they were written for. Peers that invent reasons therefore
// write at most about two lines a minute for each of the kMaxReasons + 1. (The reasons of the
// protocol name only what ZMTP defines: peers inventing names make one reason, zmtp.hpp.)
//
// Threads: any (the I/O thread, and the threads that complete replies); the lines are written under
// the log's own lock.
#pragma once

#include "zmqContext.hpp"

#include "skolt/logger.hpp"
#include "skolt/repeatingCondition.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace juv::wyv::rr::detail {

enum class Cause {
  kBadRequest,    // requests refused
  kHandshake,     // peers disconnected without a handshake in time
  kSlowRequest,   // peers disconnected with a request not complete in time
  kDeadPeer,      // peers disconnected as dead
  kMadeRoom,      // idle connections closed for new ones
  kNoRoom,        // new connections kept waiting at the bound, none idle
  kNoDescriptor,  // connections turned away without a descriptor
  kLoopFailure,   // the I/O thread's rounds that failed
  kReplyTooLarge, // replies larger than a connection's bound, answered with an error
  kReplyNotRead,  // replies that did not fit what their connection left unread, answered with an error
  kReplyNoRoom,   // replies that found no room in the total that a slow reader could give, answered with an error
  kExpired,       // requests refused unrun, their turn past their deadline
  kLateRequest,   // requests that came on an idle connection after it was closed for a new one
  kCount
};

class ClientLog {
 public:
  static constexpr std::size_t kMaxReasons = 16;

  explicit ClientLog(std::string endpoint) : m_endpoint(std::move(endpoint)) {}

  // One occurrence of the cause; the line's text is made only when a line is due.
  template <typename Text>
  void Note(Cause cause, log4cplus::LogLevel level, Text&& text) {
    std::lock_guard lock(m_mutex);
    const auto r = m_causes[static_cast<std::size_t>(cause)].Seen();
    if (r.line == vorn::common::RepeatingCondition::Line::kNone) return;
    VORN_LOG_AT(Logger(), level, "Request/reply server {}: {}{}", m_endpoint, text(), vorn::common::RepeatNote(r));
  }

  // A peer disconnected for the protocol or a limit (at WARN).
  void NoteRefusal(const std::string& peer, const std::string& reason);

  // The n-th request (`name`: its service and command) that a client sent whole and that waited
  // beyond the bound of requests in progress when the client left: dropped unrun with the
  // connection. Logged at WARN for the 1st, 10th, 100th ... of them.
  void NoteUnrun(const std::string& name, std::uint64_t n);

  // Writes the lines of the spells that ended.
  void Tick();

 private:
  struct Reason {
    std::string key;    // the reason's words, its numbers left out
    std::string shown;  // the reason as it first came, for the end line
    vorn::common::RepeatingCondition condition;
    vorn::common::RepeatingCondition::Clock::time_point lastSeen;
  };

  std::string m_endpoint;
  std::mutex m_mutex;  // guards the conditions and reasons below
  std::array<vorn::common::RepeatingCondition, static_cast<std::size_t>(Cause::kCount)> m_causes;
  std::vector<std::unique_ptr<Reason>> m_reasons;  // at most kMaxReasons
  vorn::common::RepeatingCondition m_otherReasons;
};

}  // namespace juv::wyv::rr::detail
