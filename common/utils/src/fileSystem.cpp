/*
 * Turns a file name into an absolute path by trying a fixed series of places, the first hit
 * winning. Absence is an empty string from the plain lookup; the throwing variant runs that same
 * lookup and, on a miss, builds a text naming the places tried. The environment is read anew on
 * each call, so nothing is cached.
 */
#include "vorn/common/fileSystem.hpp"

#include "sek/helper.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace vorn::common {

namespace fs = std::filesystem;

namespace {

// Anything present counts, directories included. A status error gives type none, so a path that
// can't be examined is passed over instead of throwing.
bool Exists(const fs::path& p) {
  std::error_code ec;
  const auto type = fs::status(p, ec).type();
  return type != fs::file_type::none && type != fs::file_type::not_found;
}

std::string Absolute(const fs::path& p) {
  std::error_code ec;
  const auto abs = fs::absolute(p, ec);
  // Neither symbolic links nor ".." are resolved; on an error the path comes back as given.
  return ec ? p.string() : abs.string();
}

// The value of an environment variable; an unset variable reads as empty.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

std::string FileSystem::FindFile(const std::string& name, const std::vector<std::string>& directories) {
  // An absolute name never falls through to the other places.
  if (fs::path(name).is_absolute()) return Exists(name) ? Absolute(name) : std::string();
  if (const auto found = sek::Helper::FindFile(name); !found.empty()) return Absolute(found);
  if (Exists(name)) return Absolute(name);
  // Without the empty check, an unset INTROOT would make the candidate "resource/<name>", relative
  // to the current directory.
  if (const auto introot = Env("INTROOT"); !introot.empty()) {
    const auto candidate = fs::path(introot) / "resource" / name;
    if (Exists(candidate)) return Absolute(candidate);
  }
  for (const auto& dir : directories) {
    const auto candidate = fs::path(dir) / name;
    if (Exists(candidate)) return Absolute(candidate);
  }
  return {};
}

std::string FileSystem::FindFileOrThrow(const std::string& name, const std::vector<std::string>& directories) {
  if (auto found = FindFile(name, directories); !found.empty()) return found;
  // Keep this list in step with the search order in FindFile, or the error text misleads.
  std::vector<std::string> places;
  if (fs::path(name).is_absolute()) {
    places.push_back(name + " (an absolute name, looked for only there)");
  } else {
    const auto cfgpath = Env("CFGPATH");
    const auto introot = Env("INTROOT");
    std::error_code ec;
    const auto cwd = fs::current_path(ec);
    places.push_back(fmt::format("$CFGPATH ({})", cfgpath.empty() ? "not set" : cfgpath));
    places.push_back(fmt::format("./ ({})", ec ? std::string("the current directory") : cwd.string()));
    places.push_back(fmt::format("$INTROOT/resource ({})", introot.empty() ? "not set" : introot + "/resource"));
    places.insert(places.end(), directories.begin(), directories.end());
  }
  const std::string text =
      fmt::format("FileSystem: Path or file {} not found, searched in:\n{}", name, fmt::join(places, "\n"));
  // Thrown only: the caller knows what the file was for and logs it once (a library user sees it
  // once, in the exception).
  throw std::runtime_error(text);
}

}  // namespace vorn::common
