#include "wyv/rr/zmtp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace juv::wyv::rr::zmtp {
namespace {

constexpr unsigned char kMore = 0x01;
constexpr unsigned char kLong = 0x02;
constexpr unsigned char kCommand = 0x04;
constexpr std::size_t kMechanismOffset = 12;
constexpr std::size_t kMechanismBytes = 20;

std::uint8_t Byte(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

std::uint64_t BigEndian(std::string_view s, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | Byte(s, at + i);
  return v;
}

void AppendBigEndian(std::string& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A command's body: its name (one length byte, then the name) and its data.
std::string CommandBody(std::string_view name, std::string_view data) {
  std::string body(1, static_cast<char>(name.size()));
  body.append(name);
  body.append(data);
  return body;
}

// The names ZMTP defines (its mechanisms, socket types and commands): a refusal names one of these
// as the peer gave it; any other name is refused as an unknown one, whatever it was.
constexpr std::string_view kMechanisms[] = {"NULL", "PLAIN", "CURVE", "GSSAPI"};
constexpr std::string_view kSocketTypes[] = {"PAIR",   "PUB",    "SUB",    "REQ",   "REP",  "DEALER",
                                             "ROUTER", "PULL",   "PUSH",   "XPUB",  "XSUB", "CLIENT",
                                             "SERVER", "RADIO",  "DISH",   "GATHER", "SCATTER", "PEER",
                                             "CHANNEL"};
constexpr std::string_view kCommands[] = {"READY",  "ERROR", "PING",     "PONG",    "SUBSCRIBE", "CANCEL",
                                          "HELLO",  "WELCOME", "INITIATE", "MESSAGE", "JOIN",   "LEAVE"};

template <std::size_t N>
bool Defined(const std::string_view (&names)[N], std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

}  // namespace

const std::string& ServerHello() {
  static const std::string hello = [] {
    std::string greeting(kGreetingBytes, '\0');
    greeting[0] = static_cast<char>(0xff);
    greeting[8] = 0x01;
    greeting[9] = 0x7f;
    greeting[10] = 3;  // version 3.1: the server sends PING to a silent peer of 3.1 or later
    greeting[11] = 1;
    std::memcpy(&greeting[kMechanismOffset], "NULL", 4);
    std::string properties;
    const std::string_view name = "Socket-Type", value = "ROUTER";
    properties.push_back(static_cast<char>(name.size()));
    properties.append(name);
    AppendBigEndian(properties, value.size(), 4);
    properties.append(value);
    AppendFrame(greeting, CommandBody("READY", properties), false, true);
    return greeting;
  }();
  return hello;
}

void AppendFrame(std::string& out, std::string_view body, bool more, bool command) {
  const bool isLong = body.size() > 255;
  out.push_back(static_cast<char>((more ? kMore : 0) | (isLong ? kLong : 0) | (command ? kCommand : 0)));
  AppendBigEndian(out, body.size(), isLong ? 8 : 1);
  out.append(body);
}

std::string ReplyHead(std::size_t bodyBytes) {
  std::string head;
  head.reserve(11);
  AppendFrame(head, {}, true);
  const bool isLong = bodyBytes > 255;
  head.push_back(static_cast<char>(isLong ? kLong : 0));
  AppendBigEndian(head, bodyBytes, isLong ? 8 : 1);
  return head;
}

std::size_t ReplyHeadBytes(std::size_t bodyBytes) noexcept {
  // The empty delimiter's flags and size, then the body's flags and its size in one byte or eight.
  return 2 + 1 + (bodyBytes > 255 ? 8 : 1);
}

const std::string& PingCommand() {
  static const std::string ping = [] {
    std::string frame;
    AppendFrame(frame, CommandBody("PING", std::string_view("\0\0", 2)), false, true);
    return frame;
  }();
  return ping;
}

bool PeerStream::Refuse(std::string why) {
  m_phase = Phase::kRefused;
  m_refusal = std::move(why);
  m_in.Release();
  std::string().swap(m_body);
  m_inBody = false;
  m_moreToTake = false;
  m_pong.clear();
  m_delimiterSeen = false;
  return false;
}

bool PeerStream::CheckGreeting(std::string_view g) {
  if (Byte(g, 0) != 0xff || (Byte(g, 9) & 0x01) == 0) return Refuse("not a ZeroMQ peer (no ZMTP signature)");
  if (Byte(g, 10) < 3) return Refuse(fmt::format("ZMTP version {} is not served (3 or later)", Byte(g, 10)));
  std::array<char, kMechanismBytes> null{};
  std::memcpy(null.data(), "NULL", 4);
  const std::string_view mechanism = g.substr(kMechanismOffset, kMechanismBytes);
  if (mechanism != std::string_view(null.data(), null.size())) {
    const std::string_view name = mechanism.substr(0, mechanism.find('\0'));
    if (!Defined(kMechanisms, name)) return Refuse("an unknown mechanism is not served (NULL only)");
    return Refuse(fmt::format("security mechanism '{}' is not served (NULL only)", name));
  }
  m_heartbeats = Byte(g, 10) > 3 || Byte(g, 11) >= 1;
  return true;
}

bool PeerStream::TakeCommand(std::string_view body) {
  if (body.empty() || Byte(body, 0) + 1u > body.size()) return Refuse("a malformed command");
  const std::string_view name = body.substr(1, Byte(body, 0));
  const std::string_view data = body.substr(1 + name.size());
  if (m_phase == Phase::kHandshake) {
    if (name == "ERROR") return Refuse("the peer sent an ERROR command");
    if (name != "READY") {
      if (!Defined(kCommands, name)) return Refuse("an unknown command before READY");
      return Refuse(fmt::format("a '{}' command before READY", name));
    }
    std::string socketType;
    bool typeSeen = false;
    for (std::size_t at = 0; at < data.size();) {
      const std::size_t nameLength = Byte(data, at);
      if (at + 1 + nameLength + 4 > data.size()) return Refuse("a malformed READY command");
      const std::string_view property = data.substr(at + 1, nameLength);
      const std::uint64_t valueLength = BigEndian(data, at + 1 + nameLength, 4);
      at += 1 + nameLength + 4;
      if (valueLength > data.size() - at) return Refuse("a malformed READY command");
      const std::string_view value = data.substr(at, valueLength);
      at += valueLength;
      std::string lower(property);
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower == "socket-type") {
        socketType = value;
        typeSeen = true;
      }
    }
    if (!typeSeen) return Refuse("READY names no socket type");
    if (socketType != "DEALER" && socketType != "REQ") {
      if (!Defined(kSocketTypes, socketType)) return Refuse("an unknown socket type cannot talk to a ROUTER (DEALER or REQ)");
      return Refuse(fmt::format("a {} socket cannot talk to a ROUTER (DEALER or REQ)", socketType));
    }
    m_phase = Phase::kTraffic;
    return true;
  }
  if (name == "PING" && data.size() >= 2) {
    // One PONG is owed however many PINGs came: the last one's, its context cut.
    m_pong.clear();
    AppendFrame(m_pong, CommandBody("PONG", data.substr(2, kMaxPongContext)), false, true);
  }
  return true;  // other commands (PONG, a later READY, SUBSCRIBE, ...) mean nothing to a ROUTER
}

std::string PeerStream::TakePong() { return std::exchange(m_pong, std::string()); }

bool PeerStream::Feed(std::string_view bytes, std::vector<std::string>& requests, std::size_t maxRequests) {
  if (m_phase == Phase::kRefused) return false;
  m_moreToTake = false;
  std::size_t taken = 0;
  // A body assembled in its own block takes what it lacks first.
  if (m_inBody && !TakeBody(bytes, requests, taken)) return true;
  // Bytes are read where they lie; only what a frame begun earlier lacks is copied to it (first up to
  // its header, which is checked before any of its body is kept, then its body), and what is left of
  // the bytes at the end (a frame begun, or what was not taken).
  while (!m_in.Empty()) {
    const std::size_t wanted = std::min(Wanted(), bytes.size());
    m_in.Append(bytes.substr(0, wanted));
    bytes.remove_prefix(wanted);
    std::size_t pos = 0;
    if (!Take(m_in.View(), requests, maxRequests, taken, pos)) return false;
    m_in.Consume(pos);
    if (m_moreToTake) {
      m_in.Append(bytes);
      return true;
    }
    if (m_in.Empty() || bytes.empty()) break;  // done with what was kept, or it waits for more bytes
  }
  if (bytes.empty()) return true;
  std::size_t pos = 0;
  if (!Take(bytes, requests, maxRequests, taken, pos)) return false;
  m_in.Append(bytes.substr(pos));
  return true;
}

bool PeerStream::TakeBody(std::string_view& bytes, std::vector<std::string>& requests, std::size_t& taken) {
  const std::size_t n = std::min(m_bodyBytes - m_body.size(), bytes.size());
  m_body.append(bytes.data(), n);
  bytes.remove_prefix(n);
  if (m_body.size() < m_bodyBytes) return false;
  requests.push_back(std::exchange(m_body, std::string()));
  m_inBody = false;
  m_bodyBytes = 0;
  m_delimiterSeen = false;
  ++m_units;
  ++m_frames;
  ++m_requestFrames;
  ++taken;
  return true;
}

void PeerStream::ReserveBody() {
  if (m_phase != Phase::kTraffic || m_inBody || !m_delimiterSeen || m_moreToTake || m_in.Empty()) return;
  const std::string_view in = m_in.View();
  if ((Byte(in, 0) & kCommand) != 0) return;
  const std::size_t headerBytes = (Byte(in, 0) & kLong) != 0 ? 9 : 2;
  if (in.size() < headerBytes) return;
  // Take checked the size against the limit when the header was whole.
  const std::uint64_t size = headerBytes == 9 ? BigEndian(in, 1, 8) : Byte(in, 1);
  if (size > m_limits.maxMessageBytes || in.size() - headerBytes >= size) return;
  m_body.reserve(static_cast<std::size_t>(size));
  m_body.append(in.substr(headerBytes));
  m_bodyBytes = static_cast<std::size_t>(size);
  m_bodyHeadBytes = headerBytes;
  std::memcpy(m_bodyHead.data(), in.data(), headerBytes);
  m_inBody = true;
  m_in.Release();
}

void PeerStream::GiveBackBody() {
  if (!m_inBody) return;
  // Its header and what came of it, kept as any frame begun: its room grows with what comes.
  ByteBuffer kept;
  kept.Append(std::string_view(m_bodyHead.data(), m_bodyHeadBytes));
  kept.Append(m_body);
  m_in = std::move(kept);
  std::string().swap(m_body);
  m_inBody = false;
  m_bodyBytes = 0;
}

std::size_t PeerStream::Announced() const {
  if (m_phase != Phase::kTraffic || m_moreToTake) return 0;
  if (m_inBody) return m_bodyBytes - m_body.size();
  const std::string_view in = m_in.View();
  if (in.size() < 2 || in.size() < ((Byte(in, 0) & kLong) != 0 ? 9u : 2u)) return 0;
  return Wanted();
}

std::size_t PeerStream::Wanted() const {
  const std::string_view in = m_in.View();
  if (m_phase == Phase::kGreeting) return in.size() < kGreetingBytes ? kGreetingBytes - in.size() : 0;
  if (in.size() < 2) return 2 - in.size();
  const std::size_t headerBytes = (Byte(in, 0) & kLong) != 0 ? 9 : 2;
  if (in.size() < headerBytes) return headerBytes - in.size();
  const std::uint64_t size = headerBytes == 9 ? BigEndian(in, 1, 8) : Byte(in, 1);
  // A size beyond every limit is refused by Take before anything of its body is wanted.
  const std::uint64_t frame = headerBytes + std::min<std::uint64_t>(size, m_limits.maxMessageBytes + 1);
  return frame > in.size() ? static_cast<std::size_t>(frame - in.size()) : 0;
}

bool PeerStream::Take(std::string_view all, std::vector<std::string>& requests, std::size_t maxRequests,
                      std::size_t& taken, std::size_t& pos) {
  for (;;) {
    if (taken >= maxRequests) {
      m_moreToTake = pos < all.size();
      break;
    }
    const std::string_view in = all.substr(pos);
    if (m_phase == Phase::kGreeting) {
      if (in.size() < kGreetingBytes) break;
      if (!CheckGreeting(in.substr(0, kGreetingBytes))) return false;
      pos += kGreetingBytes;
      m_phase = Phase::kHandshake;
      continue;
    }
    if (in.size() < 2) break;
    const std::uint8_t flags = Byte(in, 0);
    // The flags in decimal: a reason's numbers do not make a reason of their own.
    if ((flags & ~(kMore | kLong | kCommand)) != 0) return Refuse(fmt::format("a frame with flags {}", flags));
    const bool command = (flags & kCommand) != 0;
    const bool more = (flags & kMore) != 0;
    const std::size_t headerBytes = (flags & kLong) != 0 ? 9 : 2;
    if (in.size() < headerBytes) break;
    const std::uint64_t size = headerBytes == 9 ? BigEndian(in, 1, 8) : Byte(in, 1);
    // The form and the limits are checked on the header: a body that breaks them is never kept.
    if (command) {
      if (m_delimiterSeen) return Refuse("a command frame inside a message");
      if (more) return Refuse("a command frame marked as continued");
      if (size > m_limits.maxCommandBytes) {
        return Refuse(fmt::format("a command of {} bytes (at most {})", size, m_limits.maxCommandBytes));
      }
    } else {
      if (m_phase == Phase::kHandshake) return Refuse("a message before READY");
      if (!m_delimiterSeen) {
        if (size != 0 || !more) {
          return Refuse("a message that does not begin with an empty delimiter frame (as REQ and DEALER send)");
        }
        m_delimiterSeen = true;
        ++m_requestFrames;
        ++m_frames;
        pos += headerBytes;
        continue;
      }
      if (size > m_limits.maxMessageBytes) {
        return Refuse(fmt::format("a message of more than {} bytes", m_limits.maxMessageBytes));
      }
      if (more) return Refuse("a message of more than 2 frames");
    }
    if (in.size() - headerBytes < size) break;
    const std::string_view body = in.substr(headerBytes, size);
    pos += headerBytes + size;
    ++m_units;
    ++m_frames;
    if (command) {
      if (!TakeCommand(body)) return false;
      continue;
    }
    ++m_requestFrames;
    requests.emplace_back(body);
    ++taken;
    m_delimiterSeen = false;
  }
  return true;
}

}  // namespace juv::wyv::rr::zmtp
