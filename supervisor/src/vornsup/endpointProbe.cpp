#include "vornsup/endpointProbe.hpp"

#include "wyv/rr/endpoint.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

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

}  // namespace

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
