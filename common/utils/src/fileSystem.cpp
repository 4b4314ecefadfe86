#include "vorn/common/fileSystem.hpp"

#include "sek/helper.hpp"
#include "skolt/logger.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace vorn::common {

namespace fs = std::filesystem;

namespace {

bool Exists(const fs::path& p) {
  std::error_code ec;
  const auto type = fs::status(p, ec).type();
  return type != fs::file_type::none && type != fs::file_type::not_found;
}

std::string Absolute(const fs::path& p) {
  std::error_code ec;
  const auto abs = fs::absolute(p, ec);
  return ec ? p.string() : abs.string();
}

// The value of an environment variable; an unset variable reads as empty.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

std::string FileSystem::FindFile(const std::string& name, const std::vector<std::string>& directories) {
  if (const auto found = sek::Helper::FindFile(name); !found.empty()) return Absolute(found);
  if (Exists(name)) return Absolute(name);
  for (const auto& dir : directories) {
    const auto candidate = fs::path(dir) / name;
    if (Exists(candidate)) return Absolute(candidate);
  }
  if (const auto introot = Env("INTROOT"); !introot.empty()) {
    const auto candidate = fs::path(introot) / "resource" / name;
    if (Exists(candidate)) return Absolute(candidate);
  }
  return {};
}

std::string FileSystem::FindFileOrThrow(const std::string& name, const std::vector<std::string>& directories) {
  if (auto found = FindFile(name, directories); !found.empty()) return found;
  std::string places = fmt::format("/\n./\n$CFGPATH ({})\n", Env("CFGPATH"));
  if (const auto introot = Env("INTROOT"); !introot.empty()) {
    places += fmt::format("$INTROOT/resource ({})\n", introot + "/resource");
  }
  for (std::size_t i = 0; i < directories.size(); ++i) {
    if (i > 0) places += "\n";
    places += directories[i];
  }
  const std::string text = "FileSystem: Path or file " + name + " not found, searched in:\n" + places;
  VORN_LOG_ERROR("{}", text);
  throw std::runtime_error(text);
}

}  // namespace vorn::common
