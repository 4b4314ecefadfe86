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

// The escaped form of a long text made from its start alone is the one of the whole text, wherever
// the start ends past the limit (or at the text's end).
TEST(EscapeLogTextStart, GivesWhatTheWholeTextGives) {
  struct Case {
    std::string whole;
    std::size_t start;  // bytes of the whole that the start takes
    std::size_t limit;
  };
  const Case cases[] = {
      {"abcdefghij", 10, 6},  // the whole text
      {"abcdefghij", 6, 6},   // a start of exactly the limit: the cut falls right after it
      {"abcdefghij", 8, 6},
      {"abc\ndefgh", 7, 6},  // an escape at the cut
      {"ab\n\tcdefghijkl", 9, 6},
      {"abÃ©zÃ©zzz", 8, 7},  // a character at the cut
      {"short", 5, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.whole.substr(0, c.start));
    EXPECT_EQ(vorn::common::EscapeLogTextStart(std::string_view(c.whole).substr(0, c.start), c.whole.size(), c.limit),
              EscapeLogText(c.whole, c.limit));
  }
  // A list of a quarter of a million values, as SetSwitchBlock logs it, from its first 1100 bytes.
  std::string list;
  while (list.size() < 3'000'000) list += "4294967295, ";
  EXPECT_EQ(vorn::common::EscapeLogTextStart(std::string_view(list).substr(0, 1100), list.size()),
            EscapeLogText(list));
}

}  // namespace
}  // namespace vorn_logText_test
