#include "shmif/shmRt.hpp"

#include "fileDescriptor.hpp"
#include "shmif/futex.hpp"
#include "shmif/shmCreationLock.hpp"
#include "shmif/shmError.hpp"
#include "shmif/shmHolders.hpp"
#include "shmif/shmOwnership.hpp"
#include "shmif/shmReserve.hpp"
#include "shmif/shmUserRecord.hpp"
#include "skolt/logger.hpp"
#include "skolt/repeatingCondition.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace vorn::common::shmif {
namespace {

template <class T>
std::atomic_ref<T> Atomic(T& value) {
  return std::atomic_ref<T>(value);
}

// Raises value to at least target; never lowers it.
void RaiseTo(std::uint64_t& value, std::uint64_t target) {
  auto ref = Atomic(value);
  std::uint64_t current = ref.load();
  while (current < target && !ref.compare_exchange_weak(current, target)) {
  }
}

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

// What is under a segment's name and cannot be used as it is.
enum class Found : std::uint32_t {
  kForeign,      // made by a user outside the deployment: neither read nor changed
  kOtherFormat,  // a whole segment of another data size (another version's, another deployment's)
  kDamaged,      // cut short, or its header not written: what a cut or a creation cut short leaves
  kHeld,         // damaged or of another format, and a live process holds it: left to it
  kError,        // it could not be attached for another reason (no room, no access)
  kBreak,        // (not a refusal) the creator's report of its break, written once
};

// An existing segment that is refused: the text to log, the text to throw, what was wrong (`reason`,
// without what is done about it) and the file's status.
struct SegmentRefused : std::runtime_error {
  SegmentRefused(Found kind, std::string log, const std::string& thrown, std::string why, const struct stat& file)
      : std::runtime_error(thrown), found(kind), logText(std::move(log)), reason(std::move(why)), st(file) {}
  Found found;
  std::string logText;
  std::string reason;
  struct stat st;
};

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

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }


// Subtracts n from a counter, never below 0. Returns what was subtracted and what is left.
std::pair<std::uint32_t, std::uint32_t> SubtractClamped(std::uint32_t& value, std::uint32_t n) {
  auto ref = Atomic(value);
  std::uint32_t seen = ref.load();
  std::uint32_t take = 0;
  do {
    take = std::min(seen, n);
  } while (take != 0 && !ref.compare_exchange_weak(seen, seen - take));
  return {take, seen - take};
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

// ---------------------------------------------------------------------------------------- base

void* ShmBaseRT::Slot() noexcept {
  return m_header == nullptr ? nullptr : reinterpret_cast<std::byte*>(m_header) + kShmRtHeaderSize;
}

bool ShmBaseRT::IsValid() const noexcept {
  return m_mapped && m_header != nullptr && reinterpret_cast<void*>(m_header) != MAP_FAILED && m_fd >= 0;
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
  m_recorded = users.Add(ProcessIdentity::Self(), m_reader);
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

void ShmBaseRT::StartReading() {
  if (m_other_readers == 0) {
    // The only reader: a sample left unconsumed by a reader that has gone would block the writer for
    // good, so it is marked consumed and only later samples are read.
    m_last_seq = Atomic(m_header->write_seq).load();
    if (Atomic(m_header->consumed_seq).load() < m_last_seq) {
      RaiseTo(m_header->consumed_seq, m_last_seq);
      AdvanceAndWake(&m_header->writer_futex, 1);
    }
  } else {
    // Another reader is attached (or a peer's reader that was killed without leaving): a sample
    // still pending for it stays in the slot until a reader takes it, and this reader may be the one.
    m_last_seq = Atomic(m_header->consumed_seq).load();
  }
}

void ShmBaseRT::Attached(const struct stat& file) noexcept {
  m_dev = file.st_dev;
  m_ino = file.st_ino;
  m_nextLook = std::chrono::steady_clock::now() + kLookInterval;
}

ShmBaseRT::Look ShmBaseRT::LookAtFile() const noexcept {
  if (m_ino == 0) return Look::kSame;  // its identity is not known: nothing to compare
  struct stat st {};
  if (stat(m_path.c_str(), &st) == 0) {
    if (st.st_dev != m_dev || st.st_ino != m_ino) return Look::kMoved;
  } else if (fstat(m_fd, &st) != 0) {
    // The name is gone (removed; whoever makes it again is seen at a later look) and the file cannot
    // be looked at either.
    return Look::kSame;
  }
  // A cut or a growth within the mapped pages faults nowhere and may leave the header as it was.
  return static_cast<std::size_t>(st.st_size) == m_map_size ? Look::kSame : Look::kResized;
}

std::uint32_t ShmBaseRT::Leave(ShmRtHeader& h) noexcept {
  if (m_reader) {
    const std::uint32_t readersLeft = SubtractClamped(h.reader_count, 1).second;
    // The last reader leaves nothing pending; another leaves what it took (never moving the
    // consumed sequence back below what a remaining reader consumed).
    const std::uint64_t consumed = readersLeft == 0 ? Atomic(h.write_seq).load() : m_last_seq;
    RaiseTo(h.consumed_seq, consumed);
    AdvanceAndWake(&h.writer_futex, 1);
  }
  // Count this endpoint out; never below 0 (a peer that does not count its attach may have taken
  // the count down already).
  auto users = Atomic(h.user_count);
  std::uint32_t seen = users.load();
  while (seen != 0 && !users.compare_exchange_weak(seen, seen - 1)) {
  }
  return seen;
}

bool ShmBaseRT::Mend(std::chrono::steady_clock::time_point now) noexcept {
  if (!m_break.Broken() && Intact(m_header)) {
    // Only the look at the file was due.
    m_nextLook = now + kLookInterval;
    const Look look = LookAtFile();
    if (look == Look::kSame) {
      try {
        if (const auto note = m_break.UsableAgain()) VORN_LOG_INFO("Shared memory {}: usable again ({})", m_name, *note);
      } catch (...) {
      }
      return true;
    }
    m_moved = look == Look::kMoved;
  }
  // Every call of a broken topic comes here, until it is attached again.
  m_nextLook = std::chrono::steady_clock::time_point::min();
  if (!m_break.Mend([this] { StartBreak(); }, [this] { return AttachAgain(); })) return false;
  m_moved = false;
  return true;
}

void ShmBaseRT::StartBreak() {
  m_breakText = BreakText();
  m_lastRefusal.clear();
  // A user says at once that it waits for the creator; the creator first tries to make it anew. A
  // name that leads to another file is most often the segment its creator made anew, which a user
  // attaches to at once: its line comes with the attach (or with the topic staying unusable).
  if (!m_creator && !m_moved && m_break.Logged()) {
    VORN_LOG_ERROR("Shared memory {}: {}; the topic is broken until its creator makes it anew{}", m_name, m_breakText,
                   m_break.CountNote());
    m_break.ReportWritten();
  }
}

void ShmBaseRT::StillUnusable() {
  const auto note = m_break.StillUnusable();
  if (!note) return;
  const std::string under = m_lastRefusal.empty() ? std::string() : "; " + m_lastRefusal;
  if (m_creator) {
    VORN_LOG_ERROR("Shared memory {}: unusable for {}: {}{}; it cannot be made anew yet{}", m_name,
                   common::SecondsText(m_break.Lasted()), m_breakText, under, *note);
  } else {
    VORN_LOG_ERROR("Shared memory {}: unusable for {}: {}{}; the topic is broken until its creator makes it anew{}",
                   m_name, common::SecondsText(m_break.Lasted()), m_breakText, under, *note);
  }
}

std::string ShmBaseRT::BreakText() const {
  if (m_moved) return "its name leads to another file now";
  struct stat st {};
  if (fstat(m_fd, &st) != 0) return "its segment broke under this endpoint";
  if (static_cast<std::size_t>(st.st_size) > m_map_size) {
    return fmt::format("its segment grew under this endpoint: {} bytes now, {} expected ({} + {})",
                       static_cast<long long>(st.st_size), m_map_size, kShmRtHeaderSize, m_data_size);
  }
  // The data size as the file holds it (a mapping that faulted holds zeros of its own), said of a
  // file of the segment's length only.
  std::uint64_t stored = 0;
  const bool readable = static_cast<std::size_t>(st.st_size) == m_map_size &&
                        pread(m_fd, &stored, sizeof stored, offsetof(ShmRtHeader, data_size)) == sizeof stored;
  return fmt::format("its segment shrank or was made anew under this endpoint: {} bytes now{}, {} expected ({} + {})",
                     static_cast<long long>(st.st_size),
                     readable ? fmt::format(", holding {} bytes of data", stored) : std::string(), m_map_size,
                     kShmRtHeaderSize, m_data_size);
}

bool ShmBaseRT::AttachAgain() {
  ShmCreationLock lock(std::try_to_lock);
  if (!lock.Held()) {
    // Another attach or detach holds the lock for a moment; only a lock busy for longer than a taker
    // waits before it takes it over is worth a line.
    m_lastRefusal = "the creation lock was busy at the last try";
    if (m_creator && m_break.Lasted() >= ShmCreationLock::kWaitBound &&
        m_break.Note(static_cast<std::uint32_t>(Found::kBreak))) {
      VORN_LOG_ERROR("Shared memory {}: {}; this endpoint makes it anew once it can take the creation lock{}", m_name,
                     m_breakText, m_break.CountNote());
      m_break.ReportWritten();
    } else {
      StillUnusable();
    }
    return false;  // tried again later: nothing on this path waits
  }
  // The broken mapping stays this endpoint's until another is there.
  struct stat broken {};
  const bool haveBroken = fstat(m_fd, &broken) == 0;
  const int oldFd = m_fd;
  ShmRtHeader* const oldHeader = m_header;
  ShmMappingGuard oldGuard = std::move(m_guard);
  // This process's entry in the broken segment's record goes first: a segment made anew in place
  // keeps its inode, and so its record.
  if (m_recorded && haveBroken) {
    ShmUserRecord record(m_name, broken, false);
    if (record.IsOpen()) record.Remove(ProcessIdentity::Self(), m_reader);
  }
  m_recorded = false;
  m_fd = -1;
  m_header = nullptr;
  m_mapped = false;
  std::optional<SegmentRefused> refusal;
  bool madeAnew = false;
  try {
    madeAnew = AttachOrMakeAnew(haveBroken ? &broken : nullptr).has_value();
  } catch (const SegmentRefused& refused) {
    refusal.emplace(refused);
  } catch (const std::exception& e) {
    const std::string text = fmt::format("Shared memory {}: cannot attach again: {}", m_name, e.what());
    refusal.emplace(Found::kError, text, text, e.what(), broken);
  }
  if (refusal) {
    m_fd = oldFd;
    m_header = oldHeader;
    m_guard = std::move(oldGuard);
    m_mapped = true;
    switch (refusal->found) {
      case Found::kError:
        m_lastRefusal = fmt::format("the last try to attach again failed: {}", refusal->reason);
        break;
      case Found::kForeign:
        m_lastRefusal = "the file under its name is of a user outside the deployment";
        break;
      default:
        m_lastRefusal = fmt::format("the file under its name: {}", refusal->reason);
    }
    bool written = false;
    if (m_creator && m_break.Note(static_cast<std::uint32_t>(Found::kBreak))) {
      VORN_LOG_ERROR("Shared memory {}: {}; it cannot be made anew yet{}", m_name, m_breakText, m_break.CountNote());
      written = true;
    }
    // What was under the name is logged once a break, by kind; a damaged file, or the broken file
    // itself, is the break (the creator has not made it anew yet), which the user's report said.
    const bool itself = haveBroken && SameFile(refusal->st, broken) && refusal->found == Found::kOtherFormat;
    if (refusal->found != Found::kDamaged && !itself && m_break.Note(static_cast<std::uint32_t>(refusal->found))) {
      VORN_LOG_ERROR("{}", refusal->logText);
      written = true;
    }
    // A line written now is the first of the topic's staying unusable; without one, the topic
    // that stays so is said by the repeating-condition rule.
    if (written) {
      m_break.ReportWritten();
    } else {
      StillUnusable();
    }
    return false;
  }
  // A header that is still whole (the name led to another file, or the file was cut or grown within
  // its mapped pages) is left as a detach leaves it: a writer that still uses it finds no reader.
  if (!oldGuard.Faulted() && Atomic(oldHeader->data_size).load() == m_data_size) Leave(*oldHeader);
  oldGuard.Release();
  munmap(oldHeader, m_map_size);
  close(oldFd);
  if (m_reader) StartReading();
  if (m_break.Logged()) {
    if (madeAnew) {
      VORN_LOG_WARN("Shared memory {}: {}: made anew{}", m_name, m_breakText, m_break.CountNote());
    } else if (m_moved) {
      VORN_LOG_WARN("Shared memory {}: {}: attached again, to the segment made anew{}", m_name, m_breakText,
                    m_break.CountNote());
    } else {
      VORN_LOG_WARN("Shared memory {}: attached again, to the segment made anew{}", m_name, m_break.CountNote());
    }
  }
  return true;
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
        if (m_recorded) record.Remove(ProcessIdentity::Self(), m_reader);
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

// -------------------------------------------------------------------------------------- writer

ShmWriterRT::ShmWriterRT(const ShmIf& registry, const std::string& topic, ShmRole role) {
  m_creator = role == ShmRole::kCreator;
  OpenTopic(registry, topic);
}

ShmWriterRT::WriteResult ShmWriterRT::TimedWrite(const void* data, std::chrono::microseconds timeout) noexcept {
  ShmRtHeader* h = m_header;
  const auto start = std::chrono::steady_clock::now();
  auto now = start;
  const std::chrono::nanoseconds budget = timeout;
  for (;;) {
    // The wake word is read before the condition, so a consumption after this point makes the
    // wait below return at once.
    const std::uint32_t word = Atomic(h->writer_futex).load();
    // A segment that shrank under us reads as zeros (shmMappingGuard.hpp), one made anew in place
    // with another record shows its size, and the look at the file that is due now and then finds
    // a name that leads to another file or a file of another length: nothing is written to it.
    if (!Usable(h, now)) [[unlikely]] {
      if (!Mend(now)) return WriteResult::kNoReader;
      h = m_header;
      continue;
    }
    if (Atomic(h->reader_count).load() == 0) return WriteResult::kNoReader;
    const std::uint64_t written = Atomic(h->write_seq).load();
    if (Atomic(h->consumed_seq).load() >= written) {
      std::memcpy(Slot(), data, m_data_size);
      if (!Intact(h)) [[unlikely]] continue;  // broke during the copy
      Atomic(h->write_seq).fetch_add(1);
      AdvanceAndWake(&h->reader_futex, kWakeAll);
      return WriteResult::kWritten;
    }
    if (timeout.count() <= 0) return WriteResult::kTimedOut;
    now = std::chrono::steady_clock::now();
    const auto elapsed = now - start;
    if (elapsed >= budget) return WriteResult::kTimedOut;
    // In slices, so that a long wait looks at the file too.
    FutexWait(&h->writer_futex, word, std::min<std::chrono::nanoseconds>(budget - elapsed, kLookInterval));
  }
}

ShmWriterRT::WriteResult ShmWriterRT::Overwrite(const void* data) noexcept {
  ShmRtHeader* h = m_header;
  const auto now = std::chrono::steady_clock::now();
  if (!Usable(h, now)) [[unlikely]] {
    if (!Mend(now)) return WriteResult::kNoReader;
    h = m_header;
  }
  std::memcpy(Slot(), data, m_data_size);
  if (!Intact(h)) [[unlikely]] return WriteResult::kNoReader;
  Atomic(h->write_seq).fetch_add(1);
  AdvanceAndWake(&h->reader_futex, kWakeAll);
  return WriteResult::kWritten;
}

// -------------------------------------------------------------------------------------- reader

ShmReaderRT::ShmReaderRT(const ShmIf& registry, const std::string& topic, ShmRole role) {
  m_creator = role == ShmRole::kCreator;
  OpenTopic(registry, topic, true);
  StartReading();
}

// The base detaches the reader, under the creation lock.
ShmReaderRT::~ShmReaderRT() = default;

bool ShmReaderRT::TimedReceive(void* buffer, std::chrono::microseconds timeout) noexcept {
  ShmRtHeader* h = m_header;
  const auto start = std::chrono::steady_clock::now();
  auto now = start;
  const std::chrono::nanoseconds budget = timeout;
  for (;;) {
    const std::uint32_t word = Atomic(h->reader_futex).load();
    if (!Usable(h, now)) [[unlikely]] {
      if (Mend(now)) {
        h = m_header;
        continue;
      }
      // Nothing comes from a broken topic: the time-out is waited out as when no sample comes, so a
      // caller that receives in a loop does not spin; a long one tries to attach again on its way.
      if (timeout.count() <= 0) return false;
      now = std::chrono::steady_clock::now();
      const auto elapsed = now - start;
      if (elapsed >= budget) return false;
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(budget - elapsed, kAttachAgainInterval));
      now = std::chrono::steady_clock::now();
      continue;
    }
    const std::uint64_t written = Atomic(h->write_seq).load();
    if (m_last_seq < written) {
      std::memcpy(buffer, Slot(), m_data_size);
      if (!Intact(h)) [[unlikely]] continue;  // broke during the copy: what was copied is not a sample
      m_last_seq = written;
      RaiseTo(h->consumed_seq, written);
      AdvanceAndWake(&h->writer_futex, 1);
      return true;
    }
    if (timeout.count() <= 0) return false;
    now = std::chrono::steady_clock::now();
    const auto elapsed = now - start;
    if (elapsed >= budget) return false;
    // In slices, so that a long wait looks at the file too.
    FutexWait(&h->reader_futex, word, std::min<std::chrono::nanoseconds>(budget - elapsed, kLookInterval));
  }
}

}  // namespace vorn::common::shmif
