/*
 * Each call builds a new map from the site constants and the caller's texts. The URI-kind function
 * chooses by prefix and hands the DDS case to the other function, which fills nine keys.
 */
#include "gzo/defaults.hpp"

#include <stdexcept>

namespace gzo::defaults {

namespace {
constexpr const char* kSiteQosLibrary = "gzo";
constexpr const char* kSiteQosProfile = "default";
constexpr const char* kSiteDomain = "0";
constexpr const char* kEntityKinds[] = {"participant", "publisher", "subscriber", "writer", "reader", "topic"};

std::string Or(const std::string& text, const char* fallback) { return text.empty() ? fallback : text; }

// Searching backwards from position 0 can match only at index 0, so this tests the prefix alone.
bool StartsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }
}  // namespace

Properties GetDefaultWyvPropertiesForDds(const std::string& participantName, const std::string& qosLibrary,
                                         const std::string& qosProfile, const std::string& domainId) {
  Properties properties;
  // The name has no fallback: an empty one is stored as it is.
  properties["dds.qos.participant.name"] = participantName;
  properties["dds.qos.profile.library"] = Or(qosLibrary, kSiteQosLibrary);
  for (const char* kind : kEntityKinds) {
    properties[std::string("dds.qos.profile.name.") + kind] = Or(qosProfile, kSiteQosProfile);
  }
  properties["dds.domain.id"] = Or(domainId, kSiteDomain);
  return properties;
}

Properties GetDefaultWyvPropertiesForGzo(const std::string& uriKind, const std::string& application,
                                         const std::string& domainId) {
  if (StartsWith(uriKind, "dds.")) return GetDefaultWyvPropertiesForDds(application, "", "", domainId);
  if (StartsWith(uriKind, "hmq.")) return {};
  // The prefixes include the dot, so "dds" alone ends here, as does an empty kind.
  throw std::invalid_argument("No middleware defaults for the URI kind '" + uriKind + "'");
}

}  // namespace gzo::defaults
