/*
 * Converts between dotted IPv4 text and one 32-bit number with the first octet in the highest
 * byte. Text that doesn't parse throws before m_address is set.
 */
#include "fenwa/ipv4.hpp"

#include <charconv>
#include <stdexcept>

namespace fenwa::v1 {

Ipv4::Ipv4(std::string_view dotted) {
  std::uint32_t value = 0;
  std::string_view rest = dotted;
  for (int i = 0; i < 4; ++i) {
    const auto dot = rest.find('.');
    // The fourth part takes all that is left, so in 1.2.3.4.5 it is "4.5", where from_chars stops
    // at the dot and the check on ptr throws.
    const std::string_view part = i < 3 ? rest.substr(0, dot) : rest;
    if ((i < 3 && dot == std::string_view::npos) || part.empty() || part.size() > 3) {
      throw std::invalid_argument("'" + std::string(dotted) + "' is not an IPv4 address");
    }
    unsigned octet = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), octet);
    if (ec != std::errc() || ptr != part.data() + part.size() || octet > 255) {
      throw std::invalid_argument("'" + std::string(dotted) + "' is not an IPv4 address");
    }
    value = (value << 8) | octet;
    if (i < 3) rest.remove_prefix(dot + 1);
  }
  m_address = value;
}

std::string Ipv4::ToString() const {
  if (!m_address) return "";
  const std::uint32_t v = *m_address;
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xff) + "." + std::to_string((v >> 8) & 0xff) +
         "." + std::to_string(v & 0xff);
}

}  // namespace fenwa::v1
