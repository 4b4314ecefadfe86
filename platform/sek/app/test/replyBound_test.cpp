// A command's reply held to the request/reply server's bound: the count is the server's and costs
// no allocation, a reply of exactly the bound fits, the piece that would pass it is refused whole,
// and the stream over a reply stops the writer with the error the server's own resembles.
#include "sek/replyBound.hpp"

#include "vorn/testing/thrownText.hpp"
#include "wyv/rr/envelope.hpp"
#include "wyv/rr/zmtp.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace {
// The allocations the calling thread made.
thread_local std::size_t t_allocations = 0;
}  // namespace

// The replacements pair malloc with free. Where one is inlined into a delete expression, g++ sees
// free called on what operator new returned and warns (at -O1, the thread-sanitizer build).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  ++t_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace vorn_replyBound_test {
namespace {

namespace {

// What the server sends for the text with a one-digit id.
std::size_t Sent(const std::string& text) {
  const std::string body = juv::wyv::rr::envelope::EncodeReply(7, text);
  return juv::wyv::rr::zmtp::ReplyHead(body.size()).size() + body.size();
}

TEST(ReplyBytes, CountsWhatTheServerSends) {
  // The body's frame header grows from two bytes to nine past a body of 255 bytes.
  const std::size_t envelope = juv::wyv::rr::envelope::EncodeReply(7, "").size();
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"plain", "cfg/localsim : 0\n"},
      {"quotes and backslashes", "a \"quoted\" C:\\path"},
      {"short escapes", "\b\f\n\r\t"},
      {"other controls", std::string("\x01\x1f\x00 end", 7)},
      {"well-formed UTF-8 and DEL", "0.8\xe2\x80\xb3 at 20\xc2\xb0 \x7f"},
      {"a body of 255 bytes", std::string(255 - envelope, 'x')},
      {"a body of 256 bytes", std::string(256 - envelope, 'x')},
      {"a large text", std::string(100000, 'y') + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sek::ReplyBytes(c.text), Sent(c.text));
  }
}

TEST(BoundedReply, TakesPiecesUpToExactlyTheBoundAndRefusesTheOneThatPassesIt) {
  const std::size_t bound = 1000;
  const std::size_t empty = sek::ReplyBytes("");
  sek::BoundedReply reply(bound);
  EXPECT_EQ(reply.Bytes(), empty);
  const std::string line = "key : value\n";  // 13 bytes quoted
  EXPECT_TRUE(reply.Append({"key", " : ", "value", "\n"}));
  EXPECT_EQ(reply.Bytes(), sek::ReplyBytes(line));
  // Up to one byte below the bound, then the piece that reaches it exactly, then nothing more (the
  // body's frame header takes seven bytes more once the body passes 255 bytes).
  const std::string fill(bound - reply.Bytes() - 1 - 7, 'f');
  EXPECT_TRUE(reply.Append(fill));
  EXPECT_EQ(reply.Bytes(), bound - 1);
  EXPECT_FALSE(reply.Append("\n")) << "a newline is two bytes quoted";
  EXPECT_EQ(reply.Bytes(), bound - 1) << "a refused piece adds nothing";
  EXPECT_FALSE(reply.Append({"g", "h"})) << "pieces are taken all or none";
  EXPECT_EQ(reply.Text(), line + fill);
  EXPECT_TRUE(reply.Append("g"));
  EXPECT_EQ(reply.Bytes(), bound);
  EXPECT_EQ(reply.Bytes(), Sent(reply.Text()));
  EXPECT_FALSE(reply.Append("h"));
  EXPECT_EQ(reply.Take(), line + fill + "g");
}

// Bytes is noexcept: counting a reply allocates nothing, also the first count a process makes (a
// death test's child is a fresh process), for a body under and over the 255 bytes of a short frame.
TEST(BoundedReplyDeathTest, CountingAllocatesNothingAlsoTheFirstTimeInAProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        sek::BoundedReply reply;
        std::size_t allocations = 0;
        for (const std::size_t piece : {10, 1000}) {
          const std::size_t before = t_allocations;
          const std::size_t bytes = reply.Bytes();
          allocations += t_allocations - before;
          if (bytes != sek::ReplyBytes(reply.Text())) std::_Exit(2);
          if (!reply.Append(std::string(piece, 'x'))) std::_Exit(3);
        }
        std::fprintf(stderr, "counting allocated %zu times\n", allocations);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "counting allocated 0 times");
}

TEST(BoundedReplyStream, StopsTheWriterWithTheErrorAndKeepsWhatFitted) {
  sek::BoundedReply reply(300);
  sek::BoundedReplyStream out(reply, "the whole configuration");
  out << "cfg:\n  a: 1\n";
  EXPECT_EQ(reply.Text(), "cfg:\n  a: 1\n");
  const std::string big(400, 'z');
  EXPECT_EQ(vorn::testing::ThrownText<sek::ReplyTooLarge>([&] { out << big; }),
            "reply of more than 300 bytes exceeds the bound of 300 (the whole configuration)");
  EXPECT_EQ(reply.Text(), "cfg:\n  a: 1\n");
  EXPECT_EQ(sek::ReplyTooLarge("stopped at key 3 of 9").what(),
            std::string("reply of more than 1048576 bytes exceeds the bound of 1048576 (stopped at key 3 of 9)"));
}

}  // namespace

}  // namespace
}  // namespace vorn_replyBound_test
