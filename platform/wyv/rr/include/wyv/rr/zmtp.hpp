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
//     answered with PONG, others are ignored).
// A PING is owed one PONG, whose context is the PING's cut to kMaxPongContext bytes (as ZMTP 3.1
// allows); a PING that comes while a PONG is still owed replaces it, so a peer that floods PINGs
// is owed one small PONG, whatever it sent.
// A refused peer is to be disconnected: nothing it sends afterwards is read. What a PeerStream
// holds is at most the request being assembled plus the bytes of one frame header (Held()); the
// room it took for a large request is given back once that request is complete.
//
// Threads: one PeerStream belongs to one thread.
#pragma once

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

// A PING command without time-to-live or context (ZMTP 3.1): a peer's socket answers it with PONG.
const std::string& PingCommand();

struct Limits {
  std::size_t maxMessageBytes;  // the body of a request (its second frame)
  std::size_t maxCommandBytes;  // the body of one command frame
};

class PeerStream {
 public:
  explicit PeerStream(const Limits& limits) : m_limits(limits) {}

  // Takes the next bytes of the connection. Appends the body of every request completed by them to
  // `requests`. Returns false when the peer broke the protocol or a limit; Refusal() says how, and
  // the stream takes nothing more.
  bool Feed(std::string_view bytes, std::vector<std::string>& requests);
  // The PONG frame owed to the peer's last PING, handed over once; empty when none is owed.
  std::string TakePong();

  const std::string& Refusal() const noexcept { return m_refusal; }
  // Bytes kept: those of the request being assembled and of a frame not complete yet.
  std::size_t Held() const noexcept { return m_in.size(); }
  // After the handshake, a frame or a request has begun and is not complete yet.
  bool InMessage() const noexcept { return m_phase == Phase::kTraffic && (m_delimiterSeen || !m_in.empty()); }
  // The frames read whole so far (commands, delimiters, bodies): a frame begun after another ended
  // is another frame.
  std::uint64_t FramesRead() const noexcept { return m_frames; }
  // The greeting and READY were read: requests may follow.
  bool Ready() const noexcept { return m_phase == Phase::kTraffic; }
  // The peer announced ZMTP 3.1 or later, which knows PING and PONG.
  bool KnowsHeartbeats() const noexcept { return m_heartbeats; }

 private:
  enum class Phase { kGreeting, kHandshake, kTraffic, kRefused };

  bool Refuse(std::string why);
  bool CheckGreeting(std::string_view greeting);
  bool TakeCommand(std::string_view body);

  Limits m_limits;
  Phase m_phase = Phase::kGreeting;
  std::string m_in;                // bytes of an incomplete frame (or greeting) kept for the next Feed
  bool m_delimiterSeen = false;    // the request being assembled has its delimiter
  bool m_heartbeats = false;
  std::uint64_t m_frames = 0;
  std::string m_pong;              // the PONG owed, empty when none
  std::string m_refusal;
};

}  // namespace juv::wyv::rr::zmtp
