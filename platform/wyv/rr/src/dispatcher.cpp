#include "dispatcher.hpp"

#include "connection.hpp"

#include "skolt/boundedLine.hpp"
#include "skolt/logText.hpp"
#include "wyv/rr/envelope.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

namespace juv::wyv::rr::detail {

namespace {

// Connections blocked by the bound on all requests in progress are looked at again once this many
// of those have finished: one wake-up of the I/O thread for a batch.
constexpr std::uint32_t kResumeBatch = 8;

// A request's service and command for a line ("'<service>' '<command>'"), escaped; "(not a request)"
// for one the envelope refuses.
std::string NameOf(std::string_view body) {
  try {
    const envelope::Request r = envelope::DecodeRequest(body);
    return fmt::format("'{}' '{}'", vorn::common::EscapeLogText(r.service), vorn::common::EscapeLogText(r.command));
  } catch (const std::exception&) {
    return "(not a request)";
  }
}

// The connection whose request this thread's handler serves.
thread_local const ConnectionPtr* t_origin = nullptr;

// The handler's connection, for RequestOrigin and for the bound of the lines its request causes.
class OriginScope {
 public:
  explicit OriginScope(const ConnectionPtr& origin) noexcept
      : m_before(std::exchange(t_origin, &origin)), m_lines(origin->id) {}
  ~OriginScope() { t_origin = m_before; }
  OriginScope(const OriginScope&) = delete;
  OriginScope& operator=(const OriginScope&) = delete;

 private:
  const ConnectionPtr* m_before;
  vorn::common::LineClientScope m_lines;
};

// A request refused unrun, its caller's wait past: counted, and logged as a repeating condition.
void NoteExpired(Hub& hub, const Connection& c, const std::string& refusal) {
  hub.expired.fetch_add(1, std::memory_order_relaxed);
  hub.log.Note(Cause::kExpired, log4cplus::WARN_LOG_LEVEL, [&] {
    return fmt::format("request of peer {} refused: {}", c.address, vorn::common::EscapeLogText(refusal));
  });
}

}  // namespace

void Dispatcher::Waiting::Push(std::string&& body, ServiceTable::Arrival arrived) {
  m_bytes += body.size() + kRequestOverhead;
  m_arrived[(m_head + m_count) % kMaxWaiting] = arrived;
  m_ring[(m_head + m_count) % kMaxWaiting] = std::move(body);
  ++m_count;
}

std::string Dispatcher::Waiting::Pop(ServiceTable::Arrival* arrived) {
  if (arrived != nullptr) *arrived = m_arrived[m_head];
  std::string body = std::move(m_ring[m_head]);
  m_ring[m_head] = std::string();
  m_head = (m_head + 1) % kMaxWaiting;
  --m_count;
  m_bytes -= body.size() + kRequestOverhead;
  return body;
}

void Dispatcher::Waiting::Clear() {
  for (auto& body : m_ring) std::string().swap(body);
  m_head = m_count = m_bytes = 0;
}

void Dispatcher::Take(const ConnectionPtr& c, std::vector<std::string>& bodies, ServiceTable::Arrival arrived) {
  for (auto& body : bodies) c->waiting.Push(std::move(body), arrived);
  bodies.clear();
  std::size_t admitted = 0;
  {
    HubLock lock(*m_hub);
    admitted = Admit(c, m_hub->State(lock), lock);
  }
  DispatchWaiting(c, admitted);
}

std::size_t Dispatcher::Admit(const ConnectionPtr& c, HubState& state, const HubLock& lock) {
  Link& link = c->Shared(lock);
  if (link.Gone()) return 0;
  std::size_t admitted = 0;
  std::size_t bytes = 0;
  while (admitted < c->waiting.Count()) {
    const bool idle = link.inProgress == 0 && state.inProgress < Server::kMaxInProgress + m_connectionBound;
    const bool withinBounds = link.inProgress < Server::kMaxInProgressPerPeer && state.inProgress < Server::kMaxInProgress;
    if (!idle && !withinBounds) break;
    ++link.inProgress;
    ++state.inProgress;
    bytes += c->waiting.CostAt(admitted);
    ++admitted;
  }
  if (admitted > 0) m_hub->budget.Began(*c, bytes, lock);
  const bool blocked = admitted < c->waiting.Count();
  if (blocked != link.blocked) {
    link.blocked = blocked;
    if (blocked) {
      state.blocked.push_back(c);
    } else {
      state.blocked.erase(std::find(state.blocked.begin(), state.blocked.end(), c));
    }
    link.UpdateEvents(*m_hub);
  }
  return admitted;
}

void Dispatcher::DispatchWaiting(const ConnectionPtr& c, std::size_t admitted) {
  for (std::size_t i = 0; i < admitted; ++i) {
    ServiceTable::Arrival arrived;
    const std::string body = c->waiting.Pop(&arrived);
    Dispatch(c, body, body.size() + kRequestOverhead, arrived);
  }
}

const std::vector<ConnectionPtr>& Dispatcher::Resume() {
  m_admitted.clear();
  m_resumed.clear();
  {
    HubLock lock(*m_hub);
    HubState& state = m_hub->State(lock);
    state.resumePosted = false;
    const std::vector<ConnectionPtr> blocked = state.blocked;
    if (!blocked.empty()) {
      const std::size_t start = m_resumeFrom++ % blocked.size();
      for (std::size_t i = 0; i < blocked.size(); ++i) {
        const ConnectionPtr& c = blocked[(start + i) % blocked.size()];
        if (const std::size_t admitted = Admit(c, state, lock); admitted > 0) m_admitted.emplace_back(c, admitted);
      }
    }
  }
  for (const auto& [c, admitted] : m_admitted) {
    DispatchWaiting(c, admitted);
    m_resumed.push_back(c);
  }
  return m_resumed;
}

void Dispatcher::Forget(Connection& c, HubState& state, const HubLock& lock, std::vector<std::string>& unrun) {
  Link& link = c.Shared(lock);
  if (link.blocked) {
    auto& list = state.blocked;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const ConnectionPtr& p) { return p.get() == &c; }),
               list.end());
    link.blocked = false;
  }
  while (c.waiting.Count() > 0) unrun.push_back(c.waiting.Pop());
  c.waiting.Clear();
}

void Dispatcher::NoteUnrun(Hub& hub, std::vector<std::string>& unrun) {
  for (const std::string& body : unrun) {
    hub.dropped.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t n = hub.unrun.fetch_add(1, std::memory_order_relaxed) + 1;
    hub.log.NoteUnrun(NameOf(body), n);
  }
  unrun.clear();
}

void Dispatcher::Dispatch(const ConnectionPtr& c, std::string_view payload, std::size_t cost,
                          ServiceTable::Arrival arrived) {
  ServiceTable::Outcome outcome;
  {
    const OriginScope origin(c);
    outcome = m_table.Dispatch(payload, arrived);
  }
  if (outcome.badRequest) {
    m_bad.fetch_add(1, std::memory_order_relaxed);
    m_hub->log.Note(Cause::kBadRequest, log4cplus::WARN_LOG_LEVEL,
                    [&] { return fmt::format("request refused: {}", vorn::common::EscapeLogText(outcome.refusal)); });
  } else if (outcome.expired) {
    NoteExpired(*m_hub, *c, outcome.refusal);
  }
  if (outcome.pending) {
    (void)outcome.pending->then(boost::launch::sync, [hub = m_hub, bound = m_connectionBound, c, id = outcome.id,
                                                      label = outcome.label, cost](future<std::string> done) {
      std::string refusal;
      auto reply = ServiceTable::ReplyFor(id, done, &refusal);
      if (!refusal.empty()) {
        // Its work was refused when it was to begin (its caller's wait past): counted and logged as
        // the server's own refusals.
        NoteExpired(*hub, *c, refusal);
      }
      if (!reply && c->closed.load(std::memory_order_acquire)) {
        // Its client left before the request's turn came: its work was dropped unrun, and nobody
        // waits for the reply.
        hub->dropped.fetch_add(1, std::memory_order_relaxed);
      } else if (!reply) {
        VORN_LOG_BOUNDED_AT(Logger(), log4cplus::WARN_LOG_LEVEL, "Request {} was dropped without a reply",
                            vorn::common::EscapeLogText(label));
      }
      Finish(*hub, bound, *c, id, label, cost, reply);
    });
    return;
  }
  if (!outcome.reply) {
    VORN_LOG_BOUNDED_AT(Logger(), log4cplus::WARN_LOG_LEVEL, "Request {} was dropped without a reply",
                        vorn::common::EscapeLogText(outcome.label));
  }
  Finish(*m_hub, m_connectionBound, *c, outcome.id, outcome.label, cost, outcome.reply);
}

void Dispatcher::Finish(Hub& hub, std::size_t connectionBound, Connection& c, std::uint64_t id,
                        const std::string& label, std::size_t cost, const std::optional<std::string>& reply) {
  const auto now = Clock::now();
  ReplyFate fate;
  {
    HubLock lock(hub);
    HubState& state = hub.State(lock);
    Link& link = c.Shared(lock);
    --link.inProgress;
    --state.inProgress;
    // The room it frees may be what a connection waits for.
    if (hub.budget.Finished(link.share, cost, lock) && state.open) hub.Wake();
    if (reply) {
      if (state.open) {
        fate = link.WriteReply(hub, state, id, *reply, now);
      } else {
        hub.dropped.fetch_add(1, std::memory_order_relaxed);
        fate.kind = ReplyFate::kDropped;
      }
    }
    // A blocked connection may go on when one of its own requests finished, or when the requests of
    // all connections came back under their bound; one wake-up serves a burst of them. A connection
    // with none in progress waits only while they are at its own bound (the commands of clients that
    // left, carried out, can keep them there for long): it goes on as soon as one of them finishes.
    if (state.open && !state.resumePosted && !state.blocked.empty() &&
        (link.blocked || state.inProgress + kResumeBatch == Server::kMaxInProgress ||
         state.inProgress + 1 == Server::kMaxInProgress + connectionBound)) {
      state.resumePosted = true;
      hub.Wake();
    }
  }
  const std::string shown = label.empty() ? std::string("(not an envelope)") : vorn::common::EscapeLogText(label);
  if (fate.kind == ReplyFate::kTooLarge) {
    hub.log.Note(Cause::kReplyTooLarge, log4cplus::WARN_LOG_LEVEL, [&] {
      return fmt::format("the reply of {} bytes to {} of peer {} exceeds the bound of {}: an error reply was sent "
                         "instead",
                         fate.bytes, shown, c.address, Server::kMaxQueuedReplyBytes);
    });
  } else if (fate.kind == ReplyFate::kNoRoom) {
    hub.log.Note(Cause::kReplyNoRoom, log4cplus::WARN_LOG_LEVEL, [&] {
      return fmt::format("the reply of {} bytes to {} of peer {} found no room among the replies queued for all "
                         "connections (at most {}), none of whose readers is slow enough to give way: an error reply "
                         "was sent instead",
                         fate.bytes, shown, c.address, Server::kMaxQueuedReplyBytesTotal);
    });
  } else if (fate.kind == ReplyFate::kNotRead) {
    hub.log.Note(Cause::kReplyNotRead, log4cplus::WARN_LOG_LEVEL, [&] {
      return fmt::format("the reply of {} bytes to {} of peer {} does not fit its queue ({} bytes not read, at most "
                         "{}): an error reply was sent instead, and the peer is not read until it reads its queue",
                         fate.bytes, shown, c.address, fate.queued, Server::kMaxQueuedReplyBytes);
    });
  }
}

}  // namespace juv::wyv::rr::detail

namespace juv::wyv::rr {

std::uint64_t RequestOrigin() noexcept { return detail::t_origin != nullptr ? (*detail::t_origin)->id : 0; }

OriginWatch WatchRequestOrigin() noexcept {
  if (detail::t_origin == nullptr) return {};
  const detail::ConnectionPtr& c = *detail::t_origin;
  return OriginWatch(std::shared_ptr<const std::atomic<bool>>(c, &c->closed));
}

}  // namespace juv::wyv::rr
