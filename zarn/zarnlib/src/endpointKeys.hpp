// Reading the endpoints' configuration keys (private to the library's endpoint sources).
#pragma once

#include "configng/configError.hpp"
#include "configng/configNode.hpp"
#include "fenwa/udpSocket.hpp"
#include "skolt/logger.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <locale>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorn::zarn::detail {

// Logs the text at ERROR with the caller's source location and throws it as std::runtime_error.
[[noreturn]] inline void FailConfiguration(const std::string& text,
                                           std::source_location at = std::source_location::current()) {
  const log4cplus::Logger logger = common::GetLogger();
  if (logger.isEnabledFor(log4cplus::ERROR_LOG_LEVEL)) {
    logger.forcedLog(log4cplus::ERROR_LOG_LEVEL, text, at.file_name(), static_cast<int>(at.line()), at.function_name());
  }
  throw std::runtime_error(text);
}

// An unsigned key of a fixed width; a value beyond the width fails the way a conversion of the
// configuration library does.
template <class T>
T ReadUnsigned(const juv::configng::PykConfigInstanceNode& node, const std::string& key) {
  const auto child = node[key];
  const unsigned long long v = child.As<unsigned long long>();
  if (v > std::numeric_limits<T>::max()) {
    throw juv::configng::PykConfigValueError("Data type conversion to uint" + std::to_string(8 * sizeof(T)) +
                                             " for node " + child.GetPath() + " failed, reason: " +
                                             std::to_string(v) + " is out of range");
  }
  return static_cast<T>(v);
}

inline std::int32_t ReadInt32(const juv::configng::PykConfigInstanceNode& node, const std::string& key) {
  return node[key].As<int>();
}

// The text equals the word when both are upper-cased in the global locale (lengths must match).
inline bool EqualsIgnoringCase(const std::string& text, std::string_view word) {
  if (text.size() != word.size()) return false;
  const std::locale locale;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (std::toupper(text[i], locale) != std::toupper(word[i], locale)) return false;
  }
  return true;
}

// The sender a receive socket takes datagrams from: "a.b.c.d" (any port of that host) or
// "a.b.c.d:port" (port 1 to 65535). The address must be one host's (not 0.0.0.0, not a broadcast).
// Any other text is refused naming the key and the value (FailConfiguration).
inline fenwa::v1::UdpRxSocket::Config::Sender ParseSender(const std::string& key, const std::string& text) {
  const auto refuse = [&]() {
    FailConfiguration("Rx::Rx: " + key + " '" + text +
                      "' is not the address of one host with an optional port (a.b.c.d or a.b.c.d:port, port 1 to "
                      "65535)");
  };
  fenwa::v1::UdpRxSocket::Config::Sender sender;
  const auto colon = text.find(':');
  try {
    sender.ip = fenwa::v1::Ipv4(std::string_view(text).substr(0, colon));
  } catch (const std::invalid_argument&) {
    refuse();
  }
  const std::uint32_t a = sender.ip.ToHostOrder();
  if (a == 0 || a == 0xffffffffu || (a >> 28) == 0xe) refuse();  // no host: any, broadcast, multicast
  if (colon != std::string::npos) {
    const std::string_view digits = std::string_view(text).substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) refuse();
    sender.port = static_cast<std::uint16_t>(port);
  }
  return sender;
}

// "BE" gives the big-endian code 0, any other text the little-endian code 8.
inline std::uint8_t EndiannessCode(const std::string& text) { return EqualsIgnoringCase(text, "BE") ? 0 : 8; }
// "REAL" gives the source code 0, any other text the simulated-source code 16.
inline std::uint8_t SourceCode(const std::string& text) { return EqualsIgnoringCase(text, "REAL") ? 0 : 16; }

}  // namespace vorn::zarn::detail
