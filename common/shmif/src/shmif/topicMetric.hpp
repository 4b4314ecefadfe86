// The telemetry copy of a controller-exchange record: a 16-byte head (the record's timestamp, a
// valid byte of 1, seven zero bytes), then a byte copy of the record. The bridges put one on their
// telemetry queue every so many records; the supervisor reads them (docs/controller-topics.md).
#pragma once

#include <cstdint>
#include <type_traits>

namespace vorn::common::shmif {

template <class Record>
struct TopicMetric {
  static_assert(std::is_trivially_copyable_v<Record>);

  std::int64_t timestamp;   // the record's timestamp
  std::uint8_t valid;       // 1
  std::uint8_t padding[7];  // 0
  Record record;

  // Head from the record (which begins with its int64 timestamp), then the copy.
  void Fill(const Record& r) noexcept {
    timestamp = r.timestamp;
    valid = 1;
    record = r;
  }
};

}  // namespace vorn::common::shmif
