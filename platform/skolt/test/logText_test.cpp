#include "skolt/logText.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn_logText_test {
namespace {

using namespace std::string_literals;
using vorn::common::EscapeLogText;

TEST(EscapeLogText, ControlCharactersBecomeEscapesAndTheRestStays) {
  struct Case {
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
      {"UTF-8 \xc3\xa9\xc2\xa0\xe2\x82\xac\xf0\x9f\x94\xad stays", "UTF-8 \xc3\xa9\xc2\xa0\xe2\x82\xac\xf0\x9f\x94\xad stays"},
      {"cut \xc2", "cut \xc2"},                        // an incomplete sequence at the end is kept
      {"broken \xe2\xc2\x85", "broken \xe2\\u0085"},  // a control that breaks a sequence is still seen
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(EscapeLogText(c.text), c.want);
  }
}

// A long text is cut at the limit with a mark that says how much was left out; an escape or a UTF-8
// character is never split, so the line stays one line of whole characters.
TEST(EscapeLogText, LongTextIsCutWithAMark) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcdef... [cut: 1 more bytes]"},
      {"abcde\n", 6, "abcde... [cut: 1 more bytes]"},          // the escape would pass the limit
      {"abcd\n", 6, "abcd\\n"},
      {"abcde\xc3\xa9z", 6, "abcde... [cut: 3 more bytes]"},    // nor is a character split
      {"ab\x01zz", 5, "ab... [cut: 3 more bytes]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(EscapeLogText(c.text, c.limit), c.want);
  }
  // A 1 MiB name of newlines, as a client sent it: one line of the default limit and the mark.
  std::string want;
  for (int i = 0; i < 512; ++i) want += "\\n";
  EXPECT_EQ(EscapeLogText(std::string(1 << 20, '\n')), want + "... [cut: 1048064 more bytes]");
  EXPECT_EQ(vorn::common::kLogTextLimit, 1024u);
}

}  // namespace
}  // namespace vorn_logText_test
