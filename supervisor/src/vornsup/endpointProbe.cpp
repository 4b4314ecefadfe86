#include "vornsup/endpointProbe.hpp"

#include "wyv/rr/endpoint.hpp"
#include "wyv/rr/server.hpp"

#include <fmt/format.h>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

namespace vorn::app {

namespace {

// True when a connection to the address is accepted within the bound.
bool Connects(const addrinfo& address, std::chrono::milliseconds bound) {
  const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
  if (fd < 0) return false;
  bool connected = ::connect(fd, address.ai_addr, address.ai_addrlen) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd wait{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof(error);
    connected = ::poll(&wait, 1, static_cast<int>(bound.count())) == 1 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  ::close(fd);
  return connected;
}

// The port of a request/reply endpoint URI (white space around it ignored), none for another text.
std::optional<std::uint16_t> PortOf(const std::string& endpoint) {
  const auto begin = endpoint.find_first_not_of(" \t\r\n");
  const auto end = endpoint.find_last_not_of(" \t\r\n");
  if (begin == std::string::npos) return std::nullopt;
  try {
    return juv::wyv::rr::ParseEndpoint(endpoint.substr(begin, end - begin + 1)).port;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The kernel's sockets of a port (a file of /proc/net/ in the layout of tcp and tcp6): counts the
// established connections whose local end is the port, and the listening sockets' queue of
// connections not accepted yet (their rx_queue).
void CountSockets(const char* file, std::uint16_t port, std::uint64_t& established, std::uint64_t& waiting,
                  bool& listens) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    const auto colon = local.rfind(':');
    const auto queueColon = queues.find(':');
    if (colon == std::string::npos || queueColon == std::string::npos) continue;
    try {
      if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      if (state == "0A") {
        listens = true;
        waiting += std::stoull(queues.substr(queueColon + 1), nullptr, 16);
      } else if (state == "01") {
        ++established;
      }
    } catch (const std::exception&) {
      // A line of another layout: not counted.
    }
  }
}

}  // namespace

std::string EndpointHold(const std::string& endpoint) {
  const auto port = PortOf(endpoint);
  if (!port) return {};
  std::uint64_t established = 0;
  std::uint64_t waiting = 0;
  bool listens = false;
  CountSockets("/proc/net/tcp", *port, established, waiting, listens);
  CountSockets("/proc/net/tcp6", *port, established, waiting, listens);
  if (!listens) return {};
  // A connection waiting to be accepted is established already in the kernel's account.
  const std::uint64_t held = established > waiting ? established - waiting : 0;
  std::string text = fmt::format("holds {} connections (its server serves at most {})", held,
                                 juv::wyv::rr::Server::kMaxConnections);
  if (waiting > 0) text += fmt::format(", {} more waiting in its listening socket to be accepted", waiting);
  return text;
}

bool EndpointAnswers(const std::string& endpoint, std::chrono::milliseconds bound) {
  const auto begin = endpoint.find_first_not_of(" \t\r\n");
  const auto end = endpoint.find_last_not_of(" \t\r\n");
  if (begin == std::string::npos) return false;
  juv::wyv::rr::Endpoint parsed;
  try {
    parsed = juv::wyv::rr::ParseEndpoint(endpoint.substr(begin, end - begin + 1));
  } catch (const std::exception&) {
    return false;
  }
  const std::string host = parsed.host == "*" ? "127.0.0.1" : parsed.host;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(parsed.port).c_str(), &hints, &found) != 0) return false;
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    if (Connects(*address, bound)) return true;
  }
  return false;
}

}  // namespace vorn::app
