#include "sek/clientTurns.hpp"

#include "skolt/boundedLine.hpp"
#include "skolt/logger.hpp"

#include <boost/asio/post.hpp>

#include <utility>
#include <vector>

namespace sek {

namespace {

// The counts at which a drop is logged: 1, 10, 100, ...
bool IsDecade(std::uint64_t n) noexcept {
  while (n >= 10 && n % 10 == 0) n /= 10;
  return n == 1;
}

}  // namespace

ClientTurns::ClientTurns(boost::asio::io_context& io) : m_io(io), m_state(std::make_shared<State>()) {}

ClientTurns::~ClientTurns() {
  std::deque<Piece> gone;  // destroyed after the lock: work may hold what locks
  std::lock_guard lock(m_state->mutex);
  m_state->alive = false;
  for (auto& [client, queue] : m_state->queues) {
    for (auto& piece : queue.work) gone.push_back(std::move(piece));
  }
  m_state->queues.clear();
  m_state->rotation.clear();
  m_state->queued = 0;
}

void ClientTurns::Post(std::uint64_t client, std::function<void()> work, juv::wyv::rr::OriginWatch left, Kind kind,
                       juv::wyv::rr::RequestWait wait, Refuse refuse) {
  if (client == 0) {
    boost::asio::post(m_io, std::move(work));
    return;
  }
  {
    std::lock_guard lock(m_state->mutex);
    auto [it, fresh] = m_state->queues.try_emplace(client);
    if (fresh) {
      it->second.place = m_state->rotation.insert(m_state->rotation.end(), client);
      it->second.left = std::move(left);
    }
    it->second.work.push_back({std::move(work), kind, std::move(wait), std::move(refuse)});
    ++m_state->queued;
  }
  boost::asio::post(m_io, [state = m_state] { RunNext(*state); });
}

std::size_t ClientTurns::Queued() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->queued;
}

std::uint64_t ClientTurns::Dropped() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->dropped;
}

std::uint64_t ClientTurns::Refused() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->refused;
}

void ClientTurns::RunNext(State& state) {
  Piece work;
  std::uint64_t owner = 0;  // the client whose work runs, for the bound of the lines it causes
  std::vector<Piece> gone;  // reply-only work of clients that left, destroyed after the lock
  std::vector<std::pair<const char*, std::uint64_t>> logged;  // drops at a decade count (rare)
  {
    std::lock_guard lock(state.mutex);
    while (state.alive && !state.rotation.empty()) {
      const std::uint64_t client = state.rotation.front();
      Queue& queue = state.queues.at(client);
      if (queue.left.Closed()) {
        // Nobody waits for its replies: what only makes one goes, its commands stay.
        for (auto it = queue.work.begin(); it != queue.work.end();) {
          if (!it->kind.replyOnly) {
            ++it;
            continue;
          }
          ++state.dropped;
          --state.queued;
          if (IsDecade(state.dropped)) logged.emplace_back(it->kind.name, state.dropped);
          gone.push_back(std::move(*it));
          it = queue.work.erase(it);
        }
        if (queue.work.empty()) {
          // Its turns still to come find the work of the others, or nothing.
          state.rotation.pop_front();
          state.queues.erase(client);
          continue;
        }
      }
      work = std::move(queue.work.front());
      owner = client;
      queue.work.pop_front();
      --state.queued;
      if (queue.work.empty()) {
        state.rotation.pop_front();
        state.queues.erase(client);
      } else {
        state.rotation.splice(state.rotation.end(), state.rotation, queue.place);
      }
      break;
    }
  }
  gone.clear();
  for (const auto& [name, count] : logged) {
    VORN_LOG_INFO("Request {} of a client that left before its turn was dropped, not run: its reply was its one "
                  "effect ({} such request{} dropped so far)",
                  name, count, count == 1 ? "" : "s");
  }
  if (!work.run) return;
  const vorn::common::LineClientScope lines(owner);
  // Its work begins now: its caller may have given up while it waited in the loop.
  if (work.refuse && work.wait.Bounded()) {
    if (std::string refusal = work.wait.Refusal(); !refusal.empty()) {
      {
        std::lock_guard lock(state.mutex);
        ++state.refused;
      }
      work.refuse(refusal);
      return;
    }
  }
  const juv::wyv::rr::ServingRequest serving(work.wait);
  work.run();
}

}  // namespace sek
