#include "configng/configDocument.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace juv::configng {
namespace {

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

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(path);
  while (std::getline(in, part, '/')) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

YAML::Node WithValueAt(const YAML::Node& base, const std::vector<std::string>& parts, std::size_t i,
                       const YAML::Node& value) {
  if (i == parts.size()) return YAML::Clone(value);
  YAML::Node out = (base.IsDefined() && base.IsMap()) ? YAML::Clone(base) : YAML::Node(YAML::NodeType::Map);
  const YAML::Node& cbase = base;
  const YAML::Node child = (base.IsDefined() && base.IsMap()) ? cbase[parts[i]] : YAML::Node();
  out[parts[i]] = WithValueAt(child, parts, i + 1, value);
  return out;
}

}  // namespace

PykConfigDocument::PykConfigDocument() : m_root(YAML::NodeType::Map), m_origin("<empty>") {}

PykConfigDocument PykConfigDocument::FromText(const std::string& text, const std::string& origin) {
  PykConfigDocument doc;
  doc.m_origin = origin;
  try {
    YAML::Node root = YAML::Load(text);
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

std::string PykConfigDocument::ToYaml() const {
  YAML::Emitter out;
  out << m_root;
  return out.c_str();
}

PykConfigDocument PykConfigClient::Load(const std::string& path, bool /*resolve*/) {
  return PykConfigDocument::FromFile(path);
}

}  // namespace juv::configng
