#include "sek/helper.hpp"

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace sek {

namespace {

bool Exists(const std::filesystem::path& p) {
  std::error_code ec;
  const auto type = std::filesystem::status(p, ec).type();
  return type != std::filesystem::file_type::none && type != std::filesystem::file_type::not_found;
}

}  // namespace

std::string Helper::FindFile(const std::string& name) {
  if (name.empty() || std::filesystem::path(name).is_absolute()) return {};
  const char* env = std::getenv("CFGPATH");
  if (env == nullptr) return {};
  std::string_view rest(env);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const auto candidate = std::filesystem::path(dir) / name;
    if (Exists(candidate)) return candidate.string();
  }
  return {};
}

std::string Helper::ResolveFile(const std::string& name) {
  if (name.empty()) return {};
  if (Exists(name)) return name;
  return FindFile(name);
}

}  // namespace sek
