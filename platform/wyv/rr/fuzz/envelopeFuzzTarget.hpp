// The envelope decoder and the request dispatch under arbitrary bytes: every input is answered
// with a well-formed reply or error (never an exception, never silence), and the reply decoder
// either decodes a text or raises EnvelopeError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wyv_rr_fuzz {

int FuzzEnvelope(const std::uint8_t* data, std::size_t size);
std::vector<std::string> MakeSeedInputs();

}  // namespace wyv_rr_fuzz
