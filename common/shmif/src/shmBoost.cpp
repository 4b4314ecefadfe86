#include "shmif/shmBoost.hpp"

#include "fileDescriptor.hpp"
#include "robustList.hpp"
#include "shmif/shmCreationLock.hpp"
#include "shmif/shmError.hpp"
#include "shmif/shmHolders.hpp"
#include "shmif/shmOwnership.hpp"
#include "shmif/shmReserve.hpp"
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
#include <atomic>
#include <cassert>
#include <cerrno>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace vorn::common::shmif {
namespace bip = boost::interprocess;

namespace {

using QueueHeader = bip::ipcdetail::mq_hdr_t<bip::offset_ptr<void>>;
using QueueLayout = bip::ipcdetail::managed_open_or_create_impl<bip::shared_memory_object, 0, true, false>;
constexpr std::size_t kHeaderEnd = QueueLayout::ManagedOpenOrCreateUserOffset + sizeof(QueueHeader);
// The queue library's mark in the first word of a queue's file: 0 not made yet, 1 being made,
// 2 made (ShmBaseBoost::kQueueMade), 3 its making failed.
constexpr std::uint32_t kQueueMade = ShmBaseBoost::kQueueMade;
constexpr std::uint32_t kQueueBeingMade = 1;

// The queue library keeps the mapping of a queue's file in a private member. An explicit
// instantiation may name a private member (the one way the language leaves to reach it), so that
// the mapping's range can be guarded (shmMappingGuard.hpp); a change of the member fails the build.
template <class Tag, auto Member>
struct PrivateMember {
  friend constexpr auto Get(Tag) noexcept { return Member; }
};
struct QueueMapping {
  friend constexpr auto Get(QueueMapping) noexcept;
};
template struct PrivateMember<QueueMapping, &bip::message_queue::m_shmem>;

// The guard of a queue's mapping and the mapping's length.
std::pair<ShmMappingGuard, std::size_t> GuardQueue(bip::message_queue& queue, const std::string& name) {
  const auto& mapping = queue.*Get(QueueMapping{});
  return {ShmMappingGuard(mapping.get_real_address(), mapping.get_real_size(), name), mapping.get_real_size()};
}

// The bytes the file of a queue of that capacity and message size takes, its header included.
std::size_t QueueBytes(std::size_t messageSize, std::size_t capacity) {
  return QueueHeader::get_mem_size(messageSize, capacity);
}

// What is under a queue's name and cannot be used as it is.
enum class Found : std::uint32_t {
  kForeign,  // made by a user outside the deployment, or no plain file: neither mapped nor changed
  kDamaged,  // cut short, its header wiped, or never finished: what a cut or a creation cut short leaves
  kError,    // it could not be opened or made for another reason
  kBreak,    // (not a refusal) the creator's report of its break, written once
};

// A queue that exists but is refused and left as it is: the text to log and throw, what was wrong
// (`reason`, without the file's name and what is done about it) and the file's status.
struct QueueRefused : std::runtime_error {
  QueueRefused(Found kind, const std::string& text, std::string why, const struct stat& file)
      : std::runtime_error(text), found(kind), reason(std::move(why)), st(file) {}
  Found found;
  std::string reason;
  struct stat st;
};

// "Refusing the message queue <path>: <reason>; left as it is" for a damaged queue's file.
[[noreturn]] void RefuseDamaged(const std::string& path, const std::string& reason, const struct stat& st) {
  throw QueueRefused(Found::kDamaged, fmt::format("Refusing the message queue {}: {}; left as it is", path, reason),
                     reason, st);
}

// Opens the file of a queue name without following a link and without waiting (a read-only open of
// a FIFO would otherwise block until a writer came).
FileDescriptor OpenQueueFile(const std::string& path) {
  return FileDescriptor(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// Refuses what the ownership rule refuses (the text names its owner, group and mode; a link among
// them, its mode being 0777), then what is not a plain file: a FIFO or a device is nothing a queue
// library made.
void CheckQueueFile(const std::string& path, const struct stat& st) {
  if (std::string problem = OwnershipProblem("message queue", path, st); !problem.empty()) {
    throw QueueRefused(Found::kForeign, fmt::format("{}. {}", problem, ForeignFileRemedy(path, st)), problem, st);
  }
  if (!S_ISREG(st.st_mode)) {
    const std::string text = fmt::format("Refusing the message queue {}: it is not a regular file", path);
    throw QueueRefused(Found::kForeign, text, text, st);
  }
}

enum class QueueFileState { kMade, kBeingMade };

// Reads, through the checked descriptor and before the queue library maps the file, whether it
// holds a whole queue: the library waits minutes for a file of 0 bytes or one not marked made, and
// a file shorter than its header says faults at its first message. Refuses a file that is too short
// or marked failed; kBeingMade for one its maker has not finished (yet, or ever).
QueueFileState CheckQueueContent(const FileDescriptor& file, const struct stat& st, const std::string& path) {
  const auto length = static_cast<std::size_t>(st.st_size);
  if (length < kHeaderEnd) {
    RefuseDamaged(path, fmt::format("it has {} bytes, fewer than a queue's header takes ({})", length, kHeaderEnd), st);
  }
  void* p = mmap(nullptr, kHeaderEnd, PROT_READ, MAP_SHARED, file.Get(), 0);
  if (p == MAP_FAILED) return QueueFileState::kMade;  // left to the queue library
  ShmMappingGuard guard(p, kHeaderEnd, path);
  const auto mark = std::atomic_ref<std::uint32_t>(*static_cast<std::uint32_t*>(p)).load();
  const auto* header = reinterpret_cast<const QueueHeader*>(static_cast<const char*>(p) + QueueLayout::ManagedOpenOrCreateUserOffset);
  const std::size_t capacity = header->m_max_num_msg;
  const std::size_t messageSize = header->m_max_msg_size;
  const bool faulted = guard.Faulted();
  guard.Release();
  munmap(p, kHeaderEnd);
  if (faulted) RefuseDamaged(path, "it was cut short while read", st);
  if (mark == 0 || mark == kQueueBeingMade) return QueueFileState::kBeingMade;
  if (mark != kQueueMade) RefuseDamaged(path, "its maker failed to make it", st);
  const std::size_t needed = QueueBytes(messageSize, capacity);
  if (length < needed) {
    RefuseDamaged(path,
                  fmt::format("it has {} bytes, its header asks for {} ({} messages of {} bytes)", length, needed,
                              capacity, messageSize),
                  st);
  }
  return QueueFileState::kMade;
}

// An existing queue, opened after its file passed the checks, with the descriptor it was checked on.
struct CheckedQueue {
  std::unique_ptr<bip::message_queue> queue;  // null: none could be opened (see `replaced`, `unfinished`)
  FileDescriptor file;                        // the checked file, open while `queue` is set
  struct stat st {};                          // its status (also of an unfinished one)
  bool replaced = false;    // the name referred to another file once the queue was mapped
  bool unfinished = false;  // its maker had not finished it
};

// Opens the queue of that name when one exists and passes the checks; none (queue null) when there
// is none, it went away meanwhile or is not finished. An existing file that the checks refuse throws
// QueueRefused naming it, before the queue library maps anything of it.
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
  if (CheckQueueContent(file, st, path) == QueueFileState::kBeingMade) {
    result.unfinished = true;
    result.st = st;
    return result;
  }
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

// The queues this process created, with the file each was created in.
struct CreatedQueue {
  std::string name;
  dev_t dev;
  ino_t ino;
};
std::mutex g_createdMutex;
std::vector<CreatedQueue> g_created;

void NoteCreated(const std::string& name) {
  struct stat st {};
  if (stat(ShmFilePath(name).c_str(), &st) != 0) return;
  std::lock_guard<std::mutex> lock(g_createdMutex);
  g_created.push_back({name, st.st_dev, st.st_ino});
}

// OpenExisting for a caller that throws a refusal on: logged at ERROR, thrown as ShmLoggedError.
CheckedQueue OpenExistingOrRefuse(const std::string& name) {
  try {
    return OpenExisting(name);
  } catch (const QueueRefused& refused) {
    VORN_LOG_ERROR("{}", refused.what());
    throw ShmLoggedError(refused.what());
  }
}

// The refusal of a queue its maker has not finished after the time given to it.
[[noreturn]] void RefuseUnfinished(const std::string& name, const struct stat& st, long long ms) {
  RefuseDamaged(ShmFilePath(name), fmt::format("its maker has not finished it after {} ms", ms), st);
}

bool NameRefersTo(const std::string& name, const struct stat& st) {
  struct stat now {};
  return lstat(ShmFilePath(name).c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

// Creates the queue exclusively, its file reserved whole (the queue library reserves it before it
// maps it). Empty when the name exists. A /dev/shm without room throws the text of shmReserve.hpp;
// another failure throws "Unable to create or open boost message queue <name>" (its cause logged at
// ERROR). What the failed call made is removed: the queue library leaves a file of 1 byte behind.
std::unique_ptr<bip::message_queue> CreateQueue(const std::string& name, std::size_t capacity, std::size_t size) {
  try {
    auto queue = std::make_unique<bip::message_queue>(bip::create_only, name.c_str(), capacity, size,
                                                      bip::permissions(ShmBaseBoost::kPermissions));
    NoteCreated(name);
    return queue;
  } catch (const bip::interprocess_exception& e) {
    if (e.get_error_code() == bip::already_exists_error) return nullptr;
    const std::string path = ShmFilePath(name);
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && st.st_uid == geteuid() && st.st_size <= 1) shm_unlink(name.c_str());
    if (e.get_native_error() == ENOSPC || e.get_error_code() == bip::out_of_space_error) {
      throw std::runtime_error(NoSpaceText("message queue", path, QueueBytes(size, capacity)));
    }
    VORN_LOG_ERROR("Message queue {}: cannot create it: {}", name, e.what());
    throw std::runtime_error("Unable to create or open boost message queue " + name);
  }
}

// The messages a queue holds, read from its header through the checked descriptor without taking
// its lock (for a queue whose lock is dead, which nobody can change any more). 0 when it cannot be
// read.
std::uint64_t MessagesIn(const CheckedQueue& checked) {
  if (checked.file.Get() < 0 || static_cast<std::size_t>(checked.st.st_size) < kHeaderEnd) return 0;
  void* p = mmap(nullptr, kHeaderEnd, PROT_READ, MAP_SHARED, checked.file.Get(), 0);
  if (p == MAP_FAILED) return 0;
  ShmMappingGuard guard(p, kHeaderEnd, ShmFilePath("messages"));
  const auto* header =
      reinterpret_cast<const QueueHeader*>(static_cast<const char*>(p) + QueueLayout::ManagedOpenOrCreateUserOffset);
  const std::uint64_t n = std::min<std::uint64_t>(header->m_cur_num_msg, header->m_max_num_msg);
  guard.Release();
  munmap(p, kHeaderEnd);
  return n;
}

}  // namespace

ShmBaseBoost::~ShmBaseBoost() {
  m_guard.Release();  // before the queue's mapping goes
  if (m_fileFd >= 0) close(m_fileFd);
}

void ShmBaseBoost::ThrowQueueError(const std::exception& e) {
  throw std::runtime_error(fmt::format("Boost exception: {}", e.what()));
}

void* ShmBaseBoost::LocksHeldTop() noexcept { return detail::RobustListTop(); }

void ShmBaseBoost::ForgetLeftLock(void* top) noexcept { detail::RestoreRobustList(top); }

void ShmBaseBoost::LockNotFree(std::chrono::steady_clock::time_point& since) {
  const auto now = std::chrono::steady_clock::now();
  if (since == std::chrono::steady_clock::time_point{}) since = now - kLockSlice;
  if (!Intact()) {
    throw std::runtime_error(fmt::format("Boost exception: Message queue {}: {}", m_name, BreakText()));
  }
  if (now - since >= kLockBound) {
    throw std::runtime_error(
        fmt::format("Boost exception: Message queue {}: its lock was not free for {} ms (a process holds it and does "
                    "not go on)",
                    m_name, std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count()));
  }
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

void ShmBaseBoost::Adopt(std::unique_ptr<bip::message_queue> queue, int fd) {
  m_guard.Release();
  m_queue = std::move(queue);
  auto [guard, length] = GuardQueue(*m_queue, m_name);
  m_guard = std::move(guard);
  m_mapLength = length;
  // The words of the header that tell a queue that works: its mark and its two sizes, as they are now.
  auto* base = static_cast<char*>((*m_queue.*Get(QueueMapping{})).get_real_address());
  auto* header = reinterpret_cast<QueueHeader*>(base + QueueLayout::ManagedOpenOrCreateUserOffset);
  static_assert(sizeof(header->m_max_num_msg) == sizeof(std::size_t) && sizeof(header->m_max_msg_size) == sizeof(std::size_t));
  m_markWord = reinterpret_cast<std::uint32_t*>(base);
  // Const in the library's type, but words of a shared mapping that any process may change: they
  // are only ever loaded.
  m_capacityWord = const_cast<std::size_t*>(&header->m_max_num_msg);
  m_sizeWord = const_cast<std::size_t*>(&header->m_max_msg_size);
  m_capacity = header->m_max_num_msg;
  m_maxMessage = header->m_max_msg_size;
  if (m_fileFd >= 0) close(m_fileFd);
  m_fileFd = fd >= 0 ? fd : OpenQueueFile(ShmFilePath(m_name)).Release();
}

void ShmBaseBoost::CreateOrOpenBoost(const std::string& prefix, const std::string& topic, std::size_t size) {
  m_name = prefix + topic;
  m_msg_size = size;
  // Open, else create exclusively. Two processes may both find no queue and both try to create it;
  // the one that loses opens (and checks) what the other created. A queue its maker has not
  // finished is looked at again after a pause, for a bounded time. The creator makes a damaged queue
  // of its deployment anew when no live process holds it.
  constexpr int kAttempts = 3;
  constexpr auto kUnfinishedPause = std::chrono::milliseconds(1);
  constexpr int kUnfinishedLooks = 100;
  int looks = 0;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    CheckedQueue existing;
    try {
      existing = OpenExisting(m_name);
      if (existing.unfinished && ++looks >= kUnfinishedLooks) {
        RefuseUnfinished(m_name, existing.st, kUnfinishedLooks * kUnfinishedPause.count());
      }
    } catch (const QueueRefused& refused) {
      if (m_creator && refused.found == Found::kDamaged) {
        ShmCreationLock lock;
        if (const auto madeAnew = MakeAnew(refused.st, refused.reason, false)) {
          VORN_LOG_WARN("Message queue {}: {}", ShmFilePath(m_name), *madeAnew);
          return;
        }
        continue;  // made meanwhile by another endpoint: opened (and checked) in the next round
      }
      VORN_LOG_ERROR("{}", refused.what());
      throw ShmLoggedError(refused.what());
    }
    if (existing.queue) {
      Adopt(std::move(existing.queue), existing.file.Release());
      return;
    }
    if (existing.unfinished) {
      std::this_thread::sleep_for(kUnfinishedPause);
      --attempt;
      continue;
    }
    if (existing.replaced) continue;
    if (auto created = CreateQueue(m_name, kMaxMessages, size)) {
      Adopt(std::move(created), -1);
      return;
    }
  }
  throw std::runtime_error("Unable to create or open boost message queue " + m_name);
}

std::optional<std::string> ShmBaseBoost::MakeAnew(const struct stat& damaged, const std::string& reason, bool own) {
  // A damaged queue is no queue any process can use: made anew whoever still maps it (named, so that
  // a peer that does not attach again by itself can be restarted).
  const std::vector<ShmHolder> holders = own ? std::vector<ShmHolder>() : LiveHolders(damaged);
  // The broken queue's own capacity and message size, which its other users expect; the table's for
  // a queue of another file.
  const std::size_t capacity = own && m_capacity != 0 ? m_capacity : kMaxMessages;
  const std::size_t size = own && m_maxMessage != 0 ? m_maxMessage : m_msg_size;
  if (NameRefersTo(m_name, damaged)) bip::message_queue::remove(m_name.c_str());
  auto created = CreateQueue(m_name, capacity, size);
  if (!created) return std::nullopt;
  Adopt(std::move(created), -1);
  return MadeAnewText(reason, holders);
}

void ShmBaseBoost::ReplaceDeadQueue() {
  // Under the creation lock, so that of all the endpoints meeting the dead lock only the first
  // replaces the queue and the others find the replacement.
  ShmCreationLock lock;
  CheckedQueue named = OpenExistingOrRefuse(m_name);
  if (named.queue) {
    try {
      named.queue->get_num_msg();  // takes the queue's lock
      Adopt(std::move(named.queue), named.file.Release());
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
  m_guard.Release();
  m_queue.reset();
  if (auto created = CreateQueue(m_name, capacity, size)) {
    Adopt(std::move(created), -1);
  } else {
    // A new endpoint (which opens queues without the creation lock) was quicker.
    CheckedQueue quicker = OpenExistingOrRefuse(m_name);
    if (!quicker.queue) throw std::runtime_error("Unable to create or open boost message queue " + m_name);
    Adopt(std::move(quicker.queue), quicker.file.Release());
  }
  m_lost += lost;
  VORN_LOG_ERROR(
      "Message queue {}: a process died holding the queue's lock, which no process can take any more; the queue "
      "was removed and created anew ({} messages lost)",
      m_name, lost);
}

bool ShmBaseBoost::Mend() noexcept {
  return m_break.Mend([this] { StartBreak(); }, [this] { return AttachAgain(); });
}

void ShmBaseBoost::StartBreak() {
  m_breakText = BreakText();
  // A user says at once that it waits for the creator; the creator first tries to make it anew.
  if (!m_creator && m_break.Logged()) {
    VORN_LOG_ERROR("Message queue {}: {}; the topic is broken until its creator makes it anew{}", m_name, m_breakText,
                   m_break.CountNote());
  }
}

std::string ShmBaseBoost::BreakText() const {
  struct stat st {};
  if (m_fileFd < 0 || fstat(m_fileFd, &st) != 0) return "its file broke under this endpoint";
  if (!m_guard.Faulted() && static_cast<std::size_t>(st.st_size) == m_mapLength) {
    return fmt::format("its header was wiped or made anew under this endpoint (its file has {} bytes, as expected)",
                       static_cast<long long>(st.st_size));
  }
  return fmt::format("its file shrank or was made anew under this endpoint: {} bytes now, {} expected",
                     static_cast<long long>(st.st_size), m_mapLength);
}

bool ShmBaseBoost::AttachAgain() {
  // Nothing here waits: no creation lock (queues are opened and created without it; the creator's
  // remaking only takes it when it is free), and a queue its maker has not finished is looked at
  // again next time.
  struct stat own {};
  const bool haveOwn = m_fileFd >= 0 && fstat(m_fileFd, &own) == 0;
  const auto isOwn = [&](const struct stat& st) {
    return haveOwn && st.st_dev == own.st_dev && st.st_ino == own.st_ino;
  };
  // Logs a refusal once per kind and break; a damaged queue is the break itself (the creator has not
  // made it anew yet), which the user's report said.
  const auto refused = [&](Found found, const std::string& text) {
    if (m_creator && m_break.Note(static_cast<std::uint32_t>(Found::kBreak))) {
      VORN_LOG_ERROR("Message queue {}: {}; it cannot be made anew yet{}", m_name, m_breakText, m_break.CountNote());
    }
    if (found != Found::kDamaged && m_break.Note(static_cast<std::uint32_t>(found))) VORN_LOG_ERROR("{}", text);
    return false;
  };
  std::unique_ptr<bip::message_queue> queue;
  FileDescriptor file;
  bool madeAnew = false;
  try {
    std::optional<QueueRefused> damaged;
    try {
      CheckedQueue existing = OpenExisting(m_name);
      if (existing.queue) {
        queue = std::move(existing.queue);
        file = std::move(existing.file);
      } else if (existing.unfinished) {
        // The creator's own file, wiped: made anew below. Another one may still be on its way.
        if (!m_creator || !isOwn(existing.st)) return false;
        damaged.emplace(Found::kDamaged, std::string(), "its header is wiped", existing.st);
      } else if (!existing.replaced && access(ShmFilePath(m_name).c_str(), F_OK) != 0) {
        queue = CreateQueue(m_name, kMaxMessages, m_msg_size);
      }
    } catch (const QueueRefused& found) {
      if (!m_creator || found.found != Found::kDamaged) return refused(found.found, found.what());
      damaged.emplace(found);
    }
    if (damaged) {
      ShmCreationLock lock(std::try_to_lock);
      // Another endpoint holds the lock for a moment: tried again later, and worth a line only when
      // the lock stays busy for longer than a taker waits before it takes it over.
      if (!lock.Held()) {
        return m_break.Lasted() < ShmCreationLock::kWaitBound ? false : refused(Found::kDamaged, std::string());
      }
      madeAnew = MakeAnew(damaged->st, damaged->reason, isOwn(damaged->st)).has_value();
      if (!madeAnew) return false;  // made meanwhile by another endpoint: opened next time
    }
  } catch (const std::exception& e) {
    return refused(Found::kError, fmt::format("Message queue {}: cannot attach again: {}", m_name, e.what()));
  }
  if (!madeAnew) {
    if (!queue) return false;
    Adopt(std::move(queue), file.Release());
  }
  if (m_break.Logged()) {
    if (madeAnew) {
      VORN_LOG_WARN("Message queue {}: {}: made anew{}", m_name, m_breakText, m_break.CountNote());
    } else {
      VORN_LOG_WARN("Message queue {}: attached again, to the queue made anew{}", m_name, m_break.CountNote());
    }
  }
  return true;
}

ShmWriterBoost::ShmWriterBoost(const ShmIf& registry, const std::string& topic, ShmRole role) {
  m_creator = role == ShmRole::kCreator;
  OpenTopic(registry, topic);
}

bool ShmWriterBoost::TrySend(const void* data) {
  return OnIntactQueue([&](bip::message_queue& q) { return q.try_send(data, m_msg_size, 0); }, false);
}

ShmReaderBoost::ShmReaderBoost(const ShmIf& registry, const std::string& topic, ShmRole role) {
  m_creator = role == ShmRole::kCreator;
  OpenTopic(registry, topic);
}

bool ShmReaderBoost::TimedReceive(void* buffer, std::chrono::microseconds timeout) {
  const auto wait = std::chrono::milliseconds(std::max<std::int64_t>(0, timeout.count() / 1000));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::chrono::nanoseconds pause = kFirstPause;
  for (;;) {
    bip::message_queue::size_type received = 0;
    unsigned int priority = 0;
    // Never the queue's timed receive: a receiver killed inside it would leave a waiter in the
    // queue's condition that blocks the next sender for good.
    const bool taken = OnIntactQueue(
        [&](bip::message_queue& q) { return q.try_receive(buffer, m_msg_size, received, priority); }, false);
    if (taken) return received == m_msg_size;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // A broken queue brings nothing: the time-out is waited out as for an empty one.
    std::this_thread::sleep_for(m_break.Broken() ? deadline - now : std::min<std::chrono::nanoseconds>(pause, deadline - now));
    pause = std::min<std::chrono::nanoseconds>(pause * 2, kLongestPause);
  }
}

std::size_t ShmReaderBoost::NumMessages() {
  return OnIntactQueue([](bip::message_queue& q) { return static_cast<std::size_t>(q.get_num_msg()); },
                       std::size_t{0});
}

std::size_t RemoveQueuesCreatedHere(const std::vector<std::string>& names) {
  std::vector<CreatedQueue> created;
  {
    std::lock_guard<std::mutex> lock(g_createdMutex);
    for (const auto& queue : g_created) {
      if (std::find(names.begin(), names.end(), queue.name) != names.end()) created.push_back(queue);
    }
  }
  if (created.empty()) return 0;
  ShmCreationLock lock;
  std::size_t removed = 0;
  for (const auto& queue : created) {
    struct stat st {};
    if (stat(ShmFilePath(queue.name).c_str(), &st) != 0 || st.st_dev != queue.dev || st.st_ino != queue.ino) continue;
    if (bip::message_queue::remove(queue.name.c_str())) ++removed;
  }
  {
    std::lock_guard<std::mutex> lock(g_createdMutex);
    std::erase_if(g_created, [&](const CreatedQueue& q) {
      return std::find(names.begin(), names.end(), q.name) != names.end();
    });
  }
  return removed;
}

}  // namespace vorn::common::shmif
