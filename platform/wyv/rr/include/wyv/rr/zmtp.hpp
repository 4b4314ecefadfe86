// The server's side of one ZeroMQ connection (ZMTP 3.x, NULL mechanism, as a ROUTER socket speaks
// it), read from the raw bytes of the connection, so that the server sees every frame header before
// the frame's body arrives and bounds what one peer makes it hold.
//
// A peer (a ZeroMQ DEALER or REQ socket) sends the 64-byte greeting, a READY command and then
// requests, each of two data frames: the empty delimiter and the request's body. The server
// answers with ServerHello() (its greeting and READY as a ROUTER) and with replies framed by
// AppendReply. PeerStream checks, as the bytes come:
//   - the greeting (ZMTP 3 or later, NULL mechanism) and the READY command (socket type DEALER or
//     REQ; an ERROR command ends the connection);
//   - every message: an empty first frame marked as continued (the delimiter), then one last frame
//     of at most Limits::maxMessageBytes, refused as soon as a frame header breaks the form or the
//     limit, before its body is kept; commands after READY at most Limits::maxCommandBytes (PING is
//     answered with PONG, others are ignored), between messages only: traffic is commands and whole
//     messages, and a command frame between a message's first and final frame is refused.
// A refusal names what the peer said only when the protocol defines it (a mechanism, socket type or
// command of ZMTP); any other name is "an unknown mechanism" (socket type, command), so that peers
// inventing names make one reason, not one each.
// A PING is owed one PONG, whose context is the PING's cut to kMaxPongContext bytes (as ZMTP 3.1
// allows); a PING that comes while a PONG is still owed replaces it, so a peer that floods PINGs
// is owed one small PONG, whatever it sent.
// A refused peer is to be disconnected: nothing it sends afterwards is read. Feed takes at most the
// number of requests it is asked for; the bytes after the last one it took are kept for the next
// Feed (MoreToTake), so that a peer sending thousands of tiny requests in one read costs the bytes it
// sent, not an entry per request. What a PeerStream holds is those bytes, or the request being
// assembled plus the bytes of one frame header (Held()); the room it took for a large request is
// given back once that request is complete. A request body whose room its caller granted whole
// (ReserveBody) is assembled from then on in a block of the size its header announced, taken once,
// which becomes the request handed over: its bytes are copied once from what was read, never moved
// as the block grows nor again when the request is complete. Without that, the bytes kept grow with
// what came (a size only announced takes nothing).
//
// Threads: one PeerStream belongs to one thread.
#pragma once

#include "wyv/rr/byteBuffer.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace juv::wyv::rr::zmtp {

inline constexpr std::size_t kGreetingBytes = 64;
// The most of a PING's context that its PONG carries back.
inline constexpr std::size_t kMaxPongContext = 16;

// The server's greeting (version 3.1, NULL mechanism) followed by its READY command (Socket-Type
// ROUTER): all a new connection is sent before its replies.
const std::string& ServerHello();

// Appends one frame (a data frame, or a command frame when `command`) to `out`.
void AppendFrame(std::string& out, std::string_view body, bool more, bool command = false);

// The bytes that go before a reply's body (the empty delimiter frame and the body's frame header),
// so that the body itself can be written from where it lies.
std::string ReplyHead(std::size_t bodyBytes);
// How many bytes ReplyHead makes, without making them.
std::size_t ReplyHeadBytes(std::size_t bodyBytes) noexcept;

// A PING command without time-to-live or context (ZMTP 3.1): a peer's socket answers it with PONG.
const std::string& PingCommand();

struct Limits {
  std::size_t maxMessageBytes;  // the body of a request (its second frame)
  std::size_t maxCommandBytes;  // the body of one command frame
};

class PeerStream {
 public:
  explicit PeerStream(const Limits& limits) : m_limits(limits) {}

  static constexpr std::size_t kAnyNumber = ~std::size_t{0};

  // Takes the next bytes of the connection (none: goes on with the bytes kept). Appends the body of
  // every request completed by them to `requests`, at most maxRequests of them: the bytes after the
  // last one are kept (MoreToTake). Returns false when the peer broke the protocol or a limit;
  // Refusal() says how, and the stream takes nothing more.
  bool Feed(std::string_view bytes, std::vector<std::string>& requests, std::size_t maxRequests = kAnyNumber);
  // Feed stopped at maxRequests: the bytes kept may hold whole frames, to be taken by the next Feed.
  bool MoreToTake() const noexcept { return m_moreToTake; }
  // The PONG frame owed to the peer's last PING, handed over once; empty when none is owed.
  std::string TakePong();

  const std::string& Refusal() const noexcept { return m_refusal; }
  // Bytes kept: those of the request being assembled and of a frame not complete yet.
  std::size_t Held() const noexcept { return m_in.Size() + (m_inBody ? m_bodyHeadBytes + m_body.size() : 0); }
  // The room of the request body being read is its own, to its end (the caller granted it): it is
  // assembled from now on in a block of the size its header announced, the bytes kept so far moved
  // there once. Nothing when no request body has begun, or its header is not whole yet.
  void ReserveBody();
  // The room ReserveBody was given is taken back: the bytes of the body that came go back among the
  // bytes kept, which grow with what comes, and its block is freed.
  void GiveBackBody();
  // What the request body being assembled in a block of its own has allocated (0: none).
  std::size_t BodyCapacity() const noexcept { return m_inBody ? m_body.capacity() : 0; }
  // After the handshake, a command or a request has begun and is not complete yet (or bytes are
  // kept that were not taken).
  bool InMessage() const noexcept { return m_phase == Phase::kTraffic && (m_delimiterSeen || Held() > 0); }
  // After the handshake, a command or a request has begun and waits for more of the peer's bytes (not
  // for a Feed to take what was kept: MoreToTake).
  bool AwaitsBytes() const noexcept { return InMessage() && !m_moreToTake; }
  // After the handshake, a request has begun and is not complete yet: its delimiter was read, or the
  // frame begun is a data frame.
  bool InRequest() const noexcept {
    return m_phase == Phase::kTraffic && (m_delimiterSeen || (!m_in.Empty() && (m_in.View()[0] & 0x04) == 0));
  }
  // The units read whole so far: commands, and requests from their first frame to their last. A
  // unit begun after another ended is another unit.
  std::uint64_t UnitsRead() const noexcept { return m_units; }
  // The data frames read whole so far (the delimiters and bodies of requests; commands left out).
  std::uint64_t RequestFramesRead() const noexcept { return m_requestFrames; }
  // The frames read whole so far, commands and data: the number of the frame being read.
  std::uint64_t FramesRead() const noexcept { return m_frames; }
  // The bytes the frame being read still lacks, as its header announced them (0 until its header is
  // whole, and while whole frames are kept to be taken): what the stream will hold once it is whole
  // is Held() and these.
  std::size_t Announced() const;
  // The greeting and READY were read: requests may follow.
  bool Ready() const noexcept { return m_phase == Phase::kTraffic; }
  // The peer announced ZMTP 3.1 or later, which knows PING and PONG.
  bool KnowsHeartbeats() const noexcept { return m_heartbeats; }

 private:
  enum class Phase { kGreeting, kHandshake, kTraffic, kRefused };

  bool Refuse(std::string why);
  bool CheckGreeting(std::string_view greeting);
  bool TakeCommand(std::string_view body);
  // Takes the frames of `all` from its start: advances `pos` past them, appends the requests they
  // complete (counting them in `taken`, at most maxRequests); false when the peer is refused.
  bool Take(std::string_view all, std::vector<std::string>& requests, std::size_t maxRequests, std::size_t& taken,
            std::size_t& pos);
  // The bytes the frame (or greeting) begun in the bytes kept still lacks to show its next part: its
  // header, then its body; 0 when the bytes kept hold a whole frame or more.
  std::size_t Wanted() const;
  // Takes what the body assembled in its own block lacks from the front of `bytes`; when it is whole,
  // hands it over as a request. False while it still lacks bytes.
  bool TakeBody(std::string_view& bytes, std::vector<std::string>& requests, std::size_t& taken);

  Limits m_limits;
  Phase m_phase = Phase::kGreeting;
  ByteBuffer m_in;                 // bytes kept for the next Feed: an incomplete frame (or greeting),
                                   // or what was not taken
  std::string m_body;              // a request body assembled in a block of its own (ReserveBody)
  std::size_t m_bodyBytes = 0;     // its size, as its header announced it
  std::array<char, 9> m_bodyHead{};  // its frame header
  std::size_t m_bodyHeadBytes = 0;
  bool m_inBody = false;           // m_body is being assembled (m_in is empty meanwhile)
  bool m_delimiterSeen = false;    // the request being assembled has its delimiter
  bool m_heartbeats = false;
  bool m_moreToTake = false;
  std::uint64_t m_units = 0;
  std::uint64_t m_requestFrames = 0;
  std::uint64_t m_frames = 0;
  std::string m_pong;              // the PONG owed, empty when none
  std::string m_refusal;
};

}  // namespace juv::wyv::rr::zmtp
