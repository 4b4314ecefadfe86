/*
 * Gives the receive errors a std::error_category of their own, so that they travel as
 * std::error_code beside the system's errors. RxCategory returns the one shared instance, and its
 * message turns an RxErrc value into text for logs and exceptions.
 */
#include "fenwa/rxErrc.hpp"

#include <string>

namespace fenwa::v1 {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "fenwa.rx"; }
  std::string message(int value) const override {
    // There is no default case: a value that matches no enumerator leaves the switch and gets the
    // text with its number below.
    switch (static_cast<RxErrc>(value)) {
      case RxErrc::kNotQuilp: return "not a quilp packet (size, magic or version)";
      case RxErrc::kLengthMismatch: return "packet length does not match its header";
      case RxErrc::kChecksum: return "packet checksum mismatch";
      case RxErrc::kTopicMismatch: return "packet of another topic";
      case RxErrc::kFrameCount: return "frame count or index out of range";
      case RxErrc::kPayloadIncomplete: return "payload shorter than announced";
      case RxErrc::kDuplicateFrame: return "duplicate frame";
      case RxErrc::kUnexpectedPacket: return "unexpected brox packet kind";
      case RxErrc::kMalformedBrox: return "malformed brox header";
      case RxErrc::kFormatMismatch: return "byte order, data unit size or padding differ from the configuration";
      case RxErrc::kExtendedInfoSize: return "extended information size mismatch";
      case RxErrc::kSampleIncomplete: return "sample incomplete: a packet was lost";
      case RxErrc::kBufferTooSmall: return "sample larger than the buffer";
      case RxErrc::kSizeMismatch: return "sample smaller than the buffer";
      case RxErrc::kCoverage: return "packets do not cover the sample";
      case RxErrc::kNoPacketBuffer: return "no free packet handle";
      case RxErrc::kDatagramTruncated: return "datagram truncated";
      case RxErrc::kForeignSender: return "datagram from another sender than the configured one";
    }
    return "unknown receive error " + std::to_string(value);
  }
};

}  // namespace

const std::error_category& RxCategory() noexcept {
  // Error categories compare by address, so there must be a single object: the receiver's test
  // against RxCategory() relies on it. It is built at the first call, and the language makes that
  // initialization thread-safe.
  static const Category category;
  return category;
}

}  // namespace fenwa::v1
