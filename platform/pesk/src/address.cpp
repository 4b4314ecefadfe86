// Database addresses: the backend an address names, the built-in file, and how an address is shown
// (address.hpp).
#include "address.hpp"

#include "pesk/pykPesk.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace juv::pesk {
namespace detail {

namespace {

// The spans of the address's parameters, from `first` on, whose values are not shown: each '?',
// '&' or '#' may begin one, whose value runs to the next '&'. Only the values of the parameters that
// name where the password is, and the user, are shown; any other (password=, which no backend
// takes, under any spelling) is not.
void HideParameters(const std::string& address, std::size_t first,
                    std::vector<std::pair<std::size_t, std::size_t>>& hidden) {
  static constexpr std::string_view kShownKeys[] = {"user", "password_env", "password_file"};
  for (std::size_t item = first; item != std::string::npos; item = address.find_first_of("?&#", item + 1)) {
    const std::size_t end = std::min(address.find('&', item + 1), address.size());
    const std::size_t eq = address.find('=', item + 1);
    if (eq == std::string::npos || eq >= end || eq + 1 == end) continue;
    const std::string_view key(address.data() + item + 1, eq - item - 1);
    if (key.find_first_of("?#") != std::string_view::npos) continue;  // a later start reads it
    if (std::find(std::begin(kShownKeys), std::end(kShownKeys), key) != std::end(kShownKeys)) continue;
    hidden.emplace_back(eq + 1, end);
  }
}

// The text with each span replaced by "***"; overlapping spans become one.
std::string WithHidden(const std::string& text, std::vector<std::pair<std::size_t, std::size_t>> hidden) {
  std::sort(hidden.begin(), hidden.end());
  std::string shown;
  std::size_t next = 0;
  for (std::size_t i = 0; i < hidden.size();) {
    const std::size_t first = hidden[i].first;
    std::size_t last = hidden[i].second;
    for (++i; i < hidden.size() && hidden[i].first <= last; ++i) last = std::max(last, hidden[i].second);
    shown.append(text, next, first - next).append("***");
    next = last;
  }
  return shown.append(text, next);
}

}  // namespace

std::string Masked(const std::string& address) {
  const std::size_t scheme = address.find("://");
  if (scheme == std::string::npos) return address;  // a file path: its '@', '?' and '#' are its name's
  const std::size_t start = scheme + 3;
  // The spans to hide, [first, last).
  std::vector<std::pair<std::size_t, std::size_t>> hidden;
  if (address.rfind("sqlite://", 0) == 0) {
    // A file's name may hold an '@' of its own, so no credentials; a query or a fragment (refused:
    // a SQLite address takes none) is masked as a network address's parameters.
    HideParameters(address, address.find_first_of("?#", start), hidden);
    return WithHidden(address, std::move(hidden));
  }
  // Under both readings of an address whose parts hold the characters that end them: what hides a
  // secret under either reading is hidden. The credentials end at the last '@' (as the backend reads
  // them): the password after the first ':', a user part without one whole.
  const std::size_t at = address.rfind('@');
  if (at != std::string::npos && at >= start) {
    const std::size_t colon = address.find(':', start);
    hidden.emplace_back(colon != std::string::npos && colon < at ? colon + 1 : start, at);
  }
  HideParameters(address, address.find_first_of("?&#", start), hidden);
  return WithHidden(address, std::move(hidden));
}

std::string MaskedParameterValue(const std::string& value) {
  std::vector<std::pair<std::size_t, std::size_t>> hidden;
  HideParameters(value, value.find_first_of("?&#"), hidden);
  return WithHidden(value, std::move(hidden));
}

std::string BuiltInFile() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/') {
    return std::string(state) + "/vorn/pesk.db";
  }
  std::string home;
  if (const char* env = std::getenv("HOME"); env && env[0] == '/') {
    home = env;
  } else {
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return {};
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return (home == "/" ? std::string() : home) + "/.local/state/vorn/pesk.db";
}

std::unique_ptr<Backend> MakeBackend(const std::string& address, std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) {
    throw std::invalid_argument("pesk database '" + Masked(address) + "': the time-out must be positive");
  }
  if (address.rfind("redis://", 0) == 0) return MakeRedisBackend(address);
  if (address.rfind("sqlite://", 0) == 0) {
    // Taken as part of the file's name, a query or a fragment would make a file of that name (and
    // a password in it would be shown wherever the name is).
    if (address.find_first_of("?#", 9) != std::string::npos) {
      throw std::invalid_argument("pesk database address '" + Masked(address) +
                                  "': a sqlite:// address takes no query or fragment ('?', '#'); a file whose name "
                                  "holds them is given as a plain path");
    }
    const std::string file = address.substr(9);
    if (file.empty()) throw std::invalid_argument("pesk database address 'sqlite://' names no file");
    return MakeSqliteBackend(file, false);
  }
  if (address.find("://") != std::string::npos) {
    throw std::invalid_argument("Unknown pesk database address '" + Masked(address) +
                                "': use a file path, sqlite:///path/file.db or redis://host:port");
  }
  if (address.empty()) throw std::invalid_argument("pesk database address is empty");
  // The built-in place is the user's own: its folders are made when missing. A configured file's
  // folder is the deployment's to make.
  return MakeSqliteBackend(address, address == BuiltInFile());
}

}  // namespace detail

namespace {
std::mutex g_defaultMutex;
std::string g_defaultAddress;  // guarded by g_defaultMutex; empty: not set
}  // namespace

std::string PykPesk::DefaultAddress() {
  {
    std::lock_guard lock(g_defaultMutex);
    if (!g_defaultAddress.empty()) return g_defaultAddress;
  }
  if (const char* env = std::getenv(kAddressVariable); env && *env) return env;
  return BuiltInAddress();
}

std::string PykPesk::BuiltInAddress() {
  std::string file = detail::BuiltInFile();
  if (file.empty()) {
    throw std::invalid_argument(
        "pesk database: none is configured (cfg/pesk_db, PESK_DB) and the user has no home folder for the "
        "default one (XDG_STATE_HOME, HOME)");
  }
  return file;
}

void PykPesk::SetDefaultAddress(const std::string& address) {
  std::lock_guard lock(g_defaultMutex);
  g_defaultAddress = address;
}

std::string PykPesk::MaskAddress(const std::string& address) { return detail::Masked(address); }

}  // namespace juv::pesk
