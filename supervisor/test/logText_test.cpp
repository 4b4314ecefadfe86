/*
 * Checks, with a table of inputs and wanted outputs, that EscapeLogText turns control characters,
 * Unicode line separators and backslashes into visible escapes, so that one logged text cannot
 * spread over several lines, while printable text and other UTF-8 pass unchanged.
 */
#include "vornsup/logText.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn_logText_test {
namespace {

namespace {

TEST(VornsupEscapeLogText, ControlCharactersBecomeEscapesAndTheRestStays) {
  using namespace std::string_literals;
  struct Case {
    // A std::string, not a char pointer: the case with a zero byte would otherwise end at "nul".
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text, 42 %d {}", "plain text, 42 %d {}"},
      {"two\nlines", "two\\nlines"},
      {"fake\r\n2024-01-01T00:00:00, ERROR, vornsup, forged", "fake\\r\\n2024-01-01T00:00:00, ERROR, vornsup, forged"},
      {"tab\there", "tab\\there"},
      {"\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred"},
      {"nul\0byte"s, "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"a\\nb", "a\\\\nb"},  // a backslash of the text stays told apart from an escape
      {"C1 next line \xc2\x85 csi \xc2\x9b", "C1 next line \\u0085 csi \\u009b"},
      {"separators \xe2\x80\xa8 \xe2\x80\xa9", "separators \\u2028 \\u2029"},
      {"UTF-8 \xc3\xa9\xc2\xa0\xe2\x82\xac stays", "UTF-8 \xc3\xa9\xc2\xa0\xe2\x82\xac stays"},
      {"cut \xc2", "cut \xc2"},  // an incomplete sequence at the end is kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(vorn::app::EscapeLogText(c.text), c.want);
  }
}

}  // namespace

}  // namespace
}  // namespace vorn_logText_test
