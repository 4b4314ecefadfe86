// The TCP table as the kernel shows it: a listening socket by its port and inode, and what waits in
// each end of a connection, on IPv4 and IPv6.
#include "vorn/testing/testSupport.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace vorn_tcpSockets_test {
namespace {

using namespace std::chrono_literals;

class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return m_fd; }

 private:
  int m_fd;
};

std::uint64_t InodeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

int LocalPortOf(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return -1;
  return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// A socket address of the loopback interface of one family, on a port.
sockaddr_storage Loopback(int family, int port) {
  sockaddr_storage address{};
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(static_cast<std::uint16_t>(port));
  }
  return address;
}

std::optional<vorn::testing::TcpSocket> Find(unsigned state, int localPort, int remotePort) {
  for (const auto& socket : vorn::testing::TcpSockets()) {
    if (socket.state == state && socket.localPort == localPort && socket.remotePort == remotePort) return socket;
  }
  return std::nullopt;
}

std::string Describe(const std::optional<vorn::testing::TcpSocket>& s) {
  if (!s) return "not listed";
  return "state " + std::to_string(s->state) + ", send queue " + std::to_string(s->sendQueue) + ", receive queue " +
         std::to_string(s->receiveQueue) + ", inode " + std::to_string(s->inode);
}

// A listener, a connection to it that sent 1000 bytes the server has not read, then read 400 of:
// the listener by its port and the inode of its descriptor, the server's end holding what it did not
// read, the client's end nothing unsent (the loopback interface took and acknowledged it all).
void ExpectTheTableShowsIt(int family) {
  const int port = vorn::testing::FreeTcpPort();
  const Fd listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_storage address = Loopback(family, port);
  const socklen_t size = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    GTEST_SKIP() << "no loopback address of family " << family << " to listen on here";
  }
  ASSERT_EQ(::listen(listener.Get(), 4), 0);
  const auto listening = Find(vorn::testing::kTcpListen, port, 0);
  ASSERT_TRUE(listening) << "the listener on port " << port;
  EXPECT_EQ(listening->inode, InodeOf(listener.Get()));

  const Fd client(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.Get(), reinterpret_cast<const sockaddr*>(&address), size), 0);
  const Fd server(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(server.Get(), 0);
  const int clientPort = LocalPortOf(client.Get());
  const std::string bytes(1000, 'x');
  ASSERT_EQ(::send(client.Get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));

  auto queuesAre = [&](std::uint64_t unread) {
    const auto serverEnd = Find(vorn::testing::kTcpEstablished, port, clientPort);
    const auto clientEnd = Find(vorn::testing::kTcpEstablished, clientPort, port);
    return serverEnd && clientEnd && serverEnd->receiveQueue == unread && clientEnd->sendQueue == 0 &&
           serverEnd->inode == InodeOf(server.Get()) && clientEnd->inode == InodeOf(client.Get());
  };
  EXPECT_TRUE(vorn::testing::WaitFor([&] { return queuesAre(1000); }, 5000ms))
      << "the server's end: " << Describe(Find(vorn::testing::kTcpEstablished, port, clientPort))
      << "; the client's end: " << Describe(Find(vorn::testing::kTcpEstablished, clientPort, port));
  char read[400];
  ASSERT_EQ(::recv(server.Get(), read, sizeof read, MSG_WAITALL), static_cast<ssize_t>(sizeof read));
  EXPECT_TRUE(queuesAre(600)) << "the server's end: " << Describe(Find(vorn::testing::kTcpEstablished, port, clientPort));
}

TEST(TcpSockets, ShowAListenerAndTheQueuesOfAConnectionOverIpv4) { ExpectTheTableShowsIt(AF_INET); }

TEST(TcpSockets, ShowAListenerAndTheQueuesOfAConnectionOverIpv6) { ExpectTheTableShowsIt(AF_INET6); }

}  // namespace
}  // namespace vorn_tcpSockets_test
