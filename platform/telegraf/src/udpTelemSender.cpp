/*
 * Sends lines to the agent as UDP datagrams and empties the shared-memory queue along the same
 * path. The socket descriptor is the whole ready state: Setup has to open it before anything is
 * sent, and a Setup that fails leaves it at -1. Dispatch takes one message at a time, cuts the
 * text at its first zero byte and passes it to SendMeasuregram, so forwarded lines run through the
 * same counters as lines sent directly.
 */
#include "telegraf/udpTelemSender.hpp"

#include "skolt/logger.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace vorn::common::telegraf {

namespace {

// Bounds one Dispatch call even while writers keep refilling the queue.
constexpr int kMaxLinesPerDispatch = 1000;

}  // namespace

UDPTelemSender::~UDPTelemSender() { Close(); }

void UDPTelemSender::Close() noexcept {
  if (m_socket >= 0) ::close(m_socket);
  m_socket = -1;
}

void UDPTelemSender::Setup(const std::string& host, std::int32_t port, const std::string& group,
                           const std::string& unit, const std::string& extra) {
  // Closed before the checks, so a second Setup that fails does not go on sending to the former
  // agent.
  Close();
  StoreSetupTexts(group, unit, extra);
  if (host.empty() || port < 1 || port > 65535) {
    VORN_LOG_ERROR("UDPTelemSender::Setup(): telegraf address '{}' port {} is not usable (a host and a port of 1 "
                   "to 65535 are needed)",
                   host, port);
    return;
  }
  m_agent = sockaddr_in{};
  m_agent.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &m_agent.sin_addr) != 1) {
    VORN_LOG_ERROR("UDPTelemSender::Setup(): telegraf address '{}' (port {}) is not an IPv4 address", host, port);
    return;
  }
  // The range check above makes the cast to 16 bits lossless.
  m_agent.sin_port = htons(static_cast<std::uint16_t>(port));

  m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (m_socket < 0) {
    VORN_LOG_ERROR("UDPTelemSender::Setup(): no UDP socket for telegraf at {}:{}: {}", host, port,
                   std::strerror(errno));
    m_socket = -1;
  }
}

bool UDPTelemSender::IsReady() { return m_socket >= 0; }

void UDPTelemSender::SendMeasuregram(const std::string& line) {
  if (!IsReady()) return;
  // The line and its line end in one datagram, without building a new string.
  char newline = '\n';
  // iovec has no const pointer, hence the cast; sendmsg only reads the buffers.
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&newline, 1}};
  msghdr msg{};
  msg.msg_name = &m_agent;
  msg.msg_namelen = sizeof(m_agent);
  msg.msg_iov = parts;
  msg.msg_iovlen = 2;
  if (::sendmsg(m_socket, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != ECONNREFUSED) {
    ++m_failed;  // a full socket buffer or an unreachable agent: the line is lost
    return;
  }
  ++m_sent;
}

TelemUDPDispatcher::TelemUDPDispatcher() : m_queue(m_registry, kTelemetryQueueTopic, shmif::ShmRole::kCreator) {}

void TelemUDPDispatcher::Dispatch() {
  // Checked before the first receive, because receiving takes the message out of the queue.
  if (!IsReady()) return;
  std::array<char, SHMTelemSender::kMessageSize> message{};
  std::string line;
  // TimedReceive gets no buffer length, so larger messages would not fit the array.
  if (m_queue.MessageSize() > message.size()) return;  // not the line queue's format
  for (int i = 0; i < kMaxLinesPerDispatch; ++i) {
    // With no waiting time, an empty queue ends the call at once.
    if (!m_queue.TimedReceive(message.data(), std::chrono::microseconds(0))) return;
    const auto* end = static_cast<const char*>(std::memchr(message.data(), '\0', m_queue.MessageSize()));
    if (end == nullptr) {
      ++m_malformed;
      continue;
    }
    line.assign(message.data(), static_cast<std::size_t>(end - message.data()));
    SendMeasuregram(line);
  }
}

}  // namespace vorn::common::telegraf
