#include "sek/shownConfig.hpp"

#include "pesk/pykPesk.hpp"

#include <sstream>

namespace sek {

namespace {

constexpr const char* kMaskedWhole = "***";

}  // namespace

std::string ShownConfigValue(const std::string& key, const std::string& value) {
  return Config::HoldsSecret(key) ? juv::pesk::PykPesk::MaskAddress(value) : value;
}

std::string ShownConfig(const Config& config) {
  // One snapshot: the text shown and the value masked in it come from the same document.
  const juv::configng::PykConfigDocument document = config.GetDocument();
  // Looked up through const nodes: a YAML map's non-const lookup adds the key it does not find.
  YAML::Node node = document.Instances().Raw();
  std::istringstream path(Config::kSecretKey);
  for (std::string part; std::getline(path, part, '/');) {
    const YAML::Node& map = node;
    if (!map.IsMap() || !map[part]) return document.ToYaml();
    node.reset(map[part]);
  }
  if (node.IsNull()) return document.ToYaml();
  if (!node.IsScalar()) return document.WithValue(Config::kSecretKey, YAML::Node(kMaskedWhole)).ToYaml();
  const std::string shown = juv::pesk::PykPesk::MaskAddress(node.Scalar());
  if (shown == node.Scalar()) return document.ToYaml();  // nothing to hide: Print's text
  return document.WithValue(Config::kSecretKey, YAML::Node(shown)).ToYaml();
}

}  // namespace sek
