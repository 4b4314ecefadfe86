/*
 * Reads a narrow subset of JSON (printable ASCII strings without escapes, integers, bounded
 * nesting) in one pass over the caller's text, and appends strings as quoted JSON. A single
 * pointer moves forward through the text; nested values recurse through the same step, and
 * anything but white space after the outermost value refuses the whole. A refusal says only that
 * the text is outside the subset: valid JSON with a fraction or an escape gets one too.
 */
#include "wyv/rr/plainJson.hpp"

#include <cstdint>

namespace juv::wyv::rr::envelope {

namespace {

// Bounds the recursion of Value, and so the stack a text can use: 32 nested containers pass, the
// 33rd is refused.
constexpr int kMaxDepth = 32;

bool Printable(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : m_p(text.data()), m_end(text.data() + text.size()) {}

  std::optional<nlohmann::json> Document() {
    nlohmann::json value;
    if (!Value(value, 0)) return std::nullopt;
    SkipSpace();
    if (m_p != m_end) return std::nullopt;
    return value;
  }

  // Keeps the outer object's members in text order, duplicates included, where Document would keep
  // one value for each key.
  std::optional<PlainMembers> Members() {
    PlainMembers members;
    if (!Next('{')) return std::nullopt;
    if (!Next('}')) {
      do {
        SkipSpace();
        std::string key;
        if (m_p == m_end || *m_p != '"' || !String(key) || !Next(':')) return std::nullopt;
        nlohmann::json item;
        // Depth 1 counts the outer brace taken here, so both entry points refuse at the same
        // nesting.
        if (!Value(item, 1)) return std::nullopt;
        members.emplace_back(std::move(key), std::move(item));
      } while (Next(','));
      if (!Next('}')) return std::nullopt;
    }
    SkipSpace();
    if (m_p != m_end) return std::nullopt;
    return members;
  }

 private:
  void SkipSpace() {
    while (m_p != m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r')) ++m_p;
  }

  bool Next(char c) {
    SkipSpace();
    if (m_p == m_end || *m_p != c) return false;
    ++m_p;
    return true;
  }

  // What follows the word is not looked at: in "truex" the x is left for the caller, which finds
  // no comma, bracket or end there.
  bool Literal(std::string_view word) {
    if (static_cast<std::size_t>(m_end - m_p) < word.size() || std::string_view(m_p, word.size()) != word) return false;
    m_p += word.size();
    return true;
  }

  // At the opening quote.
  bool String(std::string& out) {
    const char* begin = ++m_p;
    while (m_p != m_end) {
      const auto c = static_cast<unsigned char>(*m_p);
      if (c == '"') {
        out.assign(begin, m_p);
        ++m_p;
        return true;
      }
      // With no escapes let through, the bytes between the quotes are the string itself and can be
      // copied as they stand.
      if (!Printable(c) || c == '\\') return false;
      ++m_p;
    }
    return false;
  }

  bool Number(nlohmann::json& value) {
    const bool negative = *m_p == '-';
    if (negative) ++m_p;
    const char* digits = m_p;
    // A long run of digits may wrap x, which is harmless: the digit count below refuses it before
    // x is used.
    std::uint64_t x = 0;
    while (m_p != m_end && *m_p >= '0' && *m_p <= '9') x = x * 10 + static_cast<unsigned>(*m_p++ - '0');
    const auto count = m_p - digits;
    // 19 digits fit an unsigned value (a TAI time in nanoseconds has 19); a negative one of 19 may
    // be beyond int64_t, which the full parser reads as a float.
    if (count == 0 || count > (negative ? 18 : 19) || (digits[0] == '0' && count > 1)) return false;
    if (m_p != m_end && (*m_p == '.' || *m_p == 'e' || *m_p == 'E')) return false;
    if (negative) {
      value = -static_cast<std::int64_t>(x);
    } else {
      value = x;
    }
    return true;
  }

  // depth is the number of containers already open around this value. On false, value may be
  // partly filled.
  bool Value(nlohmann::json& value, int depth) {
    SkipSpace();
    if (m_p == m_end) return false;
    switch (*m_p) {
      case '{': {
        if (++depth > kMaxDepth) return false;
        ++m_p;
        value = nlohmann::json::object();
        if (Next('}')) return true;
        do {
          SkipSpace();
          std::string key;
          if (m_p == m_end || *m_p != '"' || !String(key) || !Next(':')) return false;
          nlohmann::json item;
          if (!Value(item, depth)) return false;
          // A repeated key overwrites: {"a":1,"a":2} gives 2.
          value[std::move(key)] = std::move(item);
        } while (Next(','));
        // A comma must be followed by another member, so {"a":1,} is refused.
        return Next('}');
      }
      case '[': {
        if (++depth > kMaxDepth) return false;
        ++m_p;
        value = nlohmann::json::array();
        if (Next(']')) return true;
        do {
          nlohmann::json item;
          if (!Value(item, depth)) return false;
          value.push_back(std::move(item));
        } while (Next(','));
        return Next(']');
      }
      case '"': {
        std::string text;
        if (!String(text)) return false;
        value = std::move(text);
        return true;
      }
      case 't': return Literal("true") && (value = true, true);
      case 'f': return Literal("false") && (value = false, true);
      case 'n': return Literal("null") && (value = nullptr, true);
      default: return (*m_p == '-' || (*m_p >= '0' && *m_p <= '9')) && Number(value);
    }
  }

  const char* m_p;
  const char* const m_end;
};

}  // namespace

std::optional<nlohmann::json> ParsePlainJson(std::string_view text) { return PlainReader(text).Document(); }
std::optional<PlainMembers> ParsePlainMembers(std::string_view text) { return PlainReader(text).Members(); }

// Checks the whole text before writing, so a refusal leaves out unchanged. text must not point
// into out, whose buffer the reserve may move.
bool AppendPlainQuoted(std::string& out, std::string_view text) {
  std::size_t escapes = 0;
  for (const char c : text) {
    if (!Printable(static_cast<unsigned char>(c))) return false;
    escapes += c == '"' || c == '\\';
  }
  // Exact size: a"b takes 3 bytes, 1 escape and 2 quotes, 6 in all.
  out.reserve(out.size() + text.size() + escapes + 2);
  out += '"';
  if (escapes == 0) {
    out += text;
  } else {
    for (const char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  out += '"';
  return true;
}

}  // namespace juv::wyv::rr::envelope
