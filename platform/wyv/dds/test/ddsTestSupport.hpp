// Test helpers of the DDS binding: a binding on loopback unicast, registered like the programs do,
// and topic URIs unique to the test process (parallel tests never share a topic).
#pragma once

#include "gzo/defaults.hpp"
#include "vorn/testing/testSupport.hpp"
#include "wyv/dds/ddsWyv.hpp"
#include "wyv/wyv.hpp"

#include <string>

namespace vorn::testing {

inline juv::wyv::Properties LoopbackDdsProperties(const std::string& participant) {
  auto properties = gzo::defaults::GetDefaultWyvPropertiesForDds(participant, "", "", "");
  properties["dds.config"] = juv::wyv::dds::LoopbackUnicastConfig();
  return properties;
}

// Loads "dds", registers it with the factory and sets its defaults, as the programs do.
inline std::shared_ptr<juv::wyv::Wyv> RegisterLoopbackDds(const std::string& participant) {
  const auto properties = LoopbackDdsProperties(participant);
  auto binding = juv::wyv::loadWyv("dds", properties);
  juv::wyv::PykFactory::getInstance().registerWyv("dds", binding);
  binding->setDefaultProperties(properties);
  return binding;
}

inline std::string UniqueTopicUri(const std::string& topic) {
  static const std::string prefix = UniquePrefix();
  return "dds.ps:///" + prefix + topic;
}

}  // namespace vorn::testing
