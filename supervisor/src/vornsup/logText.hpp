// Text from outside (an operator's AddLog message) made safe to write into a log record: every
// control character is written as an escape, so the text stays on one line and cannot look like
// the start of another record.
//
//   "\\" -> "\\\\"   newline -> "\\n"   carriage return -> "\\r"   tab -> "\\t"
//   any other byte below 0x20, and 0x7f -> "\\xNN" (two lower-case hex digits)
//   the C1 controls U+0080..U+009F and the separators U+2028, U+2029 (as UTF-8) -> "\\uNNNN"
//
// Everything else, other UTF-8 included, is kept as it is; nothing is cut.
#pragma once

#include <string>
#include <string_view>

namespace vorn::app {

std::string EscapeLogText(std::string_view text);

}  // namespace vorn::app
