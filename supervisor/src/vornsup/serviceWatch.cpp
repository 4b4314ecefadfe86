#include "vornsup/serviceWatch.hpp"

#include "vornsup/logger.hpp"

#include "stdif/stdCmds.hpp"
#include "wyv/rr/client.hpp"
#include "wyv/rr/errors.hpp"
#include "wyv/rr/qos.hpp"

#include <memory>

namespace vorn::app {

ServiceWatch::ServiceWatch(std::chrono::milliseconds period, std::chrono::milliseconds replyTime)
    : m_period(period), m_replyTime(replyTime) {}

ServiceWatch::~ServiceWatch() {
  {
    std::lock_guard lock(m_mutex);
    m_end = true;
  }
  m_changed.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void ServiceWatch::Start(const std::string& stdCmdsUri) {
  {
    std::lock_guard lock(m_mutex);
    m_uri = stdCmdsUri;
    ++m_generation;
    m_waiting = false;
    m_linked = false;
    m_answers = 0;
    m_status.clear();
    if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
  }
  m_changed.notify_all();
}

void ServiceWatch::Stop() {
  {
    std::lock_guard lock(m_mutex);
    if (m_uri.empty()) return;
    m_uri.clear();
    ++m_generation;
    m_waiting = false;
  }
  m_changed.notify_all();
}

bool ServiceWatch::IsWatching() const {
  std::lock_guard lock(m_mutex);
  return !m_uri.empty();
}

ServiceWatch::Clock::duration ServiceWatch::Unanswered() const {
  std::lock_guard lock(m_mutex);
  return m_waiting ? Clock::now() - m_waitingSince : Clock::duration::zero();
}

std::uint64_t ServiceWatch::Answers() const {
  std::lock_guard lock(m_mutex);
  return m_answers;
}

ServiceWatch::Sight ServiceWatch::Look() const {
  std::lock_guard lock(m_mutex);
  Sight sight;
  sight.unanswered = m_waiting ? Clock::now() - m_waitingSince : Clock::duration::zero();
  sight.linked = m_linked;
  sight.answers = m_answers;
  sight.status = m_status;
  return sight;
}

void ServiceWatch::Run() {
  std::unique_lock lock(m_mutex);
  while (!m_end) {
    if (m_uri.empty()) {
      m_changed.wait(lock);
      continue;
    }
    const std::uint64_t generation = m_generation;
    const std::string uri = m_uri;
    const auto current = [&] { return !m_end && m_generation == generation; };
    lock.unlock();
    std::unique_ptr<stdif::StdCmdsSync> client;
    try {
      const juv::wyv::rr::qos::QosList qos{std::make_shared<juv::wyv::rr::qos::ReplyTime>(m_replyTime)};
      client = juv::wyv::rr::createClient<stdif::StdCmdsSync>(uri, qos);
    } catch (const std::exception& e) {
      // A URI the service client connected to: this is no fault of the service, and every later
      // request fails the same way; the watch counts it as unanswered all the same.
      VORNSUP_LOG_BOUNDED_ERROR("Service watch: no client of {}: {}", uri, e.what());
    }
    lock.lock();
    while (current()) {
      const auto sent = Clock::now();
      if (!m_waiting) {
        m_waiting = true;
        m_waitingSince = sent;
      }
      lock.unlock();
      bool answered = false;
      bool linked = false;
      std::string status;
      if (client) {
        try {
          // A status asked again and again carries no wait: a zarn that takes it up late, after a
          // stop, answers it rather than refusing it with a line about nothing an operator did.
          status = client->Query("GetStatus", m_replyTime);
          answered = true;
        } catch (const juv::wyv::rr::RemoteException&) {
          answered = true;  // an error reply: the service read the request
        } catch (const juv::wyv::rr::InterfaceException&) {
          answered = true;
        } catch (const std::exception&) {
          // No reply within the reply time, or no connection: unanswered.
        }
        if (!answered) linked = client->linked();
      }
      lock.lock();
      if (!current()) break;
      if (answered) {
        m_waiting = false;
        ++m_answers;
        if (!status.empty()) m_status = std::move(status);
      } else {
        m_linked = linked;
      }
      m_changed.wait_until(lock, sent + m_period, [&] { return !current(); });
    }
    // The client goes without the lock: closing it may wait for its connection.
    lock.unlock();
    client.reset();
    lock.lock();
  }
}

}  // namespace vorn::app
