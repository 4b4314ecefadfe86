#include "dispatcher.hpp"

#include "wyv/rr/server.hpp"

#include "skolt/logText.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace juv::wyv::rr::detail {

namespace {

// Connections blocked by the bound on all requests in progress are looked at again once this many
// of those have finished: one wake-up of the I/O thread for a batch.
constexpr std::uint32_t kResumeBatch = 8;

}  // namespace

void Dispatcher::Admit(const ConnectionPtr& c) {
  std::size_t admitted = 0;
  {
    std::lock_guard lock(m_hub->mutex);
    admitted = AdmitLocked(c);
  }
  DispatchWaiting(c, admitted);
}

std::size_t Dispatcher::AdmitLocked(const ConnectionPtr& c) {
  if (c->fd < 0) return 0;
  Hub& hub = *m_hub;
  std::size_t admitted = 0;
  while (admitted < c->waiting.size()) {
    const bool idle = c->inProgress == 0 && hub.inProgress < Server::kMaxInProgress + m_connectionBound;
    const bool withinBounds = c->inProgress < Server::kMaxInProgressPerPeer && hub.inProgress < Server::kMaxInProgress;
    if (!idle && !withinBounds) break;
    ++c->inProgress;
    ++hub.inProgress;
    ++admitted;
  }
  const bool blocked = admitted < c->waiting.size();
  if (blocked != c->blocked) {
    c->blocked = blocked;
    if (blocked) {
      hub.blocked.push_back(c);
    } else {
      hub.blocked.erase(std::find(hub.blocked.begin(), hub.blocked.end(), c));
    }
    hub.UpdateEventsLocked(*c);
  }
  return admitted;
}

void Dispatcher::DispatchWaiting(const ConnectionPtr& c, std::size_t admitted) {
  for (std::size_t i = 0; i < admitted; ++i) {
    std::string body = std::move(c->waiting.front());
    c->waiting.pop_front();
    c->waitingBytes -= body.size();
    Dispatch(c, body);
  }
  if (admitted > 0) m_dispatched(*c);
}

void Dispatcher::Resume() {
  m_resumed.clear();
  {
    std::lock_guard lock(m_hub->mutex);
    m_hub->resumePosted = false;
    const std::vector<ConnectionPtr> blocked = m_hub->blocked;
    if (blocked.empty()) return;
    const std::size_t start = m_resumeFrom++ % blocked.size();
    for (std::size_t i = 0; i < blocked.size(); ++i) {
      const ConnectionPtr& c = blocked[(start + i) % blocked.size()];
      if (const std::size_t admitted = AdmitLocked(c); admitted > 0) m_resumed.emplace_back(c, admitted);
    }
  }
  for (const auto& [c, admitted] : m_resumed) DispatchWaiting(c, admitted);
}

void Dispatcher::Dispatch(const ConnectionPtr& c, std::string_view payload) {
  auto outcome = m_table.Dispatch(payload);
  if (outcome.badRequest) {
    m_bad.fetch_add(1, std::memory_order_relaxed);
    m_log.Note(Cause::kBadRequest, log4cplus::WARN_LOG_LEVEL,
               [&] { return fmt::format("request refused: {}", vorn::common::EscapeLogText(outcome.refusal)); });
  }
  if (outcome.pending) {
    (void)outcome.pending->then(boost::launch::sync, [hub = m_hub, c, id = outcome.id,
                                                      label = outcome.label](future<std::string> done) {
      auto reply = ServiceTable::ReplyFor(id, done);
      if (!reply) {
        VORN_LOG_AT(Logger(), log4cplus::WARN_LOG_LEVEL, "Request {} was dropped without a reply",
                    vorn::common::EscapeLogText(label));
      }
      Finish(*hub, *c, reply);
    });
    return;
  }
  if (!outcome.reply) {
    VORN_LOG_AT(Logger(), log4cplus::WARN_LOG_LEVEL, "Request {} was dropped without a reply",
                vorn::common::EscapeLogText(outcome.label));
  }
  Finish(*m_hub, *c, outcome.reply);
}

void Dispatcher::Finish(Hub& hub, Connection& c, const std::optional<std::string>& reply) {
  const auto now = Clock::now();
  std::lock_guard lock(hub.mutex);
  --c.inProgress;
  --hub.inProgress;
  if (reply) {
    if (hub.open) {
      (void)c.WriteReplyLocked(hub, zmtp::ReplyHead(reply->size()), *reply, now);
    } else {
      hub.dropped.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // A blocked connection may go on when one of its own requests finished, or when the requests of
  // all connections came back under their bound; one wake-up serves a burst of them.
  if (hub.open && !hub.resumePosted && !hub.blocked.empty() &&
      (c.blocked || hub.inProgress + kResumeBatch == Server::kMaxInProgress)) {
    hub.resumePosted = true;
    hub.Wake();
  }
}

}  // namespace juv::wyv::rr::detail
