// Whether something already serves a request/reply endpoint ("hmq.rr://HOST:PORT/PATH/", white
// space around it ignored as the service client ignores it): a TCP connection to HOST:PORT is tried
// ("*" and "0.0.0.0", which a server binds, are tried on 127.0.0.1). The Enable action asks this
// before it launches the service, so that a service it did not start (one left by a supervisor that
// was killed, or another supervisor's) is never taken for its own.
//
// True when the connection is accepted within `bound`; false when it is refused, when nothing
// answers within the bound, and for an endpoint that is not such a URI (the service client then
// reports it) or whose host does not resolve. The connection is closed at once; nothing is sent.
//
// Threads: any; EndpointAnswers blocks up to `bound` (name resolution comes on top of it for a host
// name), EndpointHold reads the two files.
#pragma once

#include <chrono>
#include <string>

namespace vorn::app {

bool EndpointAnswers(const std::string& endpoint, std::chrono::milliseconds bound);

// How the kernel of this host sees the endpoint's port held (/proc/net/tcp and tcp6): the
// connections to it that its server holds, and those that wait in its listening socket to be
// accepted. Nothing any client says goes into it. "holds 1024 connections (its server serves at
// most 1024), 276 more waiting in its listening socket to be accepted"; empty when this host does not
// listen on the port (a remote service) or the endpoint is not such a URI.
std::string EndpointHold(const std::string& endpoint);

}  // namespace vorn::app
