// A single-slot shared-memory channel (topic kind SHM_RT): one writer hands samples to the readers
// of a topic without a queue. The writer does not put a new sample into the slot before a reader
// has consumed the previous one; a reader takes only samples written after it attached.
//
// Format (docs/shared-memory.md): a POSIX shared-memory object named prefix + topic, of
// 80 + message-size bytes: ShmRtHeader, then the slot. Processes outside the system speak it.
//
// Lifetime: every endpoint counts itself in the header's user_count while it is attached; the name
// is removed (under the creation lock) when the last attached endpoint is destroyed, so a peer that
// restarts finds the same segment. The first reader that attaches, and the last reader that leaves,
// mark a pending sample as consumed, so a sample that no attached reader will read never blocks the
// writer; a reader that joins other readers leaves a pending sample in place and may take it itself.
// Our endpoints also list their process in the segment's user record (shmUserRecord.hpp), and every
// attach and detach first counts out the endpoints of processes of ours that ended without
// detaching (killed with signal 9): a restarted peer is not taken for a second one, and the last
// live endpoint removes the segment and its record. A reader killed without detaching stays
// counted until then: the writer waits out the time-out of each send once a sample is pending.
// Counts of peers that do not keep the record stay in the header as they left them.
//
// A segment that shrinks under its endpoints (its file truncated, or made anew in place with O_TRUNC
// or with another record) kills no process: the mapping is guarded (shmMappingGuard.hpp) and reads
// as zeros once it faulted, and every send and receive checks the header's data_size, which is then
// 0 or the new record's size, and the guard's fault mark (a cut that landed while the header was set
// up leaves it set up in the zeros laid over the mapping, not in the file). At most every
// kLookInterval a send or receive also looks at the file under the name (one stat): a name that
// leads to another file (the segment was made anew by its creator, or removed and made by somebody
// else) or a file of another length than the segment's (cut or grown within its mapped pages, which
// never fault) is a break too. From then on the topic is broken: a send writes nothing and reports
// no reader, a receive brings nothing and waits out its time-out. At most every kAttachAgainInterval
// a send or receive tries to attach again, without waiting for the creation lock. A user (ShmRole)
// logs one ERROR naming the segment, its size now and the size expected, and attaches to the segment
// that its creator made anew under the name (or to a new one it creates, when the name is gone),
// which ends the break (one WARN); one whose name leads to another file attaches to it at once (one
// WARN), leaving the header it leaves as a detach would. The creator makes its broken segment anew
// (removes the name and its user record, creates it again, one WARN); a damaged segment of another
// file under the name only when no live process holds it (shmHolders.hpp). A segment of another
// user, or of another format and held, is refused as at the first attach (one ERROR per kind and
// break). The breaks of an endpoint are written by the decade rule (shmTopicBreak.hpp); a topic that
// stays broken past a second is a repeating condition whatever the break's number.
//
// Damaged at the first attach: an existing segment of the deployment whose length or data size is
// not the topic's is refused and left as it is for a user. The creator makes it anew (one WARN
// naming it and what was wrong): a damaged one (cut short, a header of zeros left by a creation cut
// short), which no process can use, whoever maps it (the WARN names who still does); a whole segment
// of another data size (another version's record) only when no live process other than its own
// holds it, and refuses it otherwise, naming the holder.
// One creator to a topic: the user record lists which process is the segment's creator
// (shmCreators.hpp). A creator's endpoint that finds a live creator of another process listed (a
// second service on the prefix's topics) neither attaches to the segment nor makes it anew: it is
// refused, naming that process, and the segment is left to it.
// Threads: each endpoint is used by one thread. Between processes only the header's atomics and
// the two futex words synchronise; sends and receives never take the creation lock.
// Hot path: TimedSend and TimedReceive allocate nothing, take no lock and make no system call but
// the futex wait/wake and the clock reads, and one stat of the name every kLookInterval; they copy
// exactly one message. Checking that the segment is intact costs a load of the header's data_size
// before and after the copy (the cache line of consumed_seq), a load of the guard's fault mark and
// a comparison of the call's clock reading with the next look's time. A wait is cut into slices of
// kLookInterval so that a long one looks too. Only a broken topic leaves this path (logging once,
// trying to attach again).
#pragma once

#include "shmif/shmIf.hpp"
#include "shmif/shmMappingGuard.hpp"
#include "shmif/shmTopicBreak.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vorn::common::shmif {

class ShmUserRecord;

// The segment header; little-endian, natural alignment. Counters and sequences are accessed only
// atomically (std::atomic_ref); the mutex is initialised process-shared by the creator and locked
// by nobody.
struct ShmRtHeader {
  pthread_mutex_t mutex;       //  0: 40 bytes
  std::uint64_t write_seq;     // 40: samples written; 0 at creation
  std::uint32_t writer_futex;  // 48: the writer waits here for consumption
  std::uint32_t reader_futex;  // 52: readers wait here for a new sample
  std::uint32_t reader_count;  // 56: attached readers
  std::uint32_t user_count;    // 60: attached endpoints; the last one to leave removes the name
  std::uint64_t consumed_seq;  // 64: the write_seq value a reader consumed last
  std::uint64_t data_size;     // 72: message size, written by the creator
};
inline constexpr std::size_t kShmRtHeaderSize = 80;
static_assert(sizeof(pthread_mutex_t) == 40, "the segment format needs the 40-byte x86-64 mutex");
static_assert(sizeof(ShmRtHeader) == kShmRtHeaderSize);

// The segment and its life. Endpoints are neither copied nor moved.
class ShmBaseRT {
 public:
  virtual ~ShmBaseRT();
  ShmBaseRT(const ShmBaseRT&) = delete;
  ShmBaseRT& operator=(const ShmBaseRT&) = delete;

  // How often a broken topic's sends and receives try to attach again.
  static constexpr std::chrono::milliseconds kAttachAgainInterval{100};
  // How often sends and receives look at the file under the name (its identity and length).
  static constexpr std::chrono::milliseconds kLookInterval{100};

  // Mapped, with a mapping and an open descriptor.
  bool IsValid() const noexcept;
  // True from the moment a send or receive found the segment broken until it attached again.
  bool Broken() const noexcept { return m_break.Broken(); }
  // Breaks met so far (each a cut or a damage found, ended by an attach again or a making anew).
  std::uint64_t Breaks() const noexcept { return m_break.Breaks(); }
  const std::string& Name() const noexcept { return m_name; }
  std::size_t DataSize() const noexcept { return m_data_size; }

  // The mapped header and slot, for users that drive the header protocol themselves (see
  // futex.hpp for the wake words). Empty while nothing is mapped.
  ShmRtHeader* Header() noexcept { return m_header; }
  void* Slot() noexcept;

 protected:
  ShmBaseRT() = default;

  // Checks that the registry gives the topic the kind SHM_RT (else std::invalid_argument naming the
  // topic, logged at ERROR), then opens or creates the segment with the registry's size and prefix.
  void OpenTopic(const ShmIf& registry, const std::string& topic, bool reader = false);

  // Under the creation lock: opens the segment prefix + topic, or creates and initialises it, maps
  // it (shared, locked, pre-faulted), counts this endpoint in user_count (and a reader in
  // reader_count), counts out the endpoints of processes that ended without detaching and lists
  // this process in the user record. An existing segment made by a user outside the deployment
  // (shmOwnership.hpp) is refused with std::runtime_error naming it, its owner, group and mode,
  // before it is mapped; one of another size with std::runtime_error "Data size mismatch in shared
  // memory"; both are left as they are, but the creator makes a damaged one anew when no live
  // process holds it (one WARN); a creator is refused a segment whose record lists a live creator
  // of another process, damaged or not; a refusal is thrown as ShmLoggedError (shmError.hpp), logged
  // at ERROR first. A created segment is given 0660 whatever the umask. Failures throw
  // std::runtime_error "Failed to create/open shared memory: ", "Failed to resize shared memory: "
  // or "Failed to map shared memory: " with the system's text; a /dev/shm that cannot hold a new
  // segment throws the text of shmReserve.hpp (naming it, the bytes it needs and the bytes free); a
  // segment that the failing call created is removed again. A user record that cannot be kept (full,
  // unusable) fails nothing: the endpoint goes without it (one WARN per process); one refused by the
  // ownership rule is not read or written either (an ERROR each time).
  void CreateOrOpenShm(const std::string& prefix, const std::string& topic, std::size_t size, bool reader = false);

  // The first reader's and a joining reader's last sequence (see ShmReaderRT).
  void StartReading();

  // True while the header in the mapping is the one this endpoint attached to (as far as loads can
  // tell): a segment cut short reads as zeros, one made anew with another record shows its size, and
  // a mapping that faulted is no longer the file's, whatever it holds.
  bool Intact(ShmRtHeader* h) const noexcept {
    return std::atomic_ref<std::uint64_t>(h->data_size).load(std::memory_order_relaxed) == m_data_size &&
           !m_guard.Faulted();
  }
  // Intact, not broken, and no look at the file due at `now` (a broken topic's next look is always due).
  bool Usable(ShmRtHeader* h, std::chrono::steady_clock::time_point now) const noexcept {
    return now < m_nextLook && Intact(h);
  }
  // Called by a send or receive that found the segment not Usable: looks at the file when that is
  // what was due (true when it is still this endpoint's, whole), else reports the break once and, at
  // most every kAttachAgainInterval, tries to attach again. True when the endpoint may go on with
  // m_header (attached again: the new segment's).
  bool Mend(std::chrono::steady_clock::time_point now) noexcept;

  bool m_creator = false;           // the topic's creator (ShmRole::kCreator)
  int m_fd = -1;                    // shared-memory descriptor; -1 while there is none
  ShmRtHeader* m_header = nullptr;  // the mapping; empty while nothing is mapped
  std::size_t m_map_size = 0;       // message size + 80
  std::size_t m_data_size = 0;      // message size
  std::string m_name;               // prefix + topic
  bool m_mapped = false;            // set once the segment is mapped and this endpoint counted
  bool m_reader = false;            // counted in reader_count
  bool m_recorded = false;          // counted in this process's entry of the user record
  std::uint32_t m_other_readers = 0;  // readers counted at a reader's attach, besides itself
  std::uint64_t m_last_seq = 0;     // a reader's write_seq of the last sample taken, or at attach time
  ShmMappingGuard m_guard;          // the mapping's, while it is mapped
  ShmTopicBreak m_break{kAttachAgainInterval};  // reported by the decade rule; attached again or made anew
  std::string m_breakText;          // what the current break found (its size now and expected)
  std::string m_path;               // the file under the name, /dev/shm/<name>
  dev_t m_dev = 0;                  // the mapped file's device and inode
  ino_t m_ino = 0;
  // When the next look at the file is due; the earliest time while broken, so that every call mends.
  std::chrono::steady_clock::time_point m_nextLook = std::chrono::steady_clock::time_point::min();
  bool m_moved = false;             // the current break: the name leads to another file
  std::string m_lastRefusal;        // why the last try to attach again failed

 private:
  // Under the creation lock, with m_name, m_data_size, m_map_size and m_reader set: opens or creates
  // the segment, maps it, counts this endpoint in and lists it in the user record (see
  // CreateOrOpenShm). A segment refused and left as it is throws the library's SegmentRefused.
  void AttachLocked();
  // Under the creation lock: AttachLocked; for the creator, a damaged segment under the name is made
  // anew, and one of another format when it is `own` (the file this endpoint was attached to when it
  // broke) or no live process holds it (refused naming the holder otherwise). What to say of the
  // segment made anew (shmHolders.hpp, MadeAnewText), or nothing when none was.
  std::optional<std::string> AttachOrMakeAnew(const struct stat* own);
  // Under the creation lock: lists this process in the user record of the segment just counted in,
  // after counting out the endpoints of processes that have ended. `readersBefore`: readers counted
  // before this endpoint.
  void ListInRecord(const struct stat& segment, std::uint32_t readersBefore);
  // Under the creation lock: counts out the endpoints of the record's ended processes (the last
  // reader rule applies when reader_count drops to 0). Returns the readers counted out.
  std::uint32_t CountOutEnded(ShmUserRecord& record);
  // Counts this endpoint out of the header, as a detach does (a reader's by the last-reader rule,
  // waking a writer that waits). Returns user_count as it was before.
  std::uint32_t Leave(ShmRtHeader& h) noexcept;
  // The file just attached to: its identity, and the next look at it.
  void Attached(const struct stat& file) noexcept;
  // What the look at the file under the name found.
  enum class Look { kSame, kMoved, kResized };
  // One stat of the name (a second, fstat, when the name is gone): kMoved when it leads to another
  // file, kResized when this endpoint's file has another length than the segment's.
  Look LookAtFile() const noexcept;
  // The start of a break: notes what it found and, for a user, logs its ERROR (decade rule).
  void StartBreak();
  // A try to attach again failed: the line of a topic that stays unusable, when one is due.
  void StillUnusable();
  // "its segment shrank or was made anew under this endpoint: <n> bytes now, <m> expected (80 + <s>)".
  std::string BreakText() const;
  // Without waiting for the creation lock: attaches to the segment now under the name (creating it
  // when there is none; the creator makes a damaged one anew). On success the broken mapping is let
  // go; a refusal is logged once per kind and break.
  bool AttachAgain();
};

// The writing end. Adds nothing to the reader count.
class ShmWriterRT : public ShmBaseRT {
 public:
  // The registry is used during construction only. Throws as OpenTopic / CreateOrOpenShm.
  ShmWriterRT(const ShmIf& registry, const std::string& topic, ShmRole role = ShmRole::kUser);
  ~ShmWriterRT() override = default;

  // What one TimedWrite did with the message.
  enum class WriteResult {
    kWritten,   // placed in the slot
    kNoReader,  // no reader attached: returned at once, nothing written
    kTimedOut,  // the previous sample was still unconsumed after the time-out: nothing written
  };

  // Places one message (DataSize() bytes) in the slot. True when placed, or at once without writing
  // when no reader is attached; false when the previous sample was still unconsumed after the
  // time-out (at once for a zero or negative time-out). Nothing is logged.
  bool TimedSend(const void* data, std::chrono::microseconds timeout) noexcept {
    return TimedWrite(data, timeout) != WriteResult::kTimedOut;
  }
  // As TimedSend, telling apart a message that was placed from one that was not for want of a reader.
  // A broken topic counts as one without a reader.
  WriteResult TimedWrite(const void* data, std::chrono::microseconds timeout) noexcept;
  // Places one message in the slot whether or not the previous one was taken or a reader is
  // attached, and wakes the readers (a simulated source that only ever offers its latest sample).
  // kWritten, or kNoReader for a broken topic.
  WriteResult Overwrite(const void* data) noexcept;
};

// A reading end. Counts itself in reader_count while attached.
class ShmReaderRT : public ShmBaseRT {
 public:
  // Attaches as a reader. The first reader attached reads only samples written from now on and marks
  // a pending sample consumed; a reader that joins others reads from the last consumed sample on, so
  // it also takes a sample still pending. Throws as OpenTopic / CreateOrOpenShm.
  ShmReaderRT(const ShmIf& registry, const std::string& topic, ShmRole role = ShmRole::kUser);
  // Detaches (under the creation lock) and wakes a writer that waits, which then finds the slot
  // consumed or no reader left.
  ~ShmReaderRT() override;

  // Copies a sample newer than the last one taken into the buffer (at least DataSize() bytes).
  // True when one was copied; false when none came within the time-out (at once for zero or
  // negative). Nothing is logged.
  bool TimedReceive(void* buffer, std::chrono::microseconds timeout) noexcept;

  std::uint64_t LastSeq() const noexcept { return m_last_seq; }
};

// For tests: the warnings logged once per process (a user record that cannot be kept, a segment
// that cannot be locked in memory) are logged again at their next occasion, as in a new process.
void RestartShmRtWarnings() noexcept;

}  // namespace vorn::common::shmif
