// Request/reply endpoints: "hmq.rr://HOST:PORT/PATH/".
//
// A server binds tcp://HOST:PORT ("*" or "0.0.0.0": every interface; "localhost": 127.0.0.1) and
// serves each registered service at PATH + service name. A client's URI is the endpoint followed
// by the service name ("hmq.rr://127.0.0.1:14002/ZarnCmds"). A path without a final "/" is taken
// as if it had one when services are registered on it.
#pragma once

#include <cstdint>
#include <string>

namespace juv::wyv::rr {

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  std::string path;  // begins with "/"

  std::string TcpAddress() const;  // "tcp://127.0.0.1:14002"
};

// Throws WyvException "Malformed request/reply endpoint '<uri>': <reason>".
Endpoint ParseEndpoint(const std::string& uri);

}  // namespace juv::wyv::rr
