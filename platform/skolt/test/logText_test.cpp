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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(EscapeLogText(c.text), c.want);
  }
}

// A byte that is not part of a well-formed UTF-8 character is escaped alone and the bytes after it
// are read anew; a well-formed character that shows nothing and reorders or hides the text around
// it is escaped whole. Nothing a terminal or a log viewer could act on goes out raw.
TEST(EscapeLogText, InvalidUtf8AndInvisibleCharactersAreEscaped) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"csi \x9b" "2J next \x85.", "csi \\x9b2J next \\x85."},  // lone 8-bit controls
      {"nl \xc0\x8a \xe0\x80\x8a \xf0\x80\x80\x8a", "nl \\xc0\\x8a \\xe0\\x80\\x8a \\xf0\\x80\\x80\\x8a"},  // overlong
      {"esc \xc1\x9b", "esc \\xc1\\x9b"},
      {"sur \xed\xa0\x80\xed\xbf\xbf", "sur \\xed\\xa0\\x80\\xed\\xbf\\xbf"},  // surrogates
      {"big \xf4\x90\x80\x80 \xf5\x80", "big \\xf4\\x90\\x80\\x80 \\xf5\\x80"},  // past U+10FFFF
      {"ff \xff\xfe", "ff \\xff\\xfe"},
      {"cut \xc2", "cut \\xc2"},  // a sequence cut short
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"broken \xe2\xc2\x85", "broken \\xe2\\u0085"},  // what breaks a sequence is read anew
      {"broken \xe2\x82z\xc3\xa9", "broken \\xe2\\x82z\xc3\xa9"},
      {"bidi \xe2\x80\xae" "evil\xe2\x80\xac", "bidi \\u202eevil\\u202c"},  // override, pop
      {"iso \xe2\x81\xa6x\xe2\x81\xa9 \xd8\x9c \xe2\x80\x8f", "iso \\u2066x\\u2069 \\u061c \\u200f"},
      {"zw a\xe2\x80\x8b" "b \xef\xbb\xbf \xc2\xad", "zw a\\u200bb \\ufeff \\u00ad"},
      {"tag \xf3\xa0\x80\x81\xf3\xa0\x81\xa1", "tag \\U000e0001\\U000e0061"},
      // The neighbours of the escaped ranges, and the last character, stay as they are.
      {"\xc2\xa0\xe2\x80\xaf\xe2\x80\x90\xe2\x81\x9f\xef\xbb\xbe\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf",
       "\xc2\xa0\xe2\x80\xaf\xe2\x80\x90\xe2\x81\x9f\xef\xbb\xbe\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf"},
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
      {"abc\xffz", 6, "abc... [cut: 2 more bytes]"},            // nor an escape of a byte
      {"ab\xe2\x80\xaez", 7, "ab... [cut: 4 more bytes]"},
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
