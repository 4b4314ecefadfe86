// The sample of the simulated wavefront stream: one quilp sample of 1808 bytes per simulated
// instant, carrying a centroid error for each of the four imaging cameras (IMG_GP1, IMG_GP2,
// IMG_GP3, IMG_PDS, in this order).
//
// Layout (docs/simulated-wavefront-input.md): a 32-byte head, then four 444-byte entries. An entry
// begins with its 12-byte time field (the 8-byte transport time point of docs/tai-clock.md, then 4
// bytes that are not read and hold the big-endian value 1 by default), then the centroid error x and
// y as big-endian doubles, then 416 bytes that are not read. The head and the unread bytes are kept
// as received. Big-endian fields are Boost.Endian buffers, so the record's bytes are its wire bytes.
#pragma once

#include "hirlo/hirlo.hpp"
#include "vorn/defs/telescopeStreamTypes.hpp"

#include <array>
#include <cstddef>
#include <type_traits>

namespace vorn::defs {

struct WfsPayloadEntry {
  hirlo::detail::TransportTimepoint time{};  // time of the entry's centroid error
  BigEndianUint32 time_reserved{1};          // rest of the 12-byte time field; not read
  BigEndianDouble x{0.0};                    // centroid error x, pixels
  BigEndianDouble y{0.0};                    // centroid error y, pixels
  std::array<std::byte, 416> unused{};       // not read
};

struct WfsPayload {
  static constexpr std::size_t kEntries = 4;
  std::array<std::byte, 32> head{};  // not read
  std::array<WfsPayloadEntry, kEntries> entries{};
};

static_assert(sizeof(WfsPayloadEntry) == 444 && alignof(WfsPayloadEntry) == 1);
static_assert(offsetof(WfsPayloadEntry, time_reserved) == 8 && offsetof(WfsPayloadEntry, x) == 12 &&
              offsetof(WfsPayloadEntry, y) == 20 && offsetof(WfsPayloadEntry, unused) == 28);
static_assert(sizeof(WfsPayload) == 1808 && offsetof(WfsPayload, entries) == 32);
static_assert(std::is_trivially_copyable_v<WfsPayload>);

}  // namespace vorn::defs
