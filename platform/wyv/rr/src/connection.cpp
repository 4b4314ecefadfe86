#include "connection.hpp"

#include "wyv/rr/envelope.hpp"
#include "wyv/rr/server.hpp"

#include <fmt/format.h>

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace juv::wyv::rr::detail {

namespace {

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

// Closes a descriptor so that the peer sees a reset at once, whatever is queued for it.
void CloseAtOnce(int fd) {
  const linger now{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  ::close(fd);
}

// The socket is a TCP socket: it tells what its peer acknowledged.
bool IsTcp(int fd) {
  int protocol = 0;
  socklen_t size = sizeof protocol;
  return ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 && protocol == IPPROTO_TCP;
}

}  // namespace

HubLock::HubLock(Hub& hub) : m_lock(hub.m_mutex) {}

Link::Link(std::uint64_t id, int fd, Clock::time_point now)
    : lastActive(now), m_id(id), m_fd(fd), m_inputSince(now), m_tcp(IsTcp(fd)) {}

void Hub::Wake() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
}

std::uint32_t Link::Events() const noexcept {
  if (m_leaving) return EPOLLIN | EPOLLRDHUP;
  if (m_gone) return 0;
  return (Reading() ? EPOLLIN : 0u) | (Queued() > 0 ? EPOLLOUT : 0u);
}

void Link::UpdateEvents(const Hub& hub) {
  if (m_closed) return;
  const std::uint32_t events = Events();
  if (events == registeredEvents) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = m_id;
  ::epoll_ctl(hub.epollFd, EPOLL_CTL_MOD, m_fd, &ev);
  // Watched for input again: what its socket holds now was not looked at meanwhile.
  if ((events & EPOLLIN) != 0 && (registeredEvents & EPOLLIN) == 0) m_inputSince = Clock::now();
  registeredEvents = events;
}

void Link::Enqueued(Hub& hub, HubState& state, std::size_t bytes, Clock::time_point now) {
  if (bytes == 0) return;
  if (m_queuedIndex == kNotQueued) {
    // The queue was empty: its time starts now, and what it owes its peer is measured from here.
    m_lastShrank = now;
    m_queuedIndex = state.queued.size();
    state.queued.push_back(this);
    Sample(now);
  }
  state.outBytes += bytes;
  hub.outBytesSeen.store(state.outBytes, std::memory_order_relaxed);
}

void Link::Unqueued(Hub& hub, HubState& state, std::size_t bytes) {
  state.outBytes -= bytes;
  hub.outBytesSeen.store(state.outBytes, std::memory_order_relaxed);
  if (Queued() > 0 || m_queuedIndex == kNotQueued) return;
  Link* last = state.queued.back();
  state.queued[m_queuedIndex] = last;
  last->m_queuedIndex = m_queuedIndex;
  state.queued.pop_back();
  m_queuedIndex = kNotQueued;
}

ReplyFate Link::WriteReply(Hub& hub, HubState& state, std::uint64_t id, std::string_view body, Clock::time_point now) {
  ReplyFate fate;
  std::string head = zmtp::ReplyHead(body.size());
  fate.bytes = head.size() + body.size();
  if (m_gone) {
    hub.dropped.fetch_add(1, std::memory_order_relaxed);
    fate.kind = ReplyFate::kDropped;
    return fate;
  }
  // A reply that cannot be sent is answered with an error reply in its place, counted once among the
  // dropped replies; the first reason found is the one logged.
  std::string instead;
  auto answerInstead = [&](ReplyFate::Kind kind, std::string message) {
    if (fate.kind != ReplyFate::kWritten) return;
    instead = envelope::EncodeError(id, envelope::kKindServer, message);
    body = instead;
    head = zmtp::ReplyHead(body.size());
    fate.kind = kind;
  };
  if (fate.bytes > Server::kMaxQueuedReplyBytes) {
    answerInstead(ReplyFate::kTooLarge,
                  fmt::format("reply of {} bytes exceeds the bound of {}", fate.bytes, Server::kMaxQueuedReplyBytes));
  }
  const std::size_t queued = Queued();
  const bool share = queued == 0 && head.size() + body.size() <= Server::kReplyShareBytes;
  if (!share && queued + head.size() + body.size() > Server::kMaxQueuedReplyBytes) {
    // It does not read what it has: this reply is answered with a short error, queued beyond the
    // bound, and nothing more is read of it until it has read its queue.
    fate.queued = queued;
    answerInstead(ReplyFate::kNotRead,
                  fmt::format("reply of {} bytes not sent: the {} bytes of replies before it are not read yet (at "
                              "most {} are queued)",
                              fate.bytes, queued, Server::kMaxQueuedReplyBytes));
    m_outputFull = true;
  } else if (!share) {
    switch (MakeRoomInTotal(hub, state, head.size() + body.size(), now)) {
      case Room::kMade:
        break;
      case Room::kGaveWay:
        hub.dropped.fetch_add(1, std::memory_order_relaxed);
        fate.kind = ReplyFate::kDropped;
        return fate;
      case Room::kNone:
        // Every queue drains, or is too young to judge: this reply waits for none of them; its short
        // error is queued beyond the bound.
        answerInstead(ReplyFate::kNoRoom,
                      fmt::format("reply of {} bytes not sent: the replies queued for all connections are at their "
                                  "bound of {} bytes and all of them are being read",
                                  fate.bytes, Server::kMaxQueuedReplyBytesTotal));
        break;
    }
  }
  if (fate.kind != ReplyFate::kWritten) hub.dropped.fetch_add(1, std::memory_order_relaxed);
  lastActive = now;
  const std::size_t total = head.size() + body.size();
  if (queued > 0) {
    m_out.Append(head);
    m_out.Append(body);
    Enqueued(hub, state, total, now);
    UpdateEvents(hub);
    return fate;
  }
  const ssize_t n = WriteNow(m_fd, head, body);
  if (n < 0) {
    // The peer is gone; the I/O thread sees it on the socket and closes it. A reply already answered
    // with an error was counted.
    if (fate.kind == ReplyFate::kWritten) hub.dropped.fetch_add(1, std::memory_order_relaxed);
    fate.kind = ReplyFate::kDropped;
    return fate;
  }
  const auto sent = static_cast<std::size_t>(n);
  m_written += sent;
  if (sent < total) {
    if (sent < head.size()) m_out.Append(head.substr(sent));
    m_out.Append(body.substr(sent > head.size() ? sent - head.size() : 0));
    Enqueued(hub, state, total - sent, now);
  }
  UpdateEvents(hub);
  return fate;
}

void Link::Sample(Clock::time_point now) noexcept {
  if (m_closed) return;
  // A TCP socket holds what its peer has not acknowledged yet (SIOCOUTQ): what it does not hold
  // any more, its peer's TCP took, whenever the kernel wakes its writer.
  int unsent = 0;
  if (m_tcp && ::ioctl(m_fd, SIOCOUTQ, &unsent) != 0) unsent = 0;
  m_unsent = std::min<std::size_t>(static_cast<std::size_t>(std::max(unsent, 0)), m_written);
  m_rate.Note(now, m_written - m_unsent, Queued() > 0);
}

Link::Room Link::MakeRoomInTotal(Hub& hub, HubState& state, std::size_t bytes, Clock::time_point now) {
  while (state.outBytes + bytes > Server::kMaxQueuedReplyBytesTotal) {
    Link* first = nullptr;
    Drain firstDrain;
    for (Link* link : state.queued) {
      const Drain d = link->Draining(now);
      if (!d.MayGiveWay()) continue;
      if (first == nullptr || d.Before(firstDrain)) {
        first = link;
        firstDrain = d;
      }
    }
    if (first == nullptr) return Room::kNone;
    first->GiveWay(hub, state, firstDrain);
    if (first == this) return Room::kGaveWay;
  }
  return Room::kMade;
}

void Link::GiveWay(Hub& hub, HubState& state, const Drain& drain) {
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  state.evicted.emplace_back(
      m_id, drain.stalled > Clock::duration::zero()
                ? fmt::format("it read none of its replies ({} bytes queued) for {} ms when the replies queued for all "
                              "connections reached {} bytes",
                              Queued(), ms(drain.stalled), Server::kMaxQueuedReplyBytesTotal)
                : fmt::format("its replies ({} bytes queued) would take {} ms to drain at the rate it read them when "
                              "the replies queued for all connections reached {} bytes",
                              Queued(), ms(drain.drainTime), Server::kMaxQueuedReplyBytesTotal));
  Discard(hub, state);
  m_gone = true;
  UpdateEvents(hub);  // asks for nothing: the I/O thread resets it when it wakes
  hub.Wake();
}

void Link::WriteCommand(Hub& hub, HubState& state, std::string_view frame, Clock::time_point now) {
  if (m_gone) return;
  if (Queued() > 0) {
    // Behind the queue, in the one slot: a later command replaces the one that waits.
    const std::size_t before = m_command.size();
    m_command.assign(frame);
    state.outBytes = state.outBytes - before + m_command.size();
    hub.outBytesSeen.store(state.outBytes, std::memory_order_relaxed);
    return;
  }
  const ssize_t n = WriteNow(m_fd, frame, {});
  if (n > 0) m_written += static_cast<std::size_t>(n);
  if (n < 0 || static_cast<std::size_t>(n) == frame.size()) return;
  m_out.Append(frame.substr(static_cast<std::size_t>(n)));
  Enqueued(hub, state, m_out.Size(), now);
  UpdateEvents(hub);
}

void Link::Flush(Hub& hub, HubState& state, Clock::time_point now) {
  while (!m_gone && Queued() > 0) {
    if (m_out.Empty()) {
      // The queue has left: the command that waited behind it goes next, so that nothing is written
      // into the middle of a reply.
      m_out.Append(m_command);
      std::string().swap(m_command);
    }
    const std::string_view out = m_out.View();
    const ssize_t n = ::send(m_fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // full, or the peer is gone (the read side sees it)
    }
    if (n == 0) break;
    m_out.Consume(static_cast<std::size_t>(n));
    m_written += static_cast<std::size_t>(n);
    m_lastShrank = now;
    Unqueued(hub, state, static_cast<std::size_t>(n));
  }
  Sample(now);
  if (Queued() == 0) m_outputFull = false;
  UpdateEvents(hub);
}

void Link::Discard(Hub& hub, HubState& state) {
  const std::size_t queued = Queued();
  if (m_out.Mapped()) {
    state.released.push_back(std::move(m_out));
    m_out = ByteBuffer();
  } else {
    m_out.Release();
  }
  std::string().swap(m_command);
  m_outputFull = false;
  Unqueued(hub, state, queued);
}

void Link::Leave(Hub& hub, HubState& state) {
  if (m_closed || m_leaving) return;
  ::shutdown(m_fd, SHUT_WR);
  m_gone = true;
  m_leaving = true;
  Discard(hub, state);
  UpdateEvents(hub);
}

void Link::Close(Hub& hub, HubState& state, bool reset) {
  if (!m_closed) {
    ::epoll_ctl(hub.epollFd, EPOLL_CTL_DEL, m_fd, nullptr);
    if (reset) {
      CloseAtOnce(m_fd);
    } else {
      ::close(m_fd);
    }
    m_closed = true;
  }
  m_gone = true;
  Discard(hub, state);
}

}  // namespace juv::wyv::rr::detail
