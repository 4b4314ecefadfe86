// The server's reading of a connection's bytes: the handshake, messages, and the limits checked on
// each frame's header before its body is kept.
#include "wyv/rr/zmtp.hpp"

#include "vorn/testing/zmtpPeer.hpp"

#include <gtest/gtest.h>

namespace vorn_zmtp_test {
namespace {

using juv::wyv::rr::zmtp::Limits;
using juv::wyv::rr::zmtp::PeerStream;
using vorn::testing::ZmtpPeer;

constexpr Limits kLimits{1000, 64};

std::string Greeting(char major = 3, std::string mechanism = "NULL", char minor = 0) {
  std::string g(64, '\0');
  g[0] = static_cast<char>(0xff);
  g[9] = 0x7f;
  g[10] = major;
  g[11] = minor;
  g.replace(12, mechanism.size(), mechanism);
  return g;
}

std::string Ready(const std::string& socketType) {
  std::string body("\x05READY", 6);
  body += std::string("\x0bSocket-Type", 12);
  body += std::string("\0\0\0", 3) + static_cast<char>(socketType.size()) + socketType;
  return ZmtpPeer::Frame(body, false, true);
}

std::string Handshake() { return Greeting() + Ready("DEALER"); }

struct Fed {
  bool ok;
  std::vector<std::string> messages;
  std::string answer;
  std::string refusal;
  std::size_t held;
  bool ready;
  bool heartbeats;
};

// Feeds the bytes in pieces of `piece` bytes, as the socket may hand them over.
Fed FeedAll(const std::string& bytes, std::size_t piece = 7) {
  PeerStream stream(kLimits);
  Fed fed{true, {}, {}, {}, 0, false, false};
  for (std::size_t at = 0; at < bytes.size() && fed.ok; at += piece) {
    fed.ok = stream.Feed(std::string_view(bytes).substr(at, piece), fed.messages);
    fed.answer += stream.TakePong();
  }
  fed.refusal = stream.Refusal();
  fed.held = stream.Held();
  fed.ready = stream.Ready();
  fed.heartbeats = stream.KnowsHeartbeats();
  return fed;
}

TEST(ZmtpPeerStream, HandshakeAndRequestsOfAClientAreRead) {
  const std::string bytes = Handshake() + ZmtpPeer::Request("{}") +
                            ZmtpPeer::Frame(std::string("\x04PING\x00\x10", 7) + "ctx", false, true) +
                            Ready("DEALER") + ZmtpPeer::Request(std::string(1000, 'y')) + ZmtpPeer::Request("");
  for (std::size_t piece : {1u, 7u, 64u, 100000u}) {
    SCOPED_TRACE(piece);
    const Fed fed = FeedAll(bytes, piece);
    EXPECT_TRUE(fed.ok) << fed.refusal;
    EXPECT_EQ(fed.messages, (std::vector<std::string>{"{}", std::string(1000, 'y'), ""})) << "the requests' bodies";
    EXPECT_EQ(fed.answer, ZmtpPeer::Frame(std::string("\x04PONG", 5) + "ctx", false, true)) << "a PING is answered";
    EXPECT_EQ(fed.held, 0u);
    EXPECT_TRUE(fed.ready);
    EXPECT_FALSE(fed.heartbeats) << "a peer of ZMTP 3.0 is not sent PING";
  }
  // A REQ socket is served as well, and a peer of 3.1 knows PING.
  const Fed req = FeedAll(Greeting(3, "NULL", 1) + Ready("REQ") + ZmtpPeer::Request("{}"));
  EXPECT_TRUE(req.ok);
  EXPECT_TRUE(req.heartbeats);
  // Until its READY, a peer is not ready, and what it sent of a frame is held.
  const Fed half = FeedAll(Greeting() + Ready("DEALER").substr(0, 10));
  EXPECT_TRUE(half.ok);
  EXPECT_FALSE(half.ready);
  EXPECT_EQ(half.held, 10u);
}

// Each breach is refused on the header that shows it: a frame body that would pass a limit is
// never kept, so what the stream holds stays small.
TEST(ZmtpPeerStream, PeersThatBreakTheProtocolOrALimitAreRefusedOnTheHeader) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string refusal;
  };
  const Case cases[] = {
      {"not ZeroMQ", "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(64, ' '), "not a ZeroMQ peer (no ZMTP signature)"},
      {"an old version", Greeting(2), "ZMTP version 2 is not served (3 or later)"},
      {"another mechanism", Greeting(3, "CURVE"), "security mechanism 'CURVE' is not served (NULL only)"},
      {"a socket of another kind", Greeting() + Ready("PUB"), "a PUB socket cannot talk to a ROUTER (DEALER or REQ)"},
      {"no socket type", Greeting() + ZmtpPeer::Frame(std::string("\x05READY", 6), false, true),
       "READY names no socket type"},
      {"an ERROR command", Greeting() + ZmtpPeer::Frame(std::string("\x05" "ERROR\x03" "bad", 10), false, true),
       "the peer sent an ERROR command"},
      {"a message before READY", Greeting() + ZmtpPeer::Frame("{}", false), "a message before READY"},
      {"three frames", Handshake() + ZmtpPeer::Frame("", true) + ZmtpPeer::Frame("a", true) + ZmtpPeer::Frame("b", false),
       "a message of more than 2 frames"},
      {"a body over the size", Handshake() + ZmtpPeer::Frame("", true) + ZmtpPeer::Header(1001, false),
       "a message of more than 1000 bytes"},
      {"a huge announced body", Handshake() + ZmtpPeer::Frame("", true) + ZmtpPeer::Header(std::uint64_t{1} << 40, true),
       "a message of more than 1000 bytes"},
      {"no delimiter", Handshake() + ZmtpPeer::Frame("alone", false),
       "a message that does not begin with an empty delimiter frame (as REQ and DEALER send)"},
      {"a first frame that is not empty (a routing envelope)", Handshake() + ZmtpPeer::Header(1000000, true),
       "a message that does not begin with an empty delimiter frame (as REQ and DEALER send)"},
      {"the delimiter alone", Handshake() + ZmtpPeer::Frame("", false),
       "a message that does not begin with an empty delimiter frame (as REQ and DEALER send)"},
      {"a large command", Handshake() + ZmtpPeer::Header(65, false, true), "a command of 65 bytes (at most 64)"},
      {"a continued command", Handshake() + ZmtpPeer::Header(4, true, true), "a command frame marked as continued"},
      {"reserved flags", Handshake() + std::string("\x08\x01x", 3), "a frame with flags 8"},
      {"a PING between the delimiter and the body",
       Handshake() + ZmtpPeer::Frame("", true) + ZmtpPeer::Frame(std::string("\x04PING\x00\x10", 7), false, true),
       "a command frame inside a message"},
      // Names the protocol defines are named; any other is one unknown name, whatever it was.
      {"an invented mechanism", Greeting(3, "X-MADE-UP-17"), "an unknown mechanism is not served (NULL only)"},
      {"a mechanism of ZMTP", Greeting(3, "GSSAPI"), "security mechanism 'GSSAPI' is not served (NULL only)"},
      {"an invented socket type", Greeting() + Ready("GOPHER"),
       "an unknown socket type cannot talk to a ROUTER (DEALER or REQ)"},
      {"a command of ZMTP before READY", Greeting() + ZmtpPeer::Frame(std::string("\x04PING\x00\x00", 7), false, true),
       "a 'PING' command before READY"},
      {"an invented command before READY", Greeting() + ZmtpPeer::Frame(std::string("\x05XYZZY", 6), false, true),
       "an unknown command before READY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Fed fed = FeedAll(c.bytes);
    EXPECT_FALSE(fed.ok);
    EXPECT_EQ(fed.refusal, c.refusal);
    EXPECT_TRUE(fed.messages.empty());
    EXPECT_EQ(fed.held, 0u) << "a refused stream keeps nothing";
  }
  // A refused stream takes nothing more.
  PeerStream stream(kLimits);
  std::vector<std::string> messages;
  EXPECT_FALSE(stream.Feed(Greeting(2), messages));
  EXPECT_FALSE(stream.Feed(Handshake() + ZmtpPeer::Request("{}"), messages));
  EXPECT_TRUE(messages.empty());
}

// However many PINGs a peer sends before it reads, it is owed one PONG: the last PING's, its
// context cut to 16 bytes. A request begun and not complete is seen as such.
TEST(ZmtpPeerStream, PingsAreOwedOneShortPongAndABegunRequestIsSeen) {
  const auto ping = [](const std::string& context) {
    return ZmtpPeer::Frame(std::string("\x04PING\x00\x10", 7) + context, false, true);
  };
  const auto pong = [](const std::string& context) {
    return ZmtpPeer::Frame(std::string("\x04PONG", 5) + context, false, true);
  };
  PeerStream stream(Limits{1000, 4096});
  std::vector<std::string> messages;
  ASSERT_TRUE(stream.Feed(Handshake(), messages));
  EXPECT_EQ(stream.TakePong(), "") << "no PING, no PONG";
  std::string flood;
  for (int i = 0; i < 100; ++i) flood += ping(std::string(4089, static_cast<char>('a' + i % 26)));
  flood += ping("the last one's context, cut");
  ASSERT_TRUE(stream.Feed(flood, messages));
  EXPECT_EQ(stream.TakePong(), pong("the last one's c"));
  EXPECT_EQ(stream.TakePong(), "") << "the PONG is handed over once";
  ASSERT_TRUE(stream.Feed(ping(""), messages));
  EXPECT_EQ(stream.TakePong(), pong(""));

  EXPECT_FALSE(stream.InMessage());
  const std::string request = ZmtpPeer::Request("{\"v\":1}");
  for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{3}, request.size() - 1}) {
    SCOPED_TRACE(cut);
    ASSERT_TRUE(stream.Feed(request.substr(0, cut), messages));
    EXPECT_TRUE(stream.InMessage());
    ASSERT_TRUE(stream.Feed(request.substr(cut), messages));
    EXPECT_FALSE(stream.InMessage());
  }
  EXPECT_EQ(messages.size(), 4u);

  // A command begun is a unit begun, but not a request.
  const std::string half = ping("abc").substr(0, 4);
  ASSERT_TRUE(stream.Feed(half, messages));
  EXPECT_TRUE(stream.InMessage());
  EXPECT_FALSE(stream.InRequest());
  const std::uint64_t units = stream.UnitsRead();
  ASSERT_TRUE(stream.Feed(ping("abc").substr(4) + request.substr(0, 3), messages));
  EXPECT_EQ(stream.UnitsRead(), units + 1);
  EXPECT_TRUE(stream.InRequest());
}

// Feed takes at most the requests it is asked for and keeps the bytes of the others as they came,
// to be taken by the next Feed without new bytes: thousands of tiny requests in one read are held
// as their bytes, not as an entry each.
TEST(ZmtpPeerStream, FeedTakesAtMostTheRequestsAskedForAndKeepsTheRestAsBytes) {
  PeerStream stream(kLimits);
  std::vector<std::string> messages;
  ASSERT_TRUE(stream.Feed(Handshake(), messages));
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += ZmtpPeer::Request(std::to_string(i));
  burst += ZmtpPeer::Request("last").substr(0, 5);  // and the beginning of one more
  // What the stream holds after each Feed: the bytes of the burst after the last request taken, no
  // more (no copy of what it took) and no less.
  auto left = [&] {
    std::size_t taken = 0;
    for (const auto& m : messages) taken += ZmtpPeer::Request(m).size();
    return burst.size() - taken;
  };
  ASSERT_TRUE(stream.Feed(burst, messages, 8));
  EXPECT_EQ(messages.size(), 8u);
  EXPECT_TRUE(stream.MoreToTake());
  EXPECT_EQ(stream.Held(), left());
  std::size_t feeds = 1;
  while (stream.MoreToTake()) {
    const std::size_t before = messages.size();
    ASSERT_TRUE(stream.Feed({}, messages, 8));
    ASSERT_LE(messages.size() - before, 8u);
    if (stream.MoreToTake()) {
      ASSERT_EQ(stream.Held(), left()) << "after " << messages.size() << " requests";
    }
    ++feeds;
  }
  ASSERT_EQ(messages.size(), 1000u);
  EXPECT_LE(feeds, 126u) << "each Feed takes 8 (the last one may find only the beginning of a request)";
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(messages[static_cast<std::size_t>(i)], std::to_string(i));
  EXPECT_TRUE(stream.InRequest()) << "the beginning of the next request is kept";
  EXPECT_EQ(stream.Held(), 3u) << "the request begun (its delimiter read): its body's frame header and first byte";
  ASSERT_TRUE(stream.Feed(ZmtpPeer::Request("last").substr(5), messages, 8));
  EXPECT_EQ(messages.back(), "last");
  EXPECT_EQ(stream.Held(), 0u);
}

// A request body whose room the server granted is assembled in one block of the size its header
// announced (taken once, handed over as the request): the requests, what the stream holds and what
// it still lacks are those of a stream that keeps the bytes as they come, however the bytes are cut,
// with heartbeats between requests, a limit on the requests a Feed takes, and the room taken back
// partway (the bytes go back among those kept).
TEST(ZmtpPeerStream, ABodyWhoseRoomIsGrantedIsAssembledInOneBlockOfItsAnnouncedSize) {
  std::string traffic = Handshake();
  std::vector<std::string> sent;
  for (const std::size_t size : {0u, 40u, 255u, 256u, 999u, 5u, 1000u, 300u}) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + size) % 26);
    sent.push_back(body);
    traffic += ZmtpPeer::Request(body);
    if (size == 255) traffic += ZmtpPeer::Frame(std::string("\x04PING\x00\x10", 7), false, true);
  }
  struct Case {
    std::size_t piece;     // the bytes of each Feed
    std::size_t most;      // the requests a Feed takes
    std::size_t giveBack;  // the room is taken back every that many Feeds (0: never)
  };
  for (const Case k : {Case{1, 8, 0}, Case{7, 8, 5}, Case{64, 1, 0}, Case{333, 2, 3}, Case{1000, 8, 2},
                       Case{4096, 1, 0}}) {
    SCOPED_TRACE(::testing::Message() << k.piece << " bytes a Feed, at most " << k.most << " requests, back every "
                                      << k.giveBack);
    PeerStream reserved(kLimits), kept(kLimits);
    std::vector<std::string> fromReserved, fromKept;
    std::size_t feeds = 0, blocks = 0;
    for (std::size_t at = 0; at < traffic.size() || reserved.MoreToTake() || kept.MoreToTake(); at += k.piece) {
      const std::string_view bytes = at < traffic.size() ? std::string_view(traffic).substr(at, k.piece) : "";
      reserved.ReserveBody();
      if (const std::size_t whole = reserved.Held() + reserved.Announced(); reserved.BodyCapacity() > 0) {
        ++blocks;
        ASSERT_GE(reserved.BodyCapacity(), whole - 2 - (whole > 255 + 2 ? 7 : 0)) << "the body's block at once";
        ASSERT_LE(reserved.BodyCapacity(), std::max<std::size_t>(whole, 30)) << "no more than its size";
      }
      if (k.giveBack > 0 && ++feeds % k.giveBack == 0) reserved.GiveBackBody();
      ASSERT_TRUE(reserved.Feed(bytes, fromReserved, k.most)) << reserved.Refusal();
      ASSERT_TRUE(kept.Feed(bytes, fromKept, k.most)) << kept.Refusal();
      ASSERT_EQ(reserved.Held(), kept.Held()) << "at byte " << at;
      ASSERT_EQ(reserved.Announced(), kept.Announced()) << "at byte " << at;
      ASSERT_EQ(reserved.InRequest(), kept.InRequest()) << "at byte " << at;
      ASSERT_EQ(reserved.AwaitsBytes(), kept.AwaitsBytes()) << "at byte " << at;
      ASSERT_EQ(reserved.FramesRead(), kept.FramesRead()) << "at byte " << at;
      ASSERT_EQ(reserved.UnitsRead(), kept.UnitsRead()) << "at byte " << at;
      ASSERT_EQ(reserved.TakePong(), kept.TakePong()) << "at byte " << at;
      ASSERT_EQ(fromReserved.size(), fromKept.size()) << "at byte " << at;
    }
    EXPECT_EQ(fromReserved, sent);
    EXPECT_EQ(fromKept, sent);
    EXPECT_EQ(reserved.Held(), 0u);
    EXPECT_EQ(reserved.BodyCapacity(), 0u);
    if (k.piece < 1000) {
      EXPECT_GT(blocks, 0u) << "no body was assembled in its own block";
    }
  }
}

TEST(ZmtpPeerStream, TheServersHelloIsAGreetingAndAReadyOfARouter) {
  const std::string& hello = juv::wyv::rr::zmtp::ServerHello();
  ASSERT_GT(hello.size(), 64u);
  EXPECT_EQ(static_cast<unsigned char>(hello[0]), 0xffu);
  EXPECT_EQ(hello[10], 3);
  EXPECT_EQ(hello[11], 1) << "version 3.1: the server may send PING";
  EXPECT_EQ(hello.substr(12, 4), "NULL");
  EXPECT_NE(hello.find("Socket-Type"), std::string::npos);
  EXPECT_EQ(hello.substr(hello.size() - 6), "ROUTER");
  // A PING with neither time-to-live nor context; a reply behind its delimiter.
  EXPECT_EQ(juv::wyv::rr::zmtp::PingCommand(), ZmtpPeer::Frame(std::string("\x04PING\0\0", 7), false, true));
  for (std::size_t size : {0u, 255u, 256u, 70000u}) {
    const std::string body(size, 'r');
    EXPECT_EQ(juv::wyv::rr::zmtp::ReplyHead(size) + body, ZmtpPeer::Request(body)) << size;
  }
}

}  // namespace
}  // namespace vorn_zmtp_test
