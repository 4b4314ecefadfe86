/*
 * Checks the property maps as values, with no middleware running: first the full set of site
 * defaults, then the texts that replace them, then the choice by URI kind with its error.
 */
#include "gzo/defaults.hpp"

#include "vorn/testing/thrownText.hpp"

#include <gtest/gtest.h>

namespace vorn_defaults_test {
namespace {

namespace {

using gzo::defaults::GetDefaultWyvPropertiesForDds;
using gzo::defaults::GetDefaultWyvPropertiesForGzo;
using gzo::defaults::Properties;

TEST(GzoDefaults, DdsPropertiesOfAParticipant) {
  // The whole map is compared, so an extra key fails the test as a missing one does; a new entity
  // kind needs its row here.
  const Properties want = {
      {"dds.domain.id", "0"},
      {"dds.qos.participant.name", "vornsup"},
      {"dds.qos.profile.library", "gzo"},
      {"dds.qos.profile.name.participant", "default"},
      {"dds.qos.profile.name.publisher", "default"},
      {"dds.qos.profile.name.reader", "default"},
      {"dds.qos.profile.name.subscriber", "default"},
      {"dds.qos.profile.name.topic", "default"},
      {"dds.qos.profile.name.writer", "default"},
  };
  EXPECT_EQ(GetDefaultWyvPropertiesForDds("vornsup", "", "", ""), want);
}

TEST(GzoDefaults, GivenTextsReplaceTheSiteDefaults) {
  // Four different texts, so that swapped arguments show. The one profile text must reach every
  // entity kind; writer and topic are the two looked at.
  const auto p = GetDefaultWyvPropertiesForDds("p", "lib", "state", "7");
  EXPECT_EQ(p.at("dds.qos.profile.library"), "lib");
  EXPECT_EQ(p.at("dds.qos.profile.name.writer"), "state");
  EXPECT_EQ(p.at("dds.qos.profile.name.topic"), "state");
  EXPECT_EQ(p.at("dds.domain.id"), "7");
}

TEST(GzoDefaults, ByUriKind) {
  // The callers pass the scheme with two slashes ("dds.ps://"), not an endpoint.
  EXPECT_EQ(GetDefaultWyvPropertiesForGzo("dds.ps://", "vornsup", ""), GetDefaultWyvPropertiesForDds("vornsup", "", "", ""));
  EXPECT_EQ(GetDefaultWyvPropertiesForGzo("dds.ps://", "vorn_sim_centroid_sub", "").at("dds.qos.participant.name"),
            "vorn_sim_centroid_sub");
  EXPECT_TRUE(GetDefaultWyvPropertiesForGzo("hmq.rr://", "vornsup", "").empty());
  // The message is compared word for word, so rewording it in the function means changing it here
  // too.
  EXPECT_EQ(vorn::testing::ThrownText<std::invalid_argument>([] { GetDefaultWyvPropertiesForGzo("xyz://", "a", ""); }),
            "No middleware defaults for the URI kind 'xyz://'");
}

}  // namespace

}  // namespace
}  // namespace vorn_defaults_test
