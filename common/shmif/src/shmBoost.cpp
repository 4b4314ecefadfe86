#include "shmif/shmBoost.hpp"

#include "shmif/shmCreationLock.hpp"
#include "shmif/shmOwnership.hpp"
#include "skolt/logger.hpp"

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/permissions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <stdexcept>
#include <thread>

namespace vorn::common::shmif {
namespace bip = boost::interprocess;

namespace {

// The messages a queue holds, read from its header without taking its lock (for a queue whose lock
// is dead, which nobody can change any more). 0 when it cannot be read.
std::uint64_t MessagesIn(const std::string& name) {
  using Header = bip::ipcdetail::mq_hdr_t<bip::offset_ptr<void>>;
  using Layout = bip::ipcdetail::managed_open_or_create_impl<bip::shared_memory_object, 0, true, false>;
  try {
    bip::shared_memory_object shm(bip::open_only, name.c_str(), bip::read_only);
    bip::mapped_region region(shm, bip::read_only);
    if (region.get_size() < Layout::ManagedOpenOrCreateUserOffset + sizeof(Header)) return 0;
    const auto* header = reinterpret_cast<const Header*>(static_cast<const char*>(region.get_address()) +
                                                         Layout::ManagedOpenOrCreateUserOffset);
    return std::min<std::uint64_t>(header->m_cur_num_msg, header->m_max_num_msg);
  } catch (const bip::interprocess_exception&) {
    return 0;
  }
}

// Opens the queue of that name when one exists; empty when there is none. An existing queue made by a
// user outside the deployment is refused (std::runtime_error naming it, its owner, group and mode)
// before it is opened: /dev/shm is sticky, so a queue that passes cannot be swapped by such a user.
std::unique_ptr<bip::message_queue> OpenExisting(const std::string& name) {
  const std::string path = ShmFilePath(name);
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) CheckOwnership("message queue", path, st);
  try {
    return std::make_unique<bip::message_queue>(bip::open_only, name.c_str());
  } catch (const bip::interprocess_exception&) {
    return nullptr;
  }
}

}  // namespace

ShmBaseBoost::~ShmBaseBoost() = default;

void ShmBaseBoost::ThrowQueueError(const std::exception& e) {
  throw std::runtime_error(fmt::format("Boost exception: {}", e.what()));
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
    m_queue = OpenExisting(m_name);
    if (m_queue) break;
    try {
      m_queue = std::make_unique<bip::message_queue>(bip::create_only, m_name.c_str(), kMaxMessages, size,
                                                      bip::permissions(kPermissions));
      break;
    } catch (const bip::interprocess_exception& e) {
      if (e.get_error_code() == bip::already_exists_error && attempt < kAttempts) continue;
      throw std::runtime_error("Unable to create or open boost message queue " + m_name);
    }
  }
  assert(m_queue.get() != nullptr);
}

void ShmBaseBoost::ReplaceDeadQueue() {
  // Under the creation lock, so that of all the endpoints meeting the dead lock only the first
  // replaces the queue and the others find the replacement.
  ShmCreationLock lock;
  std::unique_ptr<bip::message_queue> named = OpenExisting(m_name);
  if (named) {
    try {
      named->get_num_msg();  // takes the queue's lock
      m_queue = std::move(named);
      VORN_LOG_INFO("Message queue {}: re-opened; another process replaced the queue whose lock a dead process left",
                    m_name);
      return;
    } catch (const bip::lock_exception& e) {
      if (e.get_error_code() != bip::not_recoverable) throw;
    }
  }
  // The queue under the name is the dead one (or the name is gone): make it anew, with the dead
  // queue's capacity and message size, which its other users expect.
  std::size_t capacity = kMaxMessages;
  std::size_t size = m_msg_size;
  std::uint64_t lost = 0;
  if (named) {
    capacity = named->get_max_msg();
    size = named->get_max_msg_size();
    lost = MessagesIn(m_name);
    named.reset();
    bip::message_queue::remove(m_name.c_str());
  }
  m_queue.reset();
  try {
    m_queue = std::make_unique<bip::message_queue>(bip::create_only, m_name.c_str(), capacity, size,
                                                    bip::permissions(kPermissions));
  } catch (const bip::interprocess_exception& e) {
    // A new endpoint (which opens queues without the creation lock) was quicker.
    if (e.get_error_code() != bip::already_exists_error) throw;
    m_queue = OpenExisting(m_name);
    if (!m_queue) throw;
  }
  m_lost += lost;
  VORN_LOG_ERROR(
      "Message queue {}: a process died holding the queue's lock, which no process can take any more; the queue "
      "was removed and created anew ({} messages lost)",
      m_name, lost);
}

ShmWriterBoost::ShmWriterBoost(const ShmIf& registry, const std::string& topic) { OpenTopic(registry, topic); }

bool ShmWriterBoost::TrySend(const void* data) {
  return OnQueue([&](bip::message_queue& q) { return q.try_send(data, m_msg_size, 0); });
}

ShmReaderBoost::ShmReaderBoost(const ShmIf& registry, const std::string& topic) { OpenTopic(registry, topic); }

bool ShmReaderBoost::TimedReceive(void* buffer, std::chrono::microseconds timeout) {
  const auto wait = std::chrono::milliseconds(std::max<std::int64_t>(0, timeout.count() / 1000));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::chrono::nanoseconds pause = kFirstPause;
  for (;;) {
    bip::message_queue::size_type received = 0;
    unsigned int priority = 0;
    // Never the queue's timed receive: a receiver killed inside it would leave a waiter in the
    // queue's condition that blocks the next sender for good.
    if (OnQueue([&](bip::message_queue& q) { return q.try_receive(buffer, m_msg_size, received, priority); })) {
      return received == m_msg_size;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(pause, deadline - now));
    pause = std::min<std::chrono::nanoseconds>(pause * 2, kLongestPause);
  }
}

std::size_t ShmReaderBoost::NumMessages() {
  return OnQueue([](bip::message_queue& q) { return static_cast<std::size_t>(q.get_num_msg()); });
}

}  // namespace vorn::common::shmif
