// The look at a single-slot segment's file and the attach again of a broken topic (shmRt.hpp).
// At most every kLookInterval a send or receive looks at the file under the name (one stat): a name
// that leads to another file or a file of another length than the segment's is a break, as is a
// header that a cut or a making anew changed under the mapping. A broken topic is reported once
// (the user's line at once, the creator's once it cannot make the segment anew; then the decade
// rule and the repeating-condition rule, shmTopicBreak.hpp), and at most every kAttachAgainInterval
// attached again without waiting for the creation lock: to the segment under the name, or, by the
// creator, to one made anew (shmRtAttach.cpp's AttachOrMakeAnew). Until then the broken mapping
// stays the endpoint's; once attached again it leaves the old header as a detach would.
#include "shmRtDetail.hpp"

#include "shmif/shmCreationLock.hpp"
#include "shmif/shmUserRecord.hpp"
#include "skolt/logger.hpp"
#include "skolt/repeatingCondition.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <exception>
#include <optional>
#include <string>

namespace vorn::common::shmif {
namespace {

using rt::Atomic;
using rt::Found;
using rt::SameFile;
using rt::SegmentRefused;

}  // namespace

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
    if (record.IsOpen()) record.Remove(ProcessIdentity::Self(), m_reader, m_creator);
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

}  // namespace vorn::common::shmif
