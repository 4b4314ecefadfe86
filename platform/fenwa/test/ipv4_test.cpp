/*
 * Checks that Ipv4 turns dotted text into a host-order number and back, and throws on malformed
 * text.
 */
#include "fenwa/ipv4.hpp"

#include <gtest/gtest.h>

namespace vorn_ipv4_test {
namespace {

using fenwa::v1::Ipv4;

TEST(Ipv4, ParsesDottedTextAndPrintsItBack) {
  struct Case { const char* text; std::uint32_t host; };
  const Case cases[] = {{"127.0.0.1", 0x7f000001u}, {"0.0.0.0", 0u}, {"255.255.255.255", 0xffffffffu},
                        {"192.168.10.20", 0xc0a80a14u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Ipv4 a(c.text);
    EXPECT_TRUE(a.IsSet());
    EXPECT_EQ(a.ToHostOrder(), c.host);
    EXPECT_EQ(a.ToString(), c.text);
  }
  EXPECT_EQ(Ipv4().ToString(), "");
  EXPECT_FALSE(Ipv4().IsSet());
}

TEST(Ipv4, RefusesWhatIsNotFourOctets) {
  for (const char* text : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1..2.3", "a.b.c.d", "1.2.3.4 ", "-1.2.3.4"}) {
    SCOPED_TRACE(text);
    try {
      Ipv4 a(text);
      // Reached only if the constructor did not throw; the loop still tries the remaining texts.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("'") + text + "' is not an IPv4 address");
    }
  }
}

}  // namespace
}  // namespace vorn_ipv4_test
