// The "hmq" binding: request/reply over ZeroMQ. Linking the request/reply library registers its
// loader, so juv::wyv::loadWyv("hmq", ...) and loadWyvForUri("hmq.rr://...") work.
#pragma once

#include "wyv/wyv.hpp"

namespace juv::wyv::rr {

class HmqWyv : public Wyv {
 public:
  HmqWyv() : Wyv("hmq") {}
};

// Registers the loader of "hmq" (done once at load time; calling it again is harmless).
void RegisterHmqBinding();

}  // namespace juv::wyv::rr
