#include "network/uri.hpp"

#include "vorn/testing/thrownText.hpp"

#include <gtest/gtest.h>

namespace vorn_uri_test {
namespace {

namespace {

TEST(Uri, ParsesTheSystemsUris) {
  struct Case {
    const char* text;
    const char* scheme;
    bool hasAuthority;
    const char* host;
    const char* port;
    const char* path;
  };
  const Case cases[] = {
      {"pyk.pesk:///juv/cs/vorn/mon/state", "pyk.pesk", true, "", "", "/juv/cs/vorn/mon/state"},
      {"dds.ps:///VORN_STATUS", "dds.ps", true, "", "", "/VORN_STATUS"},
      {"dds.ps:///", "dds.ps", true, "", "", "/"},
      {"hmq.rr://127.0.0.1:14002/", "hmq.rr", true, "127.0.0.1", "14002", "/"},
      {"hmq.rr://127.0.0.1:14001/vornsup/StdCmds", "hmq.rr", true, "127.0.0.1", "14001", "/vornsup/StdCmds"},
      {"redis://localhost:6379/2", "redis", true, "localhost", "6379", "/2"},
      {"pyk.pesk:///a/b%20c", "pyk.pesk", true, "", "", "/a/b c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const network::uri u(c.text);
    EXPECT_EQ(u.string(), c.text);
    EXPECT_EQ(u.scheme(), c.scheme);
    EXPECT_EQ(u.has_authority(), c.hasAuthority);
    EXPECT_EQ(u.host(), c.host);
    EXPECT_EQ(u.port(), c.port);
    EXPECT_EQ(u.path(), c.path);
    EXPECT_FALSE(u.has_query());
    EXPECT_FALSE(u.has_fragment());
  }
}

TEST(Uri, QueryAndFragmentAreKept) {
  const network::uri u("dds.ps:///T?x=1#f");
  EXPECT_TRUE(u.has_query());
  EXPECT_EQ(u.query(), "x=1");
  EXPECT_TRUE(u.has_fragment());
  EXPECT_EQ(u.fragment(), "f");
}

TEST(Uri, MalformedTextsThrowNamingTheText) {
  const char* cases[] = {"", "no scheme", "/juv/cs/vorn", "pyk.pesk:///a b", "1abc:///x", "http://[::1/x",
                         "pyk.pesk:///a%zz"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const auto what = vorn::testing::ThrownText<network::uri_syntax_error>([&] { network::uri u(text); });
    EXPECT_EQ(what.rfind(std::string("Malformed URI '") + text + "': ", 0), 0u) << what;
  }
}

}  // namespace

}  // namespace
}  // namespace vorn_uri_test
