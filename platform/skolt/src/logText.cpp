#include "skolt/logText.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace vorn::common {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// A well-formed UTF-8 character at the start of a text: its length in bytes and its code point;
// length 0 where the bytes there are not one.
struct Utf8Character {
  std::size_t length;
  char32_t point;
};

// Reads the character at text[i] by the strict rules of UTF-8: a lead byte 0xc2..0xf4 followed by
// exactly its number of continuation bytes, the shortest form of the value, no surrogate
// (U+D800..U+DFFF) and nothing above U+10FFFF. A stray continuation byte, 0xc0, 0xc1, 0xf5..0xff,
// an overlong form (0xc0 0x8a for a newline) and a sequence cut short are not characters.
Utf8Character ReadUtf8(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = 0;
  char32_t point = 0;
  char32_t least = 0;  // the smallest value a sequence of this length may carry
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, point = lead & 0x1fu, least = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, point = lead & 0x0fu, least = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, point = lead & 0x07u, least = 0x10000;
  } else {
    return {0, 0};
  }
  if (text.size() - i < length) return {0, 0};
  for (std::size_t k = 1; k < length; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xc0u) != 0x80u) return {0, 0};
    point = (point << 6) | (c & 0x3fu);
  }
  if (point < least || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return {0, 0};
  return {length, point};
}

// The characters beyond ASCII that show nothing of their own and change how the text around them
// reads: the C1 controls, the line and paragraph separators and the format characters (the bidi
// embeddings, overrides, isolates and marks that reorder a line, the zero-width ones, the byte-order
// mark, the tags). Sorted, inclusive ranges.
constexpr std::pair<char32_t, char32_t> kInvisible[] = {
    {0x0080, 0x009f},   {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},
    {0x070f, 0x070f},   {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x180e, 0x180e},   {0x200b, 0x200f},
    {0x2028, 0x202e},   {0x2060, 0x206f},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd},
    {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
    {0xe0020, 0xe007f},
};

bool IsInvisible(char32_t point) {
  const auto* range = std::upper_bound(std::begin(kInvisible), std::end(kInvisible), point,
                                       [](char32_t p, const auto& r) { return p < r.first; });
  return range != std::begin(kInvisible) && point <= std::prev(range)->second;
}

}  // namespace

namespace {

// EscapeLogText of a text of `whole` bytes that begins with `text` (whole >= text.size()).
std::string Escape(std::string_view text, std::size_t limit, std::size_t whole) {
  std::string out;
  out.reserve(std::min(text.size(), limit) + 32);
  char escape[10];  // the escape of the character at hand, when it has one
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
        out += fmt::format("... [cut: {} more bytes]", whole - i);
        return out;
      }
      out.append(text.data() + i, run - i);
      i = run;
      if (i == text.size()) break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t taken = 1;
    std::size_t escaped = 0;  // bytes of `escape`; 0: the character's own bytes go out
    auto hex = [&](char kind, char32_t value, int digits) {
      escape[0] = '\\';
      escape[1] = kind;
      for (int d = 0; d < digits; ++d) escape[2 + d] = kHex[(value >> (4 * (digits - 1 - d))) & 0xfu];
      escaped = 2 + static_cast<std::size_t>(digits);
    };
    if (c == '\\' || c == '\n' || c == '\r' || c == '\t') {
      escape[0] = '\\';
      escape[1] = c == '\\' ? '\\' : c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
      escaped = 2;
    } else if (c < 0x80) {
      hex('x', c, 2);  // the other C0 controls and DEL
    } else if (const Utf8Character character = ReadUtf8(text, i); character.length == 0) {
      // Not part of a character: this byte alone is escaped, and what follows it is read anew, so
      // a newline's overlong form or a lone 8-bit CSI comes out as bytes that no terminal acts on.
      hex('x', c, 2);
    } else {
      taken = character.length;
      if (IsInvisible(character.point)) {
        if (character.point <= 0xffff) {
          hex('u', character.point, 4);
        } else {
          hex('U', character.point, 8);
        }
      }
    }
    const std::size_t size = escaped != 0 ? escaped : taken;
    if (out.size() + size > limit) {
      out += fmt::format("... [cut: {} more bytes]", whole - i);
      return out;
    }
    if (escaped != 0) {
      out.append(escape, escaped);
    } else {
      out.append(text.data() + i, taken);
    }
    i += taken;
  }
  // The start shown whole, at least `limit` bytes of it: the rest of the text is cut.
  if (whole > text.size()) out += fmt::format("... [cut: {} more bytes]", whole - text.size());
  return out;
}

}  // namespace

std::string EscapeLogText(std::string_view text, std::size_t limit) { return Escape(text, limit, text.size()); }

std::string EscapeLogTextStart(std::string_view start, std::size_t wholeBytes, std::size_t limit) {
  return Escape(start, limit, std::max(wholeBytes, start.size()));
}

}  // namespace vorn::common
