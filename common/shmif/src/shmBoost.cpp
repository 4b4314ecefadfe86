#include "shmif/shmBoost.hpp"

#include "skolt/logger.hpp"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/permissions.hpp>
#include <fmt/format.h>

#include <cassert>
#include <stdexcept>

namespace vorn::common::shmif {
namespace bip = boost::interprocess;

ShmBaseBoost::~ShmBaseBoost() {
  if (m_remove) bip::message_queue::remove(m_name.c_str());  // a failure is of no consequence here
  m_queue.reset();
}

void ShmBaseBoost::OpenTopic(const ShmIf& registry, const std::string& topic) {
  const ShmType kind = registry.GetQueueType(topic);
  if (kind != SHM_QUEUE) {
    const std::string text =
        kind == 0 ? fmt::format("Shared-memory topic '{}' is not in the topic table", topic)
                  : fmt::format("Shared-memory topic '{}' is a single-slot segment, not a message queue", topic);
    VORN_LOG_ERROR("{}", text);
    throw std::invalid_argument(text);
  }
  CreateOrOpenBoost(registry.GetPrefix(), topic, registry.GetQueueSize(topic));
  assert(m_queue.get() != nullptr);
}

void ShmBaseBoost::CreateOrOpenBoost(const std::string& prefix, const std::string& topic, std::size_t size) {
  m_name = prefix + topic;
  m_msg_size = size;
  // Open, else create. Two processes may both find no queue and both try to create it; the one
  // that loses opens what the other created.
  constexpr int kAttempts = 3;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    try {
      m_queue = std::make_unique<bip::message_queue>(bip::open_only, m_name.c_str());
      break;
    } catch (const bip::interprocess_exception&) {
    }
    try {
      m_queue = std::make_unique<bip::message_queue>(bip::create_only, m_name.c_str(), kMaxMessages, size,
                                                      bip::permissions(kPermissions));
      m_remove = true;
      break;
    } catch (const bip::interprocess_exception& e) {
      if (e.get_error_code() == bip::already_exists_error && attempt < kAttempts) continue;
      throw std::runtime_error("Unable to create or open boost message queue " + m_name);
    }
  }
  assert(m_queue.get() != nullptr);
}

ShmWriterBoost::ShmWriterBoost(const ShmIf& registry, const std::string& topic) { OpenTopic(registry, topic); }

bool ShmWriterBoost::TrySend(const void* data) {
  try {
    return m_queue->try_send(data, m_msg_size, 0);
  } catch (const bip::interprocess_exception& e) {
    throw std::runtime_error(fmt::format("Boost exception: {}", e.what()));
  }
}

ShmReaderBoost::ShmReaderBoost(const ShmIf& registry, const std::string& topic) { OpenTopic(registry, topic); }

bool ShmReaderBoost::TimedReceive(void* buffer, std::chrono::microseconds timeout) {
  const auto deadline = boost::posix_time::microsec_clock::universal_time() +
                        boost::posix_time::milliseconds(timeout.count() / 1000);
  bip::message_queue::size_type received = 0;
  unsigned int priority = 0;
  try {
    if (!m_queue->timed_receive(buffer, m_msg_size, received, priority, deadline)) return false;
  } catch (const bip::interprocess_exception& e) {
    throw std::runtime_error(fmt::format("Boost exception: {}", e.what()));
  }
  return received == m_msg_size;
}

}  // namespace vorn::common::shmif
