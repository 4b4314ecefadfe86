// The attach and the detach of a single-slot segment (shmRt.hpp), each under the creation lock.
// The attach opens the segment under the name or makes it (0660, every page reserved, its header
// set up), refuses one of a user outside the deployment or of another length or data size (left as
// it is; the creator makes a damaged one anew, and one of another format that no live process
// holds; never one whose record lists a live creator of another process, which a creator is refused
// whole or damaged), maps it shared, locked and pre-faulted (unlocked, with one WARN, where the host
// refuses the lock), counts the endpoint in and lists its process in the segment's user record (a
// creator as such), after counting out the endpoints of processes that ended without detaching.
// The detach counts out the same way, leaves the header's counts, and the last endpoint removes the
// name and its record while the name still leads to its segment. The look at the file afterwards
// and the attach again of a broken topic are shmRtMend.cpp's; they use AttachOrMakeAnew.
#include "shmRtDetail.hpp"

#include "fileDescriptor.hpp"
#include "shmif/futex.hpp"
#include "shmif/shmCreationLock.hpp"
#include "shmif/shmCreators.hpp"
#include "shmif/shmError.hpp"
#include "shmif/shmHolders.hpp"
#include "shmif/shmOwnership.hpp"
#include "shmif/shmReserve.hpp"
#include "shmif/shmUserRecord.hpp"
#include "skolt/logger.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vorn::common::shmif {
namespace {

using rt::Atomic;
using rt::Found;
using rt::RaiseTo;
using rt::SameFile;
using rt::SegmentRefused;
using rt::SubtractClamped;

std::string ErrorText(int err) { return std::strerror(err); }

// The warnings logged once per process (RestartShmRtWarnings clears them for tests).
std::atomic<bool> g_warnedUnlocked{false};
std::atomic<bool> g_warnedUnusableRecord{false};
std::atomic<bool> g_warnedFullRecord{false};

// Maps the segment shared, read-write, locked and pre-faulted. Where the host refuses to lock it
// (memory-lock limit, no privilege), it is mapped unlocked and a warning is logged once.
void* MapSegment(int fd, std::size_t size, const std::string& name) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_LOCKED | MAP_POPULATE, fd, 0);
  if (p == MAP_FAILED && (errno == EAGAIN || errno == EPERM || errno == ENOMEM)) {
    if (!g_warnedUnlocked.exchange(true)) {
      VORN_LOG_WARN("Shared memory {} cannot be locked in memory ({}); segments are mapped unlocked", name,
                    ErrorText(errno));
    }
    p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
  }
  return p;
}

constexpr const char* kSizeMismatch = "Data size mismatch in shared memory";

// A segment of another length than the topic's: of another format when its header names a data
// size that its length fits, damaged otherwise (0 bytes, or shorter than its header says).
[[noreturn]] void RefuseLength(const std::string& name, int fd, const struct stat& st, std::size_t dataSize) {
  std::uint64_t stored = 0;
  const bool readable = st.st_size >= static_cast<off_t>(kShmRtHeaderSize) &&
                        pread(fd, &stored, sizeof stored, offsetof(ShmRtHeader, data_size)) == sizeof stored;
  const bool whole = readable && stored != 0 && static_cast<std::uint64_t>(st.st_size) == stored + kShmRtHeaderSize;
  std::string reason = fmt::format("it has {} bytes, a segment of the topic has {} ({} + {})",
                                   static_cast<long long>(st.st_size), dataSize + kShmRtHeaderSize, kShmRtHeaderSize,
                                   dataSize);
  std::string log = fmt::format("Shared memory {}: {}; left as it is", name, reason);
  throw SegmentRefused(whole ? Found::kOtherFormat : Found::kDamaged, std::move(log), kSizeMismatch,
                       std::move(reason), st);
}

// A segment of the topic's length whose header names another data size: damaged (the header of a
// whole segment of the topic names its size), most often a header of zeros.
[[noreturn]] void RefuseDataSize(const std::string& name, const struct stat& st, std::uint64_t stored,
                                 std::size_t wanted) {
  std::string reason = fmt::format("it holds {} bytes of data, the topic table says {}", stored, wanted);
  std::string log = fmt::format("Shared memory {}: {}; left as it is", name, reason);
  throw SegmentRefused(Found::kDamaged, std::move(log), kSizeMismatch, std::move(reason), st);
}

// Made by a user outside the deployment: the refusal names the file's owner, the process that holds
// it and the command that clears it.
[[noreturn]] void RefuseForeign(const std::string& problem, const std::string& path, const struct stat& st) {
  const std::string text = fmt::format("{}. {}", problem, ForeignFileRemedy(path, st));
  throw SegmentRefused(Found::kForeign, text, text, problem, st);
}

// A creator's endpoint on a segment whose user record lists a live creator of another process (a
// second service on the prefix's topics): it is refused, and the segment left to that creator, which
// makes it anew itself where it is damaged. `reason` says what else was wrong (empty: nothing).
void RefuseOtherCreator(const std::string& name, const struct stat& st, const std::string& reason) {
  ShmUserRecord record(name, st, false);
  const auto creators = record.LiveCreators(ProcessIdentity::Self());
  if (creators.empty()) return;
  const ShmUserEntry& first = creators.front();
  const bool otherNamespace = first.pid_ns != ProcessIdentity::Self().pid_ns;
  const std::string program = otherNamespace ? std::string() : ProcessProgram(static_cast<pid_t>(first.pid));
  const std::string who = CreatorText(first.pid, program, otherNamespace);
  const std::string what = fmt::format("its creator, {}, still runs", who);
  const std::string text =
      reason.empty()
          ? fmt::format("Shared memory {}: {}: a second creator would share the topic with it, so this endpoint is "
                        "refused and the segment left as it is; once that process has ended, its topics are taken over",
                        name, what)
          : fmt::format("Shared memory {}: {}; {} and makes it anew itself, so this endpoint is refused and the file "
                        "left as it is",
                        name, reason, what);
  throw SegmentRefused(Found::kOtherCreator, text, text, what, st);
}

// One WARN per process and kind: an endpoint that cannot keep the user record still works, and
// every later one would say the same.
void WarnOnce(std::atomic<bool>& warned, const std::string& text) {
  if (!warned.exchange(true)) VORN_LOG_WARN("{}", text);
}

// True when the name still refers to the object behind the descriptor (stat taken before unmapping).
bool NameRefersTo(const std::string& name, const struct stat& mine) {
  const int fd = shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  struct stat st {};
  const bool same = fstat(fd, &st) == 0 && st.st_dev == mine.st_dev && st.st_ino == mine.st_ino;
  close(fd);
  return same;
}

}  // namespace

void RestartShmRtWarnings() noexcept {
  g_warnedUnlocked.store(false);
  g_warnedUnusableRecord.store(false);
  g_warnedFullRecord.store(false);
}

void ShmBaseRT::OpenTopic(const ShmIf& registry, const std::string& topic, bool reader) {
  const ShmType kind = registry.GetQueueType(topic);
  if (kind != SHM_RT) {
    const std::string text =
        kind == 0 ? fmt::format("Shared-memory topic '{}' is not in the topic table", topic)
                  : fmt::format("Shared-memory topic '{}' is a message queue, not a single-slot segment", topic);
    VORN_LOG_ERROR("{}", text);
    throw std::invalid_argument(text);
  }
  CreateOrOpenShm(registry.GetPrefix(), topic, registry.GetQueueSize(topic), reader);
}

std::uint32_t ShmBaseRT::CountOutEnded(ShmUserRecord& record) {
  const auto ended = record.TakeEnded(ProcessIdentity::Self(), [this](const ShmUserEntry& e) {
    VORN_LOG_WARN("Shared memory {}: process {} ended without detaching; its {} endpoint(s), {} of them reader(s), "
                  "counted out",
                  m_name, e.pid, e.users, e.readers);
  });
  if (ended.processes == 0) return 0;
  SubtractClamped(m_header->user_count, ended.users);
  const auto [readersOut, readersLeft] = SubtractClamped(m_header->reader_count, ended.readers);
  if (readersOut > 0 && readersLeft == 0) {
    // As when the last reader detaches: a sample left pending for the dead reader never blocks the
    // writer.
    RaiseTo(m_header->consumed_seq, Atomic(m_header->write_seq).load());
    AdvanceAndWake(&m_header->writer_futex, 1);
  }
  return readersOut;
}

void ShmBaseRT::CreateOrOpenShm(const std::string& prefix, const std::string& topic, std::size_t size, bool reader) {
  ShmCreationLock lock;
  m_name = prefix + topic;
  m_path = ShmFilePath(m_name);
  m_data_size = size;
  m_map_size = size + kShmRtHeaderSize;
  m_reader = reader;
  try {
    if (const auto madeAnew = AttachOrMakeAnew(nullptr)) VORN_LOG_WARN("Shared memory {}: {}", m_name, *madeAnew);
  } catch (const SegmentRefused& refused) {
    VORN_LOG_ERROR("{}", refused.logText);
    throw ShmLoggedError(refused.what());
  }
}

std::optional<std::string> ShmBaseRT::AttachOrMakeAnew(const struct stat* own) {
  try {
    AttachLocked();
    return std::nullopt;
  } catch (const SegmentRefused& refused) {
    if (!m_creator || (refused.found != Found::kDamaged && refused.found != Found::kOtherFormat)) throw;
    // The creator's own topic, broken under it, is made anew whoever still maps it: they find it
    // broken too. So is a damaged segment, which no process can use. A whole segment of another
    // format under the name only when no live process holds it, which may be using it.
    // Never what another live creator holds: it is its to make anew.
    RefuseOtherCreator(m_name, refused.st, refused.reason);
    std::vector<ShmHolder> holders;
    if (own == nullptr || !SameFile(*own, refused.st)) holders = LiveHolders(refused.st);
    if (!holders.empty() && refused.found == Found::kOtherFormat) {
      const std::string path = ShmFilePath(m_name);
      throw SegmentRefused(Found::kHeld,
                           fmt::format("Shared memory {}: {}; it is held by {}, so it is left as it is: once {} "
                                       "ended, it is made anew (or remove it: rm {})",
                                       m_name, refused.reason, HoldersText(holders),
                                       holders.size() == 1 ? "that process has" : "those processes have", path),
                           refused.what(), refused.reason, refused.st);
    }
    if (NameRefersTo(m_name, refused.st)) shm_unlink(m_name.c_str());
    ShmUserRecord::RemoveFor(m_name, refused.st);
    AttachLocked();
    return MadeAnewText(refused.reason, holders);
  }
}

void ShmBaseRT::ListInRecord(const struct stat& segment, std::uint32_t readersBefore) {
  ShmUserRecord users(m_name, segment, true);
  if (!users.IsOpen()) {
    if (users.Refused()) {
      VORN_LOG_ERROR("{}; the endpoint of {} goes without it, so endpoints of processes killed without detaching "
                     "stay counted",
                     users.Problem(), m_name);
    } else {
      WarnOnce(g_warnedUnusableRecord,
               fmt::format("Shared memory {}: its user record {} cannot be kept ({}); endpoints of processes killed "
                           "without detaching will stay counted",
                           m_name, users.Name(), users.Problem()));
    }
    m_other_readers = readersBefore;
    return;
  }
  const std::uint32_t readersOut = CountOutEnded(users);
  m_other_readers = readersBefore > readersOut ? readersBefore - readersOut : 0;
  m_recorded = users.Add(ProcessIdentity::Self(), m_reader, m_creator);
  if (!m_recorded) {
    WarnOnce(g_warnedFullRecord, fmt::format("Shared memory {}: its user record {} lists {} processes already; this "
                                             "endpoint goes without it and stays counted if its process is killed",
                                             m_name, users.Name(), kShmUserRecordCapacity));
  }
}

void ShmBaseRT::AttachLocked() {
  const std::size_t size = m_data_size;
  int fd = shm_open(m_name.c_str(), O_RDWR, 0);
  if (fd >= 0) {
    // An existing segment: check its size before touching it, so that a segment of another format
    // is neither read beyond its end nor changed.
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      const int err = errno;
      close(fd);
      throw std::runtime_error("Failed to create/open shared memory: " + ErrorText(err));
    }
    // Made by a user outside the deployment: neither read nor written.
    if (std::string problem = OwnershipProblem("shared-memory segment", ShmFilePath(m_name), st); !problem.empty()) {
      close(fd);
      RefuseForeign(problem, ShmFilePath(m_name), st);
    }
    if (static_cast<std::size_t>(st.st_size) != m_map_size) {
      const FileDescriptor file(fd);
      RefuseLength(m_name, file.Get(), st, size);
    }
    void* p = MapSegment(fd, m_map_size, m_name);
    if (p == MAP_FAILED) {
      const int err = errno;
      close(fd);
      throw std::runtime_error("Failed to map shared memory: " + ErrorText(err));
    }
    // Guarded from here: a file cut short since fstat reads as zeros.
    ShmMappingGuard guard(p, m_map_size, m_name);
    auto* header = static_cast<ShmRtHeader*>(p);
    const std::uint64_t stored = Atomic(header->data_size).load();
    if (stored != size) {
      guard.Release();
      munmap(p, m_map_size);
      close(fd);
      RefuseDataSize(m_name, st, stored, size);
    }
    // One creator to a topic: a live one of another process keeps it.
    if (m_creator) {
      try {
        RefuseOtherCreator(m_name, st, {});
      } catch (...) {
        guard.Release();
        munmap(p, m_map_size);
        close(fd);
        throw;
      }
    }
    // Counted in before anybody is counted out, so the counts never pass through 0 meanwhile (a
    // writer would take that for "no reader").
    Atomic(header->user_count).fetch_add(1);
    const std::uint32_t readersBefore = m_reader ? Atomic(header->reader_count).fetch_add(1) : 0;
    m_fd = fd;
    m_header = header;
    m_guard = std::move(guard);
    m_mapped = true;
    Attached(st);
    ListInRecord(st, readersBefore);
    return;
  }
  if (errno != ENOENT) {
    const int err = errno;
    // A segment this process may not open: say whose it is when that is the reason.
    struct stat st {};
    if (err == EACCES && stat(ShmFilePath(m_name).c_str(), &st) == 0) {
      if (std::string problem = OwnershipProblem("shared-memory segment", ShmFilePath(m_name), st); !problem.empty()) {
        RefuseForeign(problem, ShmFilePath(m_name), st);
      }
    }
    throw std::runtime_error("Failed to create/open shared memory: " + ErrorText(err));
  }

  fd = shm_open(m_name.c_str(), O_RDWR | O_CREAT | O_EXCL, kObjectPermissions);
  if (fd < 0) throw std::runtime_error("Failed to create/open shared memory: " + ErrorText(errno));
  // The umask may have taken the group's write bit, which the deployment's other processes need.
  if (fchmod(fd, kObjectPermissions) != 0) {
    const int err = errno;
    close(fd);
    shm_unlink(m_name.c_str());
    throw std::runtime_error("Failed to create/open shared memory: " + ErrorText(err));
  }
  if (ftruncate(fd, static_cast<off_t>(m_map_size)) != 0) {
    const int err = errno;
    close(fd);
    shm_unlink(m_name.c_str());
    throw std::runtime_error("Failed to resize shared memory: " + ErrorText(err));
  }
  // Every page reserved now: on a full /dev/shm the first store would fault instead.
  if (const int err = ReserveShm(fd, m_map_size); err != 0) {
    close(fd);
    shm_unlink(m_name.c_str());
    if (err == ENOSPC) throw std::runtime_error(NoSpaceText("shared-memory segment", ShmFilePath(m_name), m_map_size));
    throw std::runtime_error("Failed to resize shared memory: " + ErrorText(err));
  }
  void* p = MapSegment(fd, m_map_size, m_name);
  if (p == MAP_FAILED) {
    const int err = errno;
    close(fd);
    shm_unlink(m_name.c_str());
    throw std::runtime_error("Failed to map shared memory: " + ErrorText(err));
  }
  ShmMappingGuard guard(p, m_map_size, m_name);
  auto* header = static_cast<ShmRtHeader*>(p);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutex_init(&header->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  Atomic(header->writer_futex).store(0);
  Atomic(header->reader_futex).store(0);
  Atomic(header->write_seq).store(0);
  Atomic(header->reader_count).store(0);
  Atomic(header->user_count).store(0);
  Atomic(header->consumed_seq).store(0);
  Atomic(header->data_size).store(size);
  Atomic(header->user_count).fetch_add(1);
  if (m_reader) Atomic(header->reader_count).fetch_add(1);
  m_fd = fd;
  m_header = header;
  m_guard = std::move(guard);
  m_mapped = true;
  struct stat st {};
  if (fstat(fd, &st) == 0) {
    Attached(st);
    ListInRecord(st, 0);  // a record left by an earlier segment of the name is emptied
  } else {
    WarnOnce(g_warnedUnusableRecord, fmt::format("Shared memory {}: its user record cannot be kept ({})", m_name,
                                                 ErrorText(errno)));
  }
}

ShmBaseRT::~ShmBaseRT() {
  if (m_header == nullptr) {
    if (m_fd >= 0) close(m_fd);
    return;
  }
  std::optional<ShmCreationLock> lock;
  try {
    lock.emplace();
  } catch (const std::exception& e) {
    VORN_LOG_ERROR("Shared memory {}: cannot take the creation lock {} ({}); its name is left in place", m_name,
                   ShmCreationLock::Name(), e.what());
  }
  struct stat mine {};
  const bool haveStat = fstat(m_fd, &mine) == 0;
  bool last = false;
  if (m_mapped) {
    if (lock.has_value() && haveStat) {
      ShmUserRecord record(m_name, mine, false);
      if (record.IsOpen()) {
        CountOutEnded(record);
        if (m_recorded) record.Remove(ProcessIdentity::Self(), m_reader, m_creator);
      }
    }
    last = Leave(*m_header) == 1 && lock.has_value();
  }
  if (last) pthread_mutex_destroy(&m_header->mutex);
  m_guard.Release();
  munmap(m_header, m_map_size);
  m_header = nullptr;
  m_mapped = false;
  // Remove the name only while it still names this segment: a name that a peer removed and
  // somebody created again belongs to the new segment.
  if (last && !m_name.empty() && haveStat) {
    if (NameRefersTo(m_name, mine)) shm_unlink(m_name.c_str());
    ShmUserRecord::RemoveFor(m_name, mine);  // only while it counts in this segment
  }
  close(m_fd);
  m_fd = -1;
}

}  // namespace vorn::common::shmif
