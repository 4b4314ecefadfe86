// URIs of data points and middleware endpoints ("pyk.pesk:///juv/cs/vorn/mon/state",
// "dds.ps:///VORN_STATUS", "hmq.rr://127.0.0.1:14002/"), parsed by Boost.URL (RFC 3986).
//
// A uri is parsed once, at construction; a text that is not a URI reference with a scheme throws
// uri_syntax_error naming the text and what is wrong with it. The parts come back as texts, empty
// when the URI lacks them; string() gives back the text as it was given.
//
// Threads: a uri is an immutable value; copies may be used from any thread.
#pragma once

#include <stdexcept>
#include <string>

namespace network {

class uri_syntax_error : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class uri {
 public:
  uri() = default;
  explicit uri(const std::string& text);
  explicit uri(const char* text) : uri(std::string(text ? text : "")) {}

  const std::string& string() const noexcept { return m_text; }
  bool empty() const noexcept { return m_text.empty(); }

  const std::string& scheme() const noexcept { return m_scheme; }
  bool has_authority() const noexcept { return m_hasAuthority; }
  const std::string& user_info() const noexcept { return m_userInfo; }
  const std::string& host() const noexcept { return m_host; }
  const std::string& port() const noexcept { return m_port; }
  // The path with percent-escapes decoded.
  const std::string& path() const noexcept { return m_path; }
  const std::string& query() const noexcept { return m_query; }
  const std::string& fragment() const noexcept { return m_fragment; }
  bool has_query() const noexcept { return m_hasQuery; }
  bool has_fragment() const noexcept { return m_hasFragment; }

  friend bool operator==(const uri& a, const uri& b) noexcept { return a.m_text == b.m_text; }
  friend bool operator<(const uri& a, const uri& b) noexcept { return a.m_text < b.m_text; }

 private:
  std::string m_text;
  std::string m_scheme;
  bool m_hasAuthority = false;
  std::string m_userInfo;
  std::string m_host;
  std::string m_port;
  std::string m_path;
  bool m_hasQuery = false;
  std::string m_query;
  bool m_hasFragment = false;
  std::string m_fragment;
};

}  // namespace network
