// What the quilp stream units of the telescope (M5, main structure, pointing) share: their endpoint
// presets and the accounting of one receive.
//
// ReceiveQuilpSample: one receive into the unit's fixed buffer. A time-out is silent and counts
// nothing; any other error is handed to the unit's reporter (its log line) and counted as an
// invalid sample of the stream; a result without a sample handle is an invalid sample too. A
// sample comes back with its id and header time (the packets already returned to the receiver) and
// the reception instant, the TAI clock read once right after the receive.
// Threads: the unit's own thread. Hot path: no allocation (the reporter aside).
#pragma once

#include "fenwa/quilp.hpp"
#include "fenwa/udpSocket.hpp"
#include "hirlo/hirlo.hpp"
#include "vorn/defs/sampleTypes.hpp"
#include "zarnlib/streamState.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>

namespace vorn::zarn {

// Every receive thread fetches up to 10 datagrams per system call once traffic is there.
fenwa::v1::UdpRxSocket::Config ReceiveSocketDefaults();
// num_frames frames per sample of sampleBytes bytes (the size of the spare sample buffer that the
// receiver allocates with it, for a sample assembled while another holds the unit's buffer);
// everything else the receiver's default.
fenwa::v1::quilp::Receiver::Config QuilpReceiveDefaults(std::uint16_t numFrames, std::uint64_t sampleBytes);
// num_frames frames per sample of at most sampleSize bytes.
fenwa::v1::quilp::Sender::Config QuilpSendDefaults(std::uint16_t numFrames, std::uint64_t sampleSize);

struct ReceivedSample {
  defs::sample_id_t sampleId = 0;
  hirlo::Hirlo::time_point headerTime{};  // the sample's time stamp (quilp header)
  hirlo::Hirlo::time_point received{};    // the reception instant
};

template <class Reporter>
std::optional<ReceivedSample> ReceiveQuilpSample(fenwa::v1::quilp::Receiver& receiver, std::span<std::byte> buffer,
                                                 std::chrono::nanoseconds timeout, InputStreamState& stream,
                                                 Reporter&& reportError) {
  auto [error, packet] = receiver.ReceiveSample(buffer, timeout);
  const hirlo::Hirlo::time_point received = hirlo::Hirlo::now();
  if (error == std::errc::timed_out) return std::nullopt;
  if (error) reportError(error);
  if (error || !packet) {
    stream.RecordInvalidSample(received);
    return std::nullopt;
  }
  return ReceivedSample{packet->SampleId(), packet->Timestamp().ToTimePoint(), received};
}

}  // namespace vorn::zarn
