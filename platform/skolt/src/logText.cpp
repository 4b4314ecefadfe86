#include "skolt/logText.hpp"

#include <fmt/format.h>

namespace vorn::common {
namespace {

// The length of the UTF-8 sequence a lead byte starts (1 for anything that is not a lead byte).
std::size_t SequenceLength(unsigned char c) {
  if (c >= 0xf0 && c <= 0xf4) return 4;
  if (c >= 0xe0) return c <= 0xef ? 3 : 1;
  if (c >= 0xc2) return 2;
  return 1;
}

}  // namespace

std::string EscapeLogText(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit) + 16);
  std::string piece;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
    std::size_t taken = 1;
    if (c == '\\') {
      piece = "\\\\";
    } else if (c == '\n') {
      piece = "\\n";
    } else if (c == '\r') {
      piece = "\\r";
    } else if (c == '\t') {
      piece = "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      piece = fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) {
      piece = fmt::format("\\u{:04x}", next(1));
      taken = 2;
    } else if (c == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9)) {
      piece = fmt::format("\\u{:04x}", 0x2000u + next(2) - 0x80u);
      taken = 3;
    } else {
      // A character of one or more bytes, kept whole: its lead byte and the continuation bytes that
      // follow it (an incomplete or broken sequence as it is; what breaks it is looked at anew).
      const std::size_t length = SequenceLength(c);
      while (taken < length && (next(taken) & 0xc0u) == 0x80u) ++taken;
      piece.assign(text.substr(i, taken));
    }
    if (out.size() + piece.size() > limit) {
      out += fmt::format("... [cut: {} more bytes]", text.size() - i);
      return out;
    }
    out += piece;
    i += taken;
  }
  return out;
}

}  // namespace vorn::common
