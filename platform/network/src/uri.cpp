#include "network/uri.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace network {

uri::uri(const std::string& text) : m_text(text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    throw uri_syntax_error("Malformed URI '" + text + "': " + parsed.error().message());
  }
  const boost::urls::url_view& u = *parsed;
  m_scheme = std::string(u.scheme());
  m_hasAuthority = u.has_authority();
  if (u.has_userinfo()) m_userInfo = std::string(u.userinfo());
  m_host = std::string(u.encoded_host());
  m_port = std::string(u.port());
  m_path = std::string(u.path());
  m_hasQuery = u.has_query();
  if (m_hasQuery) m_query = std::string(u.query());
  m_hasFragment = u.has_fragment();
  if (m_hasFragment) m_fragment = std::string(u.fragment());
}

}  // namespace network
