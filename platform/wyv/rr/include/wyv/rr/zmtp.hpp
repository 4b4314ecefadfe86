// The server's side of one ZeroMQ connection (ZMTP 3.0, NULL mechanism, as a ROUTER socket speaks
// it), read from the raw bytes of the connection, so that the server sees every frame header before
// the frame's body arrives and bounds what one peer makes it hold.
//
// A peer (a ZeroMQ DEALER or REQ socket) sends the 64-byte greeting, a READY command and then
// messages of data frames; the server answers with ServerHello() (its greeting and READY as a
// ROUTER) and with messages framed by AppendFrame. PeerStream checks, as the bytes come:
//   - the greeting (ZMTP 3 or later, NULL mechanism) and the READY command (socket type DEALER or
//     REQ; an ERROR command ends the connection);
//   - every message: at most Limits::maxFrames data frames and at most Limits::maxMessageBytes of
//     frame bodies in all, refused as soon as a frame header would pass either limit, before its
//     body is kept; commands after READY at most Limits::maxCommandBytes (PING is answered with
//     PONG, others are ignored).
// A refused peer is to be disconnected: nothing it sends afterwards is read. What a PeerStream
// holds is at most one message being assembled plus the bytes of one frame header.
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

// The server's greeting (version 3.0, NULL mechanism) followed by its READY command (Socket-Type
// ROUTER): all a new connection is sent before its replies.
const std::string& ServerHello();

// Appends one frame (a data frame, or a command frame when `command`) to `out`.
void AppendFrame(std::string& out, std::string_view body, bool more, bool command = false);

struct Limits {
  std::size_t maxMessageBytes;  // the bodies of all frames of one message
  std::size_t maxFrames;        // data frames of one message
  std::size_t maxCommandBytes;  // the body of one command frame
};

class PeerStream {
 public:
  explicit PeerStream(const Limits& limits) : m_limits(limits) {}

  // Takes the next bytes of the connection. Appends every message completed by them to `messages`
  // (its frames' bodies in order) and what must be sent back at once (PONG) to `answer`. Returns
  // false when the peer broke the protocol or a limit; Refusal() says how, and the stream takes
  // nothing more.
  bool Feed(std::string_view bytes, std::vector<std::vector<std::string>>& messages, std::string& answer);

  const std::string& Refusal() const noexcept { return m_refusal; }
  // Bytes kept: those of the message being assembled and of a frame not complete yet.
  std::size_t Held() const noexcept { return m_in.size() - m_pos + m_messageBytes; }

 private:
  enum class Phase { kGreeting, kHandshake, kTraffic, kRefused };

  bool Refuse(std::string why);
  bool CheckGreeting(std::string_view greeting);
  bool TakeCommand(std::string_view body, std::string& answer);

  Limits m_limits;
  Phase m_phase = Phase::kGreeting;
  std::string m_in;        // bytes not consumed yet, from m_pos
  std::size_t m_pos = 0;
  std::vector<std::string> m_frames;  // the message being assembled
  std::size_t m_messageBytes = 0;
  std::string m_refusal;
};

}  // namespace juv::wyv::rr::zmtp
