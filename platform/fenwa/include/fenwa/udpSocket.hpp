// UDP sockets of the network I/O library.
//
// RxSocket / TxSocket: the datagram interfaces that the quilp receiver and sender work over.
// UdpRxSocket: bound to a port (and optionally an address and a network interface); receives the
//   datagrams of any sender on that port, or, when Config::sender names one, only of that sender
//   (its address, and its port when given): a datagram of any other is dropped before a byte of it
//   is read as data, counted (ForeignDatagrams) and reported by its own receive call
//   (RxErrc::kForeignSender), like any other refused datagram.
// UdpTxSocket: connected to one destination, so that a refused port is reported (ECONNREFUSED, 111)
//   by a later send.
//
// Construction throws std::runtime_error naming the setting that failed (bind, interface). Settings
// that only tune the socket (buffer size, incoming CPU, busy polling, checksum, time to live) are
// applied as far as the kernel allows; a setting it refuses is logged at WARN and the socket runs
// without it. A receive buffer smaller than asked (net.core.rmem_max, no CAP_NET_ADMIN) is such a
// case: large samples may then be lost under load.
//
// Landing: a receiver that knows where the data of the datagrams to come belongs (the next packets of
// a sample, at their places in the caller's buffer) may have them received straight there. For each
// datagram of the next system call it names a Landing: the first `head` bytes go to the socket's own
// memory, the next `place.size()` bytes into place. A datagram that turns out other than predicted
// (another size, or Lander::Belongs says no: another packet, foreign bytes) is moved whole into the
// socket's own memory before any datagram of that call is handed out, so the bytes it left in place
// (the place of a packet not yet received) are never read as data. The place's previous bytes are
// overwritten either way: only memory meant for the predicted data may be named.
//
// Threads: one thread uses a socket at a time. Hot path: Receive and Send allocate nothing.
#pragma once

#include "fenwa/ipv4.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace fenwa::v1 {

// Where the k-th datagram of a receive call should land (see Landing above); an empty place: nowhere.
struct Landing {
  std::size_t head = 0;
  std::span<std::byte> place;
};

class Lander {
 public:
  // The most head bytes a landing may keep apart.
  static constexpr std::size_t kMaxHead = 512;
  // The landing of the k-th datagram (k from 0) of the receive call about to be made.
  virtual Landing Predict(std::size_t k) noexcept = 0;
  // Whether the datagram received for landing k, its head and the bytes that landed in place (exactly
  // the place), is the one predicted. Called once per landed datagram, right after the system call.
  virtual bool Belongs(std::size_t k, std::span<const std::byte> head, std::span<const std::byte> landed) noexcept = 0;

 protected:
  ~Lander() = default;
};

class RxSocket {
 public:
  virtual ~RxSocket() = default;
  // The next datagram, waiting at most the time-out (0: only what is already there). The bytes stay
  // valid until the next call. Errors: std::errc::timed_out when none came, RxErrc::kDatagramTruncated
  // for a datagram cut by the receive buffer (dropped), or the system's error.
  virtual std::error_code Receive(std::span<const std::byte>& datagram, std::chrono::nanoseconds timeout) noexcept = 0;
  // The same with landings: either the whole datagram with `landed` empty, or its head in `datagram`
  // and the rest, already in the predicted place, in `landed`. This default receives one datagram as
  // above and copies it to its place when it belongs there.
  // (Defined here, so that a socket of the tests or the fuzz target needs no more than this header.)
  virtual std::error_code Receive(std::span<const std::byte>& datagram, std::span<const std::byte>& landed,
                                  std::chrono::nanoseconds timeout, Lander& lander) noexcept {
    landed = {};
    const Landing l = lander.Predict(0);
    if (auto e = Receive(datagram, timeout)) return e;
    if (l.place.empty() || l.head == 0 || l.head > Lander::kMaxHead || datagram.size() != l.head + l.place.size()) {
      return {};
    }
    const std::span<const std::byte> rest = datagram.subspan(l.head);
    if (!lander.Belongs(0, datagram.first(l.head), rest)) return {};
    std::memcpy(l.place.data(), rest.data(), rest.size());
    datagram = datagram.first(l.head);
    landed = l.place;
    return {};
  }
};

class TxSocket {
 public:
  virtual ~TxSocket() = default;
  // Sends one datagram gathered from the pieces. 0 on success, else the system's error.
  virtual std::error_code Send(std::span<const ::iovec> pieces) noexcept = 0;
};

class UdpRxSocket final : public RxSocket {
 public:
  struct Config {
    struct {
      std::uint16_t listen = 0;  // port to receive on
    } udp;
    struct {
      std::optional<Ipv4> listen;  // address to bind; unset: every local address
    } ip;
    // Datagrams fetched per system call once traffic is there (0 counts as 1).
    std::uint64_t recv_batch = 1;
    std::string iface_name;  // receive only what arrives on this interface; empty: any
    std::optional<std::int32_t> incoming_cpu;  // CPU whose queue delivers; negative: no preference
    std::uint64_t rxbuf_size = 0;            // bytes; 0 keeps the system default
    std::optional<std::int64_t> busy_poll;  // microseconds of busy polling on a blocking receive
    // true: a receive that waits never sleeps: it polls the socket until a datagram is there or
    // its time-out has passed (for a thread that busy-waits on a CPU of its own; waking from a
    // sleep costs tens of microseconds). false: it sleeps in the kernel until then.
    bool poll = false;
    // The only sender taken: its address (must be set), and its port unless that is 0. Unset: any.
    struct Sender {
      Ipv4 ip;
      std::uint16_t port = 0;
    };
    std::optional<Sender> sender;
  };

  UdpRxSocket(const Config& config, std::pmr::memory_resource* mr);
  ~UdpRxSocket() override;
  UdpRxSocket(const UdpRxSocket&) = delete;
  UdpRxSocket& operator=(const UdpRxSocket&) = delete;

  std::error_code Receive(std::span<const std::byte>& datagram, std::chrono::nanoseconds timeout) noexcept override;
  std::error_code Receive(std::span<const std::byte>& datagram, std::span<const std::byte>& landed,
                          std::chrono::nanoseconds timeout, Lander& lander) noexcept override;

  // Datagrams received straight into their landing places so far.
  std::uint64_t LandedDatagrams() const noexcept { return m_landedCount; }
  // Datagrams of another sender than Config::sender, dropped so far.
  std::uint64_t ForeignDatagrams() const noexcept { return m_foreignCount; }
  // The port actually bound (the configured one, or the one the system chose for port 0).
  std::uint16_t LocalPort() const noexcept { return m_port; }
  // The receive buffer the kernel granted, in bytes.
  std::size_t ReceiveBufferSize() const noexcept;
  int NativeHandle() const noexcept { return m_fd; }

 private:
  static constexpr std::size_t kSlotSize = 65536;
  static constexpr std::size_t kIovsPerMessage = 3;  // head, place, the rest in the slot
  // Fetches the next batch (each message landed as the lander predicts, when there is one), waiting
  // until the deadline; 0 when datagrams are there, else the error to return.
  std::error_code Fetch(std::chrono::steady_clock::time_point deadline, Lander* lander) noexcept;
  // Moves a datagram received with a landing whole into its slot.
  void Gather(std::size_t i) noexcept;
  // Whether a message of the last batch came from the configured sender.
  bool FromSender(const ::msghdr& h) const noexcept;
  // A datagram of another sender: counted, and its receive's error.
  std::error_code Foreign() noexcept;

  int m_fd = -1;
  std::uint16_t m_port = 0;
  std::size_t m_batch = 1;
  bool m_poll = false;
  std::pmr::vector<std::byte> m_buffers;
  std::pmr::vector<std::byte> m_heads;  // Lander::kMaxHead bytes per message
  std::pmr::vector<::iovec> m_iovs;
  std::pmr::vector<::mmsghdr> m_msgs;
  std::pmr::vector<Landing> m_landings;  // of the last batch, per message
  std::pmr::vector<std::uint8_t> m_landed;  // 1: the message's data is in its place
  std::pmr::vector<::sockaddr_in> m_names;  // the senders of the last batch (with a sender filter)
  std::pmr::vector<std::uint8_t> m_foreign;  // 1: the message came from another sender
  bool m_filter = false;
  std::uint32_t m_senderAddress = 0;  // network byte order
  std::uint16_t m_senderPort = 0;     // network byte order; 0: any
  std::uint64_t m_foreignCount = 0;
  std::size_t m_count = 0;  // datagrams of the last batch
  std::size_t m_next = 0;   // next one to hand out
  std::uint64_t m_landedCount = 0;
};

class UdpTxSocket final : public TxSocket {
 public:
  struct Config {
    struct {
      std::uint16_t src = 0;  // source port; 0: any
      std::uint16_t dst = 0;
      bool checksum_enable = true;
    } udp;
    struct {
      std::optional<Ipv4> src;  // source address; unset: the system's choice
      Ipv4 dst;
      std::uint8_t time_to_live = 0;  // 0 keeps the system default
    } ip;
    std::uint64_t txbuf_size = 0;  // bytes; 0 keeps the system default
  };

  UdpTxSocket(const Config& config, std::pmr::memory_resource* mr);
  ~UdpTxSocket() override;
  UdpTxSocket(const UdpTxSocket&) = delete;
  UdpTxSocket& operator=(const UdpTxSocket&) = delete;

  std::error_code Send(std::span<const ::iovec> pieces) noexcept override;

  std::uint16_t LocalPort() const noexcept { return m_port; }
  int NativeHandle() const noexcept { return m_fd; }

 private:
  int m_fd = -1;
  std::uint16_t m_port = 0;
};

}  // namespace fenwa::v1
