// Receive errors of the quilp and brox receivers, as std::error_code values of the category
// "fenwa.rx". A receive that waited out its time-out returns std::errc::timed_out (generic 110)
// instead, and a socket failure returns the system's errno code.
//
// Every value names one kind of bad or unusable network input; the receivers count each kind and
// drop the packet or the sample concerned, they never hand out a sample that one of these touched.
// The numbers are stable: callers compare against them (8 means "receive again"; 6, 13 and 15 are
// returned by packet-by-packet receivers of their own).
#pragma once

#include <cstddef>
#include <system_error>
#include <type_traits>

namespace fenwa::v1 {

enum class RxErrc : int {
  kNotQuilp = 1,             // too short for a quilp header, wrong magic or version
  kLengthMismatch = 2,       // the header's payload length disagrees with the datagram's size
  kChecksum = 3,             // the checksum does not match the bytes
  kTopicMismatch = 4,        // a packet of another topic
  kFrameCount = 5,           // frame count 0, above the configured frames, or index beyond the count
  kPayloadIncomplete = 6,    // brox payload shorter than the leader announced
  kDuplicateFrame = 7,       // a frame of the sample in progress arrived twice
  kUnexpectedPacket = 8,     // a brox packet of another kind than the one asked for: receive again
  kMalformedBrox = 9,        // a brox header that contradicts itself or its place in the sample
  kFormatMismatch = 10,      // byte order, data unit size or padding differ from the configuration
  kExtendedInfoSize = 11,    // extended information of another size than configured or given room
  kSampleIncomplete = 12,    // a sample given up before it was whole (a packet lost, a stray outlived or given way)
  kBufferTooSmall = 13,      // the sample is larger than the caller's buffer
  kSizeMismatch = 14,        // the sample is smaller than the caller's buffer
  kCoverage = 15,            // the packets' offsets do not tile the sample
  kNoPacketBuffer = 16,      // every packet handle is held by the caller
  kDatagramTruncated = 17,   // a datagram larger than the receive buffer
  kForeignSender = 18,       // a datagram from another sender than the one the socket takes
};

inline constexpr int kRxErrcMax = 18;

const std::error_category& RxCategory() noexcept;

inline std::error_code make_error_code(RxErrc e) noexcept { return {static_cast<int>(e), RxCategory()}; }

namespace brox {
using ::fenwa::v1::make_error_code;
using ::fenwa::v1::RxErrc;
}  // namespace brox

namespace quilp {
using ::fenwa::v1::make_error_code;
using ::fenwa::v1::RxErrc;
}  // namespace quilp

// Counts of dropped input by kind, kept by each receiver (index = RxErrc value).
class RxCounters {
 public:
  void Add(RxErrc e) noexcept { ++m_counts[static_cast<std::size_t>(e)]; }
  std::size_t Count(RxErrc e) const noexcept { return m_counts[static_cast<std::size_t>(e)]; }
  std::size_t Total() const noexcept {
    std::size_t sum = 0;
    for (auto c : m_counts) sum += c;
    return sum;
  }

 private:
  std::size_t m_counts[kRxErrcMax + 1] = {};
};

}  // namespace fenwa::v1

template <>
struct std::is_error_code_enum<fenwa::v1::RxErrc> : std::true_type {};
