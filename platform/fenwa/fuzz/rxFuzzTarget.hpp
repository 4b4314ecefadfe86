// The receivers under arbitrary datagrams: the body of the libFuzzer target (rxFuzzMain.cpp) and of
// the replay test that runs in CI.
//
// Input: 9 configuration bytes, then datagrams, each a big-endian 16-bit length and its bytes.
//   byte 0: bit 0 set: the quilp magic, version and payload length of every datagram are made
//           right, so that inputs reach the reassembly logic; bit 1 set: checksum flags are kept
//   byte 1: quilp frames per sample (1 + b % 8); bytes 2-3: quilp sample size (% 4096)
//   byte 4: brox packets per sample (2 + b % 8); byte 5: data unit (1, 2, 4, 8 by bits 0-1), big-endian
//           data when bit 2 is set, leading padding in bits 3-4; byte 6: leader (low 4 bits) and
//           trailer (high 4 bits) extended information sizes; bytes 7-8: brox payload size (% 8192)
// Every datagram is offered to a quilp receiver, a brox receiver and the brox packet operations
// (the payload packets also with a lander, through the socket base class's landing).
// A property that fails (a sample of the wrong size, a receive loop that does not end) traps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fenwa_fuzz {

int FuzzReceivers(const std::uint8_t* data, std::size_t size);

// Valid inputs made with the real senders (quilp and brox samples, one of them incomplete), the
// starting corpus of the fuzzer and of the replay test.
std::vector<std::vector<std::uint8_t>> MakeSeedInputs();

}  // namespace fenwa_fuzz
