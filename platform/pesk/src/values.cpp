// The canonical texts of pesk values (values.hpp), and how a backend stores each type.
#include "pesk/values.hpp"

#include "backend.hpp"

#include <charconv>
#include <chrono>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

namespace juv::pesk {

PykPeskTimestamp PykPeskUtil::Now() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- canonical texts ------------------------------------------------------------------------

namespace {

template <class T>
std::string NumberText(T value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

template <class T>
bool ParseNumber(const std::string& text, T& out) {
  if (text.empty()) return false;
  const char* first = text.data();
  const char* last = first + text.size();
  std::from_chars_result result;
  if constexpr (std::is_floating_point_v<T>) {
    // from_chars does not take "inf"/"nan" with a sign prefix "+"; the texts we write never have one.
    result = std::from_chars(first, last, out);
  } else {
    result = std::from_chars(first, last, out);
  }
  return result.ec == std::errc() && result.ptr == last;
}

template <class T>
std::string VectorText(const std::vector<T>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) text += ',';
    text += NumberText(values[i]);
  }
  text += ']';
  return text;
}

template <class T>
bool ParseVector(const std::string& text, std::vector<T>& out) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
  out.clear();
  const std::string body = text.substr(1, text.size() - 2);
  if (body.empty()) return true;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = body.find(',', start);
    T value;
    if (!ParseNumber(body.substr(start, comma == std::string::npos ? std::string::npos : comma - start), value)) {
      return false;
    }
    out.push_back(value);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

}  // namespace

std::string PykPeskType<bool>::ToText(const bool& value) { return value ? "true" : "false"; }
bool PykPeskType<bool>::FromText(const std::string& text, bool& out) {
  if (text == "true") return out = true, true;
  if (text == "false") return out = false, true;
  return false;
}

#define PYK_PESK_NUMBER_TEXT(T)                                                                   \
  std::string PykPeskType<T>::ToText(const T& value) { return NumberText(value); }              \
  bool PykPeskType<T>::FromText(const std::string& text, T& out) { return ParseNumber(text, out); }
PYK_PESK_NUMBER_TEXT(std::int32_t)
PYK_PESK_NUMBER_TEXT(std::uint32_t)
PYK_PESK_NUMBER_TEXT(std::int64_t)
PYK_PESK_NUMBER_TEXT(float)
PYK_PESK_NUMBER_TEXT(double)
#undef PYK_PESK_NUMBER_TEXT

std::string PykPeskType<std::string>::ToText(const std::string& value) { return value; }
bool PykPeskType<std::string>::FromText(const std::string& text, std::string& out) {
  out = text;
  return true;
}

std::string PykPeskType<std::vector<float>>::ToText(const std::vector<float>& value) { return VectorText(value); }
bool PykPeskType<std::vector<float>>::FromText(const std::string& text, std::vector<float>& out) {
  return ParseVector(text, out);
}
std::string PykPeskType<std::vector<double>>::ToText(const std::vector<double>& value) { return VectorText(value); }
bool PykPeskType<std::vector<double>>::FromText(const std::string& text, std::vector<double>& out) {
  return ParseVector(text, out);
}

namespace detail {

StorageKind StorageKindOf(const std::string& type) {
  if (type == "bool" || type == "int32" || type == "uint32" || type == "int64") return StorageKind::Integer;
  if (type == "float" || type == "double") return StorageKind::Real;
  return StorageKind::Text;
}

}  // namespace detail
}  // namespace juv::pesk
