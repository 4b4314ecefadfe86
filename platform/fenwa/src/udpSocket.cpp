/*
 * Receives UDP datagrams in batches over one non-blocking socket and sends them one at a time over
 * another, connected one. On the receiving side, a Receive call hands out the current batch entry
 * by entry and calls Fetch only once the batch is used up, since Fetch overwrites the buffers.
 * With a Lander, a datagram can be scattered straight into a predicted destination; Gather puts a
 * wrong guess back together in its slot. Constructors throw on failures that leave the socket
 * unusable and warn about tuning options that the system refuses, while receive and send calls
 * report through error codes.
 */
#include "fenwa/udpSocket.hpp"

#include "fenwa/rxErrc.hpp"
#include "skolt/logger.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

namespace fenwa::v1 {
namespace {

// Bounds the memory a socket books, as every entry has a full slot and head area. A configured
// batch of 0 becomes 1 and 200 becomes 64.
constexpr std::size_t kMaxBatch = 64;

std::string ErrnoText(int e) { return std::strerror(e); }

// One turn of a polling receive's loop (PAUSE on x86-64).
inline void SpinHint() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Closes the descriptor unless released, so that a throwing constructor leaks nothing.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  // Leaves -1 behind, so the destructor skips the close and the caller becomes the owner.
  int Release() noexcept { return std::exchange(fd, -1); }
};

sockaddr_in MakeAddress(std::uint32_t hostOrderAddress, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(hostOrderAddress);
  a.sin_port = htons(port);
  return a;
}

// Asks the kernel instead of trusting the configuration, because port 0 makes the system choose
// one. Returns 0 when the query fails.
std::uint16_t BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

int GetIntOption(int fd, int level, int name) {
  int value = 0;
  socklen_t len = sizeof(value);
  if (::getsockopt(fd, level, name, &value, &len) != 0) return -1;
  return value;
}

// Tries the privileged option (which ignores the system's maximum) first, then the ordinary one.
// Warns when the kernel granted less than asked. Linux reports twice the size it books.
void SetBufferSize(int fd, const char* what, int forceOption, int option, std::uint64_t bytes) {
  if (bytes == 0) return;
  // Capped at half of INT_MAX because the kernel doubles the value, and the doubled size must
  // still fit an int.
  const int value = static_cast<int>(std::min<std::uint64_t>(bytes, INT_MAX / 2));
  if (::setsockopt(fd, SOL_SOCKET, forceOption, &value, sizeof(value)) != 0 &&
      ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof(value)) != 0) {
    VORN_LOG_WARN("{}: cannot set the {} buffer to {} bytes: {}", what, option == SO_RCVBUF ? "receive" : "send",
                  bytes, ErrnoText(errno));
    return;
  }
  // Halved to compare like with like: for 1000000 bytes asked and fully granted, the kernel
  // reports 2000000.
  const int granted = GetIntOption(fd, SOL_SOCKET, option) / 2;
  if (granted >= 0 && static_cast<std::uint64_t>(granted) < static_cast<std::uint64_t>(value)) {
    VORN_LOG_WARN("{}: {} buffer is {} bytes, {} asked (the system maximum limits it)", what,
                  option == SO_RCVBUF ? "receive" : "send", granted, bytes);
  }
}

// The size of T goes to the kernel as the option's length, so T must be the type the option
// expects. The callers here all pass int.
template <class T>
void SetOptionOrWarn(int fd, int level, int name, T value, const char* what, const char* option) {
  if (::setsockopt(fd, level, name, &value, sizeof(value)) != 0) {
    VORN_LOG_WARN("{}: cannot set {}: {}; going on without it", what, option, ErrnoText(errno));
  }
}

}  // namespace

// ---------------------------------------------------------------- UdpRxSocket

UdpRxSocket::UdpRxSocket(const Config& c, std::pmr::memory_resource* mr)
    : m_batch(std::clamp<std::uint64_t>(c.recv_batch, 1, kMaxBatch)),
      m_poll(c.poll),
      m_buffers(mr != nullptr ? mr : std::pmr::get_default_resource()),
      m_heads(mr != nullptr ? mr : std::pmr::get_default_resource()),
      m_iovs(mr != nullptr ? mr : std::pmr::get_default_resource()),
      m_msgs(mr != nullptr ? mr : std::pmr::get_default_resource()),
      m_landings(mr != nullptr ? mr : std::pmr::get_default_resource()),
      m_landed(mr != nullptr ? mr : std::pmr::get_default_resource()),
      m_names(mr != nullptr ? mr : std::pmr::get_default_resource()),
      m_foreign(mr != nullptr ? mr : std::pmr::get_default_resource()) {
  if (c.sender) {
    if (!c.sender->ip.IsSet()) throw std::runtime_error("UdpRxSocket: the sender to take datagrams from has no address");
    m_filter = true;
    // Kept in network byte order, so that FromSender can compare the raw address fields without
    // converting each datagram's. A port of 0 accepts any port of that address.
    m_senderAddress = htonl(c.sender->ip.ToHostOrder());
    m_senderPort = htons(c.sender->port);
  }
  // Non-blocking, because all waiting happens in Fetch, which has to keep to a deadline.
  FdGuard fd{::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (fd.fd < 0) throw std::runtime_error("UdpRxSocket: socket(): " + ErrnoText(errno));

  if (!c.iface_name.empty()) {
    // A name the system doesn't know is a configuration error and fatal, whereas a refused binding
    // to an existing interface only widens what is received.
    if (::if_nametoindex(c.iface_name.c_str()) == 0) {
      throw std::runtime_error("UdpRxSocket: unknown network interface '" + c.iface_name + "'");
    }
    if (::setsockopt(fd.fd, SOL_SOCKET, SO_BINDTODEVICE, c.iface_name.c_str(),
                     static_cast<socklen_t>(c.iface_name.size())) != 0) {
      VORN_LOG_WARN("UdpRxSocket: cannot bind to interface {}: {}; receiving from every interface", c.iface_name,
                    ErrnoText(errno));
    }
  }
  // Datagrams can queue from bind() on, so the interface, buffer size and polling options are set
  // before it.
  SetBufferSize(fd.fd, "UdpRxSocket", SO_RCVBUFFORCE, SO_RCVBUF, c.rxbuf_size);
  if (c.incoming_cpu && *c.incoming_cpu >= 0) {  // a negative CPU: no preference
    SetOptionOrWarn(fd.fd, SOL_SOCKET, SO_INCOMING_CPU, static_cast<int>(*c.incoming_cpu), "UdpRxSocket",
                    "the incoming CPU");
  }
  if (c.busy_poll) {
    const int usec = static_cast<int>(std::clamp<std::int64_t>(*c.busy_poll, 0, INT_MAX));
    SetOptionOrWarn(fd.fd, SOL_SOCKET, SO_BUSY_POLL, usec, "UdpRxSocket", "busy polling");
  }

  const std::uint32_t address = c.ip.listen ? c.ip.listen->ToHostOrder() : INADDR_ANY;
  const sockaddr_in a = MakeAddress(address, c.udp.listen);
  if (::bind(fd.fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
    // Saved first, since building the message allocates and may change errno.
    const int e = errno;
    throw std::runtime_error("UdpRxSocket: cannot bind " + (c.ip.listen ? c.ip.listen->ToString() : "0.0.0.0") +
                             ":" + std::to_string(c.udp.listen) + ": " + ErrnoText(e));
  }
  m_port = BoundPort(fd.fd);

  m_buffers.resize(m_batch * kSlotSize);
  m_heads.resize(m_batch * Lander::kMaxHead);
  m_iovs.resize(m_batch * kIovsPerMessage);
  m_msgs.resize(m_batch);
  m_landings.resize(m_batch);
  m_landed.resize(m_batch);
  m_names.resize(m_batch);
  m_foreign.resize(m_batch);
  for (std::size_t i = 0; i < m_batch; ++i) {
    m_msgs[i] = ::mmsghdr{};
    // Points into m_iovs for the socket's whole life, so that vector must not be resized after
    // this. Fetch only rewrites the entries and their count.
    m_msgs[i].msg_hdr.msg_iov = &m_iovs[i * kIovsPerMessage];
  }
  // Ownership moves last, when nothing more can throw; until then the guard closes the descriptor.
  m_fd = fd.Release();
}

UdpRxSocket::~UdpRxSocket() {
  if (m_fd >= 0) ::close(m_fd);
}

// Halves the kernel's doubled figure, as SetBufferSize does, and gives 0 if it can't be read.
std::size_t UdpRxSocket::ReceiveBufferSize() const noexcept {
  const int v = GetIntOption(m_fd, SOL_SOCKET, SO_RCVBUF);
  return v > 0 ? static_cast<std::size_t>(v) / 2 : 0;
}

// Tries to receive first and waits only when the queue is empty, so it returns with whatever is
// there instead of waiting for a full batch. m_count and m_next change only on success; after a
// timeout or error the batch still counts as used up and the next Receive fetches again.
std::error_code UdpRxSocket::Fetch(std::chrono::steady_clock::time_point deadline, Lander* lander) noexcept {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    // Set up anew on every turn: the kernel overwrites the name lengths, and predictions may
    // differ. Predict is therefore asked again for the same index after each empty attempt.
    for (std::size_t i = 0; i < m_batch; ++i) {
      ::iovec* v = &m_iovs[i * kIovsPerMessage];
      std::byte* slot = m_buffers.data() + i * kSlotSize;
      if (m_filter) {
        m_msgs[i].msg_hdr.msg_name = &m_names[i];
        m_msgs[i].msg_hdr.msg_namelen = sizeof(::sockaddr_in);
      }
      const Landing l = lander != nullptr ? lander->Predict(i) : Landing{};
      // Without a usable prediction the whole datagram goes to the slot, and the empty landing
      // marks it as such.
      if (l.place.empty() || l.head == 0 || l.head > Lander::kMaxHead) {
        m_landings[i] = Landing{};
        v[0] = ::iovec{slot, kSlotSize};
        m_msgs[i].msg_hdr.msg_iovlen = 1;
      } else {
        m_landings[i] = l;
        v[0] = ::iovec{m_heads.data() + i * Lander::kMaxHead, l.head};
        v[1] = ::iovec{l.place.data(), l.place.size()};
        // The slot catches what exceeds the prediction. With a head of 20 and a place of 1000, a
        // datagram of 1020 bytes leaves the slot untouched, while one of 1100 puts its last 80
        // bytes at the slot's start.
        v[2] = ::iovec{slot, kSlotSize};
        m_msgs[i].msg_hdr.msg_iovlen = kIovsPerMessage;
      }
    }
    const int n = ::recvmmsg(m_fd, m_msgs.data(), static_cast<unsigned>(m_batch), MSG_DONTWAIT, nullptr);
    if (n > 0) {
      m_count = static_cast<std::size_t>(n);
      m_next = 0;
      // Every datagram that is not the predicted one leaves its place before any is handed out; one
      // of another sender is never looked at (what it left in a place is a packet's yet to come).
      for (std::size_t i = 0; i < m_count; ++i) {
        Landing& l = m_landings[i];
        m_landed[i] = 0;
        m_foreign[i] = m_filter && !FromSender(m_msgs[i].msg_hdr) ? 1 : 0;
        if (m_foreign[i] != 0) l = Landing{};
        if (l.place.empty()) continue;
        const std::size_t len = m_msgs[i].msg_len;
        const bool whole = (m_msgs[i].msg_hdr.msg_flags & MSG_TRUNC) == 0;
        // Belongs is asked last, so it only sees a head and place that this datagram filled
        // completely. A short, long or cut datagram goes to Gather without asking.
        if (whole && len == l.head + l.place.size() &&
            lander->Belongs(i, {m_heads.data() + i * Lander::kMaxHead, l.head}, l.place)) {
          m_landed[i] = 1;
          ++m_landedCount;
        } else {
          Gather(i);
        }
      }
      return {};
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return {errno, std::system_category()};
    // Checked after an attempt, so a timeout of zero still takes what is already queued.
    const auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) return std::make_error_code(std::errc::timed_out);
    // Polling never sleeps: it keeps a CPU busy until a datagram arrives or the deadline passes.
    if (m_poll) {
      SpinHint();
      continue;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining).count();
    // The remaining time is positive here. 1.5 s splits into 1 second and 500000000 nanoseconds.
    const ::timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    ::pollfd pfd{m_fd, POLLIN, 0};
    // Readiness, timeout and interruption all lead back to the receive attempt; the deadline check
    // above then decides whether to give up.
    if (::ppoll(&pfd, 1, &ts, nullptr) < 0 && errno != EINTR) return {errno, std::system_category()};
  }
}

bool UdpRxSocket::FromSender(const ::msghdr& h) const noexcept {
  if (h.msg_namelen < sizeof(::sockaddr_in)) return false;
  const auto* from = static_cast<const ::sockaddr_in*>(h.msg_name);
  return from->sin_family == AF_INET && from->sin_addr.s_addr == m_senderAddress &&
         (m_senderPort == 0 || from->sin_port == m_senderPort);
}

// Counts when the entry is handed out, not when it is fetched. The caller has already advanced
// m_next, so the next Receive goes on with the following datagram.
std::error_code UdpRxSocket::Foreign() noexcept {
  ++m_foreignCount;
  return make_error_code(RxErrc::kForeignSender);
}

// Rebuilds a scattered datagram contiguously in its slot, after which it looks like one received
// without a prediction. For a head of 20, a place of 1000 and 1100 bytes received, a is 20, b is
// 1000 and c is 80. The head and place parts together must fit in kSlotSize, or the subtraction
// for c would wrap.
void UdpRxSocket::Gather(std::size_t i) noexcept {
  Landing& l = m_landings[i];
  std::byte* slot = m_buffers.data() + i * kSlotSize;
  std::size_t len = m_msgs[i].msg_len;
  const std::size_t a = std::min(len, l.head);
  const std::size_t b = std::min(len - a, l.place.size());
  // A datagram can exceed the slot only by what the head and place held beyond it: cut it there
  // and call it truncated.
  const std::size_t c = std::min(len - a - b, kSlotSize - a - b);
  if (a + b + c < len) {
    m_msgs[i].msg_hdr.msg_flags |= MSG_TRUNC;
    len = a + b + c;
  }
  // The tail has to move first, because it lies at the slot's start, where the head is about to
  // go. Source and target may overlap, hence memmove.
  if (c != 0) std::memmove(slot + a + b, slot, c);
  if (a != 0) std::memcpy(slot, m_heads.data() + i * Lander::kMaxHead, a);
  if (b != 0) std::memcpy(slot + a, l.place.data(), b);
  m_msgs[i].msg_len = static_cast<unsigned>(len);
  l = Landing{};
  m_landed[i] = 0;
}

// The span points into the socket's own buffers and holds until a later Receive has to fetch a new
// batch. On an error it is left unchanged; a foreign or truncated datagram is consumed all the
// same.
std::error_code UdpRxSocket::Receive(std::span<const std::byte>& datagram, std::chrono::nanoseconds timeout) noexcept {
  using Clock = std::chrono::steady_clock;
  if (m_next == m_count) {
    // The upper limit of 365 days keeps a huge timeout, such as the largest nanosecond count, from
    // overflowing when added to the current time.
    const auto deadline = Clock::now() + std::clamp(timeout, std::chrono::nanoseconds::zero(),
                                                    std::chrono::nanoseconds(std::chrono::hours(24 * 365)));
    if (auto e = Fetch(deadline, nullptr)) return e;
  }
  const std::size_t i = m_next++;
  if (m_foreign[i] != 0) return Foreign();
  if (m_landed[i] != 0) Gather(i);  // landed by an earlier receive with landings: handed out whole here
  // Must follow Gather, which can itself set the truncation flag.
  if ((m_msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) return make_error_code(RxErrc::kDatagramTruncated);
  datagram = {m_buffers.data() + i * kSlotSize, m_msgs[i].msg_len};
  return {};
}

// Hands out either the head in datagram and the rest in landed, or the whole datagram with landed
// empty, so callers must handle both. The second form also occurs for entries left over from a
// batch that the plain Receive fetched without predictions.
std::error_code UdpRxSocket::Receive(std::span<const std::byte>& datagram, std::span<const std::byte>& landed,
                                     std::chrono::nanoseconds timeout, Lander& lander) noexcept {
  using Clock = std::chrono::steady_clock;
  if (m_next == m_count) {
    const auto deadline = Clock::now() + std::clamp(timeout, std::chrono::nanoseconds::zero(),
                                                    std::chrono::nanoseconds(std::chrono::hours(24 * 365)));
    if (auto e = Fetch(deadline, &lander)) return e;
  }
  const std::size_t i = m_next++;
  if (m_foreign[i] != 0) return Foreign();
  if ((m_msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) return make_error_code(RxErrc::kDatagramTruncated);
  if (m_landed[i] != 0) {
    datagram = {m_heads.data() + i * Lander::kMaxHead, m_landings[i].head};
    landed = m_landings[i].place;
  } else {
    datagram = {m_buffers.data() + i * kSlotSize, m_msgs[i].msg_len};
    landed = {};
  }
  return {};
}

// ---------------------------------------------------------------- UdpTxSocket

UdpTxSocket::UdpTxSocket(const Config& c, std::pmr::memory_resource*) {
  // Left blocking, unlike the receiving socket, so Send may wait for room in the send buffer.
  FdGuard fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (fd.fd < 0) throw std::runtime_error("UdpTxSocket: socket(): " + ErrnoText(errno));

  if (!c.udp.checksum_enable) SetOptionOrWarn(fd.fd, SOL_SOCKET, SO_NO_CHECK, 1, "UdpTxSocket", "no UDP checksum");
  // 0 keeps the system's defaults. IP_TTL doesn't apply to multicast destinations, which is why
  // both options are set.
  if (c.ip.time_to_live != 0) {
    const int ttl = c.ip.time_to_live;
    SetOptionOrWarn(fd.fd, IPPROTO_IP, IP_TTL, ttl, "UdpTxSocket", "the time to live");
    SetOptionOrWarn(fd.fd, IPPROTO_IP, IP_MULTICAST_TTL, ttl, "UdpTxSocket", "the multicast time to live");
  }
  SetBufferSize(fd.fd, "UdpTxSocket", SO_SNDBUFFORCE, SO_SNDBUF, c.txbuf_size);

  if (c.ip.src || c.udp.src != 0) {
    const std::uint32_t address = c.ip.src ? c.ip.src->ToHostOrder() : INADDR_ANY;
    const sockaddr_in a = MakeAddress(address, c.udp.src);
    if (::bind(fd.fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
      const int e = errno;
      throw std::runtime_error("UdpTxSocket: cannot bind " + (c.ip.src ? c.ip.src->ToString() : "0.0.0.0") + ":" +
                               std::to_string(c.udp.src) + ": " + ErrnoText(e));
    }
  }
  const sockaddr_in d = MakeAddress(c.ip.dst.ToHostOrder(), c.udp.dst);
  // Sends nothing for UDP, but fixes the destination, so Send needs no address, and lets the
  // kernel report refusals to this socket. It also picks a local port if none was bound, so the
  // port is read afterwards.
  if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&d), sizeof(d)) != 0) {
    const int e = errno;
    throw std::runtime_error("UdpTxSocket: cannot connect to " + c.ip.dst.ToString() + ":" + std::to_string(c.udp.dst) +
                             ": " + ErrnoText(e));
  }
  m_port = BoundPort(fd.fd);
  m_fd = fd.Release();
}

UdpTxSocket::~UdpTxSocket() {
  if (m_fd >= 0) ::close(m_fd);
}

// Sends the pieces as one datagram. ECONNREFUSED is ambiguous to the caller: after a successful
// second attempt it reports the loss of an earlier datagram although this one was sent, while two
// refusals in a row mean this one was not.
std::error_code UdpTxSocket::Send(std::span<const ::iovec> pieces) noexcept {
  ::msghdr msg{};
  // The cast only satisfies msghdr's non-const field; sendmsg doesn't write to the pieces.
  msg.msg_iov = const_cast<::iovec*>(pieces.data());
  msg.msg_iovlen = pieces.size();
  bool refused = false;
  for (int attempt = 0;;) {
    if (::sendmsg(m_fd, &msg, 0) >= 0) {
      return refused ? std::error_code(ECONNREFUSED, std::system_category()) : std::error_code{};
    }
    const int e = errno;
    // Interruptions don't use up the single retry that a refusal gets.
    if (e == EINTR) continue;
    // A refusal reported now belongs to an earlier datagram (an ICMP answer) and cost this one its
    // send: send it once more, so that a receiver that has just appeared gets it.
    if (e == ECONNREFUSED && attempt++ == 0) {
      refused = true;
      continue;
    }
    return {e, std::system_category()};
  }
}

}  // namespace fenwa::v1
