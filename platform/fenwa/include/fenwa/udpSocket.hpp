// UDP sockets of the network I/O library.
//
// RxSocket / TxSocket: the datagram interfaces that the quilp receiver and sender work over.
// UdpRxSocket: bound to a port (and optionally an address and a network interface); receives any
//   sender's datagrams on that port. The control network is closed by design: the socket filters no
//   source, and the receivers above it judge only the packets' contents.
// UdpTxSocket: connected to one destination, so that a refused port is reported (ECONNREFUSED, 111)
//   by a later send.
//
// Construction throws std::runtime_error naming the setting that failed (bind, interface). Settings
// that only tune the socket (buffer size, incoming CPU, busy polling, checksum, time to live) are
// applied as far as the kernel allows; a setting it refuses is logged at WARN and the socket runs
// without it. A receive buffer smaller than asked (net.core.rmem_max, no CAP_NET_ADMIN) is such a
// case: large samples may then be lost under load.
//
// Threads: one thread uses a socket at a time. Hot path: Receive and Send allocate nothing.
#pragma once

#include "fenwa/ipv4.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace fenwa::v1 {

class RxSocket {
 public:
  virtual ~RxSocket() = default;
  // The next datagram, waiting at most the time-out (0: only what is already there). The bytes stay
  // valid until the next call. Errors: std::errc::timed_out when none came, RxErrc::kDatagramTruncated
  // for a datagram cut by the receive buffer (dropped), or the system's error.
  virtual std::error_code Receive(std::span<const std::byte>& datagram, std::chrono::nanoseconds timeout) noexcept = 0;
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
  };

  UdpRxSocket(const Config& config, std::pmr::memory_resource* mr);
  ~UdpRxSocket() override;
  UdpRxSocket(const UdpRxSocket&) = delete;
  UdpRxSocket& operator=(const UdpRxSocket&) = delete;

  std::error_code Receive(std::span<const std::byte>& datagram, std::chrono::nanoseconds timeout) noexcept override;

  // The port actually bound (the configured one, or the one the system chose for port 0).
  std::uint16_t LocalPort() const noexcept { return m_port; }
  // The receive buffer the kernel granted, in bytes.
  std::size_t ReceiveBufferSize() const noexcept;
  int NativeHandle() const noexcept { return m_fd; }

 private:
  static constexpr std::size_t kSlotSize = 65536;
  int m_fd = -1;
  std::uint16_t m_port = 0;
  std::size_t m_batch = 1;
  std::pmr::vector<std::byte> m_buffers;
  std::pmr::vector<::iovec> m_iovs;
  std::pmr::vector<::mmsghdr> m_msgs;
  std::size_t m_count = 0;  // datagrams of the last batch
  std::size_t m_next = 0;   // next one to hand out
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
