// What the three files of the single-slot segment share (shmRt.hpp; the class's jobs, a file each):
//   shmRt.cpp        the slot protocol: a writer's send, a reader's receive, a reader's start and an
//                    endpoint's leave of the header's counts;
//   shmRtAttach.cpp  the attach and the detach under the creation lock: the segment opened or made,
//                    refused or made anew, mapped, counted in and listed in the user record, and at
//                    the end counted out and its name removed by the last endpoint;
//   shmRtMend.cpp    the look at the file under the name now and then, and a broken topic's report
//                    and its attach again.
// Private to the library.
#pragma once

#include "shmif/shmRt.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace vorn::common::shmif::rt {

template <class T>
inline std::atomic_ref<T> Atomic(T& value) {
  return std::atomic_ref<T>(value);
}

// Raises value to at least target; never lowers it.
inline void RaiseTo(std::uint64_t& value, std::uint64_t target) {
  auto ref = Atomic(value);
  std::uint64_t current = ref.load();
  while (current < target && !ref.compare_exchange_weak(current, target)) {
  }
}

// What is under a segment's name and cannot be used as it is.
enum class Found : std::uint32_t {
  kForeign,      // made by a user outside the deployment: neither read nor changed
  kOtherFormat,  // a whole segment of another data size (another version's, another deployment's)
  kDamaged,      // cut short, or its header not written: what a cut or a creation cut short leaves
  kHeld,         // damaged or of another format, and a live process holds it: left to it
  kOtherCreator,  // its record lists a live creator of another process: refused to a creator, left to it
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

inline bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Subtracts n from a counter, never below 0. Returns what was subtracted and what is left.
inline std::pair<std::uint32_t, std::uint32_t> SubtractClamped(std::uint32_t& value, std::uint32_t n) {
  auto ref = Atomic(value);
  std::uint32_t seen = ref.load();
  std::uint32_t take = 0;
  do {
    take = std::min(seen, n);
  } while (take != 0 && !ref.compare_exchange_weak(seen, seen - take));
  return {take, seen - take};
}

}  // namespace vorn::common::shmif::rt
