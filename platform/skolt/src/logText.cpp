#include "skolt/logText.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vorn::common {
namespace {

// The length of the UTF-8 sequence a lead byte starts (1 for anything that is not a lead byte).
std::size_t SequenceLength(unsigned char c) {
  if (c >= 0xf0 && c <= 0xf4) return 4;
  if (c >= 0xe0) return c <= 0xef ? 3 : 1;
  if (c >= 0xc2) return 2;
  return 1;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string EscapeLogText(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit) + 32);
  char escape[8];  // the escape of the character at hand, when it has one
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of printable ASCII goes out as it is, in one piece.
    std::size_t run = i;
    while (run < text.size() && text[run] >= 0x20 && text[run] < 0x7f && text[run] != '\\') ++run;
    if (run > i) {
      const std::size_t room = limit > out.size() ? limit - out.size() : 0;
      if (run - i > room) {
        out.append(text.data() + i, room);
        i += room;
        out += fmt::format("... [cut: {} more bytes]", text.size() - i);
        return out;
      }
      out.append(text.data() + i, run - i);
      i = run;
      if (i == text.size()) break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
    std::size_t taken = 1;
    std::size_t escaped = 0;  // bytes of `escape`; 0: the character's own bytes go out
    auto hex = [&](char kind, unsigned value, int digits) {
      escape[0] = '\\';
      escape[1] = kind;
      for (int d = 0; d < digits; ++d) escape[2 + d] = kHex[(value >> (4 * (digits - 1 - d))) & 0xfu];
      escaped = 2 + static_cast<std::size_t>(digits);
    };
    if (c == '\\' || c == '\n' || c == '\r' || c == '\t') {
      escape[0] = '\\';
      escape[1] = c == '\\' ? '\\' : c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
      escaped = 2;
    } else if (c < 0x20 || c == 0x7f) {
      hex('x', c, 2);
    } else if (c == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) {
      hex('u', next(1), 4);
      taken = 2;
    } else if (c == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9)) {
      hex('u', 0x2000u + next(2) - 0x80u, 4);
      taken = 3;
    } else if (c >= 0x80) {
      // A character of several bytes, kept whole: its lead byte and the continuation bytes that
      // follow it (an incomplete or broken sequence as it is; what breaks it is looked at anew).
      const std::size_t length = SequenceLength(c);
      while (taken < length && (next(taken) & 0xc0u) == 0x80u) ++taken;
    }
    const std::size_t size = escaped != 0 ? escaped : taken;
    if (out.size() + size > limit) {
      out += fmt::format("... [cut: {} more bytes]", text.size() - i);
      return out;
    }
    if (escaped != 0) {
      out.append(escape, escaped);
    } else {
      out.append(text.data() + i, taken);
    }
    i += taken;
  }
  return out;
}

}  // namespace vorn::common
