// An IPv4 address of the network I/O library: made from dotted text ("192.168.1.10") or empty.
// Construction from text that is not four decimal octets throws std::invalid_argument naming it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fenwa::v1 {

class Ipv4 {
 public:
  Ipv4() = default;  // never set: empty text form
  explicit Ipv4(std::string_view dotted);

  bool IsSet() const noexcept { return m_address.has_value(); }
  // Host byte order; 0 when not set.
  std::uint32_t ToHostOrder() const noexcept { return m_address.value_or(0); }
  // The dotted text; "" when not set.
  std::string ToString() const;

  friend bool operator==(const Ipv4&, const Ipv4&) = default;

 private:
  std::optional<std::uint32_t> m_address;
};

}  // namespace fenwa::v1
