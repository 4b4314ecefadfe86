/*
 * Turns a request/reply URI into host, port and path, and joins host and port into a tcp address.
 * A malformed URI throws a WyvException that quotes it with the reason, so a caller never gets a
 * half-filled Endpoint.
 */
#include "wyv/rr/endpoint.hpp"

#include "wyv/wyv.hpp"

#include <fmt/format.h>

#include <charconv>

namespace juv::wyv::rr {

namespace {
constexpr std::string_view kScheme = "hmq.rr://";
}

std::string Endpoint::TcpAddress() const { return fmt::format("tcp://{}:{}", host, port); }

Endpoint ParseEndpoint(const std::string& uri) {
  auto fail = [&](const std::string& reason) {
    return WyvException(fmt::format("Malformed request/reply endpoint '{}': {}", uri, reason));
  };
  if (uri.compare(0, kScheme.size(), kScheme) != 0) throw fail("it must begin with \"hmq.rr://\"");
  const std::string rest = uri.substr(kScheme.size());
  // Without a slash this is npos: substr then takes all of rest as the authority, and the path
  // becomes "/".
  const auto slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  Endpoint e;
  e.path = slash == std::string::npos ? "/" : rest.substr(slash);
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos) throw fail("no port (HOST:PORT)");
  e.host = authority.substr(0, colon);
  if (e.host.empty()) throw fail("no host");
  if (e.host.find_first_of(" \t/") != std::string::npos) throw fail("a host may not contain blanks");
  const std::string port = authority.substr(colon + 1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so the end check refuses "80x"; a number too big for
  // unsigned sets ec.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    throw fail(fmt::format("port '{}' is not a number from 1 to 65535", port));
  }
  e.port = static_cast<std::uint16_t>(value);
  if (e.host == "localhost") e.host = "127.0.0.1";
  if (e.host == "0.0.0.0") e.host = "*";
  return e;
}

}  // namespace juv::wyv::rr
