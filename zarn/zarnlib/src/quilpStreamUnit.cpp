/*
 * Supplies the default socket, receiver and sender configurations of the stream units; fields not
 * set here keep the values that the library's own Config gives them.
 */
#include "zarnlib/quilpStreamUnit.hpp"

namespace vorn::zarn {

fenwa::v1::UdpRxSocket::Config ReceiveSocketDefaults() {
  fenwa::v1::UdpRxSocket::Config c;
  c.recv_batch = 10;
  return c;
}

fenwa::v1::quilp::Receiver::Config QuilpReceiveDefaults(std::uint16_t numFrames, std::uint64_t sampleBytes) {
  fenwa::v1::quilp::Receiver::Config c;
  c.num_frames = numFrames;
  c.spare_payload_size = sampleBytes;
  return c;
}

fenwa::v1::quilp::Sender::Config QuilpSendDefaults(std::uint16_t numFrames, std::uint64_t sampleSize) {
  fenwa::v1::quilp::Sender::Config c;
  c.num_frames = numFrames;
  c.sample_size = sampleSize;
  return c;
}

}  // namespace vorn::zarn
