/*
 * Relays bytes between test clients and a server on loopback, slowing the replies on request. The
 * constructor opens the listening socket and starts a thread, which polls the sockets in a loop
 * until the destructor clears m_running. Commands are forwarded as they are read, while replies
 * are buffered per connection and let out by time. The settings and the connection count cross
 * threads as atomics; the connections themselves belong to the loop.
 */
#include "trickleProxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <cerrno>
#include <list>
#include <stdexcept>
#include <vector>

namespace vorn::testing {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// One client and its connection to the server, with what the server said that the client has not
// been given yet.
struct Pair {
  int client = -1;
  int server = -1;
  std::string toClient;
  std::size_t released = 0;  // the bytes of toClient that may go (the rest wait for their delay)
  // Pieces stand in the order of their bytes in toClient, so released plus the sizes here equals
  // toClient's length.
  std::deque<std::pair<Clock::time_point, std::size_t>> delayed;  // when each piece held back may go
  // Starts at the clock's epoch, so the first byte is due at once.
  Clock::time_point nextByte{};
  // Owns both sockets: a copy would close them twice, which is why Run builds pairs in place in
  // its list.
  ~Pair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
};

// Sends all of the bytes (a client's commands are small; the server reads them at once).
bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // May take part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into an error;
    // SIGPIPE would end the whole test process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

TrickleProxy::TrickleProxy(int serverPort) : m_serverPort(serverPort) {
  m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose a free one, which getsockname then reads back.
  sockaddr_in a = Loopback(0);
  socklen_t length = sizeof a;
  if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listen, 64) != 0 ||
      ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    // The destructor does not run when the constructor throws, so the socket is closed here.
    if (m_listen >= 0) ::close(m_listen);
    throw std::runtime_error("the trickle proxy cannot listen on loopback");
  }
  m_port = ntohs(a.sin_port);
  m_thread = std::thread([this] { Run(); });
}

TrickleProxy::~TrickleProxy() {
  m_running = false;
  // Join before closing, as Run still polls m_listen; its wait of at most 20 ms bounds the delay
  // when idle.
  m_thread.join();
  ::close(m_listen);
}

void TrickleProxy::Run() {
  std::list<Pair> pairs;
  char buffer[4096];
  while (m_running) {
    const auto interval = std::chrono::milliseconds(m_interval.load());
    const auto delay = std::chrono::milliseconds(m_delay.load());
    const auto now = Clock::now();
    // Each pair: its client (commands) and its server (replies), and its client again when a byte of
    // a reply is due.
    std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
    std::vector<std::size_t> outAt;  // per pair: the index of its client's POLLOUT, 0 for none
    auto wait = std::chrono::milliseconds(20);  // a look at m_running as often
    for (auto& p : pairs) {
      fds.push_back({p.client, POLLIN, 0});
      fds.push_back({p.server, POLLIN, 0});
      outAt.push_back(0);
      while (!p.delayed.empty() && p.delayed.front().first <= now) {
        p.released += p.delayed.front().second;
        p.delayed.pop_front();
      }
      // Rounded up: 0.4 ms left would become a poll of 0 ms and the loop would spin until the
      // piece is due.
      if (!p.delayed.empty()) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(p.delayed.front().first - now));
      // Asking for POLLOUT with nothing to send would wake poll at once, as an idle socket is
      // writable.
      if (p.released == 0) continue;
      if (interval.count() == 0 || now >= p.nextByte) {
        // Index 0 is the listening socket's, so it can stand for none.
        outAt.back() = fds.size();
        fds.push_back({p.client, POLLOUT, 0});
      } else {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(p.nextByte - now));
      }
    }
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) < 0 && errno != EINTR) return;
    std::size_t at = 1;
    std::size_t index = 0;
    for (auto it = pairs.begin(); it != pairs.end(); ++index) {
      Pair& p = *it;
      const short fromClient = fds[at].revents;
      const short fromServer = fds[at + 1].revents;
      const short toClient = outAt[index] != 0 ? fds[outAt[index]].revents : 0;
      // Follows the layout built above: a first pair with a byte due takes entries 1 to 3, and the
      // next starts at 4.
      at += outAt[index] != 0 ? 3 : 2;
      bool open = true;
      if (fromClient & (POLLIN | POLLHUP | POLLERR)) {
        // A result of 0 means the client closed; EAGAIN and EINTR just leave the pair for the next
        // pass.
        const ssize_t n = ::recv(p.client, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
          open = SendAll(p.server, buffer, static_cast<std::size_t>(n));
        } else if (!(n < 0 && (errno == EAGAIN || errno == EINTR))) {
          open = false;
        }
      }
      if (open && (fromServer & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = ::recv(p.server, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
          p.toClient.append(buffer, static_cast<std::size_t>(n));
          // With Delay just switched off, new bytes still queue behind waiting ones. released
          // counts from the front of toClient, so adding 3 here would let out the first 3 bytes of
          // an older piece early.
          if (delay.count() == 0 && p.delayed.empty()) {
            p.released += static_cast<std::size_t>(n);
          } else {
            p.delayed.emplace_back(now + delay, static_cast<std::size_t>(n));
          }
        } else if (!(n < 0 && (errno == EAGAIN || errno == EINTR))) {
          open = false;
        }
      }
      if (open && (toClient & POLLOUT)) {
        const std::size_t size = interval.count() == 0 ? p.released : 1;
        const ssize_t n = ::send(p.client, p.toClient.data(), size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          p.toClient.erase(0, static_cast<std::size_t>(n));
          p.released -= static_cast<std::size_t>(n);
          p.nextByte = now + interval;
        } else if (!(n < 0 && (errno == EAGAIN || errno == EINTR))) {
          open = false;
        }
      }
      // Erasing closes both sockets; index still advances, keeping it in step with outAt.
      it = open ? std::next(it) : pairs.erase(it);
    }
    // Accepting comes after the walk, since a new pair has no entries in this pass's fds and
    // outAt.
    if (fds[0].revents & POLLIN) {
      const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = Loopback(m_serverPort);
        if (server >= 0 && ::connect(server, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
          pairs.emplace_back();
          pairs.back().client = client;
          pairs.back().server = server;
          // Counts a client once its server connection stands; otherwise the client is simply
          // closed.
          ++m_accepted;
        } else {
          ::close(client);
          if (server >= 0) ::close(server);
        }
      }
    }
  }
}

}  // namespace vorn::testing
