/*
 * Escapes control characters in one pass over the bytes and copies all others unchanged.
 */
#include "vornsup/logText.hpp"

#include <fmt/format.h>

namespace vorn::app {

std::string EscapeLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Past the end this gives 0, which matches none of the bytes tested below, so a sequence cut
    // short is copied as it is.
    const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) {
      out += fmt::format("\\u{:04x}", next(1));
      i += 1;
    } else if (c == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9)) {
      // For the bytes e2 80 a8: 0x2000 + 0xa8 - 0x80 = 0x2028.
      out += fmt::format("\\u{:04x}", 0x2000u + next(2) - 0x80u);
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace vorn::app
