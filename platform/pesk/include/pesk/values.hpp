// The values of pesk points: their types, their canonical texts and the records that hold them.
//
// Types (stored name): bool ("bool"), int32_t ("int32"), uint32_t ("uint32"), int64_t ("int64"),
// float ("float"), double ("double"), std::string ("string"), std::vector<float> ("float[]") and
// std::vector<double> ("double[]"); any other type does not compile.
// Canonical text (what Redis stores, and SQLite for strings and vectors): "true"/"false", decimal
// integers, the shortest text that reads back to the same float or double ("0.1"), the string
// itself, vectors as "[0.1,0.2]". FromText answers false for a text that is no value of the type (a
// number with a blank or a '+' around it among them).
// A record: type, value (its text), time stamp (nanoseconds since 1970-01-01 UTC, the system clock's),
// quality (0 GOOD, 1 UNCERTAIN, 2 BAD), the writer's flag and a source text (empty when none).
//
// Threads: all of it is plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace juv::pesk {

// Nanoseconds since 1970-01-01T00:00:00 UTC.
using PykPeskTimestamp = std::int64_t;

// Quality of a written value.
enum class PykPeskDpQuality : std::int32_t { GOOD = 0, UNCERTAIN = 1, BAD = 2 };

class PykPeskUtil {
 public:
  // The system clock now, as a pesk time stamp.
  static PykPeskTimestamp Now() noexcept;
};

// The value types of points: their stored type name and canonical text (also what Redis stores).
template <class T>
struct PykPeskType;  // no definition: an unsupported type does not compile

#define PYK_PESK_TYPE(T, NAME)                          \
  template <>                                           \
  struct PykPeskType<T> {                               \
    static constexpr const char* kName = NAME;          \
    static std::string ToText(const T& value);          \
    static bool FromText(const std::string& text, T& out); \
  }
PYK_PESK_TYPE(bool, "bool");
PYK_PESK_TYPE(std::int32_t, "int32");
PYK_PESK_TYPE(std::uint32_t, "uint32");
PYK_PESK_TYPE(std::int64_t, "int64");
PYK_PESK_TYPE(float, "float");
PYK_PESK_TYPE(double, "double");
PYK_PESK_TYPE(std::string, "string");
PYK_PESK_TYPE(std::vector<float>, "float[]");
PYK_PESK_TYPE(std::vector<double>, "double[]");
#undef PYK_PESK_TYPE

// One stored record in its untyped form.
struct PykPeskRecord {
  std::string type;
  std::string value;  // canonical text of the value
  PykPeskTimestamp timestamp = 0;
  std::int32_t quality = 0;
  bool flag = false;
  std::string source;
};

// What a read gives back.
template <class T>
struct PykPeskValue {
  T value{};
  PykPeskTimestamp timestamp = 0;
  PykPeskDpQuality quality = PykPeskDpQuality::GOOD;
  bool flag = false;
  std::string source;
};

}  // namespace juv::pesk
