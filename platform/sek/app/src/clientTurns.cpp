#include "sek/clientTurns.hpp"

#include <boost/asio/post.hpp>

#include <utility>
#include <vector>

namespace sek {

ClientTurns::ClientTurns(boost::asio::io_context& io) : m_io(io), m_state(std::make_shared<State>()) {}

ClientTurns::~ClientTurns() {
  std::deque<std::function<void()>> gone;  // destroyed after the lock: work may hold what locks
  std::lock_guard lock(m_state->mutex);
  m_state->alive = false;
  for (auto& [client, queue] : m_state->queues) {
    for (auto& work : queue.work) gone.push_back(std::move(work));
  }
  m_state->queues.clear();
  m_state->rotation.clear();
  m_state->queued = 0;
}

void ClientTurns::Post(std::uint64_t client, std::function<void()> work, juv::wyv::rr::OriginWatch left) {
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
    it->second.work.push_back(std::move(work));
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

void ClientTurns::RunNext(State& state) {
  std::function<void()> work;
  std::vector<std::function<void()>> gone;  // of clients that left, destroyed after the lock (empty: no allocation)
  {
    std::lock_guard lock(state.mutex);
    while (state.alive && !state.rotation.empty()) {
      const std::uint64_t client = state.rotation.front();
      Queue& queue = state.queues.at(client);
      if (queue.left.Closed()) {
        // Its turns still to come find the work of the others, or nothing.
        state.queued -= queue.work.size();
        state.dropped += queue.work.size();
        for (auto& w : queue.work) gone.push_back(std::move(w));
        state.rotation.pop_front();
        state.queues.erase(client);
        continue;
      }
      work = std::move(queue.work.front());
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
  if (work) work();
}

}  // namespace sek
