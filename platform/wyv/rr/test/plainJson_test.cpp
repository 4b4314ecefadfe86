/*
 * Holds a shortcut for plain JSON to the results of nlohmann::json, which serves as the reference
 * throughout. Texts go through the quick reader or the quick quoting function first; what these
 * accept must equal the library's own value or dump, and what they decline must come back as no
 * value or false. The last test goes one layer up and decodes whole requests and replies, each
 * text twice: as written, and with an added member that rules the quick reader out. Both runs must
 * end in the same fields or the same error.
 */
#include "wyv/rr/envelope.hpp"
#include "wyv/rr/plainJson.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vorn_plainJson_test {
namespace {

namespace {

namespace env = juv::wyv::rr::envelope;

// The quick reader either gives exactly nlohmann's value (number kinds included) or gives up.
TEST(PlainJson, ReadsPlainTextsAsTheFullParserDoesAndGivesUpOnTheRest) {
  struct Case {
    const char* text;
    bool plain;  // taken by the quick reader
  };
  // A false here does not mean bad JSON: [1.5], [1e3] and the 19-digit negative number are valid
  // and merely left to the full parser, while [01] and the trailing comma are malformed. Unsigned
  // numbers are tried past the signed range: 9999999999999999999 is above the int64 maximum of
  // 9223372036854775807 but fits in a uint64, whereas 18446744073709551616 is 2^64, one too many.
  const Case cases[] = {
      {R"({"v":1,"id":20000,"reply":"OK"})", true},
      {R"({"v":1,"id":7,"service":"/vornsup/VornCmds","command":"SetCRef","args":[{"refPosX":320,"refPosY":240,"centBoxWidth":16,"centBoxHeight":16}]})", true},
      {" {\t\"a\" :\r\n[ ] , \"b\":{ }, \"c\" : [1 ,-2, true,false,null, \"x y/z\"] } ", true},
      {R"([-0, 0, 999999999999999999, -999999999999999999])", true},
      {R"({"k":1,"k":2})", true},  // the last of repeated keys holds
      {R"("just a text")", true},
      {R"(1234567890123456789)", true},  // 19 digits: a TAI time in nanoseconds
      {R"(9999999999999999999)", true},
      {R"(18446744073709551616)", false},  // more digits than the quick reader takes
      {R"(-1234567890123456789)", false},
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
    // Reached only for texts the quick reader took; parse throws on malformed ones, so the
    // declined texts must be skipped before this.
    const auto full = nlohmann::json::parse(c.text);
    EXPECT_EQ(*quick, full);
    // Same dump: same member order and the same number kinds.
    EXPECT_EQ(quick->dump(), full.dump());
    // Equality and dumps cannot tell a signed integer from an unsigned one: nlohmann reads -0 as
    // signed and 0 as unsigned, yet the two compare equal and both print 0. Walking the two values
    // in step compares the stored type at each node. The lambda has to be a named std::function
    // because it calls itself.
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
    // Starting from a non-empty string shows that the quoted text is appended and what was there
    // before is kept.
    std::string out = "<";
    ASSERT_TRUE(env::AppendPlainQuoted(out, text));
    EXPECT_EQ(out, "<" + nlohmann::json(text).dump());
  }
  // These are not compared with nlohmann's dump, which throws by default on invalid UTF-8 such as
  // the \xff byte.
  const char* other[] = {"line\nbreak", "caf\xc3\xa9", "del\x7f", "bad\xff"};
  for (const char* text : other) {
    SCOPED_TRACE(text);
    std::string out = "<";
    EXPECT_FALSE(env::AppendPlainQuoted(out, text));
    // A refusal must leave the output as it was, with no opening quote or partial text:
    // "line\nbreak" has four printable characters before the one that is refused. A caller can
    // then append the full writer's form to the same string.
    EXPECT_EQ(out, "<");
  }
  // Through the envelope, either way gives the same reply text back.
  for (const std::string text : {"OK", "line\nbreak \"q\" caf\xc3\xa9 \x01"}) {
    // The second text holds a line break, two UTF-8 bytes and a control character, none of which
    // the quick quoting takes, so it has to survive the round trip by the other way.
    const auto reply = env::DecodeReply(env::EncodeReply(12, text));
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.id, 12u);
    EXPECT_EQ(reply.text, text);
  }
}

}  // namespace

namespace {

// Every envelope decodes alike whether it takes the quick reading or, with a member the quick
// reader gives up on (an escape), the full one.
TEST(PlainJson, EnvelopesDecodeAlikeThroughEitherReading) {
  const auto fullOnly = [](std::string text) { return text.insert(1, R"("x":"\u0041",)"); };
  struct RequestCase {
    std::string text;
    std::string want;  // id service command args, or the error
  };
  // Shared by the refused deadlines, which all use id 6: the error must still carry the request's
  // id.
  const std::string kBadDeadline =
      R"(error 6: The request's "deadline" must be an integer of TAI nanoseconds since 1970 (a signed 64-bit value))";
  // Missing args read as an empty array, and the last of two ids holds. At the deadline's limits,
  // 9223372036854775807 is accepted and one more is refused; 1.7816e18 is refused although its
  // value is whole, since it is written as a floating-point number.
  const RequestCase requests[] = {
      {R"({"v":1,"id":7,"service":"/a/S","command":"Go","args":[{"p":1,"q":-2},"t",true,null]})",
       R"(7 /a/S Go [{"p":1,"q":-2},"t",true,null])"},
      {R"({"v":1,"id":8,"service":"/S","command":"Go"})", "8 /S Go []"},
      {R"({"id":9,"command":"Go","v":1,"service":"/S","args":[]})", "9 /S Go []"},
      {R"({"v":1,"id":1,"id":2,"service":"/S","command":"Go"})", "2 /S Go []"},
      {R"({"v":1,"id":-3,"service":"/S","command":"Go"})", "error 0: The request has no valid id (an unsigned integer)"},
      {R"({"v":2,"id":3,"service":"/S","command":"Go"})", "error 3: Unsupported envelope version 2 (this side speaks 1)"},
      {R"({"id":3,"service":"/S","command":"Go"})", R"(error 3: The request has no envelope version "v")"},
      {R"({"v":1,"id":3,"service":"","command":"Go"})", R"(error 3: The request has no "service" text)"},
      {R"({"v":1,"id":3,"service":"/S","command":5})", R"(error 3: The request has no "command" text)"},
      {R"({"v":1,"id":3,"service":"/S","command":"Go","args":{}})", R"(error 3: The request's "args" must be an array)"},
      // The deadline: any int64 count of TAI nanoseconds (how far past or ahead is the server's
      // judgement, not the envelope's); anything else is refused naming the member, with the id.
      {R"({"v":1,"id":5,"service":"/S","command":"Go","deadline":1781600000123456789})",
       "5 /S Go [] deadline 1781600000123456789"},
      {R"({"v":1,"id":5,"service":"/S","command":"Go","deadline":0})", "5 /S Go [] deadline 0"},
      {R"({"v":1,"id":5,"service":"/S","command":"Go","deadline":-9223372036854775808})",
       "5 /S Go [] deadline -9223372036854775808"},
      {R"({"v":1,"id":5,"service":"/S","command":"Go","deadline":9223372036854775807})",
       "5 /S Go [] deadline 9223372036854775807"},
      {R"({"v":1,"id":6,"service":"/S","command":"Go","deadline":9223372036854775808})", kBadDeadline},
      {R"({"v":1,"id":6,"service":"/S","command":"Go","deadline":-9223372036854775809})", kBadDeadline},
      {R"({"v":1,"id":6,"service":"/S","command":"Go","deadline":1.7816e18})", kBadDeadline},
      {R"({"v":1,"id":6,"service":"/S","command":"Go","deadline":"1781600000123456789"})", kBadDeadline},
      {R"({"v":1,"id":6,"service":"/S","command":"Go","deadline":true})", kBadDeadline},
      {R"({"v":1,"id":6,"service":"/S","command":"Go","deadline":null})", kBadDeadline},
      {R"({"v":1,"id":6,"service":"/S","command":"Go","deadline":[1]})", kBadDeadline},
  };
  // Turns either outcome into one line of text, so that decoded fields and errors are checked by
  // the same comparison.
  const auto decodeRequest = [](const std::string& text) {
    try {
      const auto r = env::DecodeRequest(text);
      // Tests whether a deadline is present, not its value, so a deadline of 0 still prints as
      // "deadline 0".
      if (r.deadline) return fmt::format("{} {} {} {} deadline {}", r.id, r.service, r.command, r.args.dump(), *r.deadline);
      return fmt::format("{} {} {} {}", r.id, r.service, r.command, r.args.dump());
    } catch (const env::EnvelopeError& e) {
      return fmt::format("error {}: {}", e.Id(), e.what());
    }
  };
  // 32 levels in all are read, 33 refused before any reading.
  const auto nested = [](int levels) {
    // The envelope object is itself one level: 31 arrays make 32 in all, and 32 arrays make 33.
    return R"({"v":1,"id":4,"service":"/S","command":"Go","args":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}";
  };
  std::vector<RequestCase> all(std::begin(requests), std::end(requests));
  all.push_back({nested(31), "4 /S Go " + std::string(31, '[') + std::string(31, ']')});
  // The id is 0 although the text says 4, because the depth is refused before any member is read.
  all.push_back({nested(32), "error 0: The request nests deeper than 32 levels"});
  for (const auto& c : all) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decodeRequest(c.text), c.want);
    EXPECT_EQ(decodeRequest(fullOnly(c.text)), c.want);
  }
  // A reply text wins over an error when both are present. Without a valid id the error carries 0;
  // otherwise it carries the reply's own id, even when the version is unsupported.
  const RequestCase replies[] = {
      {R"({"v":1,"id":7,"reply":"OK"})", "7 ok OK"},
      {R"({"v":1,"id":7,"reply":"OK","error":{"kind":"server","message":"m"}})", "7 ok OK"},
      {R"({"v":1,"id":7,"error":{"kind":"server","message":"m"}})", "7 server m"},
      {R"({"v":1,"id":7,"reply":3})", R"(error 7: The reply's "reply" must be a text)"},
      {R"({"v":1,"reply":"OK"})", "error 0: The reply has no valid id (an unsigned integer)"},
      {R"({"v":0,"id":7,"reply":"OK"})", "error 7: Unsupported envelope version 0 (this side speaks 1)"},
  };
  const auto decodeReply = [](const std::string& text) {
    try {
      const auto r = env::DecodeReply(text);
      return r.ok ? fmt::format("{} ok {}", r.id, r.text) : fmt::format("{} {} {}", r.id, r.errorKind, r.errorMessage);
    } catch (const env::EnvelopeError& e) {
      return fmt::format("error {}: {}", e.Id(), e.what());
    }
  };
  for (const auto& c : replies) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decodeReply(c.text), c.want);
    EXPECT_EQ(decodeReply(fullOnly(c.text)), c.want);
  }
}

}  // namespace

}  // namespace
}  // namespace vorn_plainJson_test
