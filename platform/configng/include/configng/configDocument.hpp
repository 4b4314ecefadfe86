// A configuration document: a YAML map whose top-level keys are instance namespaces ("cfg").
//
// Documents are values: Merge and the loaders build a new tree, so node handles taken earlier keep
// seeing the tree they were taken from. Load errors raise PykConfigError naming the file (or
// "<text>") with the parser's line and column. Aliases are refused where they would make the tree
// contain itself ("alias *<name> refers to a node that contains it") and once all aliases of a
// document stand for more than a million nodes ("aliases stand for more than 1000000 nodes in
// all"), both at the alias's line and column.
#pragma once

#include "configng/configNode.hpp"

#include <ostream>
#include <string>

namespace juv::configng {

class PykConfigDocument {
 public:
  PykConfigDocument();  // an empty map
  PykConfigDocument(const PykConfigDocument&) = default;
  PykConfigDocument(PykConfigDocument&&) noexcept = default;
  // Assignment re-binds to the other tree; it never writes into the tree handles point at.
  PykConfigDocument& operator=(const PykConfigDocument& other) {
    if (this != &other) {
      m_root.reset(other.m_root);
      m_origin = other.m_origin;
    }
    return *this;
  }
  PykConfigDocument& operator=(PykConfigDocument&& other) noexcept {
    if (this != &other) {
      m_root.reset(other.m_root);
      m_origin = std::move(other.m_origin);
    }
    return *this;
  }

  static PykConfigDocument FromText(const std::string& text, const std::string& origin = "<text>");
  static PykConfigDocument FromFile(const std::string& path);

  // The root: its members are the instance namespaces.
  PykConfigInstanceNode Instances() const { return PykConfigInstanceNode(m_root, ""); }
  // A copy of this document with the other's values laid over it: maps merge key by key, any
  // other value (scalar, sequence) of the other document replaces this one's.
  PykConfigDocument MergedWith(const PykConfigDocument& other) const;
  // A copy with one value set at a slash path ("cfg/filename"), creating maps on the way.
  PykConfigDocument WithValue(const std::string& slashPath, const YAML::Node& value) const;
  // A copy without the value at a slash path; the same values when there is none.
  PykConfigDocument WithoutValue(const std::string& slashPath) const;

  const std::string& Origin() const noexcept { return m_origin; }
  std::string ToYaml() const;
  // The same text, written to the stream as it is made: a write that throws (out of a stream whose
  // exception mask lets it through) stops it there.
  void WriteYaml(std::ostream& out) const;

 private:
  YAML::Node m_root;
  std::string m_origin;
};

// Loads a document from a file. The flag asks for include resolution, which this stand-in does not
// have: it is accepted and ignored.
struct PykConfigClient {
  static PykConfigDocument Load(const std::string& path, bool resolve = false);
};

}  // namespace juv::configng
