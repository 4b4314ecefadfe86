// Telemetry lines straight to the telegraf agent over UDP, and the dispatcher that forwards the
// lines of the shared-memory queue "vorn_telemetry_queue" to the agent.
//
// UDPTelemSender sends each line as one datagram, followed by a line end, from a non-blocking
// socket: sending never waits, and a line the kernel refuses is counted and lost. Setup takes the
// agent's IPv4 address (dotted text) and opens the socket; a failure is logged
// at ERROR with the host and port and leaves the sender without socket (SocketDescriptor() -1,
// not ready), which the caller checks.
// TelemUDPDispatcher adds a reader of the queue: Dispatch forwards every line waiting there.
//
// Threads: a sender or dispatcher belongs to one thread.
#pragma once

#include "telegraf/telemSender.hpp"

#include "shmif/shmBoost.hpp"
#include "shmif/shmIf.hpp"

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace vorn::common::telegraf {

class UDPTelemSender : public TelemSender {
 public:
  UDPTelemSender() = default;
  ~UDPTelemSender() override;
  UDPTelemSender(const UDPTelemSender&) = delete;
  UDPTelemSender& operator=(const UDPTelemSender&) = delete;

  // Opens the socket towards host:port (port 1 to 65535) and keeps the three texts as
  // SHMTelemSender::Setup does. A second Setup replaces the first.
  void Setup(const std::string& host, std::int32_t port, const std::string& group, const std::string& unit,
             const std::string& extra);
  // A socket is open.
  bool IsReady() override;
  void SendMeasuregram(const std::string& line) override;

  int SocketDescriptor() const noexcept { return m_socket; }
  std::uint64_t LinesSent() const noexcept { return m_sent; }
  std::uint64_t LinesFailed() const noexcept { return m_failed; }

 private:
  void Close() noexcept;

  int m_socket = -1;
  sockaddr_in m_agent{};
  std::uint64_t m_sent = 0;
  std::uint64_t m_failed = 0;
};

class TelemUDPDispatcher : public UDPTelemSender {
 public:
  // Opens or creates the queue under the process's shared-memory prefix. Throws as
  // ShmReaderBoost's constructor.
  TelemUDPDispatcher();
  ~TelemUDPDispatcher() override = default;

  // Forwards the lines waiting in the queue (at most 1000 per call), each as SendMeasuregram
  // sends it; takes nothing from the queue while the sender is not set up. A message without its
  // closing zero byte is dropped and counted.
  void Dispatch();

  std::uint64_t MessagesMalformed() const noexcept { return m_malformed; }

 private:
  shmif::ShmIf m_registry;
  shmif::ShmReaderBoost m_queue;
  std::uint64_t m_malformed = 0;
};

}  // namespace vorn::common::telegraf
