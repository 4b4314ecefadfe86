// A client of a request/reply server that speaks ZMTP 3.x (NULL mechanism, as a DEALER socket)
// itself over a plain TCP socket, so that a test can send what no ZeroMQ socket would (more frames
// than a request has, a frame larger than allowed, a flood it never reads the answers of) and see
// when the server closes the connection. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorn::testing {

class ZmtpPeer {
 public:
  // Connects to 127.0.0.1:port and makes the handshake (announcing ZMTP 3.<minor>); throws when the
  // server does not answer it within the time-out.
  explicit ZmtpPeer(int port, std::chrono::milliseconds timeout = std::chrono::seconds(5), int minor = 0) {
    Connect(port);
    if (!SendRaw(Greeting(minor)) || !SendRaw(ReadyCommand())) throw std::runtime_error("handshake not sent");
    // The server's greeting and its READY command.
    if (!ReadExactly(64, timeout)) throw std::runtime_error("no greeting from the server");
    m_in.erase(0, 64);
    auto command = ReadFrame(timeout);
    if (!command || !command->command) throw std::runtime_error("no READY from the server");
  }
  // Connects and sends these bytes alone (a handshake left half-way, or nothing at all). A server
  // that resets the connection at once (before connect returns, or before the bytes are sent) leaves
  // the peer closed: ClosedWithin is then true at once.
  struct Raw {
    std::string bytes;
  };
  ZmtpPeer(int port, const Raw& raw) {
    if (!Connect(port, true)) return;
    if (!SendRaw(raw.bytes)) {
      ::close(m_fd);
      m_fd = -1;
    }
  }
  // A DEALER socket's greeting and READY command. The mechanism's field holds 20 bytes: a longer
  // name is cut.
  static std::string Greeting(int minor = 0, std::string_view mechanism = "NULL") {
    std::string greeting(64, '\0');
    greeting[0] = static_cast<char>(0xff);
    greeting[8] = 1;
    greeting[9] = 0x7f;
    greeting[10] = 3;
    greeting[11] = static_cast<char>(minor);
    greeting.replace(12, std::min<std::size_t>(mechanism.size(), 20), mechanism.substr(0, 20));
    return greeting;
  }
  static std::string ReadyCommand(std::string_view socketType = "DEALER") {
    std::string ready("\x05READY", 6);
    ready += std::string("\x0bSocket-Type", 12) + std::string("\0\0\0", 3) + static_cast<char>(socketType.size());
    ready += socketType;
    return Frame(ready, false, true);
  }
  ~ZmtpPeer() {
    if (m_fd >= 0) ::close(m_fd);
  }
  // Closes the connection with a reset (SO_LINGER 0), as the end of a killed client or of one that
  // closes with replies unread: the server sees it at once, whether it reads the connection or not.
  void Reset() {
    if (m_fd < 0) return;
    const linger now{1, 0};
    (void)::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(m_fd);
    m_fd = -1;
  }
  ZmtpPeer(const ZmtpPeer&) = delete;
  ZmtpPeer& operator=(const ZmtpPeer&) = delete;

  // One frame's bytes: flags, size and body.
  static std::string Frame(std::string_view body, bool more, bool command = false) {
    std::string out = Header(body.size(), more, command);
    out.append(body);
    return out;
  }
  static std::string Header(std::uint64_t size, bool more, bool command = false) {
    const bool isLong = size > 255;
    std::string out(1, static_cast<char>((more ? 1 : 0) | (isLong ? 2 : 0) | (command ? 4 : 0)));
    for (int i = isLong ? 7 : 0; i >= 0; --i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
    return out;
  }
  // A request as a DEALER sends it: the empty delimiter and the JSON.
  static std::string Request(std::string_view json) { return Frame("", true) + Frame(json, false); }

  // Sends all bytes; false when the server closed the connection (or took none of them for the
  // time-out: it does not read). `sent`, when given, is set to how many of them went.
  bool SendRaw(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10),
               std::size_t* sent = nullptr) {
    if (sent != nullptr) *sent = 0;
    if (m_fd < 0) return false;
    while (!bytes.empty()) {
      pollfd p{m_fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
      // Never blocks: a server that stops reading leaves the wait to the poll's time-out.
      const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
      if (sent != nullptr) *sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Waits until the server's host has taken every byte sent so far (acknowledged them: they wait in
  // its socket, read or not); false when that did not happen within the time-out.
  bool Delivered(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int unacknowledged = 0;
      if (m_fd < 0 || ::ioctl(m_fd, SIOCOUTQ, &unacknowledged) != 0) return false;
      if (unacknowledged == 0) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  struct ReadFrameResult {
    bool more;
    bool command;
    std::string body;
  };
  // The next frame, or nothing when none came within the time-out or the connection closed.
  std::optional<ReadFrameResult> ReadFrame(std::chrono::milliseconds timeout) {
    if (!ReadExactly(2, timeout)) return std::nullopt;
    const auto flags = static_cast<std::uint8_t>(m_in[0]);
    std::uint64_t size = static_cast<std::uint8_t>(m_in[1]);
    m_in.erase(0, 2);
    if (flags & 2) {
      if (!ReadExactly(7, timeout)) return std::nullopt;
      for (int i = 0; i < 7; ++i) size = (size << 8) | static_cast<std::uint8_t>(m_in[static_cast<std::size_t>(i)]);
      m_in.erase(0, 7);
    }
    if (!ReadExactly(size, timeout)) return std::nullopt;
    ReadFrameResult r{(flags & 1) != 0, (flags & 4) != 0, m_in.substr(0, size)};
    m_in.erase(0, size);
    return r;
  }
  // The frames of the next message (commands skipped), or nothing within the time-out.
  std::optional<std::vector<std::string>> ReadMessage(std::chrono::milliseconds timeout) {
    std::vector<std::string> frames;
    for (;;) {
      auto f = ReadFrame(timeout);
      if (!f) return std::nullopt;
      if (f->command) continue;
      frames.push_back(std::move(f->body));
      if (!f->more) return frames;
    }
  }
  // True when the server's greeting came within the time-out (for a peer made with Raw: the server
  // accepted the connection and speaks to it). The greeting is taken: ReadFrame reads the frames
  // after it.
  bool Greeted(std::chrono::milliseconds timeout) {
    if (m_greeted) return true;
    if (m_fd < 0 || !ReadExactly(64, timeout)) return false;
    m_in.erase(0, 64);
    m_greeted = true;
    return true;
  }
  // Reads and drops at most `most` bytes of what the server sent, waiting up to the time-out for the
  // first; the bytes dropped (0: none came, or the connection ended).
  std::size_t Drain(std::size_t most, std::chrono::milliseconds timeout) {
    if (m_fd < 0) return 0;
    if (!m_in.empty()) {
      const std::size_t n = std::min(most, m_in.size());
      m_in.erase(0, n);
      return n;
    }
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return 0;
    std::string buffer(std::min<std::size_t>(most, 65536), '\0');
    const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  // Reads and drops `bytes` of what the server sends, at `rate` bytes a second (a client on a link of
  // that speed), 64 KiB at a time; the bytes read, fewer when the connection ended or nothing came
  // for the time-out.
  std::size_t DrainAt(std::size_t bytes, std::size_t rate, std::chrono::milliseconds timeout) {
    constexpr std::size_t kPiece = 64 * 1024;
    const auto step = std::chrono::microseconds(1'000'000 * kPiece / rate);
    auto next = std::chrono::steady_clock::now();
    std::size_t read = 0;
    while (read < bytes) {
      const std::size_t n = Drain(std::min(kPiece, bytes - read), timeout);
      if (n == 0) break;
      read += n;
      next += step;
      std::this_thread::sleep_until(next);  // the link's pace
    }
    return read;
  }
  // The server ended the connection (reset or closed it), seen without reading what it sent.
  bool Ended() const {
    if (m_fd < 0) return true;
    pollfd p{m_fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0;
  }
  // Sets the socket's receive buffer (what the kernel holds of the server's bytes not read yet).
  void SetReceiveBuffer(int bytes) { ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }
  // True when the server closed the connection within the time-out; what it still sends is read and
  // dropped.
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    if (m_fd < 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
  }

 private:
  // Connects; false when the server reset the connection at once and `resetIsClosed`.
  bool Connect(int port, bool resetIsClosed = false) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      const int error = errno;
      if (m_fd >= 0) ::close(m_fd);
      m_fd = -1;
      if (resetIsClosed && error == ECONNRESET) return false;
      throw std::runtime_error(std::string("cannot connect to the server: ") + std::strerror(error));
    }
    return true;
  }

  bool ReadExactly(std::uint64_t n, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    while (m_in.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{m_fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      m_in.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

  int m_fd = -1;
  std::string m_in;  // bytes read and not taken yet
  bool m_greeted = false;  // Greeted took the server's greeting
};

}  // namespace vorn::testing
