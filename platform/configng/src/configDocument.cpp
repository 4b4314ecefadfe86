/*
 * Turns YAML text into document values and derives changed copies of them. Loading goes over the
 * text twice: the parser's bare events first pass a check of the aliases, and only then are nodes
 * built from the same text. Merging, setting and removing start at the root, recurse one map level
 * at a time and work on clones, so the source tree is only read. Each result is bound to its new
 * document with reset, because plain assignment of a YAML node writes into the node it refers to.
 */
#include "configng/configDocument.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <vector>

namespace juv::configng {
namespace {

// Follows the parser's events of a document before it is built into nodes. An alias stands for
// its anchored node wherever the tree is walked, so the check refuses an alias inside the very node
// it names (the tree would contain itself and every walk would recurse until the stack overflows),
// and it counts the nodes that all aliases stand for together, so that a few lines of nested
// aliases cannot turn into billions of nodes for the walks that follow.
class AliasCheck : public YAML::EventHandler {
 public:
  explicit AliasCheck(const std::string& origin) : m_origin(origin) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { Leaf(anchor); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, const std::string&) override {
    Leaf(anchor);
  }
  // Arrives just before the event of the node that carries the anchor, so the name waits in
  // m_pendingName until Name pairs it with the anchor's number.
  void OnAnchor(const YAML::Mark&, const std::string& name) override { m_pendingName = name; }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(anchor);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    Open(anchor);
  }
  void OnMapEnd() override { Close(); }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // An anchor still on the open stack belongs to a collection that encloses this alias. Past
    // this loop the named node is complete, so its entry in m_sizes is final.
    for (const auto& open : m_open) {
      if (open.anchor == anchor) Refuse("alias *" + m_names[anchor] + " refers to a node that contains it", mark);
    }
    // With "a: &x [1, 2]" the sequence has size 3, itself and two scalars. In "b: [*x, *x]" each
    // alias adds 3 to m_aliased, giving 6, and b's sequence ends with size 1 + 3 + 3 = 7. An
    // anchor on that sequence would make a later alias to it cost 7.
    const std::uint64_t size = m_sizes[anchor];
    m_aliased = SaturatingAdd(m_aliased, size);
    if (m_aliased > kMaxAliasedNodes) {
      Refuse("aliases stand for more than " + std::to_string(kMaxAliasedNodes) + " nodes in all", mark);
    }
    Add(size);
  }

 private:
  static constexpr std::uint64_t kMaxAliasedNodes = 1000000;

  struct OpenNode {
    YAML::anchor_t anchor;
    std::uint64_t size;  // the node and everything below it, aliases expanded
  };

  // Stops at the largest value instead of wrapping round, since a wrapped sum could look small and
  // pass the limit.
  static std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
  }

  // Clears the pending name even for a node without an anchor, so that a name cannot stick to a
  // later node.
  void Name(YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) m_names[anchor] = m_pendingName;
    m_pendingName.clear();
  }
  void Add(std::uint64_t size) {
    if (!m_open.empty()) m_open.back().size = SaturatingAdd(m_open.back().size, size);
  }
  void Leaf(YAML::anchor_t anchor) {
    Name(anchor);
    if (anchor != YAML::NullAnchor) m_sizes[anchor] = 1;
    Add(1);
  }
  // The name is taken before any child is read, because an anchored child overwrites
  // m_pendingName. The size starts at 1 for the collection itself.
  void Open(YAML::anchor_t anchor) {
    Name(anchor);
    m_open.push_back({anchor, 1});
  }
  // The node is popped first so that Add reaches its parent. Its size already includes its
  // children, as each of them was added when it ended.
  void Close() {
    const OpenNode node = m_open.back();
    m_open.pop_back();
    if (node.anchor != YAML::NullAnchor) m_sizes[node.anchor] = node.size;
    Add(node.size);
  }
  // Marks count lines and columns from 0, messages from 1. The error is not a YAML::Exception, so
  // it leaves the catch block in FromText unchanged.
  [[noreturn]] void Refuse(const std::string& what, const YAML::Mark& mark) const {
    throw PykConfigError("Cannot parse configuration " + m_origin + ": " + what + " at line " +
                         std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1));
  }

  const std::string& m_origin;
  std::vector<OpenNode> m_open;                               // collections being read, outermost first
  std::unordered_map<YAML::anchor_t, std::uint64_t> m_sizes;  // size of each anchored node read so far
  std::unordered_map<YAML::anchor_t, std::string> m_names;
  std::string m_pendingName;
  std::uint64_t m_aliased = 0;  // nodes all aliases so far stand for
};

// Lays {a: {y: 3}} over {a: {x: 1, y: 2}} as {a: {x: 1, y: 3}}. Unless both sides are maps the
// overlay wins whole, so a null in it replaces a map. IsDefined must be asked first: a key missing
// from the base gives an invalid node, on which IsMap throws.
YAML::Node MergeNodes(const YAML::Node& base, const YAML::Node& over) {
  if (!base.IsDefined() || !base.IsMap() || !over.IsMap()) return YAML::Clone(over);
  YAML::Node out = YAML::Clone(base);
  for (const auto& kv : over) {
    const std::string key = kv.first.Scalar();
    const YAML::Node& cbase = base;
    out[key] = MergeNodes(cbase[key], kv.second);
  }
  return out;
}

// Empty parts are dropped: "/cfg//filename/" gives "cfg" and "filename", while "" and "/" give no
// parts, which the callers refuse.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(path);
  while (std::getline(in, part, '/')) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// Rebuilds the maps along the path, with i as the depth reached. Anything on the way that is not a
// map gives way to a new map: setting "cfg/a" where cfg is 5 leaves cfg as a map holding just a.
// This holds for sequences too, as a part like "0" is taken as a map key.
YAML::Node WithValueAt(const YAML::Node& base, const std::vector<std::string>& parts, std::size_t i,
                       const YAML::Node& value) {
  if (i == parts.size()) return YAML::Clone(value);
  YAML::Node out = (base.IsDefined() && base.IsMap()) ? YAML::Clone(base) : YAML::Node(YAML::NodeType::Map);
  const YAML::Node& cbase = base;
  const YAML::Node child = (base.IsDefined() && base.IsMap()) ? cbase[parts[i]] : YAML::Node();
  out[parts[i]] = WithValueAt(child, parts, i + 1, value);
  return out;
}

// A missing key or a non-map on the way ends the descent with an unchanged clone. Removing the
// last key of a map leaves the empty map in place.
YAML::Node WithoutValueAt(const YAML::Node& base, const std::vector<std::string>& parts, std::size_t i) {
  YAML::Node out = YAML::Clone(base);
  if (!base.IsDefined() || !base.IsMap()) return out;
  const YAML::Node& cbase = base;
  const YAML::Node child = cbase[parts[i]];
  if (!child.IsDefined()) return out;
  if (i + 1 == parts.size()) {
    out.remove(parts[i]);
  } else {
    out[parts[i]] = WithoutValueAt(child, parts, i + 1);
  }
  return out;
}

}  // namespace

PykConfigDocument::PykConfigDocument() : m_root(YAML::NodeType::Map), m_origin("<empty>") {}

PykConfigDocument PykConfigDocument::FromText(const std::string& text, const std::string& origin) {
  PykConfigDocument doc;
  doc.m_origin = origin;
  try {
    {
      std::istringstream in(text);
      YAML::Parser parser(in);
      AliasCheck check(origin);
      parser.HandleNextDocument(check);  // the document Load reads
    }
    YAML::Node root = YAML::Load(text);
    // Empty text loads as null and counts as a document without namespaces.
    if (root.IsNull() || !root.IsDefined()) root = YAML::Node(YAML::NodeType::Map);
    if (!root.IsMap()) {
      throw PykConfigError("Configuration " + origin + " is not a map of instance namespaces");
    }
    doc.m_root.reset(root);
  } catch (const YAML::Exception& e) {
    throw PykConfigError("Cannot parse configuration " + origin + ": " + e.msg + " at line " +
                         std::to_string(e.mark.line + 1) + ", column " + std::to_string(e.mark.column + 1));
  }
  return doc;
}

PykConfigDocument PykConfigDocument::FromFile(const std::string& path) {
  std::ifstream in(path);
  // The file type is tested as well, since on Linux a directory can be opened as a stream.
  if (!std::filesystem::is_regular_file(path) || !in) {
    throw PykConfigError("Configuration file '" + path + "' not found or not readable");
  }
  std::stringstream text;
  text << in.rdbuf();
  return FromText(text.str(), path);
}

PykConfigDocument PykConfigDocument::MergedWith(const PykConfigDocument& other) const {
  PykConfigDocument out;
  out.m_root.reset(MergeNodes(m_root, other.m_root));
  // The result carries the origin of the overlay, whereas setting or removing a value keeps the
  // document's own.
  out.m_origin = other.m_origin;
  return out;
}

PykConfigDocument PykConfigDocument::WithValue(const std::string& slashPath, const YAML::Node& value) const {
  const auto parts = SplitPath(slashPath);
  if (parts.empty()) throw PykConfigError("Empty parameter key");
  PykConfigDocument out;
  out.m_root.reset(WithValueAt(m_root, parts, 0, value));
  out.m_origin = m_origin;
  return out;
}

PykConfigDocument PykConfigDocument::WithoutValue(const std::string& slashPath) const {
  const auto parts = SplitPath(slashPath);
  if (parts.empty()) throw PykConfigError("Empty parameter key");
  PykConfigDocument out;
  out.m_root.reset(WithoutValueAt(m_root, parts, 0));
  out.m_origin = m_origin;
  return out;
}

std::string PykConfigDocument::ToYaml() const {
  YAML::Emitter out;
  out << m_root;
  return out.c_str();
}

void PykConfigDocument::WriteYaml(std::ostream& out) const {
  YAML::Emitter emitter(out);
  emitter << m_root;
}

PykConfigDocument PykConfigClient::Load(const std::string& path, bool /*resolve*/) {
  return PykConfigDocument::FromFile(path);
}

}  // namespace juv::configng
