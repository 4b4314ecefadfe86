#include "shmif/shmUserRecord.hpp"

#include "shmif/shmOwnership.hpp"
#include "shmif/shmReserve.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vorn::common::shmif {
namespace {

std::uint64_t PidNamespace(const std::string& pid) {
  struct stat st {};
  if (stat(("/proc/" + pid + "/ns/pid").c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_ino);
}

void ClearEntries(ShmUserEntry* entries) { std::memset(entries, 0, kShmUserRecordCapacity * sizeof(ShmUserEntry)); }

}  // namespace

std::optional<ProcessStat> ReadProcessStat(std::uint32_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // The command name (field 2) is in parentheses and may hold blanks and parentheses itself.
  const auto paren = line.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(paren + 1));
  ProcessStat stat;
  std::string field;
  if (!(fields >> stat.state)) return std::nullopt;
  for (int n = 4; n < 22; ++n) {
    if (!(fields >> field)) return std::nullopt;
  }
  if (!(fields >> stat.start_time)) return std::nullopt;
  return stat;
}

ProcessIdentity ProcessIdentity::Self() {
  ProcessIdentity self;
  self.pid = static_cast<std::uint32_t>(getpid());
  if (const auto stat = ReadProcessStat(self.pid)) self.start_time = stat->start_time;
  self.pid_ns = PidNamespace("self");
  return self;
}

bool EntryProcessEnded(const ShmUserEntry& entry, const ProcessIdentity& self) {
  // A pid of another name space means nothing here, and /proc that cannot tell the name space
  // cannot tell a process of another one either.
  if (entry.pid_ns != self.pid_ns || self.pid_ns == 0) return false;
  if (entry.pid == self.pid && entry.start_time == self.start_time) return false;
  if (kill(static_cast<pid_t>(entry.pid), 0) != 0 && errno == ESRCH) return true;
  const auto stat = ReadProcessStat(entry.pid);
  if (!stat) return false;  // hidden from us, or gone since kill: decided on the next attach or detach
  if (entry.start_time != 0 && stat->start_time != entry.start_time) return true;  // the pid was reused
  return stat->state == 'Z' || stat->state == 'X';
}

ShmUserRecord::ShmUserRecord(const std::string& segmentName, const struct stat& segment, bool create)
    : m_name(NameFor(segmentName)) {
  m_fd = shm_open(m_name.c_str(), O_RDWR, 0);
  bool created = false;
  if (m_fd < 0 && errno == ENOENT && create) {
    m_fd = shm_open(m_name.c_str(), O_RDWR | O_CREAT | O_EXCL, kObjectPermissions);
    created = m_fd >= 0;
    if (m_fd < 0 && errno == EEXIST) m_fd = shm_open(m_name.c_str(), O_RDWR, 0);  // made meanwhile
  }
  if (m_fd < 0) {
    const int err = errno;
    struct stat st {};
    if (err == EACCES && stat(ShmFilePath(m_name).c_str(), &st) == 0) {
      m_problem = OwnershipProblem("shared-memory user record", ShmFilePath(m_name), st);
      m_refused = !m_problem.empty();
    }
    if (err != ENOENT && m_problem.empty()) m_problem = std::string("cannot open it: ") + std::strerror(err);
    return;
  }
  // What this call created goes again when it cannot be made a record.
  auto dropCreated = [&] {
    if (created) shm_unlink(m_name.c_str());
  };
  struct stat st {};
  if (fstat(m_fd, &st) != 0) {
    m_problem = std::string("cannot read its size: ") + std::strerror(errno);
    dropCreated();
    return;
  }
  // A record made by a user outside the deployment could count anybody out: not read, not written.
  m_problem = OwnershipProblem("shared-memory user record", ShmFilePath(m_name), st);
  if (!m_problem.empty()) {
    m_refused = true;
    return;
  }
  const bool empty = st.st_size == 0;  // just created (or left so by a creator that died at once)
  if (empty && create) {
    if (st.st_uid == geteuid()) fchmod(m_fd, kObjectPermissions);  // whatever the umask took away
    if (ftruncate(m_fd, static_cast<off_t>(kShmUserRecordSize)) != 0) {
      m_problem = std::string("cannot size it: ") + std::strerror(errno);
      dropCreated();
      return;
    }
    // Reserved whole, so that a full /dev/shm fails here and not at the first store.
    if (const int err = ReserveShm(m_fd, kShmUserRecordSize); err != 0) {
      m_problem = err == ENOSPC ? NoSpaceText("shared-memory user record", ShmFilePath(m_name), kShmUserRecordSize)
                                : std::string("cannot reserve it: ") + std::strerror(err);
      dropCreated();
      return;
    }
  } else if (static_cast<std::size_t>(st.st_size) != kShmUserRecordSize) {
    if (!empty) m_problem = "it has " + std::to_string(st.st_size) + " bytes, not " + std::to_string(kShmUserRecordSize);
    return;
  }
  void* p = mmap(nullptr, kShmUserRecordSize, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
  if (p == MAP_FAILED) {
    m_problem = std::string("cannot map it: ") + std::strerror(errno);
    dropCreated();
    return;
  }
  // A record cut short while it is mapped reads as zeros (and is written in vain) instead of
  // ending the process.
  m_guard = ShmMappingGuard(p, kShmUserRecordSize, m_name);
  auto* header = static_cast<ShmUserRecordHeader*>(p);
  const bool fresh = header->magic == 0 && header->version == 0 && header->capacity == 0;
  if (!fresh && (header->magic != kShmUserRecordMagic || header->version != kShmUserRecordVersion ||
                 header->capacity != kShmUserRecordCapacity || header->entry_size != sizeof(ShmUserEntry))) {
    m_guard.Release();
    munmap(p, kShmUserRecordSize);
    m_problem = "it is of another format";
    return;
  }
  const bool mine = !fresh && header->segment_dev == static_cast<std::uint64_t>(segment.st_dev) &&
                    header->segment_ino == static_cast<std::uint64_t>(segment.st_ino);
  if (!mine) {
    if (!create) {  // stale: it counts in a segment that has gone
      m_guard.Release();
      munmap(p, kShmUserRecordSize);
      return;
    }
    m_header = header;
    ClearEntries(Entries());
    header->segment_dev = static_cast<std::uint64_t>(segment.st_dev);
    header->segment_ino = static_cast<std::uint64_t>(segment.st_ino);
    header->capacity = kShmUserRecordCapacity;
    header->entry_size = sizeof(ShmUserEntry);
    header->version = kShmUserRecordVersion;
    header->magic = kShmUserRecordMagic;
  }
  m_header = header;
}

ShmUserRecord::~ShmUserRecord() {
  m_guard.Release();
  if (m_header != nullptr) munmap(m_header, kShmUserRecordSize);
  if (m_fd >= 0) close(m_fd);
}

ShmUserEntry* ShmUserRecord::Entries() noexcept {
  return reinterpret_cast<ShmUserEntry*>(reinterpret_cast<std::byte*>(m_header) + sizeof(ShmUserRecordHeader));
}

ShmUserEntry* ShmUserRecord::Find(const ProcessIdentity& self) noexcept {
  ShmUserEntry* entries = Entries();
  for (std::uint32_t i = 0; i < kShmUserRecordCapacity; ++i) {
    const ShmUserEntry& e = entries[i];
    if (e.pid == self.pid && e.start_time == self.start_time && e.pid_ns == self.pid_ns) return &entries[i];
  }
  return nullptr;
}

bool ShmUserRecord::Add(const ProcessIdentity& self, bool reader, bool creator) {
  if (m_header == nullptr) return false;
  ShmUserEntry* entry = Find(self);
  if (entry == nullptr) {
    ShmUserEntry* entries = Entries();
    for (std::uint32_t i = 0; i < kShmUserRecordCapacity && entry == nullptr; ++i) {
      if (entries[i].pid == 0) entry = &entries[i];
    }
    if (entry == nullptr) return false;
    // The pid goes in last: a process killed while it fills the entry leaves it free.
    entry->users = 0;
    entry->readers = 0;
    entry->creators = 0;
    entry->start_time = self.start_time;
    entry->pid_ns = self.pid_ns;
    entry->pid = self.pid;
  }
  ++entry->users;
  if (reader) ++entry->readers;
  if (creator) ++entry->creators;
  return true;
}

void ShmUserRecord::Remove(const ProcessIdentity& self, bool reader, bool creator) {
  if (m_header == nullptr) return;
  ShmUserEntry* entry = Find(self);
  if (entry == nullptr) return;
  if (entry->users > 0) --entry->users;
  if (reader && entry->readers > 0) --entry->readers;
  if (creator && entry->creators > 0) --entry->creators;
  if (entry->users == 0) {
    entry->readers = 0;
    entry->creators = 0;
    entry->pid = 0;
  }
}

std::vector<ShmUserEntry> ShmUserRecord::LiveCreators(const ProcessIdentity& self) {
  std::vector<ShmUserEntry> live;
  if (m_header == nullptr) return live;
  const ShmUserEntry* entries = Entries();
  for (std::uint32_t i = 0; i < kShmUserRecordCapacity; ++i) {
    const ShmUserEntry& e = entries[i];
    if (e.pid == 0 || e.creators == 0) continue;
    if (e.pid == self.pid && e.start_time == self.start_time && e.pid_ns == self.pid_ns) continue;
    if (!EntryProcessEnded(e, self)) live.push_back(e);
  }
  return live;
}

void ShmUserRecord::RemoveFor(const std::string& segmentName, const struct stat& segment) {
  ShmUserRecord record(segmentName, segment, false);
  if (record.IsOpen()) shm_unlink(record.m_name.c_str());
}

}  // namespace vorn::common::shmif
