// Text from outside the process (an operator's AddLog message, a switch-block or task name, a
// request's service and command names) made safe to write into a log record: every control
// character is written as an escape, so the text stays on one line and cannot look like the start
// of another record, and a long text is cut, so one request cannot flood the log.
//
//   "\\" -> "\\\\"   newline -> "\\n"   carriage return -> "\\r"   tab -> "\\t"
//   any other byte below 0x20, and 0x7f -> "\\xNN" (two lower-case hex digits)
//   each byte that is not part of a well-formed UTF-8 character -> "\\xNN": a stray continuation
//     byte, 0xc0, 0xc1, 0xf5..0xff, a lead byte without all its continuation bytes, an overlong
//     form, a surrogate, a value past U+10FFFF (the bytes after it are read anew)
//   a well-formed character that shows nothing of its own -> "\\uNNNN" ("\\UNNNNNNNN" past
//     U+FFFF): the C1 controls U+0080..U+009F, the separators U+2028, U+2029 and the format
//     characters (bidi embeddings, overrides, isolates and marks, zero-width characters, the
//     byte-order mark, soft hyphen, tags)
//
// Everything else, the other well-formed UTF-8 characters included, is kept as it is. The escaped
// text is at most `limit` bytes (kLogTextLimit unless given); a text that does not fit is cut
// before the first character (escape or UTF-8 sequence, never split) that would pass the limit and
// ends with the mark "... [cut: N more bytes]", N counting the bytes of the original text left out.
//
// Every log line of both programs that carries outside text goes through EscapeLogText.
// Threads: any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::common {

inline constexpr std::size_t kLogTextLimit = 1024;

std::string EscapeLogText(std::string_view text, std::size_t limit = kLogTextLimit);

// EscapeLogText of a text of `wholeBytes` bytes, made from its start alone: the same result, for a
// start that is the whole text or at least `limit` bytes of it and ends between two characters. A
// caller with a long text to show (a list of 262,000 values) builds only the start the cut keeps.
std::string EscapeLogTextStart(std::string_view start, std::size_t wholeBytes, std::size_t limit = kLogTextLimit);

}  // namespace vorn::common
