// The envelope decoder and the request dispatch under arbitrary bytes: every input is answered
// with a well-formed reply or error (never an exception, never silence), and the reply decoder
// either decodes a text or raises EnvelopeError. The same bytes, as what a client sends after its
// handshake, go through the server's reading of a connection (zmtp.hpp): no message passes its
// limits and a refused connection keeps nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wyv_rr_fuzz {

int FuzzEnvelope(const std::uint8_t* data, std::size_t size);
std::vector<std::string> MakeSeedInputs();

}  // namespace wyv_rr_fuzz
