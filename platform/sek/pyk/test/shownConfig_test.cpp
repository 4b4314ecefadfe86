// The configuration as shown to clients and in log lines: the online database's password masked in
// each of the address's forms and spellings of the key, everything else as Config::Print gives it.
#include "sek/shownConfig.hpp"

#include "sek/replyBound.hpp"
#include "vorn/testing/thrownText.hpp"

#include <gtest/gtest.h>

#include <yaml-cpp/yaml.h>

#include <string>

namespace vorn_shownConfig_test {
namespace {

namespace {

// The credential forms of an address, as shown.
struct Address {
  const char* given;
  const char* shown;
};
const Address kAddresses[] = {
    {"redis://:S3cr3t@db-host:6379/0", "redis://:***@db-host:6379/0"},
    {"redis://S3cr3t@db-host:6379", "redis://***@db-host:6379"},
    {"redis://vorn:S3/cr@3t@db-host:6379/2", "redis://vorn:***@db-host:6379/2"},
    {"redis://db-host:6379/2?user=vorn&password=S3cr3t", "redis://db-host:6379/2?user=vorn&password=***"},
    // A SQLite address takes no parameters (the client refuses them), but shows none either.
    {"sqlite:///var/lib/vorn/pesk.db?password=S3cr3t", "sqlite:///var/lib/vorn/pesk.db?password=***"},
    {"sqlite:///var/lib/vorn/pesk.db#password=S3cr3t", "sqlite:///var/lib/vorn/pesk.db#password=***"},
    // Nothing secret in these: shown as they stand.
    {"redis://db-host:6379/2?user=vorn&password_file=/etc/vorn/pesk.pass",
     "redis://db-host:6379/2?user=vorn&password_file=/etc/vorn/pesk.pass"},
    {"redis://127.0.0.1:6379", "redis://127.0.0.1:6379"},
    {"/var/lib/vorn/S3cr3t@pesk.db", "/var/lib/vorn/S3cr3t@pesk.db"},
};

TEST(SekShownConfig, AValueOfTheDatabaseKeyIsShownMaskedUnderEverySpellingOfTheKey) {
  for (const auto& a : kAddresses) {
    SCOPED_TRACE(a.given);
    for (const char* key : {"cfg/pesk_db", "/cfg/pesk_db", "cfg//pesk_db", "cfg/pesk_db/"}) {
      SCOPED_TRACE(key);
      EXPECT_EQ(sek::ShownConfigValue(key, a.given), a.shown);
    }
    // Another key's value is its own, whatever it looks like.
    for (const char* key : {"cfg/pesk_db_x", "cfg/other", "other/pesk_db", "cfg/pesk/db", "pesk_db"}) {
      SCOPED_TRACE(key);
      EXPECT_EQ(sek::ShownConfigValue(key, a.given), a.given);
    }
  }
}

// A program's configuration: a few keys on either side of the database's, and keys of that name
// elsewhere, which are no database address.
void FillConfig(sek::Config& config, const std::string& database) {
  config.CreateDefaultConfig("cfg:\n  procname: vornsup\n  req_endpoint: \"hmq.rr://127.0.0.1:14001/vornsup/\"\n"
                             "  pesk_db: x\n  localsim: 0\n  nested:\n    pesk_db: redis://:kept@h:1\n"
                             "other:\n  pesk_db: redis://:kept@h:1\n");
  config.AddParam("cfg/pesk_db", database);
}

TEST(SekShownConfig, TheWholeConfigurationShowsPrintsTextWithTheDatabasePasswordMasked) {
  for (const auto& a : kAddresses) {
    SCOPED_TRACE(a.given);
    sek::Config config("vornsup", "ERROR");
    FillConfig(config, a.given);
    const std::string shown = sek::ShownConfig(config);
    // The text is Print's with the masked address in the place of the address.
    sek::Config masked("vornsup", "ERROR");
    FillConfig(masked, a.shown);
    EXPECT_EQ(shown, masked.Print());
    if (std::string(a.given) == a.shown) {
      EXPECT_EQ(shown, config.Print()) << "nothing to mask: Print's text";
    }
    if (std::string(a.shown).find("S3") == std::string::npos) {
      EXPECT_EQ(shown.find("S3"), std::string::npos) << shown;
    }
    EXPECT_EQ(YAML::Load(shown)["cfg"]["pesk_db"].as<std::string>(), a.shown);
    EXPECT_EQ(config.GetParam<std::string>("cfg/pesk_db"), a.given) << "the configuration itself is unchanged";
  }
}

TEST(SekShownConfig, ADatabaseValueThatIsNoTextIsMaskedWholeAndNoneLeavesTheTextAlone) {
  struct Case {
    const char* what;
    const char* yaml;
    const char* shown;  // cfg/pesk_db in the shown text; nullptr: no such key
  };
  const Case cases[] = {
      {"a map (an address with ': ' in it, read as YAML)", "cfg:\n  pesk_db: {\"redis://:a\": \"S3cr3t@h:1\"}\n", "***"},
      {"a sequence", "cfg:\n  pesk_db: [redis://:S3cr3t@h:1]\n", "***"},
      {"empty", "cfg:\n  pesk_db:\n  localsim: 0\n", ""},
      {"absent", "cfg:\n  localsim: 0\n", nullptr},
      {"no cfg map", "cfg: 3\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sek::Config config("zarn", "ERROR");
    config.CreateDefaultConfig(c.yaml);
    const std::string shown = sek::ShownConfig(config);
    EXPECT_EQ(shown.find("S3"), std::string::npos) << shown;
    if (c.shown == nullptr) {
      EXPECT_EQ(shown, config.Print());
      EXPECT_FALSE(config.HasParam("cfg/pesk_db")) << "looking the key up must not add it";
    } else if (*c.shown == '\0') {
      EXPECT_EQ(shown, config.Print());
    } else {
      EXPECT_EQ(YAML::Load(shown)["cfg"]["pesk_db"].as<std::string>(), c.shown) << shown;
    }
  }
}

// As a command's reply, the same text, written as it is made and given up once it would pass the
// bound (the request/reply server's, 1 MiB, unless given): a configuration of exactly the bound is
// answered, one byte more is the error.
TEST(SekShownConfig, AsAReplyTheWholeConfigurationStopsAtTheBound) {
  sek::Config config("vornsup", "ERROR");
  FillConfig(config, "redis://:S3cr3t@db-host:6379/0");
  EXPECT_EQ(sek::ShownConfigReply(config), sek::ShownConfig(config));

  // A value that takes the text to the bound: the text grows by one byte a byte of value.
  constexpr std::size_t kBound = 2000;
  const auto withValueOf = [&](std::size_t bytes) {
    config.AddParam("cfg/notes", std::string(bytes, 'n'));
    return sek::ReplyBytes(sek::ShownConfig(config));
  };
  const std::size_t atBound = 500 + (kBound - withValueOf(500));
  ASSERT_EQ(withValueOf(atBound), kBound);
  EXPECT_EQ(sek::ShownConfigReply(config, kBound), sek::ShownConfig(config)) << "a reply of exactly the bound";
  withValueOf(atBound - 1);
  EXPECT_EQ(sek::ShownConfigReply(config, kBound), sek::ShownConfig(config)) << "just under the bound";
  ASSERT_EQ(withValueOf(atBound + 1), kBound + 1);
  EXPECT_EQ(vorn::testing::ThrownText<sek::ReplyTooLarge>([&] { sek::ShownConfigReply(config, kBound); }),
            "reply of more than 2000 bytes exceeds the bound of 2000 (the whole configuration)");
}

}  // namespace

}  // namespace
}  // namespace vorn_shownConfig_test
