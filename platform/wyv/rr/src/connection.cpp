#include "connection.hpp"

#include "wyv/rr/server.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace juv::wyv::rr::detail {

namespace {

// A connection keeps this much room of its queue once its output has left.
constexpr std::size_t kKeptOutputRoom = 4 * 1024;

// Writes what the socket takes of the parts at once; the bytes written, 0 when it takes none, -1
// when the peer is gone.
ssize_t WriteNow(int fd, std::string_view head, std::string_view body) {
  std::array<iovec, 2> parts{iovec{const_cast<char*>(head.data()), head.size()},
                             iovec{const_cast<char*>(body.data()), body.size()}};
  msghdr msg{};
  msg.msg_iov = parts.data();
  msg.msg_iovlen = body.empty() ? 1 : 2;
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

}  // namespace

void Hub::Wake() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
}

void Hub::UpdateEventsLocked(Connection& c) const {
  if (c.fd < 0) return;
  const std::uint32_t events = c.EventsLocked();
  if (events == c.registeredEvents) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = c.id;
  ::epoll_ctl(epollFd, EPOLL_CTL_MOD, c.fd, &ev);
  c.registeredEvents = events;
}

void Hub::AddOutput(std::size_t bytes) {
  outBytes += bytes;
  outBytesSeen.store(outBytes, std::memory_order_relaxed);
}

void Hub::RemoveOutput(std::size_t bytes) {
  outBytes -= bytes;
  outBytesSeen.store(outBytes, std::memory_order_relaxed);
}

std::uint32_t Connection::EventsLocked() const noexcept {
  return (ReadingLocked() ? EPOLLIN : 0u) | (QueuedLocked() > 0 ? EPOLLOUT : 0u);
}

void Connection::Queued(Hub& hub, std::size_t bytes, Clock::time_point now) {
  if (bytes == 0) return;
  if (QueuedLocked() == bytes) queuedSince = now;  // the queue was empty
  hub.AddOutput(bytes);
}

bool Connection::WriteReplyLocked(Hub& hub, std::string_view head, std::string_view body, Clock::time_point now) {
  const std::size_t total = head.size() + body.size();
  const std::size_t queued = QueuedLocked();
  const bool fits = (queued == 0 && total <= Server::kReplyShareBytes) ||
                    (queued + total <= Server::kMaxQueuedReplyBytes &&
                     hub.outBytes + total <= Server::kMaxQueuedReplyBytesTotal);
  if (fd < 0 || !fits) {
    hub.dropped.fetch_add(1, std::memory_order_relaxed);
    if (fd >= 0 && queued > 0 && !outputFull) {
      // It does not read what it has: nothing more is read of it until it has.
      outputFull = true;
      hub.UpdateEventsLocked(*this);
    }
    return false;
  }
  lastActive = now;
  if (queued > 0) {
    m_out.append(head);
    m_out.append(body);
    Queued(hub, total, now);
    return true;
  }
  const ssize_t n = WriteNow(fd, head, body);
  if (n < 0) {
    // The peer is gone; the I/O thread sees it on the socket and closes it.
    hub.dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const auto sent = static_cast<std::size_t>(n);
  if (sent == total) return true;
  m_out.clear();
  m_outPos = 0;
  if (sent < head.size()) m_out.append(head.substr(sent));
  m_out.append(body.substr(sent > head.size() ? sent - head.size() : 0));
  Queued(hub, total - sent, now);
  hub.UpdateEventsLocked(*this);
  return true;
}

void Connection::WriteCommandLocked(Hub& hub, std::string_view frame, Clock::time_point now) {
  if (fd < 0) return;
  if (QueuedLocked() > 0) {
    // Behind the queue, in the one slot: a later command replaces the one that waits.
    hub.RemoveOutput(m_command.size());
    m_command.assign(frame);
    hub.AddOutput(m_command.size());
    return;
  }
  const ssize_t n = WriteNow(fd, frame, {});
  if (n < 0 || static_cast<std::size_t>(n) == frame.size()) return;
  m_out.assign(frame.substr(static_cast<std::size_t>(n)));
  m_outPos = 0;
  Queued(hub, m_out.size(), now);
  hub.UpdateEventsLocked(*this);
}

void Connection::FlushLocked(Hub& hub) {
  while (fd >= 0 && QueuedLocked() > 0) {
    if (m_outPos == m_out.size()) {
      // The queue has left: the command that waited behind it goes next, in its place, so that
      // nothing is written into the middle of it.
      m_out.swap(m_command);
      m_command.clear();
      m_outPos = 0;
    }
    const ssize_t n = ::send(fd, m_out.data() + m_outPos, m_out.size() - m_outPos, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // full, or the peer is gone (the read side sees it)
    }
    if (n == 0) break;
    m_outPos += static_cast<std::size_t>(n);
    hub.RemoveOutput(static_cast<std::size_t>(n));
  }
  if (m_outPos > 0 && m_outPos >= m_out.size() - m_outPos) {
    // What has left goes, so that a reader that keeps its queue from ever emptying does not make
    // the buffer grow; moved at most once per byte queued.
    m_out.erase(0, m_outPos);
    m_outPos = 0;
  }
  if (QueuedLocked() == 0) {
    m_out.clear();
    m_outPos = 0;
    if (m_out.capacity() > kKeptOutputRoom) std::string().swap(m_out);
    if (m_command.capacity() > kKeptOutputRoom) std::string().swap(m_command);
    outputFull = false;
  }
  hub.UpdateEventsLocked(*this);
}

void Connection::DiscardLocked(Hub& hub) {
  hub.RemoveOutput(QueuedLocked());
  std::string().swap(m_out);
  std::string().swap(m_command);
  m_outPos = 0;
}

}  // namespace juv::wyv::rr::detail
