/*
 * Answers questions about a node's kind, steps to its children and converts scalars, vectors and
 * matrices to C++ types. Each step down yields a new handle with a longer path, which is how an
 * error deep in a document can name its place. Scalar conversions first fetch the text through one
 * shared check and then parse it strictly; vectors and matrices convert element by element through
 * those same conversions. Lookups go through const YAML nodes, because the non-const lookup of
 * yaml-cpp can add a missing key to the shared tree.
 */
#include "configng/configNode.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace juv::configng {
namespace {

// yaml-cpp reports a null value ("key:" or "~") as its own kind; configuration treats it as an
// empty scalar.
bool IsScalarLike(const YAML::Node& n) { return n.IsDefined() && (n.IsScalar() || n.IsNull()); }

// Strips one sign and an optional 0x, parses the magnitude as unsigned and then applies the range
// of T. A leading zero does not mean octal: "010" is 10. The output is written only on success.
template <class T>
bool ParseInteger(const std::string& text, T& out) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // Needs a digit after the prefix; a bare "0x" stays decimal and fails at the x.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  unsigned long long magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // Refuses trailing characters ("12ab"), a second sign ("+-5") and magnitudes beyond 64 bits.
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  if constexpr (std::is_unsigned_v<T>) {
    // Lets "-0" through as 0 for unsigned types.
    if (negative && magnitude != 0) return false;
    if (magnitude > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(magnitude);
  } else {
    using U = std::make_unsigned_t<T>;
    const auto maxPos = static_cast<unsigned long long>(std::numeric_limits<T>::max());
    if (negative) {
      // The negative range reaches one further than the positive. For a 32-bit int, "-2147483648"
      // has magnitude maxPos + 1 and passes; the subtraction is done in unsigned arithmetic
      // because that magnitude does not fit the signed type.
      if (magnitude > maxPos + 1) return false;
      out = static_cast<T>(static_cast<U>(0) - static_cast<U>(magnitude));
    } else {
      if (magnitude > maxPos) return false;
      out = static_cast<T>(magnitude);
    }
  }
  return true;
}

// Special values are matched by exact spelling before the character filter, which would refuse
// their letters.
bool ParseDouble(const std::string& text, double& out) {
  if (text == ".inf" || text == ".Inf" || text == ".INF" || text == "+.inf" || text == "+.Inf" || text == "+.INF") {
    out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF") {
    out = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // Decimal and exponent forms only: no hexadecimal, no "inf" or "nan" words.
  if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string::npos) return false;
  char* end = nullptr;
  // strtod sets errno only on an error, so an old value must be cleared first.
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // The filter admits strings such as "1.5-2" or "e5"; strtod stops short of their end, which
  // refuses them.
  if (end != text.c_str() + text.size()) return false;
  // ERANGE also reports underflow. Overflow such as "1e400" is refused, while a value too small
  // for double is accepted as the tiny or zero result of strtod.
  if (errno == ERANGE && std::isinf(v)) return false;
  out = v;
  return true;
}

// Supplies the type name for error messages. Any type not listed falls into the last branch, so a
// further integer type needs a branch of its own.
template <class T>
const char* IntegerTypeName() {
  if constexpr (std::is_same_v<T, int>) return "int";
  else if constexpr (std::is_same_v<T, unsigned int>) return "unsigned int";
  else if constexpr (std::is_same_v<T, long>) return "long";
  else if constexpr (std::is_same_v<T, unsigned long>) return "unsigned long";
  else if constexpr (std::is_same_v<T, long long>) return "long long";
  else return "unsigned long long";
}

}  // namespace

// IsDefined must come first: the other queries throw on an invalid node, and an exception leaving
// this noexcept function would end the program. A null node reaches the last line and counts as a
// scalar.
PykConfigNodeKind PykConfigNode::GetKind() const noexcept {
  if (!m_node.IsDefined()) return Kind::UNDEFINED;
  if (m_node.IsMap()) return Kind::MAP;
  if (m_node.IsSequence()) return Kind::SEQUENCE;
  return Kind::SCALAR;
}

bool PykConfigNode::Has(const std::string& key) const {
  if (!IsMap()) throw PykConfigTypeError("Node " + DescribePath() + " is not a map, cannot look up member " + key);
  const YAML::Node& n = m_node;
  // A key with an empty value ("key:") is null but defined, so it counts as present.
  return n[key].IsDefined();
}

PykConfigNode PykConfigNode::operator[](const std::string& key) const {
  if (!IsMap()) throw PykConfigTypeError("Node " + DescribePath() + " is not a map, cannot look up member " + key);
  const YAML::Node& n = m_node;
  YAML::Node child = n[key];
  if (!child.IsDefined()) {
    throw PykConfigNotFoundError("Member " + key + " not defined in node " + DescribePath());
  }
  return PykConfigNode(child, ChildPath(key));
}

PykConfigNode PykConfigNode::At(long long index) const {
  if (!IsSequence()) {
    throw PykConfigTypeError("Node " + DescribePath() + " is not a sequence, cannot take element " + std::to_string(index));
  }
  // For a sequence of 3 the valid indices are 0 to 2. An unsigned index too large for long long
  // arrives from operator[] as a negative number and is refused here as well.
  if (index < 0 || static_cast<std::size_t>(index) >= m_node.size()) {
    throw PykConfigNotFoundError("Element with index " + std::to_string(index) + " not defined in node " +
                                 DescribePath() + " of size " + std::to_string(m_node.size()));
  }
  const YAML::Node& n = m_node;
  return PykConfigNode(n[static_cast<std::size_t>(index)], ChildPath(std::to_string(index)));
}

// A map counts key and value as one entry. An empty value ("key:") is a scalar here and raises the
// error instead of giving 0.
std::size_t PykConfigNode::GetSize() const {
  if (!IsMap() && !IsSequence()) {
    throw PykConfigTypeError("Node " + DescribePath() + " is neither a map nor a sequence, it has no size");
  }
  return m_node.size();
}

std::vector<std::string> PykConfigNode::GetKeys() const {
  if (!IsMap()) throw PykConfigTypeError("Node " + DescribePath() + " is not a map, it has no keys");
  std::vector<std::string> keys;
  for (const auto& kv : m_node) keys.push_back(kv.first.Scalar());
  return keys;
}

// "cfg/m4/output" gives "output", and the root gives "". The path is plain text, so for a key that
// itself contains a slash only the part after its last slash comes back.
std::string PykConfigNode::GetName() const {
  const auto pos = m_path.rfind('/');
  return pos == std::string::npos ? m_path : m_path.substr(pos + 1);
}

std::string PykConfigNode::ToYaml() const {
  if (!m_node.IsDefined()) return "";
  YAML::Emitter out;
  out << m_node;
  return out.c_str();
}

void PykConfigNode::ThrowConversion(const char* typeName, const std::string& reason) const {
  throw PykConfigValueError(std::string("Data type conversion to ") + typeName + " for node " + DescribePath() +
                            " failed, reason: " + reason);
}

// Common entry of the scalar conversions; typeName serves only the error text. Null becomes "",
// which is a valid string but fails afterwards as a bool or a number.
std::string PykConfigNode::ScalarText(const char* typeName) const {
  if (!IsScalarLike(m_node)) {
    if (!m_node.IsDefined()) ThrowConversion(typeName, "node is undefined");
    ThrowConversion(typeName, "disallowed by converter");
  }
  return m_node.IsNull() ? std::string() : m_node.Scalar();
}

template <>
bool PykConfigNode::As<bool>() const {
  const std::string t = ScalarText("bool");
  static const char* const kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
  static const char* const kFalse[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
  for (const char* s : kTrue) {
    if (t == s) return true;
  }
  for (const char* s : kFalse) {
    if (t == s) return false;
  }
  // ThrowConversion does not return, which is why no return statement follows. Spellings outside
  // both lists, such as "1" or "tRUE", end here.
  ThrowConversion("bool", "'" + t + "' is not a boolean");
}

// Defines the conversion for one integer type, with the limits taken from that type: "4294967295"
// reads as a 32-bit unsigned int but fails as an int.
#define VORN_CONFIG_INTEGER_AS(T)                                                          \
  template <>                                                                              \
  T PykConfigNode::As<T>() const {                                                         \
    const std::string t = ScalarText(IntegerTypeName<T>());                                \
    T value{};                                                                             \
    if (!ParseInteger(t, value)) {                                                         \
      ThrowConversion(IntegerTypeName<T>(), "'" + t + "' is not an integer in the range of the type"); \
    }                                                                                      \
    return value;                                                                          \
  }
// long and long long are distinct types even where they have the same width, so each needs its own
// specialization.
VORN_CONFIG_INTEGER_AS(int)
VORN_CONFIG_INTEGER_AS(unsigned int)
VORN_CONFIG_INTEGER_AS(long)
VORN_CONFIG_INTEGER_AS(unsigned long)
VORN_CONFIG_INTEGER_AS(long long)
VORN_CONFIG_INTEGER_AS(unsigned long long)
#undef VORN_CONFIG_INTEGER_AS

template <>
double PykConfigNode::As<double>() const {
  const std::string t = ScalarText("double");
  double v = 0;
  if (!ParseDouble(t, v)) ThrowConversion("double", "'" + t + "' is not a number");
  return v;
}

template <>
float PykConfigNode::As<float>() const {
  const std::string t = ScalarText("float");
  double v = 0;
  if (!ParseDouble(t, v)) ThrowConversion("float", "'" + t + "' is not a number");
  // Converting a finite double beyond the range of float is undefined behaviour, so "1e39" is
  // refused before the cast. Infinity and NaN skip this test and carry over; values too small for
  // float round towards zero.
  if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) {
    ThrowConversion("float", "'" + t + "' is out of the range of float");
  }
  return static_cast<float>(v);
}

template <>
std::string PykConfigNode::As<std::string>() const {
  return ScalarText("std::string");
}

namespace {
// Works through the node's iteration, so a map gives its values in document order without the
// keys. A scalar, null included, raises PykConfigIterationError and not PykConfigValueError. A bad
// element is reported under its own path.
template <class T>
std::vector<T> AsVector(const PykConfigNode& node) {
  std::vector<T> out;
  for (const auto& element : node) out.push_back(element.As<T>());
  return out;
}

// Reads [[1, 2, 3], [4, 5, 6]] as 2 rows, 3 columns and data 1 to 6, so element (1, 0) is data[3]
// = 4. An empty sequence gives a 0 by 0 matrix, and [[], []] gives 2 by 0.
template <class T>
juv::experimental::datatypes::PykMatrix2D<T> AsMatrix(const PykConfigNode& node, const char* typeName) {
  if (!node.IsSequence()) {
    throw PykConfigValueError(std::string("Data type conversion to ") + typeName + " for node " +
                              (node.GetPath().empty() ? "/" : node.GetPath()) +
                              " failed, reason: a matrix is a sequence of rows");
  }
  const std::size_t rows = node.GetSize();
  std::size_t cols = 0;
  std::vector<T> data;
  for (std::size_t r = 0; r < rows; ++r) {
    const PykConfigNode row = node[r];
    if (!row.IsSequence()) {
      throw PykConfigValueError(std::string("Data type conversion to ") + typeName + " for node " + row.GetPath() +
                                " failed, reason: a matrix row is a sequence of numbers");
    }
    // The first row sets the width, and each later row is checked before its numbers are added.
    // This keeps data.size() equal to rows * cols, which the matrix constructor asserts.
    if (r == 0) {
      cols = row.GetSize();
    } else if (row.GetSize() != cols) {
      throw PykConfigValueError(std::string("Data type conversion to ") + typeName + " for node " + row.GetPath() +
                                " failed, reason: row has " + std::to_string(row.GetSize()) +
                                " elements, the first row has " + std::to_string(cols));
    }
    for (const auto& v : row) data.push_back(v.As<T>());
  }
  return juv::experimental::datatypes::PykMatrix2D<T>(rows, cols, std::move(data));
}
}  // namespace

template <>
juv::experimental::datatypes::PykMatrix2D<double> PykConfigNode::As<juv::experimental::datatypes::PykMatrix2D<double>>() const {
  return AsMatrix<double>(*this, "PykMatrix2D<double>");
}
template <>
juv::experimental::datatypes::PykMatrix2D<float> PykConfigNode::As<juv::experimental::datatypes::PykMatrix2D<float>>() const {
  return AsMatrix<float>(*this, "PykMatrix2D<float>");
}
template <>
std::vector<std::string> PykConfigNode::As<std::vector<std::string>>() const {
  return AsVector<std::string>(*this);
}
template <>
std::vector<double> PykConfigNode::As<std::vector<double>>() const {
  return AsVector<double>(*this);
}
template <>
std::vector<float> PykConfigNode::As<std::vector<float>>() const {
  return AsVector<float>(*this);
}
template <>
std::vector<int> PykConfigNode::As<std::vector<int>>() const {
  return AsVector<int>(*this);
}

// Builds a fresh handle on each call, so it stays usable after the iterator moves on. A map child
// is named by its key and a sequence element by the running m_index, matching the paths that
// operator[] and At produce.
PykConfigNode PykConfigNode::const_iterator::operator*() const {
  const std::string name = m_isMap ? m_it->first.Scalar() : std::to_string(m_index);
  return PykConfigNode(m_isMap ? m_it->second : *m_it, m_ownerPath.empty() ? name : m_ownerPath + "/" + name);
}

// Refuses scalars up front, so a range-for over an empty value throws instead of running zero
// times. An empty map or sequence is fine and gives no elements.
PykConfigNode::const_iterator PykConfigNode::begin() const {
  if (!IsMap() && !IsSequence()) {
    throw PykConfigIterationError("Iteration over scalar/undefined nodes is not allowed");
  }
  const YAML::Node& n = m_node;
  return const_iterator(n.begin(), m_path, IsMap());
}

PykConfigNode::const_iterator PykConfigNode::end() const {
  if (!IsMap() && !IsSequence()) {
    throw PykConfigIterationError("Iteration over scalar/undefined nodes is not allowed");
  }
  const YAML::Node& n = m_node;
  return const_iterator(n.end(), m_path, IsMap());
}

}  // namespace juv::configng
