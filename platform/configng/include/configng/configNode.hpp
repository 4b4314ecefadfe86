// A handle on one node of a loaded configuration document (YAML underneath).
//
// A node is undefined, a scalar, a sequence or a map. Handles are cheap to copy and share the
// node; documents are never changed through a handle, so a handle is a stable snapshot and may be
// read from several threads. Every error names the node's path from the document root, written
// with slashes ("cfg/m4/output/busy", sequence elements by index: "cfg/resamplers/0").
//
// Conversions (As<T>): bool takes true/false, yes/no, on/off in lower, capitalised or upper case;
// integers take optional sign and decimal digits (or 0x and hex digits) and nothing else, within
// the type's range; float and double take any decimal or exponent form and .inf/.nan; text takes
// any scalar (an empty value reads as ""). A map or sequence read as a value fails with the reason
// "disallowed by converter".
#pragma once

#include "configng/configError.hpp"
#include "datatypes/pykMatrix2D.hpp"

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <concepts>
#include <cstdint>
#include <type_traits>
#include <iterator>
#include <string>
#include <vector>

namespace juv::configng {

enum class PykConfigNodeKind { UNDEFINED, SCALAR, SEQUENCE, MAP };

class PykConfigNode {
 public:
  using Kind = PykConfigNodeKind;

  PykConfigNode() : m_node(YAML::NodeType::Undefined) {}  // an undefined node
  PykConfigNode(YAML::Node node, std::string path) : m_node(std::move(node)), m_path(std::move(path)) {}
  PykConfigNode(const PykConfigNode& other) = default;
  PykConfigNode(PykConfigNode&& other) noexcept = default;
  // Assignment re-binds the handle. (A YAML node's own assignment would write into the node it
  // refers to, changing the shared document.)
  PykConfigNode& operator=(const PykConfigNode& other) {
    if (this != &other) {
      m_node.reset(other.m_node);
      m_path = other.m_path;
    }
    return *this;
  }
  PykConfigNode& operator=(PykConfigNode&& other) noexcept {
    if (this != &other) {
      m_node.reset(other.m_node);
      m_path = std::move(other.m_path);
    }
    return *this;
  }

  Kind GetKind() const noexcept;
  bool IsDefined() const noexcept { return GetKind() != Kind::UNDEFINED; }
  bool IsScalar() const noexcept { return GetKind() == Kind::SCALAR; }
  bool IsSequence() const noexcept { return GetKind() == Kind::SEQUENCE; }
  bool IsMap() const noexcept { return GetKind() == Kind::MAP; }

  // Map access. Has: PykConfigTypeError when not a map. operator[]: also PykConfigNotFoundError
  // "Member <key> not defined in node <path>".
  bool Has(const std::string& key) const;
  PykConfigNode operator[](const std::string& key) const;
  PykConfigNode operator[](const char* key) const { return (*this)[std::string(key)]; }
  // Sequence access: PykConfigTypeError when not a sequence, PykConfigNotFoundError
  // "Element with index <i> not defined in node <path>" when too large.
  template <std::integral I>
    requires(!std::is_same_v<I, bool>)
  PykConfigNode operator[](I index) const {
    return At(static_cast<long long>(index));
  }
  PykConfigNode At(long long index) const;

  // Elements of a sequence or entries of a map; PykConfigTypeError for other kinds.
  std::size_t GetSize() const;
  // Keys of a map in document order; PykConfigTypeError for other kinds.
  std::vector<std::string> GetKeys() const;

  template <class T>
  T As() const;

  // Slash path from the document root; "" for the root itself.
  const std::string& GetPath() const noexcept { return m_path; }
  // The last component of the path: a map key or a sequence index.
  std::string GetName() const;
  // The node written back as YAML text.
  std::string ToYaml() const;
  // The YAML node behind the handle (read-only use).
  const YAML::Node& Raw() const noexcept { return m_node; }

  // Iteration over a sequence's elements or a map's values, in order; a scalar or undefined node
  // raises PykConfigIterationError "Iteration over scalar/undefined nodes is not allowed".
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = PykConfigNode;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = PykConfigNode;

    const_iterator() = default;
    PykConfigNode operator*() const;
    const_iterator& operator++() {
      ++m_index;
      ++m_it;
      return *this;
    }
    const_iterator operator++(int) {
      auto copy = *this;
      ++*this;
      return copy;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.m_it == b.m_it; }
    friend bool operator!=(const const_iterator& a, const const_iterator& b) { return !(a == b); }

   private:
    friend class PykConfigNode;
    const_iterator(YAML::const_iterator it, std::string ownerPath, bool isMap)
        : m_it(it), m_ownerPath(std::move(ownerPath)), m_isMap(isMap) {}
    YAML::const_iterator m_it;
    std::string m_ownerPath;
    bool m_isMap = false;
    std::size_t m_index = 0;
  };
  const_iterator begin() const;
  const_iterator end() const;

 private:
  std::string DescribePath() const { return m_path.empty() ? std::string("/") : m_path; }
  std::string ChildPath(const std::string& name) const { return m_path.empty() ? name : m_path + "/" + name; }
  std::string ScalarText(const char* typeName) const;
  [[noreturn]] void ThrowConversion(const char* typeName, const std::string& reason) const;

  YAML::Node m_node;   // may be invalid (a missing child) for an undefined node
  std::string m_path;
};

// The node of an instance document, the handle every unit of the library receives.
using PykConfigInstanceNode = PykConfigNode;
// One top-level namespace of an instance document ("cfg").
using PykConfigInstanceNamespace = PykConfigNode;

template <>
bool PykConfigNode::As<bool>() const;
template <>
int PykConfigNode::As<int>() const;
template <>
unsigned int PykConfigNode::As<unsigned int>() const;
template <>
long PykConfigNode::As<long>() const;
template <>
unsigned long PykConfigNode::As<unsigned long>() const;
template <>
long long PykConfigNode::As<long long>() const;
template <>
unsigned long long PykConfigNode::As<unsigned long long>() const;
template <>
float PykConfigNode::As<float>() const;
template <>
double PykConfigNode::As<double>() const;
template <>
std::string PykConfigNode::As<std::string>() const;
template <>
juv::experimental::datatypes::PykMatrix2D<double> PykConfigNode::As<juv::experimental::datatypes::PykMatrix2D<double>>() const;
template <>
juv::experimental::datatypes::PykMatrix2D<float> PykConfigNode::As<juv::experimental::datatypes::PykMatrix2D<float>>() const;
template <>
std::vector<std::string> PykConfigNode::As<std::vector<std::string>>() const;
template <>
std::vector<double> PykConfigNode::As<std::vector<double>>() const;
template <>
std::vector<float> PykConfigNode::As<std::vector<float>>() const;
template <>
std::vector<int> PykConfigNode::As<std::vector<int>>() const;

}  // namespace juv::configng
