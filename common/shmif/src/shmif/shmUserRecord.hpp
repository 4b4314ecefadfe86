// The user record of a single-slot segment: a second POSIX shared-memory object, named segment name +
// ".users", that lists the processes of the system attached to the segment and how many endpoints
// (and readers) each has counted in the segment's header. It lets an endpoint that attaches or
// detaches count out the endpoints of a process that ended without detaching (killed with signal 9,
// crashed), so that a segment whose users have all gone is removed after all. It also tells who is
// the segment's creator (ShmRole::kCreator, the service that owns the prefix's topic set): a
// second creator that finds a live one listed is refused (shmCreators.hpp).
//
// Format (docs/shared-memory.md, "User record"): ShmUserRecordHeader, then kShmUserRecordCapacity
// entries of ShmUserEntry; 2048 bytes, permissions 0660. The segment header is not changed by it:
// a peer that knows nothing of the record keeps its counts in the header, and nobody takes them away.
//
// Threads and processes: the record is read and written only under the creation lock, by plain
// loads and stores. A ShmUserRecord object maps the record for the time of one attach or detach.
#pragma once

#include "shmif/shmMappingGuard.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::common::shmif {

inline constexpr std::uint32_t kShmUserRecordMagic = 0x52535556;  // "VUSR" in the file
inline constexpr std::uint32_t kShmUserRecordVersion = 1;
inline constexpr std::uint32_t kShmUserRecordCapacity = 63;
inline constexpr char kShmUserRecordSuffix[] = ".users";

struct ShmUserRecordHeader {
  std::uint32_t magic;        //  0: kShmUserRecordMagic
  std::uint32_t version;      //  4: kShmUserRecordVersion
  std::uint32_t capacity;     //  8: entries that follow the header
  std::uint32_t entry_size;   // 12: sizeof(ShmUserEntry)
  std::uint64_t segment_dev;  // 16: device and inode of the segment the entries count in; a record
  std::uint64_t segment_ino;  // 24: of another segment (the name was made anew) is stale
};

// One process of the system attached to the segment. pid 0 marks a free entry.
struct ShmUserEntry {
  std::uint32_t pid;         //  0: the process; 0 for a free entry
  std::uint32_t users;       //  4: its endpoints counted in the header's user_count
  std::uint32_t readers;     //  8: its endpoints counted in the header's reader_count
  std::uint32_t creators;    // 12: its endpoints that are the topic's creator (0 in records of older versions)
  std::uint64_t start_time;  // 16: its start in clock ticks after boot (/proc/<pid>/stat field 22)
  std::uint64_t pid_ns;      // 24: inode of its pid name space (/proc/<pid>/ns/pid); 0 unknown
};
static_assert(sizeof(ShmUserRecordHeader) == 32);
static_assert(sizeof(ShmUserEntry) == 32);
inline constexpr std::size_t kShmUserRecordSize = sizeof(ShmUserRecordHeader) + kShmUserRecordCapacity * sizeof(ShmUserEntry);
static_assert(kShmUserRecordSize == 2048);

// A process as the record names it.
struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;  // 0 when /proc could not tell
  std::uint64_t pid_ns = 0;      // 0 when /proc could not tell

  static ProcessIdentity Self();
};

// The start time (field 22 of /proc/<pid>/stat) and state (field 3) of a process; empty when /proc
// does not show it.
struct ProcessStat {
  char state = '?';
  std::uint64_t start_time = 0;
};
std::optional<ProcessStat> ReadProcessStat(std::uint32_t pid);

// True only when the entry's process has certainly ended: no process has its pid, the pid now
// belongs to a process that started at another time, or it is a zombie (which holds no mapping
// any more). An entry of another pid name space, or one whose process /proc does not show, is
// taken as alive.
bool EntryProcessEnded(const ShmUserEntry& entry, const ProcessIdentity& self);

class ShmUserRecord {
 public:
  // Totals of the entries taken out by TakeEnded.
  struct Ended {
    std::uint32_t processes = 0;
    std::uint32_t users = 0;
    std::uint32_t readers = 0;
  };

  // Under the creation lock. Opens the record of the segment `segmentName` whose descriptor's stat
  // is `segment`. With `create`, a missing record is created (0660) and a record of another segment
  // (a stale one) is emptied and given this segment; without, the record must exist and belong to
  // this segment. A record this call creates is reserved whole (shmReserve.hpp) and removed again
  // when it cannot be made (a full /dev/shm: Problem() names it, the bytes it needs and the bytes free). IsOpen() is false when there is no usable record (Problem() says why, empty when
  // simply missing or stale); the endpoint then goes without it. A record that the ownership rule
  // refuses (shmOwnership.hpp: made by a user outside the deployment) is neither read nor written:
  // Refused() is true and Problem() holds the refusal.
  ShmUserRecord(const std::string& segmentName, const struct stat& segment, bool create);
  ~ShmUserRecord();
  ShmUserRecord(const ShmUserRecord&) = delete;
  ShmUserRecord& operator=(const ShmUserRecord&) = delete;

  bool IsOpen() const noexcept { return m_header != nullptr; }
  const std::string& Problem() const noexcept { return m_problem; }
  bool Refused() const noexcept { return m_refused; }
  const std::string& Name() const noexcept { return m_name; }

  // Takes out every entry whose process has ended (EntryProcessEnded) and returns what they counted.
  // `each` is called for every entry taken out, before it is cleared.
  template <class F>
  Ended TakeEnded(const ProcessIdentity& self, F&& each);

  // Counts one more endpoint (and reader, and creator) of this process. False when the table is full.
  bool Add(const ProcessIdentity& self, bool reader, bool creator = false);
  // Counts one endpoint (and reader, and creator) of this process out; frees its entry at zero.
  void Remove(const ProcessIdentity& self, bool reader, bool creator = false);
  // The entries of processes other than `self` that count a creator and have not certainly ended
  // (EntryProcessEnded: one of another pid name space counts as live).
  std::vector<ShmUserEntry> LiveCreators(const ProcessIdentity& self);

  // The record's name for a segment's name ("/vorn1_fs_in" gives "/vorn1_fs_in.users").
  static std::string NameFor(const std::string& segmentName) { return segmentName + kShmUserRecordSuffix; }
  // Removes the record of the segment whose stat is given, only while the name still refers to a
  // record of that segment.
  static void RemoveFor(const std::string& segmentName, const struct stat& segment);

 private:
  ShmUserEntry* Entries() noexcept;
  ShmUserEntry* Find(const ProcessIdentity& self) noexcept;

  std::string m_name;
  std::string m_problem;
  bool m_refused = false;
  int m_fd = -1;
  ShmUserRecordHeader* m_header = nullptr;
  ShmMappingGuard m_guard;  // the record's mapping, while it is mapped
};

template <class F>
ShmUserRecord::Ended ShmUserRecord::TakeEnded(const ProcessIdentity& self, F&& each) {
  Ended ended;
  if (m_header == nullptr) return ended;
  ShmUserEntry* entries = Entries();
  for (std::uint32_t i = 0; i < kShmUserRecordCapacity; ++i) {
    ShmUserEntry& e = entries[i];
    if (e.pid == 0 || !EntryProcessEnded(e, self)) continue;
    each(static_cast<const ShmUserEntry&>(e));
    ++ended.processes;
    ended.users += e.users;
    ended.readers += e.readers;
    e.pid = 0;
    e.users = 0;
    e.readers = 0;
    e.creators = 0;
    e.start_time = 0;
    e.pid_ns = 0;
  }
  return ended;
}

}  // namespace vorn::common::shmif
