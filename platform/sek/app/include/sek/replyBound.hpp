// A command's reply held to the bound the request/reply server holds every reply to
// (juv::wyv::rr::Server::kMaxQueuedReplyBytes: 1048576 bytes with its frames), so that a command
// whose reply would not fit stops building it there, rather than building it whole for the server
// to replace with its error.
//
// ReplyBytes counts a reply text as the server sends it: the message's frames (the empty delimiter
// and the body's header), the envelope {"v":1,"id":<id>,"reply":"<text>"} with the shortest id (one
// digit), and the text quoted as JSON: a quote, a backslash and \b \f \n \r \t take two bytes, the
// other bytes below 0x20 six, every other byte one. A byte that is not part of well-formed UTF-8
// counts one, where the server sends the three of U+FFFD, and a longer id takes more: the count is
// never above the server's, so a reply it finds past the bound is past the server's bound too (the
// few the count lets through and the server does not get the server's own error).
//
// BoundedReply builds a reply piece by piece: Append adds its pieces only when the reply stays
// within the bound with all of them (a reply of exactly the bound fits). BoundedReplyStream is a
// std::ostream over one: a write that does not fit throws ReplyTooLarge out of the write.
//
// ReplyTooLarge is the error that answers such a request, in place of the reply: the text
// "reply of more than 1048576 bytes exceeds the bound of 1048576 (<what>)", where <what> says how far
// the command got (GetConfig: "stopped at key 58255 of 80000", "the whole configuration"). The
// server sends it as an error of kind "server", as it sends its own "reply of <n> bytes exceeds the
// bound of 1048576", so that a client learns the same from both (juv::wyv::rr::RemoteException).
//
// Threads: a BoundedReply and its stream belong to one thread; ReplyBytes from any thread.
#pragma once

#include "wyv/rr/server.hpp"

#include <cstddef>
#include <initializer_list>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>

namespace sek {

inline constexpr std::size_t kReplyBoundBytes = juv::wyv::rr::Server::kMaxQueuedReplyBytes;

// The bytes the server sends for a reply of this text (see above).
std::size_t ReplyBytes(std::string_view text);

class ReplyTooLarge : public std::runtime_error {
 public:
  // what: how far the command got; the error's text is "reply of more than <bound> bytes exceeds
  // the bound of <bound> (<what>)".
  explicit ReplyTooLarge(std::string_view what, std::size_t bound = kReplyBoundBytes);
};

class BoundedReply {
 public:
  explicit BoundedReply(std::size_t bound = kReplyBoundBytes) : m_bound(bound) {}

  // Appends the pieces when the reply with all of them has at most the bound's bytes; otherwise
  // appends nothing and returns false.
  bool Append(std::initializer_list<std::string_view> pieces);
  bool Append(std::string_view piece) { return Append({piece}); }

  // The reply's bytes as ReplyBytes counts them; counting allocates nothing.
  std::size_t Bytes() const noexcept;
  std::size_t Bound() const noexcept { return m_bound; }
  const std::string& Text() const noexcept { return m_text; }
  std::string Take() noexcept { return std::move(m_text); }

 private:
  std::size_t m_bound;
  std::string m_text;
  std::size_t m_quoted = 0;  // the text's bytes as JSON quotes them, without the quotes
};

// Writes append to the reply; a write that does not fit throws ReplyTooLarge(what) (the stream's
// exception mask lets it through), leaving the reply as it was before the write.
class BoundedReplyStream : public std::ostream {
 public:
  BoundedReplyStream(BoundedReply& reply, std::string what);

 private:
  class Buffer : public std::streambuf {
   public:
    Buffer(BoundedReply& reply, std::string what) : m_reply(reply), m_what(std::move(what)) {}

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    BoundedReply& m_reply;
    std::string m_what;
  };
  Buffer m_buffer;
};

}  // namespace sek
