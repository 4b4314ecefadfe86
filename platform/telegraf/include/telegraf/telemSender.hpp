// Telemetry lines for the telegraf agent: one measured value becomes one line of line protocol,
//
//   /juv/cs/vorn(<sender name>),<tag key>=<tag value> <field key>=<value>
//
// (no time stamp, no line end, nothing escaped; a double prints like "%.16g", an unsigned int in
// decimal). TelemSender builds and records lines; its subclasses carry them: SHMTelemSender into the
// shared-memory queue "vorn_telemetry_queue" (one 256-byte message per line: the text, a zero
// byte, zeros), UDPTelemSender (udpTelemSender.hpp) straight to the agent over UDP. The service
// drains the queue to the agent with TelemUDPDispatcher. Formats in docs/telemetry.md.
//
// A sender that is not ready (never set up) records nothing: RecordPoint returns before it builds
// a line, so the output threads may record whether or not telemetry is configured.
// Threads: a sender belongs to one thread. All queue senders of all processes may write into the
// one queue at once; their lines interleave in sending order. The class-wide defaults are written
// by the main thread before the threads start and only read afterwards.
// Hot path: RecordPoint allocates (a string stream and the line); sending never waits: a full
// queue, a line too long for a message or a queue error drops the line and counts it.
#pragma once

#include "shmif/shmBoost.hpp"
#include "shmif/shmIf.hpp"

#include <concepts>
#include <cstdint>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vorn::common::telegraf {

// The shared-memory queue the senders of every process write their lines to and the dispatcher
// reads.
inline constexpr char kTelemetryQueueTopic[] = "vorn_telemetry_queue";

class TelemSender {
 public:
  // The telegraf agent's address and UDP port. The output threads set their senders up only when
  // the host is not empty and the port is 1 or more; the service sets both from its configuration
  // (a UDP port, 1 to 65535; 0 for none). Defaults: no host, port 8094.
  static std::string m_default_telegraph_host_ip_addr;
  static std::int32_t m_default_telegraph_port;

  virtual bool IsReady() = 0;
  virtual void SendMeasuregram(const std::string& line) = 0;
  virtual ~TelemSender() = default;

  // Builds one line from the value and hands it to SendMeasuregram, when the sender is ready.
  // std::invalid_argument "tag_set, tag or field_set empty" (from BuildLineProtocol) when a ready
  // sender is given an empty key or tag value.
  template <class T>
    requires std::same_as<T, double> || std::same_as<T, unsigned int>
  void RecordPoint(const std::string& tagKey, const std::string& tagValue, const std::string& fieldKey,
                   const T& value) {
    if (!IsReady()) return;
    std::string line;
    BuildLineProtocol<T>(line, tagKey, tagValue, fieldKey, value);
    SendMeasuregram(line);
  }

  // Writes the line into out; out is left as it was when a key or the tag value is empty
  // (std::invalid_argument "tag_set, tag or field_set empty").
  template <class T>
    requires std::same_as<T, double> || std::same_as<T, unsigned int>
  void BuildLineProtocol(std::string& out, const std::string& tagKey, const std::string& tagValue,
                         const std::string& fieldKey, const T& value) const {
    if (tagKey.empty() || tagValue.empty() || fieldKey.empty()) {
      throw std::invalid_argument("tag_set, tag or field_set empty");
    }
    std::ostringstream s;
    s.imbue(std::locale::classic());  // a decimal point whatever the process's locale
    s.precision(16);
    s << "/juv/cs/vorn" << "(" << m_sender_name << ")" << "," << tagKey << "=" << tagValue << " " << fieldKey << "="
      << value;
    out = s.str();
  }

  // The name every line carries in parentheses (the unit name given to Setup).
  const std::string& SenderName() const noexcept { return m_sender_name; }

 protected:
  TelemSender() = default;
  // Keeps the three set-up texts; the second becomes the sender name.
  void StoreSetupTexts(const std::string& group, const std::string& unit, const std::string& extra);

  std::string m_group;        // first set-up text, e.g. "rtc_performance"
  std::string m_unit;         // second set-up text, the unit name
  std::string m_extra;        // third set-up text
  std::string m_sender_name;  // carried by every line
};

// Lines into the shared-memory queue "vorn_telemetry_queue".
class SHMTelemSender : public TelemSender {
 public:
  static constexpr std::size_t kMessageSize = 256;    // the queue's message size
  static constexpr std::size_t kMaxLineLength = 255;  // room for the closing zero byte

  // Opens or creates the queue under the process's shared-memory prefix; not ready yet. Throws as
  // ShmWriterBoost's constructor, and std::runtime_error when the registry gives the queue another
  // message size than 256.
  SHMTelemSender();
  ~SHMTelemSender() override;

  // Makes the sender ready; the unit name becomes the sender name of its lines.
  void Setup(const std::string& group, const std::string& unit, const std::string& extra);
  bool IsReady() override;
  // Puts one line into the queue without waiting. Dropped and counted: the sender is not ready
  // (not counted), the queue is full, the line is longer than 255 characters (a cut line would
  // carry a wrong value), or the queue reports an error. Drops are logged at WARN the 1st, 10th,
  // 100th ... time.
  void SendMeasuregram(const std::string& line) override;

  std::uint64_t LinesSent() const noexcept { return m_sent; }
  std::uint64_t LinesDropped() const noexcept { return m_dropped; }

 private:
  void Drop(const char* why);

  shmif::ShmIf m_registry;
  shmif::ShmWriterBoost m_queue;
  std::uint64_t m_sent = 0;
  std::uint64_t m_dropped = 0;
  std::uint32_t m_ready = 0;  // set by Setup, cleared first thing in the destructor
};

}  // namespace vorn::common::telegraf
