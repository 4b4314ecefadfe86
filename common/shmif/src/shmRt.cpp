// The single-slot segment's protocol (shmRt.hpp): a writer's send, which puts a sample into the
// slot once the readers consumed the one before, a reader's receive of a sample written after the
// one it took last, where a reader starts, and how an endpoint leaves the header's counts. The
// header's atomics and the two futex words are all the processes share here: no lock, no
// allocation, one copy of a message; a segment found not Usable goes to Mend (shmRtMend.cpp).
#include "shmRtDetail.hpp"

#include "shmif/futex.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

namespace vorn::common::shmif {
namespace {

using rt::Atomic;
using rt::RaiseTo;
using rt::SubtractClamped;

}  // namespace

void* ShmBaseRT::Slot() noexcept {
  return m_header == nullptr ? nullptr : reinterpret_cast<std::byte*>(m_header) + kShmRtHeaderSize;
}

bool ShmBaseRT::IsValid() const noexcept {
  return m_mapped && m_header != nullptr && reinterpret_cast<void*>(m_header) != MAP_FAILED && m_fd >= 0;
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
