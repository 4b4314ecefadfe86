/*
 * Holds the telemetry defaults and the way of a line into the shared-memory queue. Setup stores
 * the texts before it raises the flag that IsReady reports together with the queue's own state. A
 * line is then copied into a fixed-size message and offered to the queue once; what cannot go in
 * ends in Drop, which counts it and thins out the warnings.
 */
#include "telegraf/telemSender.hpp"

#include "skolt/logger.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace vorn::common::telegraf {

std::string TelemSender::m_default_telegraph_host_ip_addr;
std::int32_t TelemSender::m_default_telegraph_port = 8094;

namespace {


// Strips trailing zeros: 100 becomes 10, then 1, so true; 20 becomes 2, so false. Zero skips the
// loop and gives false.
bool IsDecade(std::uint64_t n) noexcept {
  while (n >= 10 && n % 10 == 0) n /= 10;
  return n == 1;
}

}  // namespace

void TelemSender::StoreSetupTexts(const std::string& group, const std::string& unit, const std::string& extra) {
  m_group = group;
  m_unit = unit;
  m_extra = extra;
  m_sender_name = unit;
}

SHMTelemSender::SHMTelemSender() : m_queue(m_registry, kTelemetryQueueTopic, shmif::ShmRole::kCreator) {
  // TrySend gets a pointer and no length, so the queue's message size has to match the buffer that
  // SendMeasuregram builds.
  if (m_queue.MessageSize() != kMessageSize) {
    const std::string text = fmt::format("SHMTelemSender: queue '{}' has messages of {} bytes, expected {}",
                                         m_queue.Name(), m_queue.MessageSize(), kMessageSize);
    VORN_LOG_ERROR("{}", text);
    throw std::runtime_error(text);
  }
  m_ready = 0;
}

SHMTelemSender::~SHMTelemSender() { m_ready = 0; }

void SHMTelemSender::Setup(const std::string& group, const std::string& unit, const std::string& extra) {
  StoreSetupTexts(group, unit, extra);
  m_ready = 1;
}

bool SHMTelemSender::IsReady() { return m_ready != 0 && m_queue.IsValid(); }

void SHMTelemSender::SendMeasuregram(const std::string& line) {
  if (!IsReady()) return;
  if (line.size() > kMaxLineLength) return Drop("longer than 255 characters");
  // Zero-filled, so the 255 characters that may be copied at most leave a closing zero, which
  // Dispatch searches for.
  std::array<char, kMessageSize> message{};
  std::memcpy(message.data(), line.data(), line.size());
  bool sent = false;
  try {
    sent = m_queue.TrySend(message.data());
  } catch (const std::exception&) {
    return Drop("queue error");
  }
  if (!sent) return Drop("queue full");
  ++m_sent;
}

void SHMTelemSender::Drop(const char* why) {
  ++m_dropped;
  if (IsDecade(m_dropped)) {
    VORN_LOG_WARN("SHMTelemSender({}): {} telemetry line(s) dropped so far, the latest: {}", m_sender_name,
                  m_dropped, why);
  }
}

}  // namespace vorn::common::telegraf
