#include "shmif/shmBoost.hpp"

#include "shmif/shmCreationLock.hpp"
#include "shmif/shmOwnership.hpp"
#include "skolt/logger.hpp"

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/permissions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <stdexcept>
#include <thread>
#include <utility>

namespace vorn::common::shmif {
namespace bip = boost::interprocess;

namespace {

// A descriptor closed at the end of its scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) noexcept : m_fd(fd) {}
  ~FileDescriptor() {
    if (m_fd >= 0) close(m_fd);
  }
  FileDescriptor(FileDescriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    std::swap(m_fd, other.m_fd);
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int Get() const noexcept { return m_fd; }

 private:
  int m_fd;
};

// Opens the file of a queue name without following a link and without waiting (a read-only open of
// a FIFO would otherwise block until a writer came).
FileDescriptor OpenQueueFile(const std::string& path) {
  return FileDescriptor(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// Refuses what the ownership rule refuses (the text names its owner, group and mode; a link among
// them, its mode being 0777), then what is not a plain file: a FIFO or a device is nothing a queue
// library made.
void CheckQueueFile(const std::string& path, const struct stat& st) {
  CheckOwnership("message queue", path, st);
  if (!S_ISREG(st.st_mode)) {
    const std::string text = fmt::format("Refusing the message queue {}: it is not a regular file", path);
    VORN_LOG_ERROR("{}", text);
    throw std::runtime_error(text);
  }
}

// An existing queue, opened after its file passed the checks, with the descriptor it was checked on.
struct CheckedQueue {
  std::unique_ptr<bip::message_queue> queue;  // null: none could be opened (see `replaced`)
  FileDescriptor file;                        // the checked file, open while `queue` is set
  struct stat st {};                          // its status
  bool replaced = false;  // the name referred to another file once the queue was mapped
};

// Opens the queue of that name when one exists and passes the checks; none (queue null) when there
// is none or it went away meanwhile. An existing file that the checks refuse throws
// std::runtime_error naming it (logged at ERROR), before anything of it is mapped.
CheckedQueue OpenExisting(const std::string& name) {
  const std::string path = ShmFilePath(name);
  CheckedQueue result;
  FileDescriptor file = OpenQueueFile(path);
  if (file.Get() < 0) {
    if (errno == ENOENT) return result;
    // A link (ELOOP), or a file this process may not read: say whose it is.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) CheckQueueFile(path, st);
    return result;  // gone meanwhile, or unreadable for another reason: the caller's retry decides
  }
  struct stat st {};
  if (fstat(file.Get(), &st) != 0) return result;
  CheckQueueFile(path, st);
  // The queue library maps the queue by its name. /dev/shm is sticky: the checked file can be
  // removed from under the name only by its owner, a user of the deployment or root, and after such
  // a removal anybody may put another file there before the library opens the name. So the name is
  // looked at again once the queue is mapped, and a queue of another file is not used.
  std::unique_ptr<bip::message_queue> queue;
  try {
    queue = std::make_unique<bip::message_queue>(bip::open_only, name.c_str());
  } catch (const bip::interprocess_exception&) {
    return result;
  }
  const FileDescriptor again = OpenQueueFile(path);
  struct stat now {};
  if (again.Get() < 0 || fstat(again.Get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    result.replaced = true;
    return result;
  }
  result.queue = std::move(queue);
  result.file = std::move(file);
  result.st = st;
  return result;
}

// The messages a queue holds, read from its header through the checked descriptor without taking
// its lock (for a queue whose lock is dead, which nobody can change any more). 0 when it cannot be
// read.
std::uint64_t MessagesIn(const CheckedQueue& checked) {
  using Header = bip::ipcdetail::mq_hdr_t<bip::offset_ptr<void>>;
  using Layout = bip::ipcdetail::managed_open_or_create_impl<bip::shared_memory_object, 0, true, false>;
  const auto size = static_cast<std::size_t>(checked.st.st_size);
  if (checked.file.Get() < 0 || size < Layout::ManagedOpenOrCreateUserOffset + sizeof(Header)) return 0;
  void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED, checked.file.Get(), 0);
  if (p == MAP_FAILED) return 0;
  const auto* header =
      reinterpret_cast<const Header*>(static_cast<const char*>(p) + Layout::ManagedOpenOrCreateUserOffset);
  const std::uint64_t n = std::min<std::uint64_t>(header->m_cur_num_msg, header->m_max_num_msg);
  munmap(p, size);
  return n;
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
  // Open, else create exclusively. Two processes may both find no queue and both try to create it;
  // the one that loses opens (and checks) what the other created.
  constexpr int kAttempts = 3;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    CheckedQueue existing = OpenExisting(m_name);
    if (existing.queue) {
      m_queue = std::move(existing.queue);
      return;
    }
    if (existing.replaced) continue;
    try {
      m_queue = std::make_unique<bip::message_queue>(bip::create_only, m_name.c_str(), kMaxMessages, size,
                                                      bip::permissions(kPermissions));
      return;
    } catch (const bip::interprocess_exception& e) {
      if (e.get_error_code() == bip::already_exists_error && attempt < kAttempts) continue;
      break;
    }
  }
  throw std::runtime_error("Unable to create or open boost message queue " + m_name);
}

void ShmBaseBoost::ReplaceDeadQueue() {
  // Under the creation lock, so that of all the endpoints meeting the dead lock only the first
  // replaces the queue and the others find the replacement.
  ShmCreationLock lock;
  CheckedQueue named = OpenExisting(m_name);
  if (named.queue) {
    try {
      named.queue->get_num_msg();  // takes the queue's lock
      m_queue = std::move(named.queue);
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
  if (named.queue) {
    capacity = named.queue->get_max_msg();
    size = named.queue->get_max_msg_size();
    lost = MessagesIn(named);
    named.queue.reset();
    bip::message_queue::remove(m_name.c_str());
  }
  m_queue.reset();
  try {
    m_queue = std::make_unique<bip::message_queue>(bip::create_only, m_name.c_str(), capacity, size,
                                                    bip::permissions(kPermissions));
  } catch (const bip::interprocess_exception& e) {
    // A new endpoint (which opens queues without the creation lock) was quicker.
    if (e.get_error_code() != bip::already_exists_error) throw;
    m_queue = OpenExisting(m_name).queue;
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
