#include "wyv/rr/envelope.hpp"
#include "wyv/rr/plainJson.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace env = juv::wyv::rr::envelope;

// The quick reader either gives exactly nlohmann's value (number kinds included) or gives up.
TEST(PlainJson, ReadsPlainTextsAsTheFullParserDoesAndGivesUpOnTheRest) {
  struct Case {
    const char* text;
    bool plain;  // taken by the quick reader
  };
  const Case cases[] = {
      {R"({"v":1,"id":20000,"reply":"OK"})", true},
      {R"({"v":1,"id":7,"service":"/vornsup/VornCmds","command":"SetCRef","args":[{"refPosX":320,"refPosY":240,"centBoxWidth":16,"centBoxHeight":16}]})", true},
      {" {\t\"a\" :\r\n[ ] , \"b\":{ }, \"c\" : [1 ,-2, true,false,null, \"x y/z\"] } ", true},
      {R"([-0, 0, 999999999999999999, -999999999999999999])", true},
      {R"({"k":1,"k":2})", true},  // the last of repeated keys holds
      {R"("just a text")", true},
      {R"(1234567890123456789)", false},  // more digits than the quick reader takes
      {R"([1.5])", false},
      {R"([1e3])", false},
      {R"(["tab\tin"])", false},
      {"[\"caf\xc3\xa9\"]", false},
      {"\xef\xbb\xbf{}", false},
      {R"([01])", false},
      {R"([-])", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"([1] [2])", false},
      {R"([tru])", false},
      {R"({"a":[1,2)", false},
      {"", false},
      {"[\"a\x01\"]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto quick = env::ParsePlainJson(c.text);
    ASSERT_EQ(quick.has_value(), c.plain);
    if (!quick) continue;
    const auto full = nlohmann::json::parse(c.text);
    EXPECT_EQ(*quick, full);
    // Same dump: same member order and the same number kinds.
    EXPECT_EQ(quick->dump(), full.dump());
    std::function<void(const nlohmann::json&, const nlohmann::json&)> sameKinds = [&](const auto& a, const auto& b) {
      ASSERT_EQ(a.type(), b.type()) << a.dump();
      if (a.is_structured()) {
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) sameKinds(*ia, *ib);
      }
    };
    sameKinds(*quick, full);
  }
  std::string deep(33, '[');
  deep += std::string(33, ']');
  EXPECT_FALSE(env::ParsePlainJson(deep).has_value()) << "deeper than 32 levels";
}

TEST(PlainJson, QuotesPrintableAsciiAsTheFullWriterDoes) {
  const char* plain[] = {"", "OK", R"(say "hi")", R"(C:\path\)", "a/b {x}: [1,2]", "~ ^ `"};
  for (const char* text : plain) {
    SCOPED_TRACE(text);
    std::string out = "<";
    ASSERT_TRUE(env::AppendPlainQuoted(out, text));
    EXPECT_EQ(out, "<" + nlohmann::json(text).dump());
  }
  const char* other[] = {"line\nbreak", "caf\xc3\xa9", "del\x7f", "bad\xff"};
  for (const char* text : other) {
    SCOPED_TRACE(text);
    std::string out = "<";
    EXPECT_FALSE(env::AppendPlainQuoted(out, text));
    EXPECT_EQ(out, "<");
  }
  // Through the envelope, either way gives the same reply text back.
  for (const std::string text : {"OK", "line\nbreak \"q\" caf\xc3\xa9 \x01"}) {
    const auto reply = env::DecodeReply(env::EncodeReply(12, text));
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.id, 12u);
    EXPECT_EQ(reply.text, text);
  }
}

}  // namespace
