// The process's one ZeroMQ context and the logger of the request/reply library.
#pragma once

#include <log4cplus/logger.h>
#include <zmq.hpp>

namespace juv::wyv::rr::detail {

// Made on first use and never destroyed: terminating a context waits for every socket, which at
// process exit could still belong to objects that outlive the statics.
zmq::context_t& Context();

log4cplus::Logger Logger();

}  // namespace juv::wyv::rr::detail
