#include "sek/replyBound.hpp"

#include "wyv/rr/envelope.hpp"
#include "wyv/rr/zmtp.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace sek {

namespace {

// The bytes JSON's quoting gives each byte of a text (nlohmann::json's dump, as the envelope writes
// a reply): two for the quote, the backslash and the five controls with a short escape, six for the
// other controls (\u00NN), one for everything else.
constexpr std::array<std::uint8_t, 256> kQuotedWidth = [] {
  std::array<std::uint8_t, 256> width{};
  for (std::size_t c = 0; c < width.size(); ++c) width[c] = c < 0x20 ? 6 : 1;
  for (const unsigned char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) width[c] = 2;
  return width;
}();

std::size_t QuotedBytes(std::string_view text) noexcept {
  std::size_t bytes = 0;
  for (const char c : text) bytes += kQuotedWidth[static_cast<unsigned char>(c)];
  return bytes;
}

// The envelope's bytes around the quoted text with a one-digit id: {"v":1,"id":1,"reply":""}. Made
// once, when the library is loaded, so that counting a reply never allocates.
const std::size_t kEnvelopeBytes = juv::wyv::rr::envelope::EncodeReply(1, "").size();

std::size_t MessageBytes(std::size_t quoted) noexcept {
  const std::size_t body = kEnvelopeBytes + quoted;
  return juv::wyv::rr::zmtp::ReplyHeadBytes(body) + body;
}

}  // namespace

std::size_t ReplyBytes(std::string_view text) { return MessageBytes(QuotedBytes(text)); }

ReplyTooLarge::ReplyTooLarge(std::string_view what, std::size_t bound)
    : std::runtime_error(fmt::format("reply of more than {0} bytes exceeds the bound of {0} ({1})", bound, what)) {}

bool BoundedReply::Append(std::initializer_list<std::string_view> pieces) {
  std::size_t quoted = m_quoted;
  for (const auto piece : pieces) quoted += QuotedBytes(piece);
  if (MessageBytes(quoted) > m_bound) return false;
  for (const auto piece : pieces) m_text.append(piece);
  m_quoted = quoted;
  return true;
}

std::size_t BoundedReply::Bytes() const noexcept { return MessageBytes(m_quoted); }

BoundedReplyStream::BoundedReplyStream(BoundedReply& reply, std::string what)
    : std::ostream(nullptr), m_buffer(reply, std::move(what)) {
  rdbuf(&m_buffer);
  exceptions(std::ios::badbit);
}

BoundedReplyStream::Buffer::int_type BoundedReplyStream::Buffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char byte = traits_type::to_char_type(c);
  xsputn(&byte, 1);
  return c;
}

std::streamsize BoundedReplyStream::Buffer::xsputn(const char* s, std::streamsize n) {
  if (!m_reply.Append(std::string_view(s, static_cast<std::size_t>(n)))) throw ReplyTooLarge(m_what, m_reply.Bound());
  return n;
}

}  // namespace sek
