// The client: point URIs, typed handles and the client's own operations (pykPesk.hpp).
#include "pesk/pykPesk.hpp"

#include <algorithm>
#include <string>

namespace juv::pesk {

namespace detail {

std::string PathOf(const network::uri& uri) {
  // Throws on every call, so its return type is never used and each check below can rely on those
  // before it.
  auto fail = [&](const char* why) -> std::string {
    throw PykPeskException("Malformed pesk data point URI '" + uri.string() + "': " + why);
  };
  if (uri.scheme() != "pyk.pesk") fail("the scheme must be pyk.pesk");
  if (!uri.host().empty() || !uri.port().empty() || !uri.user_info().empty()) {
    fail("a data point URI names no host (pyk.pesk:///path)");
  }
  if (uri.has_query() || uri.has_fragment()) fail("a data point URI has no query or fragment");
  const std::string& path = uri.path();
  // Refuses "" and "/" alike, so the loop starts with at least one character after the slash.
  if (path.size() < 2 || path.front() != '/') fail("the path is empty");
  std::size_t start = 1;
  // The "<=" catches a trailing slash: for "/a/" (size 3) start becomes 3, and the empty segment
  // found there is refused; for "/a" start becomes 3 past size 2 and the loop ends.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string segment = path.substr(start, end - start);
    if (segment.empty()) fail("the path has an empty segment");
    // Needed because the character test below lets dots through; "a.b" stays valid.
    if (segment == "." || segment == "..") fail("the path has a '.' or '..' segment");
    for (char c : segment) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '.';
      if (!ok) fail("the path may hold only letters, digits, '_', '-', '.' and '/'");
    }
    start = end + 1;
  }
  return path;
}

void ThrowTypeError(const network::uri& uri, const std::string& stored, const char* wanted) {
  throw PykPeskTypeError("pesk data point '" + uri.string() + "' holds " + stored + ", not " + wanted);
}

void ThrowBadValue(const network::uri& uri, const PykPeskRecord& record) {
  throw PykPeskException("pesk data point '" + uri.string() + "': stored value '" + record.value +
                         "' is not a valid " + record.type);
}

}  // namespace detail

// An empty address selects DefaultAddress().
PykPesk::PykPesk(const std::string& address, std::chrono::milliseconds timeout)
    : m_connection(std::make_shared<detail::Connection>(address.empty() ? DefaultAddress() : address, timeout)) {}

PykPesk::~PykPesk() = default;

const std::string& PykPesk::GetAddress() const noexcept { return m_connection->Address(); }

PykPeskFailures PykPesk::GetFailures() const { return m_connection->GetFailures(); }

// PathOf runs first, so a malformed URI throws before the connection is asked.
bool PykPesk::DataPointExists(const network::uri& uri) { return m_connection->Exists(detail::PathOf(uri)); }

// The record is handed on without any check of its type or value here.
PykPeskRecord PykPesk::ReadRecord(const network::uri& uri) { return m_connection->Read(detail::PathOf(uri)); }

}  // namespace juv::pesk
