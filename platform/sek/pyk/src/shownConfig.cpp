#include "sek/shownConfig.hpp"

#include "sek/replyBound.hpp"

#include "pesk/pykPesk.hpp"

#include <sstream>

namespace sek {

namespace {

constexpr const char* kMaskedWhole = "***";

// The document as it may be shown: the configuration's own, or a copy with the secret masked.
juv::configng::PykConfigDocument ShownDocument(const Config& config) {
  // One snapshot: the text shown and the value masked in it come from the same document.
  const juv::configng::PykConfigDocument document = config.GetDocument();
  // Looked up through const nodes: a YAML map's non-const lookup adds the key it does not find.
  YAML::Node node = document.Instances().Raw();
  std::istringstream path(Config::kSecretKey);
  for (std::string part; std::getline(path, part, '/');) {
    const YAML::Node& map = node;
    if (!map.IsMap() || !map[part]) return document;
    node.reset(map[part]);
  }
  if (node.IsNull()) return document;
  if (!node.IsScalar()) return document.WithValue(Config::kSecretKey, YAML::Node(kMaskedWhole));
  const std::string shown = juv::pesk::PykPesk::MaskAddress(node.Scalar());
  if (shown == node.Scalar()) return document;  // nothing to hide: Print's text
  return document.WithValue(Config::kSecretKey, YAML::Node(shown));
}

}  // namespace

std::string ShownConfigValue(const std::string& key, const std::string& value) {
  return Config::HoldsSecret(key) ? juv::pesk::PykPesk::MaskAddress(value) : value;
}

std::string ShownConfig(const Config& config) { return ShownDocument(config).ToYaml(); }

void WriteShownConfig(const Config& config, std::ostream& out) { ShownDocument(config).WriteYaml(out); }

std::string ShownConfigReply(const Config& config) { return ShownConfigReply(config, kReplyBoundBytes); }

std::string ShownConfigReply(const Config& config, std::size_t bound) {
  BoundedReply reply(bound);
  BoundedReplyStream out(reply, "the whole configuration");
  WriteShownConfig(config, out);
  return reply.Take();
}

}  // namespace sek
