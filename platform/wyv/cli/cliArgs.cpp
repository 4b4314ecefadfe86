/*
 * Turns a list of words into a JSON array, steered by a command's type description.
 * ConvertArguments goes through the arguments in order and shares one word index with Convert,
 * which advances it by each word it uses. Convert parses JSON words, recurses into the fields of a
 * structure, and leaves other words to One. Along the way a path such as "SetCRef ref.refPosX"
 * grows, and the std::invalid_argument thrown on a misfit starts with it.
 */
#include "cliArgs.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace vornctl {

namespace {

using juv::wyv::rr::TypeDesc;
using K = TypeDesc::Kind;

// Being noreturn lets One end its bool case and its body with this call, without a value to
// return.
[[noreturn]] void Bad(const std::string& what, const std::string& word, const TypeDesc& type) {
  throw std::invalid_argument(fmt::format("{}: '{}' is not a {}", what, word, juv::wyv::rr::Describe(type)));
}

// Both bounds are inclusive and the whole word must be used up. errno is cleared first because
// strtoll sets it only on failure, so a stale value would reject a good number. With bounds 0 and
// 255, "256" parses but is refused by the range test.
long long Integer(const std::string& what, const std::string& word, const TypeDesc& type, long long lo, long long hi) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(word.c_str(), &end, 10);
  if (word.empty() || *end != '\0' || errno != 0 || v < lo || v > hi) Bad(what, word, type);
  return v;
}

nlohmann::json Convert(const TypeDesc& type, const std::vector<std::string>& words, std::size_t& at, const std::string& what);

nlohmann::json One(const TypeDesc& type, const std::string& word, const std::string& what) {
  switch (type.kind) {
    case K::kString: return word;
    case K::kBool:
      if (word == "true" || word == "1" || word == "yes") return true;
      if (word == "false" || word == "0" || word == "no") return false;
      Bad(what, word, type);
    case K::kUInt8: return Integer(what, word, type, 0, 255);
    case K::kInt32: return Integer(what, word, type, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
    case K::kUInt32: return Integer(what, word, type, 0, std::numeric_limits<std::uint32_t>::max());
    case K::kFloat:
    case K::kDouble: {
      errno = 0;
      char* end = nullptr;
      const double v = std::strtod(word.c_str(), &end);
      // A value beyond the range of double, such as "1e999", sets errno and is refused.
      if (word.empty() || *end != '\0' || errno != 0) Bad(what, word, type);
      return v;
    }
    case K::kEnum:
      // Names are tried first. A word that matches none is read as a number within the int32
      // range, without comparing it with the enumerators' values.
      for (const auto& [name, value] : type.enumerators) {
        if (name == word) return value;
      }
      return Integer(what, word, type, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
    case K::kSequence: {
      // "1,x" converts "1" as item 0, then fails on "x" under the path ending in [1]. An empty
      // word gives an empty list, and a trailing comma adds no item.
      nlohmann::json list = nlohmann::json::array();
      std::istringstream in(word);
      std::string item;
      int i = 0;
      while (std::getline(in, item, ',')) list.push_back(One(*type.element, item, fmt::format("{}[{}]", what, i++)));
      return list;
    }
    case K::kStruct: break;
  }
  Bad(what, word, type);
}

nlohmann::json Convert(const TypeDesc& type, const std::vector<std::string>& words, std::size_t& at, const std::string& what) {
  if (at >= words.size()) throw std::invalid_argument(fmt::format("{} is missing ({})", what, juv::wyv::rr::Describe(type)));
  const std::string& word = words[at];
  // The first character selects the JSON form, and only for structures and sequences, so a text
  // argument starting with a brace stays text.
  if ((type.kind == K::kStruct && !word.empty() && word.front() == '{') ||
      (type.kind == K::kSequence && !word.empty() && word.front() == '[')) {
    ++at;
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
    // turns into the error type callers expect.
    auto value = nlohmann::json::parse(word, nullptr, false);
    if (value.is_discarded()) throw std::invalid_argument(fmt::format("{}: '{}' is not JSON", what, word));
    if (auto error = juv::wyv::rr::CheckValue(type, value, what); !error.empty()) throw std::invalid_argument(error);
    return value;
  }
  if (type.kind == K::kStruct) {
    nlohmann::json object = nlohmann::json::object();
    // Each field takes its own words through the shared index, so a nested structure may be given
    // as one JSON word among plain ones.
    for (const auto& field : type.fields) object[field.name] = Convert(field.type, words, at, what + "." + field.name);
    return object;
  }
  ++at;
  return One(type, word, what);
}

}  // namespace

nlohmann::json ConvertArguments(const juv::wyv::rr::CommandDesc& command, const std::vector<std::string>& words) {
  nlohmann::json args = nlohmann::json::array();
  std::size_t at = 0;
  for (const auto& arg : command.args) args.push_back(Convert(arg.type, words, at, command.name + " " + arg.name));
  // Here the index equals the number of words used, so anything left over is an excess. The count
  // depends on the form given: a structure written as JSON counts as one word.
  if (at != words.size()) {
    throw std::invalid_argument(fmt::format("{} takes {} word{} of arguments, got {}", command.name, at, at == 1 ? "" : "s",
                                            words.size()));
  }
  return args;
}

}  // namespace vornctl
