#include "pesk/pykPesk.hpp"

#include "redisServer.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "sqliteFault.hpp"
#include "trickleProxy.hpp"
#include "vorn/testing/cpuWait.hpp"
#include "vorn/testing/stallWitness.hpp"
#include "vorn/testing/testSupport.hpp"
#include "vorn/testing/thrownText.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace vorn_pykPesk_test {
namespace {

namespace {

using juv::pesk::PykPesk;
using juv::pesk::PykPeskDpQuality;
using juv::pesk::PykPeskException;
using juv::pesk::PykPeskTypeError;
using juv::pesk::PykPeskUnavailable;
using vorn::testing::EnvironmentSetting;
using vorn::testing::StallWitness;
using vorn::testing::ThrownText;
using namespace std::chrono_literals;

network::uri Uri(const std::string& path) { return network::uri("pyk.pesk://" + path); }

// The time-out of a test's set-up operation on a database file (its first, which makes the file):
// not what the test checks. On two cores beside busy loops the sanitizer build's thread waits for a
// CPU five to six times as long as it runs, and the open, the switch to WAL and the tables (six syncs
// of the disk) can pass the default 1 s with no wait of the client's own.
constexpr auto kSetUpTimeout = 10s;

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each test runs on both backends: a database file of its own, or a redis-server of its own.
class PeskBackend : public ::testing::TestWithParam<std::string> {
 protected:
  std::unique_ptr<PykPesk> Client(std::chrono::milliseconds timeout = 1000ms) {
    return std::make_unique<PykPesk>(m_address, timeout);
  }

  vorn::testing::TestDatabase m_database{GetParam()};
  const std::string m_address = m_database.Address();
};

INSTANTIATE_TEST_SUITE_P(Backends, PeskBackend, ::testing::Values("sqlite", "redis"),
                         [](const auto& info) { return info.param; });

template <class T>
void ExpectRoundTrip(PykPesk& writer, PykPesk& reader, const std::string& path, const T& initial, const T& value) {
  SCOPED_TRACE(path);
  auto created = writer.CreateDataPointByValue<T>(Uri(path), initial);
  ASSERT_TRUE(created);
  EXPECT_EQ(reader.GetDataPoint<T>(Uri(path))->ReadValue().value, initial);
  created->WriteValue(value, 1'700'000'000'123'456'789, PykPeskDpQuality::BAD, true, "unit test");
  const auto read = reader.GetDataPoint<T>(Uri(path))->ReadValue();
  EXPECT_EQ(read.value, value);
  EXPECT_EQ(read.timestamp, 1'700'000'000'123'456'789);
  EXPECT_EQ(read.quality, PykPeskDpQuality::BAD);
  EXPECT_TRUE(read.flag);
  EXPECT_EQ(read.source, "unit test");
  EXPECT_EQ(reader.ReadRecord(Uri(path)).type, juv::pesk::PykPeskType<T>::kName);
}

TEST_P(PeskBackend, EveryTypeRoundTripsThroughASecondClient) {
  auto writer = Client();
  auto reader = Client();
  ExpectRoundTrip<bool>(*writer, *reader, "/t/bool", false, true);
  ExpectRoundTrip<std::int32_t>(*writer, *reader, "/t/int32", 0, -2147483647 - 1);
  ExpectRoundTrip<std::uint32_t>(*writer, *reader, "/t/uint32", 0, 4294967295u);
  ExpectRoundTrip<std::int64_t>(*writer, *reader, "/t/int64", 0, -9223372036854775807LL);
  ExpectRoundTrip<float>(*writer, *reader, "/t/float", 0.0f, 0.1f);
  ExpectRoundTrip<float>(*writer, *reader, "/t/float_tiny", 0.0f, 1.17549435e-38f);
  ExpectRoundTrip<double>(*writer, *reader, "/t/double", 0.0, 1.7e9 + 0.123456789);
  ExpectRoundTrip<std::string>(*writer, *reader, "/t/string", "", "Guiding; \"quoted\", [1,2] and \xc3\xa9");
  ExpectRoundTrip<std::vector<float>>(*writer, *reader, "/t/floats", {}, std::vector<float>(52, 0.1f));
  ExpectRoundTrip<std::vector<double>>(*writer, *reader, "/t/doubles", {1.0}, {-1e300, 0.0, 2.5});
}

TEST_P(PeskBackend, APointCreatedByOneProcessIsReadByAnother) {
  vorn::testing::ChildProcess child([&] {
    PykPesk pesk(m_address);
    auto point = pesk.CreateDataPointByValue<std::uint32_t>(Uri("/juv/cs/vorn/zarn/centroid/ref_pos_x"), 0);
    point->WriteValue(321, 1'234'567'890'000'000'001, PykPeskDpQuality::UNCERTAIN);
    return 0;
  });
  ASSERT_EQ(child.Wait(10s), std::optional<int>(0));
  auto reader = Client();
  const auto record = reader->ReadRecord(Uri("/juv/cs/vorn/zarn/centroid/ref_pos_x"));
  EXPECT_EQ(record.type, "uint32");
  const auto value = reader->GetDataPoint<std::uint32_t>(Uri("/juv/cs/vorn/zarn/centroid/ref_pos_x"))->ReadValue();
  EXPECT_EQ(value.value, 321u);
  EXPECT_EQ(value.timestamp, 1'234'567'890'000'000'001);
  EXPECT_EQ(value.quality, PykPeskDpQuality::UNCERTAIN);
  EXPECT_FALSE(value.flag);
  EXPECT_EQ(value.source, "");
}

TEST_P(PeskBackend, ExistsGetAndCreate) {
  auto pesk = Client();
  const auto uri = Uri("/juv/cs/vorn/mon/state");
  EXPECT_FALSE(pesk->DataPointExists(uri));
  EXPECT_EQ(pesk->GetDataPoint<std::string>(uri), nullptr);  // a missing point gives no handle
  pesk->CreateDataPointByValue<std::string>(uri, "Off")->WriteValue("Operational");
  EXPECT_TRUE(pesk->DataPointExists(uri));
  // Creating it again keeps the stored value.
  auto again = pesk->CreateDataPointByValue<std::string>(uri, "Off");
  EXPECT_EQ(again->ReadValue().value, "Operational");
  const auto created = Client()->ReadRecord(uri).timestamp;
  EXPECT_GT(created, 0);
}

TEST_P(PeskBackend, AnotherTypeThrowsTheTypeError) {
  auto pesk = Client();
  const auto uri = Uri("/juv/cs/vorn/zarn/centroid/algorithm_index");
  auto asText = pesk->CreateDataPointByValue<std::string>(uri, "3");
  const std::string want =
      "pesk data point 'pyk.pesk:///juv/cs/vorn/zarn/centroid/algorithm_index' holds string, not uint32";
  EXPECT_EQ(ThrownText<PykPeskTypeError>([&] { pesk->GetDataPoint<std::uint32_t>(uri); }), want);
  EXPECT_EQ(ThrownText<PykPeskTypeError>([&] { pesk->CreateDataPointByValue<std::uint32_t>(uri, 0); }), want);
  // A handle whose point another client replaced by one of another type refuses to write.
  auto asFloat = pesk->CreateDataPointByValue<float>(Uri("/a/b"), 1.0f);
  juv::pesk::PykPeskDataPoint<std::uint32_t> stale(pesk->GetConnection(), Uri("/a/b"), "/a/b");
  EXPECT_EQ(ThrownText<PykPeskTypeError>([&] { stale.WriteValue(1); }), "pesk data point 'pyk.pesk:///a/b' holds float, not uint32");
  EXPECT_EQ(asFloat->ReadValue().value, 1.0f);
  juv::pesk::PykPeskDataPoint<float> gone(pesk->GetConnection(), Uri("/a/gone"), "/a/gone");
  EXPECT_EQ(ThrownText<PykPeskException>([&] { gone.WriteValue(1.0f); }), "pesk data point 'pyk.pesk:///a/gone' does not exist");
}

TEST_P(PeskBackend, MalformedPointUrisThrowNamingTheUri) {
  struct Case {
    const char* uri;
    const char* why;
  };
  const Case cases[] = {
      {"http:///a/b", "the scheme must be pyk.pesk"},
      {"pyk.pesk://host/a", "a data point URI names no host (pyk.pesk:///path)"},
      {"pyk.pesk://:7/a", "a data point URI names no host (pyk.pesk:///path)"},
      {"pyk.pesk:///a?x=1", "a data point URI has no query or fragment"},
      {"pyk.pesk:///a#f", "a data point URI has no query or fragment"},
      {"pyk.pesk:///", "the path is empty"},
      {"pyk.pesk:", "the path is empty"},
      {"pyk.pesk:///a//b", "the path has an empty segment"},
      {"pyk.pesk:///a/", "the path has an empty segment"},
      {"pyk.pesk:///a/../b", "the path has a '.' or '..' segment"},
      {"pyk.pesk:///a/b%20c", "the path may hold only letters, digits, '_', '-', '.' and '/'"},
      {"pyk.pesk:///a/b'c", "the path may hold only letters, digits, '_', '-', '.' and '/'"},
  };
  auto pesk = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const network::uri uri(c.uri);
    const std::string want = std::string("Malformed pesk data point URI '") + c.uri + "': " + c.why;
    EXPECT_EQ(ThrownText<PykPeskException>([&] { pesk->DataPointExists(uri); }), want);
    EXPECT_EQ(ThrownText<PykPeskException>([&] { pesk->GetDataPoint<int>(uri); }), want);
    EXPECT_EQ(ThrownText<PykPeskException>([&] { pesk->CreateDataPointByValue<int>(uri, 1); }), want);
  }
}

TEST(PeskAddress, MalformedAddressesThrowNamingThem) {
  struct Case {
    const char* address;
    const char* want;
  };
  const Case cases[] = {
      {"ftp://x/y", "Unknown pesk database address 'ftp://x/y': use a file path, sqlite:///path/file.db or redis://host:port"},
      {"sqlite://", "pesk database address 'sqlite://' names no file"},
      {"redis://", "pesk database address 'redis://': no host"},
      {"redis://h:0", "pesk database address 'redis://h:0': the port is not a number from 1 to 65535"},
      {"redis://h:99999", "pesk database address 'redis://h:99999': the port is not a number from 1 to 65535"},
      {"redis://h:6379/x", "pesk database address 'redis://h:6379/x': the path must be a database index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { PykPesk pesk(c.address); }), c.want);
  }
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] { PykPesk pesk("/tmp/x.db", 0ms); }),
            "pesk database '/tmp/x.db': the time-out must be positive");
}

std::string HomeOfThisUser() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

TEST(PeskAddress, DefaultAddressOrderIsSettingThenEnvironmentThenBuiltIn) {
  const EnvironmentSetting state("XDG_STATE_HOME", "/srv/state");
  const EnvironmentSetting none("PESK_DB", nullptr);
  EXPECT_EQ(PykPesk::DefaultAddress(), "/srv/state/vorn/pesk.db");
  ::setenv("PESK_DB", "redis://127.0.0.1:1", 1);
  EXPECT_EQ(PykPesk::DefaultAddress(), "redis://127.0.0.1:1");
  PykPesk::SetDefaultAddress("/tmp/a.db");
  EXPECT_EQ(PykPesk::DefaultAddress(), "/tmp/a.db");
  EXPECT_EQ(PykPesk().GetAddress(), "/tmp/a.db");
  PykPesk::SetDefaultAddress("");
}

// With nothing configured, the database is a file of the running user's own, never one in a folder
// where every user may create files (as /var/tmp).
TEST(PeskAddress, TheBuiltInDatabaseIsInTheUsersStateFolder) {
  struct Case {
    const char* state;  // XDG_STATE_HOME, null: unset
    const char* home;   // HOME, null: unset
    std::string want;
  };
  const Case cases[] = {
      {"/srv/state", "/home/op", "/srv/state/vorn/pesk.db"},
      {nullptr, "/home/op", "/home/op/.local/state/vorn/pesk.db"},
      {"", "/home/op/", "/home/op/.local/state/vorn/pesk.db"},
      {"state", "/home/op", "/home/op/.local/state/vorn/pesk.db"},  // not absolute: ignored
      {nullptr, nullptr, HomeOfThisUser() + "/.local/state/vorn/pesk.db"},
  };
  const EnvironmentSetting none("PESK_DB", nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state ? c.state : "(unset)") + ", " + (c.home ? c.home : "(unset)"));
    const EnvironmentSetting state("XDG_STATE_HOME", c.state);
    const EnvironmentSetting home("HOME", c.home);
    EXPECT_EQ(PykPesk::BuiltInAddress(), c.want);
    EXPECT_EQ(PykPesk::DefaultAddress(), c.want);
  }
}

// The built-in database's missing folders are made for the owner alone, the file for owner and
// group; a configured file's folder is not made.
TEST(PeskAddress, AClientOfTheBuiltInDatabaseMakesItsFoldersForTheOwner) {
  vorn::testing::TempDir dir;
  const std::string state = (dir.Path() / "state").string();
  const EnvironmentSetting setting("XDG_STATE_HOME", state.c_str());
  const EnvironmentSetting none("PESK_DB", nullptr);
  PykPesk pesk;
  pesk.CreateDataPointByValue<int>(Uri("/a"), 1);
  struct Case {
    std::string path;
    unsigned mode;
  };
  const Case cases[] = {{state, 0700}, {state + "/vorn", 0700}, {state + "/vorn/pesk.db", 0660}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st {};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << (st.st_mode & 07777);
  }
  const std::string configured = (dir.Path() / "configured" / "pesk.db").string();
  EXPECT_EQ(ThrownText<PykPeskUnavailable>([&] { PykPesk(configured).CreateDataPointByValue<int>(Uri("/a"), 1); }),
            "pesk database '" + configured + "': cannot open: unable to open database file");
}

// --- Credentials ------------------------------------------------------------------------------

TEST(PeskAddress, CredentialsAreMaskedInEveryTextThatShowsTheAddress) {
  struct Case {
    const char* address;
    const char* shown;
  };
  const Case cases[] = {
      {"redis://admin:S3cr3t@127.0.0.1:6379", "redis://admin:***@127.0.0.1:6379"},
      {"redis://S3cr3t@127.0.0.1:6379/2", "redis://***@127.0.0.1:6379/2"},  // a password alone
      {"redis://admin:S3/cr@3t@h:1", "redis://admin:***@h:1"},            // '/' and '@' in the password
      {"redis://127.0.0.1:6379", "redis://127.0.0.1:6379"},
      {"/var/tmp/S3cr3t@pesk.db", "/var/tmp/S3cr3t@pesk.db"},  // a file name is not a credential
      {"sqlite:///var/tmp/a@b.db", "sqlite:///var/tmp/a@b.db"},
      {"sqlite:///var/tmp/a&password=S3cr3t.db", "sqlite:///var/tmp/a&password=S3cr3t.db"},  // a name, no query
      {"/var/tmp/x.db?password=S3cr3t", "/var/tmp/x.db?password=S3cr3t"},  // a file path is a name as it stands
      // A sqlite:// address takes no parameters (refused): masked as a network address's are.
      {"sqlite:///var/tmp/x.db?password=S3cr3t", "sqlite:///var/tmp/x.db?password=***"},
      {"sqlite:///var/tmp/x.db#password=S3cr3t", "sqlite:///var/tmp/x.db#password=***"},
      {"sqlite:///var/tmp/a@b.db?user=op&key=S3cr3t#password=S3cr3t",
       "sqlite:///var/tmp/a@b.db?user=op&key=***"},
      {"sqlite:///var/tmp/a&b.db?password=S3@cr3t", "sqlite:///var/tmp/a&b.db?password=***"},
      {"redis://h:1?password_file=/etc/vorn/pass&user=op", "redis://h:1?password_file=/etc/vorn/pass&user=op"},
      {"redis://h:1?user=op&password=S3cr3t", "redis://h:1?user=op&password=***"},  // not taken, not shown
      {"redis://admin:S3cr3t@h:1/2?password=S3cr3t&x=1", "redis://admin:***@h:1/2?password=***&x=***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(PykPesk::MaskAddress(c.address), c.shown);
  }
  // The errors of addresses with credentials: the password nowhere in the text.
  for (const char* address : {"redis://admin:S3cr3t@h:0", "redis://admin:S3cr3t@h:1/x", "redis://op:S3cr3t@h:1?user=op",
                              "redis://admin:S3cr3t@h:1?password_env=HOME", "redis://h:1?password=S3cr3t",
                              "ftp://admin:S3cr3t@h"}) {
    SCOPED_TRACE(address);
    const std::string what = ThrownText<std::invalid_argument>([&] { PykPesk pesk(address); });
    EXPECT_NE(what, "");
    EXPECT_EQ(what.find("S3"), std::string::npos) << what;
  }
}

// The characters that end or split parts of an address ('@', '/', '?', '#') in the password, in a
// parameter's value and in the parameters around it: whichever way the address is read (the
// credentials up to its last '@', or the parameters from its first '?' or '#'), no password shows.
TEST(PeskAddress, NoPasswordShowsWhateverCharactersThePasswordOrTheParametersHold) {
  struct Case {
    const char* address;
    const char* shown;
  };
  const Case cases[] = {
      // In the password of the credentials.
      {"redis://:S3@cr3t@h:1", "redis://:***@h:1"},
      {"redis://op:S3/cr3t@h:1/2", "redis://op:***@h:1/2"},
      {"redis://op:S3?cr3t@h:1", "redis://op:***@h:1"},
      {"redis://op:S3#cr3t@h:1", "redis://op:***@h:1"},
      {"redis://:S3@c/r?e#t@h:1/0?user=op", "redis://:***@h:1/0?user=op"},
      // In the value of a parameter password=.
      {"redis://h:1?password=S3/cr3t&user=op", "redis://h:1?password=***&user=op"},
      {"redis://h:1?password=S3?cr3t", "redis://h:1?password=***"},
      {"redis://h:1?password=S3#cr3t&user=op", "redis://h:1?password=***&user=op"},
      {"redis://h:1?password=S3@cr3t", "redis://h:***"},
      {"redis://h:1?password=S3@cr3t&user=op", "redis://h:***&user=op"},
      // '@' or '#' elsewhere in the parameters.
      {"redis://h:1?user=a@b&password=S3cr3t", "redis://h:***@b&password=***"},
      {"redis://op:S3cr3t@h:1?user=a@b", "redis://op:***@b"},
      {"redis://h:1?password_file=/etc/a@b/pass", "redis://h:***@b/pass"},
      {"redis://h:1?user=op#password=S3cr3t", "redis://h:1?user=op#password=***"},
      {"redis://h:1#password=S3cr3t", "redis://h:1#password=***"},
      {"redis://h?password=S3:cr3t@x", "redis://h?password=***"},
      // The value of a parameter no backend takes is not shown, whatever its spelling (a mistyped
      // key is refused, and its value may well be the password).
      {"redis://h:1?PASSWORD=S3cr3t", "redis://h:1?PASSWORD=***"},
      {"redis://h:1?pass%77ord=S3cr3t&user=op", "redis://h:1?pass%77ord=***&user=op"},
      {"redis://h:1?pasword=S3cr3t", "redis://h:1?pasword=***"},
      // What holds no secret stays as it is.
      {"redis://h:1/2?user=op&password_env=VORN_PESK_PASS", "redis://h:1/2?user=op&password_env=VORN_PESK_PASS"},
      {"redis://h:1?password_file=/etc/vorn/pass#1", "redis://h:1?password_file=/etc/vorn/pass#1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const std::string shown = PykPesk::MaskAddress(c.address);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(shown.find("S3"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("cr3t"), std::string::npos) << shown;
  }
}

// What an address may say about the password, and the faults of it: each refused when the client is
// made, naming what is wrong and no password.
TEST(PeskAddress, RedisCredentialFaultsAreRefusedNamingTheFault) {
  vorn::testing::TempDir dir;
  const std::string empty = (dir.Path() / "empty").string();
  const std::string large = (dir.Path() / "large").string();
  const std::string missing = (dir.Path() / "missing").string();
  std::ofstream(empty) << "\n";
  std::ofstream(large) << std::string(4097, 'p');
  const EnvironmentSetting unset("VORN_TEST_NO_PASSWORD", nullptr);
  struct Case {
    std::string address;
    std::string why;
  };
  const Case cases[] = {
      {"redis://op:@h:1", "the password in the address is empty"},
      {"redis://op:S3cr3t@h:1?password_file=" + empty,
       "give the password in one place: in the address, password_env or password_file"},
      {"redis://h:1?password_env=HOME&password_file=" + empty,
       "give the password in one place: in the address, password_env or password_file"},
      {"redis://op:S3cr3t@h:1?user=op", "the user is given twice (in the address and as user=)"},
      {"redis://h:1?user=op", "the user needs a password (in the address, password_env or password_file)"},
      {"redis://h:1?password=S3cr3t", "unknown parameter 'password' (known: user, password_env, password_file)"},
      {"redis://h:1?user=", "the parameter 'user' has no value"},
      {"redis://h:1?password_env=HOME&password_env=HOME", "the parameter 'password_env' is given twice"},
      {"redis://h:1?password_env=VORN_TEST_NO_PASSWORD",
       "the environment variable 'VORN_TEST_NO_PASSWORD' (password_env) is not set"},
      {"redis://h:1?password_file=" + missing,
       "the password file '" + missing + "' (password_file) cannot be read: No such file or directory"},
      {"redis://h:1?password_file=" + empty, "the password file '" + empty + "' (password_file) is empty"},
      {"redis://h:1?password_file=" + large,
       "the password file '" + large + "' (password_file) holds more than 4096 bytes"},
      {"redis://h:1?password_file=" + dir.Path().string(),
       "the password file '" + dir.Path().string() + "' (password_file) is not a regular file"},
      // What follows a '#' or '?' in the file's or the variable's name is shown as the address shows it.
      {"redis://127.0.0.1:6390/0?user=v&password_file=" + missing + "#password=PWm4",
       "the password file '" + missing + "#password=***' (password_file) cannot be read: No such file or directory"},
      {"redis://h:1?password_file=" + missing + "?password=PWm4&user=v",
       "the password file '" + missing + "?password=***' (password_file) cannot be read: No such file or directory"},
      {"redis://h:1?password_env=VORN_TEST_NO_PASSWORD#password=PWm4",
       "the environment variable 'VORN_TEST_NO_PASSWORD#password=***' (password_env) is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { PykPesk pesk(c.address); }),
              "pesk database address '" + PykPesk::MaskAddress(c.address) + "': " + c.why);
  }
}

// A sqlite:// address names the file alone: one with a query or a fragment is refused when the client
// is made, shown masked, and no file is made. A plain path is the file's name whatever it holds.
TEST(PeskAddress, ASqliteAddressWithAQueryOrAFragmentIsRefusedShownMaskedAndMakesNoFile) {
  vorn::testing::TempDir dir;
  const std::string file = (dir.Path() / "x.db").string();
  struct Case {
    std::string address;
    std::string shown;
  };
  const Case cases[] = {
      {"sqlite://" + file + "?password=PWh9", "sqlite://" + file + "?password=***"},
      {"sqlite://" + file + "#password=PWh9", "sqlite://" + file + "#password=***"},
      {"sqlite://" + file + "?mode=ro&key=PWh9", "sqlite://" + file + "?mode=***&key=***"},
      {"sqlite://" + file + "?", "sqlite://" + file + "?"},
      {"sqlite://?password=PWh9", "sqlite://?password=***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::string what = ThrownText<std::invalid_argument>([&] { PykPesk pesk(c.address); });
    EXPECT_EQ(what, "pesk database address '" + c.shown +
                        "': a sqlite:// address takes no query or fragment ('?', '#'); a file whose name holds them "
                        "is given as a plain path");
    EXPECT_EQ(what.find("PWh9"), std::string::npos) << what;
    EXPECT_EQ(PykPesk::MaskAddress(c.address), c.shown);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path())) << "a refused address made a file";

  // The address without them, and a plain path that holds them, are databases.
  const std::string named = file + "?a#b";
  for (const std::string& address : {"sqlite://" + file, named}) {
    SCOPED_TRACE(address);
    PykPesk(address).CreateDataPointByValue<int>(Uri("/a"), 1);
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  EXPECT_TRUE(std::filesystem::is_regular_file(named));
}

// --- SQLite: a database file locked, damaged, read-only, full or out of reach ----------------

// (Each client of a short time-out here opens a database made before: making one takes longer on a
// loaded host, and a slow operation fails as the database's failure.)
TEST(PeskSqlite, ALockedDatabaseFailsAfterTheTimeOutAndWorksOnceReleased) {
  vorn::testing::TempDir dir;
  const std::string file = (dir.Path() / "pesk.db").string();
  PykPesk(file, kSetUpTimeout).CreateDataPointByValue<double>(Uri("/juv/cs/vorn/mon/heartbeat"), 0.0);
  PykPesk pesk(file, 300ms);
  auto point = pesk.GetDataPoint<double>(Uri("/juv/cs/vorn/mon/heartbeat"));
  ASSERT_TRUE(point);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto what = ThrownText<PykPeskUnavailable>([&] { point->WriteValue(1.5); });
  EXPECT_EQ(what, "pesk database '" + file + "': cannot write point '/juv/cs/vorn/mon/heartbeat': database is locked");
  // A lock keeps the connection: the next write after the release goes through at once.
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  point->WriteValue(2.5);
  EXPECT_EQ(PykPesk(file).GetDataPoint<double>(Uri("/juv/cs/vorn/mon/heartbeat"))->ReadValue().value, 2.5);
}

TEST(PeskSqlite, AnUnreachableOrCorruptFileIsACleanErrorAndIsTriedAgainLater) {
  vorn::testing::TempDir dir;
  const auto folder = dir.Path() / "later";
  const std::string missing = (folder / "pesk.db").string();
  const std::string corrupt = (dir.Path() / "corrupt.db").string();
  std::ofstream(corrupt) << std::string(8192, 'x');
  std::filesystem::permissions(corrupt, std::filesystem::perms(0660));
  struct Case {
    std::string file;
    std::string error;
  };
  const Case cases[] = {{missing, "cannot open: unable to open database file"},
                        {corrupt, "cannot switch to WAL mode: file is not a database"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    PykPesk pesk(c.file);
    EXPECT_EQ(ThrownText<PykPeskUnavailable>([&] { pesk.CreateDataPointByValue<int>(Uri("/a"), 1); }),
              "pesk database '" + c.file + "': " + c.error);
    // A new connection is not tried again at once: the next operation fails without waiting.
    EXPECT_EQ(ThrownText<PykPeskUnavailable>([&] { pesk.DataPointExists(Uri("/a")); }),
              "pesk database '" + c.file + "': not connected, the last attempt failed less than 100 ms ago");
  }
  // Once the file can be had, the next attempt connects.
  std::filesystem::create_directory(folder);
  PykPesk pesk(missing);
  EXPECT_TRUE(vorn::testing::WaitFor(
      [&] {
        try {
          return !pesk.DataPointExists(Uri("/a"));
        } catch (const PykPeskUnavailable&) {
          return false;
        }
      },
      5s))
      << "the folder exists, but the database is not opened";
}

// Each fault of the file as operators' machines meet it, in a process of its own (which may lose
// the capabilities that let root write any file, or get a file-size limit): the client's writes fail
// with PykPeskUnavailable naming the file and the reason, again and again without harm, and go
// through once the fault is lifted. A fault that closed the connection makes the client create the
// points it holds again on the new one.
TEST(PeskSqlite, EachFaultOfTheFileFailsCleanlyAndWritingResumesOnceItIsLifted) {
  using vorn::testing::SqliteFault;
  struct Case {
    SqliteFault fault;
    const char* reason;
  };
  const Case cases[] = {
      {SqliteFault::kReadOnly, "attempt to write a readonly database"},
      {SqliteFault::kDamaged, "database disk image is malformed"},
      {SqliteFault::kDiskFull, "disk I/O error"},
      {SqliteFault::kLocked, "database is locked"},
  };
  const auto point = Uri("/juv/cs/vorn/fault/point");
  for (const auto& c : cases) {
    SCOPED_TRACE(vorn::testing::ToString(c.fault));
    vorn::testing::TempDir dir;
    const std::string file = (dir.Path() / "pesk.db").string();
    const auto report = dir.Path() / "report";
    PykPesk(file, kSetUpTimeout).CreateDataPointByValue<std::int32_t>(point, 1);
    vorn::testing::ChildProcess child([&] {
      std::ofstream out(report);
      vorn::testing::SqliteFaultInjector fault(c.fault, file);
      fault.Inject();
      fault.PrepareProcess();
      PykPesk pesk(file, 300ms);
      auto write = [&](std::int32_t value) {
        auto handle = pesk.GetDataPoint<std::int32_t>(point);
        if (!handle) handle = pesk.CreateDataPointByValue<std::int32_t>(point, 0);
        handle->WriteValue(value);
      };
      // A full disk shows once the WAL has reached the limit. On a loaded host the opening of the file
      // may pass the 300 ms first ("no answer within"), and the operations just after it meet the pause
      // before a new connection, or the connection made behind them ("not connected, ..."): neither is
      // the fault's.
      using Clock = std::chrono::steady_clock;
      std::string error;
      Clock::time_point failedFrom;  // when the last write that the database failed began
      for (int i = 0; i < 1000 && error.empty(); ++i) {
        const auto begun = Clock::now();
        try {
          write(i);
        } catch (const PykPeskUnavailable& e) {
          const std::string text = e.what();
          if (text.find("no answer within") == std::string::npos &&
              text.find("not connected, ") == std::string::npos) {
            error = text;
            failedFrom = begun;
          } else {
            out << "before the fault's error: " << text << std::endl;
            std::this_thread::sleep_for(PykPesk::kRetryInterval);  // the pause before a new connection
          }
        }
      }
      out << "first error: " << error << std::endl;
      if (error.rfind("pesk database '" + file + "': ", 0) != 0 || error.find(c.reason) == std::string::npos) return 1;
      // While the fault holds, writes fail. On a full disk a write may go through on a new connection
      // (made once the pause after the failure is over, which a loaded host lets pass among these
      // writes): closing the old one checkpointed the log and emptied it, so there is room for a few
      // writes, until the log is full again. A write that goes through within the pause, on the
      // connection that failed, is the fault not holding. The pause starts when a failure of the
      // database ends: the writes refused during it ("not connected") and a late answer (which keeps
      // the connection) start none, so they leave failedFrom as it is (seen: a write 2 ms after the
      // last refusal, 227 ms after the failure, taken for one within the pause).
      std::uint64_t failures = 1;
      bool failing = true;
      for (int i = 0; i < 30 || (!failing && i < 1030); ++i) {
        const auto begun = Clock::now();
        try {
          write(i);
          if (c.fault != SqliteFault::kDiskFull || begun - failedFrom < PykPesk::kRetryInterval) {
            out << "write " << i << " went through while the fault holds" << std::endl;
            return 2;
          }
          out << "write " << i << " went through on a new connection, into the emptied log" << std::endl;
          failing = false;
        } catch (const PykPeskUnavailable& e) {
          ++failures;
          failing = true;
          const std::string text = e.what();
          if (text.find("no answer within") == std::string::npos &&
              text.find("not connected, ") == std::string::npos) {
            failedFrom = begun;
          }
        }
      }
      if (!failing || !pesk.GetFailures().failing || pesk.GetFailures().failed < failures) return 3;
      fault.Lift();
      const bool resumed = vorn::testing::WaitFor(
          [&] {
            try {
              write(4242);
              return true;
            } catch (const PykPeskUnavailable& e) {
              out << "after the lift: " << e.what() << std::endl;
              return false;
            }
          },
          5s);
      if (!resumed) return 4;
      if (PykPesk(file).GetDataPoint<std::int32_t>(point)->ReadValue().value != 4242) return 5;
      return pesk.GetFailures().failing ? 6 : 0;
    });
    const auto code = child.Wait(60s);
    std::ifstream in(report);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(code, std::optional<int>(0)) << "signal " << child.Signal() << "\n" << text;
  }
}

// A file that was read-only while another process (root, as an operator's tool) made its WAL and
// shared-memory files, read-only too, and whose permissions are then mended: a process with two
// clients, one of which reads all along, writes again. (SQLite maps the shared-memory file once per
// process: a read-only mapping kept by the reading client would keep the other client from writing.)
TEST(PeskSqlite, AProcessWritesAgainOnceAReadOnlyFileAndItsCompanionsAreWritableAgain) {
  vorn::testing::TempDir dir;
  const std::string file = (dir.Path() / "pesk.db").string();
  const auto report = dir.Path() / "report";
  const auto point = Uri("/juv/cs/vorn/fault/point");
  PykPesk(file, kSetUpTimeout).CreateDataPointByValue<std::int32_t>(point, 1);
  vorn::testing::SqliteFaultInjector fault(vorn::testing::SqliteFault::kReadOnly, file);
  fault.Inject();
  // The child starts before this process opens the file: a forked child would share its mapping.
  const auto ready = dir.Path() / "ready";
  vorn::testing::ChildProcess child([&] {
    std::ofstream out(report);
    if (!vorn::testing::WaitFor([&] { return std::filesystem::exists(ready); }, 10s)) return 3;
    fault.PrepareProcess();
    PykPesk writer(file, 300ms);
    PykPesk reader(file, 300ms);
    auto read = [&] {
      try {
        reader.GetDataPoint<std::int32_t>(point)->ReadValue();
      } catch (const PykPeskUnavailable& e) {
        out << "read: " << e.what() << std::endl;
      }
    };
    auto write = [&](std::int32_t value) {
      try {
        writer.GetDataPoint<std::int32_t>(point)->WriteValue(value);
        return true;
      } catch (const PykPeskUnavailable& e) {
        out << e.what() << std::endl;
        return false;
      }
    };
    read();
    if (write(2)) return 1;
    read();
    fault.Lift();
    const bool resumed = vorn::testing::WaitFor(
        [&] {
          read();
          return write(4242);
        },
        5s);
    return resumed ? 0 : 2;
  });
  PykPesk holder(file);  // writes whatever the permissions; keeps its companions while the child runs
  ASSERT_EQ(holder.GetDataPoint<std::int32_t>(point)->ReadValue().value, 1);
  for (const char* suffix : {"-wal", "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((file + suffix).c_str(), &st), 0) << suffix;
    ASSERT_EQ(st.st_mode & 0777, 0440u) << suffix;
  }
  std::ofstream(ready).close();
  const auto code = child.Wait(30s);
  std::ifstream in(report);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(code, std::optional<int>(0)) << "signal " << child.Signal() << "\n" << text;
  EXPECT_EQ(holder.GetDataPoint<std::int32_t>(point)->ReadValue().value, 4242);
}

TEST(PeskSqlite, TheFileAndItsCompanionsAreCreatedForOwnerAndGroupWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    vorn::testing::TempDir dir;
    const std::string file = (dir.Path() / "pesk.db").string();
    vorn::testing::ChildProcess child([&] {
      ::umask(mask);
      PykPesk pesk(file, 10s);  // made in its time however loaded the host
      pesk.CreateDataPointByValue<int>(Uri("/a"), 1)->WriteValue(2);
      // The WAL and shared-memory files exist while the connection is open.
      for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat st {};
        if (::stat((file + suffix).c_str(), &st) != 0 || (st.st_mode & 0777) != 0660) return 1;
      }
      return 0;
    });
    EXPECT_EQ(child.Wait(10s), std::optional<int>(0));
  }
}

// A database file, or a "-wal" or "-shm" file beside it, that another user made first in a folder
// where every user may create files (as /var/tmp) is refused with its owner, group and mode named:
// the points it holds are not read, ours are not written into it, and SQLite makes nothing beside
// it. One of a user of the deployment's group, for owner and group only, is used. Without the check,
// this root process read the planted heartbeat and wrote into the file.
TEST(PeskSqlite, FilesThatAUserOutsideTheDeploymentMadeAreRefusedUnreadAndUnwritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "making files as another user needs root";
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kNogroup = 65534;
  constexpr gid_t kRootGroup = 0;  // the group of the test process: the deployment's group here
  struct Case {
    const char* what;
    const char* suffix;  // of the planted file
    gid_t group;         // of its maker, user nobody
    mode_t mode;         // 0: a link to a database of ours
    bool refused;
  };
  const Case cases[] = {
      {"database open to all", "", kNogroup, 0666, true},
      {"database of another group", "", kNogroup, 0660, true},
      {"database of the deployment's group open to all", "", kRootGroup, 0666, true},
      {"WAL file open to all", "-wal", kNogroup, 0666, true},
      {"shared-memory file open to all", "-shm", kNogroup, 0666, true},
      {"link to a database of ours", "", kNogroup, 0, true},  // can be made to lead elsewhere
      {"database of the deployment's group", "", kRootGroup, 0660, false},
  };
  const auto heartbeat = Uri("/juv/cs/vorn/mon/heartbeat");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vorn::testing::TempDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 01777), 0);
    const std::string file = (dir.Path() / "pesk.db").string();
    const std::string planted = file + c.suffix;
    const std::string ours = (dir.Path() / "ours.db").string();
    if (c.mode == 0) PykPesk(ours).CreateDataPointByValue<double>(heartbeat, 42.0);
    vorn::testing::ChildProcess maker([&] {
      const gid_t group = c.group;
      if (::setgroups(1, &group) != 0 || ::setgid(group) != 0 || ::setuid(kNobody) != 0) return 90;
      if (c.mode == 0) return ::symlink(ours.c_str(), planted.c_str()) == 0 ? 0 : 12;
      if (*c.suffix == '\0') {
        PykPesk(file, 10s).CreateDataPointByValue<double>(heartbeat, 42.0);  // a forged heartbeat
      } else {
        const int fd = ::open(planted.c_str(), O_RDWR | O_CREAT | O_EXCL, c.mode);
        if (fd < 0) return 10;
        ::close(fd);
      }
      return ::chmod(planted.c_str(), c.mode) == 0 ? 0 : 11;
    });
    ASSERT_EQ(maker.Wait(10s), std::optional<int>(0)) << "the maker failed";
    const std::string before = FileBytes(planted);
    if (!c.refused) {
      EXPECT_EQ(PykPesk(file).GetDataPoint<double>(heartbeat)->ReadValue().value, 42.0);
      continue;
    }
    const std::string refusal = fmt::format(
        "Refusing the online database file {}: owner nobody (65534), group {}, mode {:04o}; it must be owned by "
        "this process's user or root or belong to one of its groups, and give others no access",
        planted, c.group == kNogroup ? "nogroup (65534)" : "root (0)", c.mode == 0 ? 0777 : c.mode);
    vorn::common::LogCapture log;
    EXPECT_EQ(ThrownText<PykPeskUnavailable>([&] { PykPesk(file).DataPointExists(heartbeat); }),
              "pesk database '" + file + "': " + refusal);
    EXPECT_EQ(ThrownText<PykPeskUnavailable>([&] { PykPesk(file).CreateDataPointByValue<double>(heartbeat, 1.0); }),
              "pesk database '" + file + "': " + refusal);
    EXPECT_TRUE(log.Contains(vorn::common::kErrorLevel, refusal)) << log.Dump();
    EXPECT_EQ(FileBytes(planted), before) << "the refused file was written";
    for (const char* companion : {"-wal", "-shm"}) {
      if (std::string(companion) != c.suffix) {
        EXPECT_FALSE(std::filesystem::exists(file + companion)) << companion;
      }
    }
  }
}

// (Time-outs of 10 s: the writes wait for each other's lock and checkpoints, each a sync of the
// disk, which a loaded host may make long; what is judged is that every write goes through.)
TEST(PeskSqlite, TwoProcessesWriteOnePointConcurrently) {
  vorn::testing::TempDir dir;
  const std::string file = (dir.Path() / "pesk.db").string();
  PykPesk pesk(file, 10s);
  auto point = pesk.CreateDataPointByValue<std::int32_t>(Uri("/shared/counter"), 0);
  constexpr int kWrites = 300;
  vorn::testing::ChildProcess child([&] {
    PykPesk own(file, 10s);
    auto p = own.GetDataPoint<std::int32_t>(Uri("/shared/counter"));
    for (int i = 0; i < kWrites; ++i) p->WriteValue(-i);
    return 0;
  });
  for (int i = 0; i < kWrites; ++i) point->WriteValue(i);
  ASSERT_EQ(child.Wait(20s), std::optional<int>(0)) << "the child's writes failed";
  const auto last = point->ReadValue().value;
  EXPECT_TRUE(last == kWrites - 1 || last == -(kWrites - 1)) << last;
}

// Programs that open a new database at the same moment all get it: each connection reads the new file,
// then wants it for itself to switch it into WAL mode; SQLite answers all but one busy at once (their
// waits could deadlock), and those wait for it and go on. (Seen as "cannot switch to WAL mode:
// database is locked" where a writer and a reader opened a fresh file on a loaded host.)
TEST(PeskSqlite, ConnectionsOpeningANewFileAtOnceAllGetIt) {
  constexpr int kRounds = 40;
  constexpr int kConnections = 4;
  vorn::testing::TempDir dir;
  std::vector<std::string> failures;
  std::mutex failuresMutex;
  for (int round = 0; round < kRounds; ++round) {
    const std::string file = (dir.Path() / fmt::format("pesk{}.db", round)).string();
    std::latch together(kConnections);
    std::vector<std::thread> connections;
    for (int c = 0; c < kConnections; ++c) {
      connections.emplace_back([&, c] {
        PykPesk pesk(file, 10s);
        together.arrive_and_wait();  // the first operation opens the file: all at once
        try {
          pesk.CreateDataPointByValue<std::int32_t>(Uri(fmt::format("/connection{}", c)), c);
        } catch (const std::exception& e) {
          std::lock_guard lock(failuresMutex);
          failures.push_back(fmt::format("round {}, connection {}: {}", round, c, e.what()));
        }
      });
    }
    for (auto& t : connections) t.join();
    PykPesk reader(file, 10s);
    for (int c = 0; c < kConnections; ++c) {
      EXPECT_NE(reader.GetDataPoint<std::int32_t>(Uri(fmt::format("/connection{}", c))), nullptr)
          << "round " << round << ": the point of connection " << c << " is missing";
    }
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kRounds * kConnections
                                << " connections failed: " << fmt::format("{}", fmt::join(failures, "; "));
}

// A database that fails is logged once, then at the 10th, 100th ... failed operation, then once when
// a write goes through again (a read does not show that it works: a read-only or locked database
// still answers reads); every failure is counted.
TEST(PeskFailures, AFailingDatabaseIsLoggedOnceThenPerDecadeThenOnceWhenItWorksAgain) {
  vorn::testing::TempDir dir;
  const std::string file = (dir.Path() / "pesk.db").string();
  PykPesk(file, kSetUpTimeout).CreateDataPointByValue<double>(Uri("/juv/cs/vorn/mon/heartbeat"), 0.0);
  PykPesk pesk(file, 300ms);
  auto point = pesk.GetDataPoint<double>(Uri("/juv/cs/vorn/mon/heartbeat"));
  ASSERT_TRUE(point);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  vorn::common::LogCapture log;
  for (int i = 0; i < 150; ++i) EXPECT_THROW(point->WriteValue(i), PykPeskUnavailable);
  EXPECT_EQ(point->ReadValue().value, 0.0);
  auto failures = pesk.GetFailures();
  EXPECT_TRUE(failures.failing);
  EXPECT_EQ(failures.failed, 150u);
  EXPECT_EQ(failures.outages, 1u);
  // A second client of the file in this process shares the state: the database is logged once.
  EXPECT_EQ(PykPesk(file).GetFailures().failedNow, 150u);
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  point->WriteValue(7.0);
  failures = pesk.GetFailures();
  EXPECT_FALSE(failures.failing);
  EXPECT_EQ(failures.failedNow, 0u);
  EXPECT_EQ(failures.failed, 150u);

  using vorn::common::kErrorLevel;
  using vorn::common::kInfoLevel;
  using vorn::common::kWarnLevel;
  const std::string name = "Online database '" + file + "'";
  EXPECT_EQ(log.CountAtLevel(kErrorLevel), 1u) << log.Dump();
  EXPECT_EQ(log.Count(kErrorLevel, name + " fails: cannot write point '/juv/cs/vorn/mon/heartbeat': database is locked"), 1u)
      << log.Dump();
  EXPECT_EQ(log.Count(kWarnLevel, name + " still fails: 10 operations failed in "), 1u) << log.Dump();
  EXPECT_EQ(log.Count(kWarnLevel, name + " still fails: 100 operations failed in "), 1u) << log.Dump();
  EXPECT_EQ(log.CountAtLevel(kWarnLevel), 2u) << log.Dump();
  EXPECT_EQ(log.Count(kInfoLevel, name + " works again, after 150 failed operations in "), 1u) << log.Dump();
}

// A database that takes some writes and not others (a full disk takes a write that fits the file's
// pages) fails again just after each write that went through: one ERROR, then its relapses and
// their ends at the 1st, 10th, 100th ... only, not two lines a write. Two clients of the file share
// its state: one with a short time-out whose writes fail on the lock, one whose writes go through.
TEST(PeskFailures, ADatabaseThatFailsAgainSoonAfterEachWriteCostsAFewLines) {
  vorn::testing::TempDir dir;
  const std::string file = (dir.Path() / "pesk.db").string();
  const auto heartbeat = Uri("/juv/cs/vorn/mon/heartbeat");
  PykPesk(file, kSetUpTimeout).CreateDataPointByValue<double>(heartbeat, 0.0);
  PykPesk taking(file, 5s);
  PykPesk failing(file, 50ms);
  auto taken = taking.GetDataPoint<double>(heartbeat);
  ASSERT_TRUE(taken);
  std::shared_ptr<juv::pesk::PykPeskDataPoint<double>> refused;
  // On a loaded host the short time-out may run out before the lock: only the lines count here.
  ASSERT_TRUE(vorn::testing::WaitFor(
      [&] {
        try {
          refused = failing.GetDataPoint<double>(heartbeat);
          return true;
        } catch (const PykPeskUnavailable&) {
          return false;
        }
      },
      10s));
  taken->WriteValue(-1);  // any outage of the set-up ended
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  vorn::common::LogCapture log;
  constexpr int kOutages = 12;  // the first and 11 relapses
  for (int i = 0; i < kOutages; ++i) {
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_THROW(refused->WriteValue(i), PykPeskUnavailable);
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    taken->WriteValue(i);
  }
  sqlite3_close(other);
  EXPECT_FALSE(taking.GetFailures().failing);
  EXPECT_GE(taking.GetFailures().outages, static_cast<std::uint64_t>(kOutages));

  using vorn::common::kErrorLevel;
  using vorn::common::kInfoLevel;
  using vorn::common::kWarnLevel;
  const std::string name = "Online database '" + file + "'";
  // An outage of the set-up (the short time-out ran out) makes the first one here a relapse.
  EXPECT_LE(log.CountAtLevel(kErrorLevel), 1u) << log.Dump();
  EXPECT_EQ(log.Count(kWarnLevel, name + " fails again within 60 s of working again, the 10th time in a row (it "
                                         "takes some writes and not others): "),
            1u)
      << log.Dump();
  // 1 ERROR, the 1st and the 10th relapse, the ends of those three; 2 lines an outage before.
  EXPECT_LE(log.CountAtLevel(kErrorLevel) + log.CountAtLevel(kWarnLevel) + log.CountAtLevel(kInfoLevel), 6u)
      << log.Dump();
  // Every start logged has its end logged.
  EXPECT_EQ(log.Count(kInfoLevel, name + " works again, after "),
            log.CountAtLevel(kErrorLevel) + log.Count(kWarnLevel, name + " fails again within "))
      << log.Dump();
}

// --- Redis: a server that goes away and comes back ------------------------------------------

TEST(PeskRedis, AServerThatGoesAwayFailsWritesUntilItComesBack) {
  vorn::testing::RedisServer server;
  PykPesk pesk(server.Address(), 500ms);
  auto point = pesk.CreateDataPointByValue<std::int32_t>(Uri("/juv/cs/vorn/mon/vorn_start/pid"), 0);
  point->WriteValue(1);
  server.Stop();
  const auto what = ThrownText<PykPeskUnavailable>([&] { point->WriteValue(2); });
  EXPECT_EQ(what.rfind("pesk database '" + server.Address() + "': cannot write point '/juv/cs/vorn/mon/vorn_start/pid': unreachable: ", 0), 0u)
      << what;
  server.Start();
  EXPECT_TRUE(vorn::testing::WaitFor(
      [&] {
        try {
          point->WriteValue(3);
          return true;
        } catch (const PykPeskUnavailable&) {
          return false;
        }
      },
      5s));
  EXPECT_EQ(PykPesk(server.Address()).GetDataPoint<std::int32_t>(Uri("/juv/cs/vorn/mon/vorn_start/pid"))->ReadValue().value, 3);
  // A restart between two writes: the broken connection is made again and the write goes through.
  server.Stop();
  server.Start();
  point->WriteValue(4);
  EXPECT_EQ(point->ReadValue().value, 4);
}

// A server that asks for a password (and has a user of its own besides the default one): the
// password given in the address (raw or percent-encoded), in an environment variable or in a file
// reaches it with AUTH, and the client reads and writes. None of the passwords is in a text the
// client shows or logs.
TEST(PeskRedis, APasswordFromTheAddressTheEnvironmentOrAFileIsSentWithAuth) {
  const std::string password = "S3cr/t@pw:1";  // '/', '@' and ':' as a URI would take them apart
  const std::string alice = "Al1ce-pw";
  vorn::testing::RedisServer server(true, password, {"--user", "alice", "on", ">" + alice, "~*", "&*", "+@all"});
  vorn::testing::TempDir dir;
  const std::string file = (dir.Path() / "redis.pass").string();
  const std::string aliceFile = (dir.Path() / "alice.pass").string();
  std::ofstream(file) << password << "\n";
  std::ofstream(aliceFile) << alice;
  const EnvironmentSetting variable("VORN_TEST_REDIS_PASSWORD", password.c_str());
  const std::string host = "127.0.0.1:" + std::to_string(server.Port());
  const std::string addresses[] = {
      "redis://:" + password + "@" + host + "/0",  // no user: the default one
      "redis://default:S3cr%2Ft%40pw%3A1@" + host,
      "redis://alice:" + alice + "@" + host,
      "redis://" + host + "?password_env=VORN_TEST_REDIS_PASSWORD",
      "redis://" + host + "?password_file=" + file,
      "redis://" + host + "/0?user=alice&password_file=" + aliceFile,
  };
  vorn::common::LogCapture log;
  int n = 0;
  for (const auto& address : addresses) {
    SCOPED_TRACE(PykPesk::MaskAddress(address));
    const auto point = Uri("/auth/" + std::to_string(++n));
    PykPesk writer(address);
    PykPesk reader(address);
    writer.CreateDataPointByValue<std::int32_t>(point, 0)->WriteValue(n);
    const auto read = reader.GetDataPoint<std::int32_t>(point);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->ReadValue().value, n);
  }
  // A server restart: the new connection authenticates again.
  PykPesk pesk("redis://" + host + "?password_file=" + file);
  auto point = pesk.CreateDataPointByValue<std::int32_t>(Uri("/auth/restart"), 0);
  server.Stop();
  server.Start();
  point->WriteValue(7);
  EXPECT_EQ(point->ReadValue().value, 7);
  for (const std::string& secret : {password, std::string("S3cr%2Ft"), alice}) {
    EXPECT_EQ(log.Dump().find(secret), std::string::npos) << log.Dump();
  }
}

// Without the password, or with a wrong one, the server's refusal is the operation's failure
// (PykPeskUnavailable, logged once as the database failing); the password given is in no text.
TEST(PeskRedis, AMissingOrWrongPasswordFailsWithTheServersRefusal) {
  vorn::testing::RedisServer server(true, "S3cr3t-pw");
  const std::string host = "127.0.0.1:" + std::to_string(server.Port());
  struct Case {
    std::string address;
    std::string reason;
  };
  const Case cases[] = {
      {"redis://" + host, "cannot look up point '/a': cannot load a script: NOAUTH Authentication required."},
      {"redis://Wr0ng-pw@" + host,
       "cannot look up point '/a': the server refuses the credentials: WRONGPASS invalid username-password pair or "
       "user is disabled."},
      {"redis://alice:Wr0ng-pw@" + host,
       "cannot look up point '/a': the server refuses the credentials: WRONGPASS invalid username-password pair or "
       "user is disabled."},
  };
  vorn::common::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    PykPesk pesk(c.address);
    EXPECT_EQ(ThrownText<PykPeskUnavailable>([&] { pesk.DataPointExists(Uri("/a")); }),
              "pesk database '" + PykPesk::MaskAddress(c.address) + "': " + c.reason);
  }
  EXPECT_TRUE(log.Contains(vorn::common::kErrorLevel,
                           "fails: cannot look up point '/a': the server refuses the credentials: WRONGPASS invalid "
                           "username-password pair or user is disabled. Its points are not written"))
      << log.Dump();
  EXPECT_EQ(log.Dump().find("Wr0ng"), std::string::npos) << log.Dump();
}

// A server without persistence restarts empty: the client's next connection creates again every
// point it holds (created, got or written), each with the record it last wrote or read; a point it
// only asked about is not made.
TEST(PeskRedis, AServerThatComesBackEmptyGetsEveryPointTheClientHoldsAgain) {
  vorn::testing::RedisServer server(/*durable=*/false);
  PykPesk pesk(server.Address(), 500ms);
  PykPesk other(server.Address(), 500ms);
  auto written = pesk.CreateDataPointByValue<std::int32_t>(Uri("/held/written"), 0);
  written->WriteValue(5, 1000);
  pesk.CreateDataPointByValue<std::string>(Uri("/held/created"), "initial");
  other.CreateDataPointByValue<float>(Uri("/held/got"), 0.0f)->WriteValue(2.5f, 2000);
  ASSERT_TRUE(pesk.GetDataPoint<float>(Uri("/held/got")));
  EXPECT_FALSE(pesk.DataPointExists(Uri("/held/asked")));

  server.Stop();
  EXPECT_THROW(written->WriteValue(6), PykPeskUnavailable);
  server.Start();
  vorn::common::LogCapture log;
  ASSERT_TRUE(vorn::testing::WaitFor(
      [&] {
        try {
          written->WriteValue(7, 3000);
          return true;
        } catch (const PykPeskUnavailable&) {
          return false;
        }
      },
      5s));
  PykPesk reader(server.Address());
  EXPECT_EQ(reader.GetDataPoint<std::int32_t>(Uri("/held/written"))->ReadValue().value, 7);
  EXPECT_EQ(reader.GetDataPoint<std::string>(Uri("/held/created"))->ReadValue().value, "initial");
  const auto got = reader.GetDataPoint<float>(Uri("/held/got"))->ReadValue();
  EXPECT_EQ(got.value, 2.5f);
  EXPECT_EQ(got.timestamp, 2000);
  EXPECT_FALSE(reader.DataPointExists(Uri("/held/asked")));
  EXPECT_TRUE(log.Contains(vorn::common::kWarnLevel, "3 of the 3 points this client holds were missing and are created again"))
      << log.Dump();
}

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "<popen failed>";
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ::pclose(pipe);
  return out;
}

// A server back from an old copy of its data: the client's next connection writes again the points
// it holds whose stored time stamp is older than the record it holds, and creates the missing ones;
// one that another client wrote since (a newer time stamp) is left as it is.
TEST(PeskRedis, AServerBackFromAnOldCopyGetsThePointsTheClientHoldsNewerAndLeavesTheNewerOnes) {
  vorn::testing::RedisServer server;
  PykPesk pesk(server.Address(), 500ms);
  PykPesk other(server.Address(), 500ms);
  auto older = pesk.CreateDataPointByValue<std::int32_t>(Uri("/held/older"), 0);
  older->WriteValue(5, 1000);
  pesk.CreateDataPointByValue<std::int32_t>(Uri("/held/newer"), 0)->WriteValue(6, 2000);
  pesk.CreateDataPointByValue<std::int32_t>(Uri("/held/missing"), 0)->WriteValue(7, 3000);
  // The copy the server comes back with: one point older, one written since by another client, one
  // gone.
  other.GetDataPoint<std::int32_t>(Uri("/held/older"))->WriteValue(1, 500);
  other.GetDataPoint<std::int32_t>(Uri("/held/newer"))->WriteValue(2, 9000);
  ASSERT_EQ(RunCommand("redis-cli -p " + std::to_string(server.Port()) + " DEL pesk:/held/missing"), "1\n");
  server.Stop();
  server.Start();
  vorn::common::LogCapture log;
  ASSERT_TRUE(vorn::testing::WaitFor(
      [&] {
        try {
          return pesk.DataPointExists(Uri("/held/older"));
        } catch (const PykPeskUnavailable&) {
          return false;
        }
      },
      5s));
  PykPesk reader(server.Address());
  const auto written = reader.GetDataPoint<std::int32_t>(Uri("/held/older"))->ReadValue();
  EXPECT_EQ(written.value, 5);
  EXPECT_EQ(written.timestamp, 1000);
  EXPECT_EQ(reader.GetDataPoint<std::int32_t>(Uri("/held/newer"))->ReadValue().value, 2);
  EXPECT_EQ(reader.GetDataPoint<std::int32_t>(Uri("/held/missing"))->ReadValue().value, 7);
  EXPECT_TRUE(log.Contains(vorn::common::kWarnLevel,
                           "2 of the 3 points this client holds were missing or older there and are written again (1 "
                           "created, 1 overwritten)"))
      << log.Dump();
}

// The points a client holds come back on a server that came back empty over a link of some latency:
// sent together, they cost a few of its round trips, not one each (300 points one by one at 20 ms
// each would take 6 s, past the operation's 1 s, and the client would never get them back).
TEST(PeskRedis, AServerBackEmptyOverALinkOfSomeLatencyGetsEveryPointTheClientHolds) {
  vorn::testing::RedisServer server(/*durable=*/false);
  vorn::testing::TrickleProxy link(server.Port());
  PykPesk pesk(link.RedisAddress(), 1000ms);
  constexpr int kPoints = 300;
  for (int i = 0; i < kPoints; ++i) pesk.CreateDataPointByValue<std::int32_t>(Uri(fmt::format("/held/p{}", i)), i);
  const auto heartbeat = pesk.GetDataPoint<std::int32_t>(Uri("/held/p0"));
  server.Stop();
  server.Start();
  link.Delay(20ms);
  vorn::common::LogCapture log;
  EXPECT_TRUE(vorn::testing::WaitFor(
      [&] {
        try {
          heartbeat->WriteValue(-1);
          return true;
        } catch (const PykPeskUnavailable&) {
          return false;
        }
      },
      10s))
      << "no write in 10 s after the server's return\n" << log.Dump();
  PykPesk reader(server.Address());
  for (int i = 1; i < kPoints; ++i) {
    const auto point = reader.GetDataPoint<std::int32_t>(Uri(fmt::format("/held/p{}", i)));
    ASSERT_NE(point, nullptr) << "point " << i << " is not back";
    EXPECT_EQ(point->ReadValue().value, i);
  }
  EXPECT_EQ(reader.GetDataPoint<std::int32_t>(Uri("/held/p0"))->ReadValue().value, -1);
  EXPECT_TRUE(log.Contains(vorn::common::kWarnLevel,
                           fmt::format("{} of the {} points this client holds were missing and are created again",
                                       kPoints, kPoints)))
      << log.Dump();
}

// --- The deadline of an operation --------------------------------------------------------------

using Clock = std::chrono::steady_clock;

using vorn::testing::Ms;

// How long f took, the text of the PykPeskUnavailable it threw ("" when it threw none), and the
// longest that a thread of the process waited for a CPU meanwhile.
struct Timed {
  Clock::time_point from;
  Clock::duration took;
  std::string failure;
  std::chrono::milliseconds cpuWait{0};
};
template <class F>
Timed Time(F&& f) {
  const auto waits = vorn::testing::CpuWaits::Of(::getpid());
  Timed t{Clock::now(), {}, {}, {}};
  try {
    f();
  } catch (const PykPeskUnavailable& e) {
    t.failure = e.what();
  }
  t.took = Clock::now() - t.from;
  t.cpuWait = vorn::testing::CpuWaits::Of(::getpid()).LongestSince(waits);
  return t;
}

// A check that the operation ended within `bound`: a failure when it did not, unless the host's
// own account shows that it held the test up by as much within the same span (the stall witness's
// lateness, or the longest wait for a CPU of a thread of the process, the one that runs the
// operation among them): then the check is left out, and the output says so.
::testing::AssertionResult EndedWithin(const StallWitness& witness, const Timed& t, std::chrono::milliseconds bound,
                                       const std::string& what) {
  if (t.took <= bound) return ::testing::AssertionSuccess();
  const auto judged = witness.Judge({t.from, t.from + t.took, t.took, bound});
  const bool waitedForACpu = t.cpuWait >= t.took - bound;
  const std::string account =
      fmt::format("{}; a thread of the process waited {} ms for a CPU", judged.text, t.cpuWait.count());
  if (!judged.hostStalled && !waitedForACpu) {
    return ::testing::AssertionFailure() << what << " took " << Ms(t.took) << " ms (" << account << ")";
  }
  std::cout << "[  NOTE    ] left out: that " << what << " ends within " << bound.count() << " ms (it took "
            << Ms(t.took) << " ms; " << account << ": the host stalled)" << std::endl;
  return ::testing::AssertionSuccess();
}

// Redis behind a link that hands every reply on a byte every 200 ms: each read of the reply comes
// well within the time-out, but no reply comes whole within it (the write's, ":1\r\n", after 600 ms:
// twice the time-out, so that a loaded host that wakes the client late still finds it short). Each operation fails at its
// deadline (the time-out, then the outage's 200 ms) as the database's failure, logged once;
// another thread's operation, begun while the first one held the connection, ends by its own
// deadline; once the link is fast again, the writes go through.
TEST(PeskDeadline, OperationsOnALinkThatTricklesEndAtTheirDeadlineAsTheDatabasesFailure) {
  vorn::testing::RedisServer server(/*durable=*/false);
  vorn::testing::TrickleProxy link(server.Port());
  const std::string address = link.RedisAddress();
  PykPesk pesk(address, 300ms);
  // The point made on the fast link, tried again until it is: on a loaded host the connection and
  // its set-up may take longer than the 300 ms, which fails them as the database's failure (one
  // outage at most: the making that goes through ends it).
  std::shared_ptr<juv::pesk::PykPeskDataPoint<std::int32_t>> point;
  std::string setUpFailure;
  ASSERT_TRUE(vorn::testing::WaitFor(
      [&] {
        try {
          point = pesk.CreateDataPointByValue<std::int32_t>(Uri("/juv/cs/vorn/mon/heartbeat"), 0);
        } catch (const PykPeskUnavailable& e) {
          if (setUpFailure.empty()) setUpFailure = e.what();
        }
        return point && !pesk.GetFailures().failing;
      },
      30s))
      << "the point could not be made on the fast link in 30 s: " << setUpFailure;
  // After an outage of the set-up, the one below begins within a minute of its end: a relapse,
  // logged at WARN in place of the ERROR.
  const bool relapse = pesk.GetFailures().outages > 0;
  if (relapse) {
    vorn::testing::NoteHostStalled("set_up_failed", "made again: the set-up on the fast link, which failed first (" +
                                                        setUpFailure + "); the outage below is a relapse");
  }
  StallWitness witness;
  vorn::common::LogCapture log;
  link.Trickle(200ms);

  // The first write, and another thread's begun 100 ms into it.
  std::future<Timed> other;
  const Timed first = Time([&] {
    other = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(100ms);
      return Time([&] { pesk.DataPointExists(Uri("/juv/cs/vorn/mon/state")); });
    });
    point->WriteValue(2);
  });
  const Timed second = other.get();
  const std::string prefix = "pesk database '" + address + "': ";
  EXPECT_EQ(first.failure, prefix + "cannot write point '/juv/cs/vorn/mon/heartbeat': no answer within 300 ms");
  EXPECT_TRUE(EndedWithin(witness, first, 300ms + 100ms, "a write whose reply trickles"));
  EXPECT_NE(second.failure, "") << "an operation of another thread that waited for the first";
  EXPECT_TRUE(EndedWithin(witness, second, 300ms + 100ms, "an operation that waited for the one before it"));

  // While the database fails, a new connection is tried within the outage's 200 ms: its set-up
  // trickles too.
  std::this_thread::sleep_for(PykPesk::kRetryInterval);
  const Timed again = Time([&] { point->WriteValue(3); });
  EXPECT_NE(again.failure.find("no answer within 200 ms"), std::string::npos) << again.failure;
  EXPECT_TRUE(EndedWithin(witness, again, 200ms + 100ms, "a write on a new connection whose set-up trickles"));
  const std::string reason = "cannot write point '/juv/cs/vorn/mon/heartbeat': no answer within 300 ms";
  if (relapse) {
    EXPECT_EQ(log.Count(vorn::common::kWarnLevel, "Online database '" + address +
                                                      "' fails again within 60 s of working again, the 1st time in a "
                                                      "row (it takes some writes and not others): " + reason),
              1u)
        << log.Dump();
  } else {
    EXPECT_EQ(log.Count(vorn::common::kErrorLevel,
                        "Online database '" + address + "' fails: " + reason + ". Its points are not written"),
              1u)
        << log.Dump();
  }
  EXPECT_EQ(log.CountAtLevel(vorn::common::kErrorLevel), relapse ? 0u : 1u) << log.Dump();

  link.Trickle(0ms);
  EXPECT_TRUE(vorn::testing::WaitFor(
      [&] {
        try {
          point->WriteValue(4);
          return true;
        } catch (const PykPeskUnavailable&) {
          return false;
        }
      },
      5s))
      << "the link is fast again, but no write goes through";
  EXPECT_EQ(PykPesk(server.Address()).GetDataPoint<std::int32_t>(Uri("/juv/cs/vorn/mon/heartbeat"))->ReadValue().value, 4);
  EXPECT_EQ(log.Count(vorn::common::kInfoLevel, "Online database '" + address + "' works again"), 1u) << log.Dump();
}

// A database file on a disk whose every read takes 100 ms: the first operation of a client, which
// opens the file and reads a point (four reads, 400 ms), ends at its deadline as the database's
// failure, once the statement under way reaches a point where it can stop (the opening of the file
// reads three times before one); the file is used again once the disk is fast again.
TEST(PeskDeadline, AnOperationOnADiskThatAnswersSlowlyEndsAtItsDeadline) {
  vorn::testing::TempDir dir;
  const std::string file = (dir.Path() / "pesk.db").string();
  PykPesk(file, kSetUpTimeout).CreateDataPointByValue<std::int32_t>(Uri("/juv/cs/vorn/mon/heartbeat"), 5);
  StallWitness witness;
  vorn::testing::SlowSqliteReads disk(100ms);
  PykPesk pesk(file, 150ms);
  const Timed read = Time([&] { pesk.GetDataPoint<std::int32_t>(Uri("/juv/cs/vorn/mon/heartbeat")); });
  disk.SetDelay(0ms);
  EXPECT_EQ(read.failure.rfind("pesk database '" + file + "': ", 0), 0u) << read.failure;
  EXPECT_NE(read.failure.find(": no answer within 150 ms"), std::string::npos) << read.failure;
  EXPECT_TRUE(EndedWithin(witness, read, 150ms + 200ms, "an operation on a slow disk"));
  EXPECT_EQ(pesk.GetFailures().failed, 1u);
  std::int32_t value = 0;
  EXPECT_TRUE(vorn::testing::WaitFor(
      [&] {
        try {
          value = pesk.GetDataPoint<std::int32_t>(Uri("/juv/cs/vorn/mon/heartbeat"))->ReadValue().value;
          return true;
        } catch (const PykPeskUnavailable&) {
          return false;
        }
      },
      5s));
  EXPECT_EQ(value, 5);
}

// A database file on a disk whose every read takes 100 ms, for as long as the client tries: opening
// it reads three times, longer than an operation may wait while the database fails (200 ms), so a
// connection made within an operation's deadline is cut short every time and, begun anew, never
// made (seen on a loaded host: a file made again after it was damaged never opened within 5 s). The
// connection cut short is made next behind the operations, which fail at once meanwhile; then a
// write goes through, slow disk and all.
TEST(PeskDeadline, AConnectionLongerThanAnOperationMayWaitIsMadeBehindTheOperations) {
  vorn::testing::TempDir dir;
  const std::string file = (dir.Path() / "pesk.db").string();
  const auto uri = Uri("/juv/cs/vorn/mon/heartbeat");
  PykPesk(file, kSetUpTimeout).CreateDataPointByValue<std::int32_t>(uri, 5);
  vorn::testing::SlowSqliteReads disk(100ms);
  {
    PykPesk pesk(file, 300ms);
    std::vector<std::string> failures;
    const bool written = vorn::testing::WaitFor(
        [&] {
          try {
            pesk.GetDataPoint<std::int32_t>(uri)->WriteValue(6);
            return true;
          } catch (const PykPeskUnavailable& e) {
            if (std::find(failures.begin(), failures.end(), e.what()) == failures.end()) failures.push_back(e.what());
            return false;
          }
        },
        30s);
    ASSERT_TRUE(written) << "no write in 30 s: " << fmt::format("{}", fmt::join(failures, "; "));
    const std::string prefix = "pesk database '" + file + "': ";
    ASSERT_FALSE(failures.empty());
    EXPECT_NE(failures.front().find("no answer within 300 ms"), std::string::npos) << failures.front();  // the first
    EXPECT_NE(std::find(failures.begin(), failures.end(),
                        prefix + "not connected, a new connection is being made: it takes longer than an operation "
                                 "may wait"),
              failures.end())
        << fmt::format("{}", fmt::join(failures, "; "));
    EXPECT_FALSE(pesk.GetFailures().failing);
  }
  disk.SetDelay(0ms);
  EXPECT_EQ(PykPesk(file).GetDataPoint<std::int32_t>(uri)->ReadValue().value, 6);
}

// A client that goes while a connection is made behind its operations ends that attempt and waits
// for the thread that made it (its wait bounded by that connection's own deadline): nothing of the
// client is used after it went, and the database is left as it was, the next client reading the
// point. A SQLite file on a disk whose every read takes 200 ms (the connection's opening reads are
// under way), and a Redis server behind a link that trickles its replies (the points held, written
// again on the new connection, wait for their answers).
TEST(PeskDeadline, AClientThatGoesWhileAConnectionIsMadeBehindItEndsTheAttempt) {
  const auto uri = Uri("/juv/cs/vorn/mon/heartbeat");
  struct Database {
    std::string address;
    std::function<void(PykPesk&)> before;  // with the client, before the database is slow
    std::function<void()> slow;
    std::function<void()> fast;
    std::vector<std::shared_ptr<void>> keep;  // what serves it
  };
  struct Case {
    const char* name;
    std::function<Database()> make;
  };
  const Case cases[] = {
      {"a SQLite file on a slow disk",
       [&] {
         auto dir = std::make_shared<vorn::testing::TempDir>();
         auto disk = std::make_shared<std::optional<vorn::testing::SlowSqliteReads>>();
         const std::string file = (dir->Path() / "pesk.db").string();
         PykPesk(file, kSetUpTimeout).CreateDataPointByValue<std::int32_t>(uri, 5);
         return Database{file,
                         [](PykPesk&) {},
                         [disk] { disk->emplace(200ms); },
                         [disk] { (*disk)->SetDelay(0ms); },
                         {disk, dir}};
       }},
      {"a Redis server behind a trickling link",
       [&] {
         auto server = std::make_shared<vorn::testing::RedisServer>(/*durable=*/false);
         auto link = std::make_shared<vorn::testing::TrickleProxy>(server->Port());
         PykPesk(server->Address(), kSetUpTimeout).CreateDataPointByValue<std::int32_t>(uri, 5);
         return Database{link->RedisAddress(),
                         [&](PykPesk& pesk) {
                           // The point held, on the fast link (tried again: a loaded host may take
                           // longer than the time-out to connect).
                           ASSERT_TRUE(vorn::testing::WaitFor(
                               [&] {
                                 try {
                                   pesk.GetDataPoint<std::int32_t>(uri);
                                   return true;
                                 } catch (const PykPeskUnavailable&) {
                                   return false;
                                 }
                               },
                               30s))
                               << "the point could not be read on the fast link in 30 s";
                         },
                         [link] { link->Trickle(200ms); },
                         [link] { link->Trickle(0ms); },
                         {link, server}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Database database = c.make();
    const std::string behind = "pesk database '" + database.address +
                               "': not connected, a new connection is being made: it takes longer than an operation "
                               "may wait";
    {
      PykPesk pesk(database.address, 300ms);
      database.before(pesk);
      if (::testing::Test::HasFatalFailure()) return;
      database.slow();
      std::vector<std::string> failures;
      const bool seen = vorn::testing::WaitFor(
          [&] {
            try {
              pesk.GetDataPoint<std::int32_t>(uri);
            } catch (const PykPeskUnavailable& e) {
              if (e.what() == behind) return true;
              if (std::find(failures.begin(), failures.end(), e.what()) == failures.end()) failures.push_back(e.what());
            }
            return false;
          },
          30s);
      ASSERT_TRUE(seen) << "no connection made behind the operations in 30 s: "
                        << fmt::format("{}", fmt::join(failures, "; "));
      // The client goes here, the connection behind it still being made.
    }
    database.fast();
    EXPECT_EQ(PykPesk(database.address, kSetUpTimeout).GetDataPoint<std::int32_t>(uri)->ReadValue().value, 5);
  }
}

// A wait budget bounds what the operations of one thread wait for together: each operation on the
// trickling link fits its own time-out, but the one that would pass the budget ends where the budget
// does, and the next ones are not tried at all (nor counted as the database's failures).
TEST(PeskDeadline, AWaitBudgetBoundsTheWaitsOfAThreadsOperationsTogether) {
  vorn::testing::RedisServer server(/*durable=*/false);
  vorn::testing::TrickleProxy link(server.Port());
  PykPesk pesk(link.RedisAddress(), 5000ms);
  ASSERT_FALSE(pesk.DataPointExists(Uri("/juv/cs/vorn/mon/state")));
  StallWitness witness;
  link.Trickle(100ms);  // an answer to EXISTS (":0\r\n") takes 400 ms
  std::vector<std::string> outcomes;
  const Timed all = Time([&] {
    const juv::pesk::PykPeskWaitBudget budget(1000ms);
    for (int i = 0; i < 5; ++i) {
      try {
        outcomes.push_back(pesk.DataPointExists(Uri("/juv/cs/vorn/mon/state")) ? "exists" : "none");
      } catch (const PykPeskUnavailable& e) {
        outcomes.push_back(e.what());
      }
    }
  });
  EXPECT_TRUE(EndedWithin(witness, all, 1000ms + 100ms, "five operations within a budget of 1000 ms"));
  const std::string prefix = "pesk database '" + link.RedisAddress() + "': ";
  const std::string notTried =
      prefix + "not tried: the operations of this command waited 1000 ms for the database, all they may";
  ASSERT_EQ(outcomes.size(), 5u);
  EXPECT_EQ(outcomes[0], "none");
  EXPECT_EQ(outcomes[1], "none");
  EXPECT_EQ(outcomes[2].rfind(prefix + "cannot look up point '/juv/cs/vorn/mon/state': no answer within ", 0), 0u)
      << outcomes[2];
  EXPECT_EQ(outcomes[3], notTried);
  EXPECT_EQ(outcomes[4], notTried);
  EXPECT_EQ(pesk.GetFailures().failed, 1u) << "only the operation that the budget cut short reached the database";
}

// --- Reading points with the backends' own clients (docs/online-database.md) ---------------

TEST(PeskOutside, PointsAreReadableWithSqlite3AndRedisCli) {
  vorn::testing::TempDir dir;
  const std::string file = (dir.Path() / "pesk.db").string();
  PykPesk(file, kSetUpTimeout)
      .CreateDataPointByValue<std::string>(Uri("/juv/cs/vorn/mon/state"), "Standby")
      ->WriteValue("Operational", 42, PykPeskDpQuality::GOOD);
  EXPECT_EQ(RunCommand("sqlite3 " + file + " \"SELECT type, value, timestamp, quality FROM datapoints WHERE path='/juv/cs/vorn/mon/state'\""),
            "string|Operational|42|0\n");

  vorn::testing::RedisServer server;
  PykPesk(server.Address()).CreateDataPointByValue<float>(Uri("/juv/cs/vorn/performance/wavefront/centering_err_x"), 0.1f);
  EXPECT_EQ(RunCommand("redis-cli -p " + std::to_string(server.Port()) +
                " HMGET pesk:/juv/cs/vorn/performance/wavefront/centering_err_x type value quality"),
            "float\n0.1\n0\n");
}

}  // namespace

}  // namespace
}  // namespace vorn_pykPesk_test
