#include "pesk/pykPesk.hpp"

#include "redisServer.hpp"
#include "vorn/testing/testSupport.hpp"
#include "vorn/testing/thrownText.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <memory>

namespace vorn_pykPesk_test {
namespace {

namespace {

using juv::pesk::PykPesk;
using juv::pesk::PykPeskDpQuality;
using juv::pesk::PykPeskException;
using juv::pesk::PykPeskTypeError;
using vorn::testing::ThrownText;
using namespace std::chrono_literals;

network::uri Uri(const std::string& path) { return network::uri("pyk.pesk://" + path); }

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
      {"redis://user:secret@h:6379", "pesk database address 'redis://user:secret@h:6379': credentials in the address are not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { PykPesk pesk(c.address); }), c.want);
  }
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] { PykPesk pesk("/tmp/x.db", 0ms); }),
            "pesk database '/tmp/x.db': the time-out must be positive");
}

TEST(PeskAddress, DefaultAddressOrderIsSettingThenEnvironmentThenBuiltIn) {
  ::unsetenv("PESK_DB");
  EXPECT_EQ(PykPesk::DefaultAddress(), "/var/tmp/pesk.db");
  ::setenv("PESK_DB", "redis://127.0.0.1:1", 1);
  EXPECT_EQ(PykPesk::DefaultAddress(), "redis://127.0.0.1:1");
  PykPesk::SetDefaultAddress("/tmp/a.db");
  EXPECT_EQ(PykPesk::DefaultAddress(), "/tmp/a.db");
  EXPECT_EQ(PykPesk().GetAddress(), "/tmp/a.db");
  PykPesk::SetDefaultAddress("");
  ::unsetenv("PESK_DB");
}

// --- SQLite: a database file locked by another writer, corrupt, or out of reach ---------------

TEST(PeskSqlite, ALockedDatabaseFailsAfterTheTimeOutAndWorksOnceReleased) {
  vorn::testing::TempDir dir;
  const std::string file = (dir.Path() / "pesk.db").string();
  PykPesk pesk(file, 100ms);
  auto point = pesk.CreateDataPointByValue<double>(Uri("/juv/cs/vorn/mon/heartbeat"), 0.0);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto what = ThrownText<PykPeskException>([&] { point->WriteValue(1.5); });
  EXPECT_EQ(what, "pesk database '" + file + "': cannot write point '/juv/cs/vorn/mon/heartbeat': database is locked");
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  point->WriteValue(2.5);
  EXPECT_EQ(PykPesk(file).GetDataPoint<double>(Uri("/juv/cs/vorn/mon/heartbeat"))->ReadValue().value, 2.5);
}

TEST(PeskSqlite, ACorruptFileIsACleanError) {
  vorn::testing::TempDir dir;
  const std::string file = (dir.Path() / "pesk.db").string();
  std::ofstream(file) << std::string(8192, 'x');
  PykPesk pesk(file);
  EXPECT_EQ(ThrownText<PykPeskException>([&] { pesk.CreateDataPointByValue<int>(Uri("/a"), 1); }),
            "pesk database '" + file + "': cannot switch to WAL mode: file is not a database");
  EXPECT_EQ(ThrownText<PykPeskException>([&] { pesk.DataPointExists(Uri("/a")); }),
            "pesk database '" + file + "': cannot switch to WAL mode: file is not a database");
}

TEST(PeskSqlite, AnUnreachableFileIsRetriedOnTheNextUse) {
  vorn::testing::TempDir dir;
  const auto folder = dir.Path() / "later";
  const std::string file = (folder / "pesk.db").string();
  PykPesk pesk(file);
  EXPECT_EQ(ThrownText<PykPeskException>([&] { pesk.DataPointExists(Uri("/a")); }),
            "pesk database '" + file + "': cannot open: unable to open database file");
  std::filesystem::create_directory(folder);
  EXPECT_FALSE(pesk.DataPointExists(Uri("/a")));
}

TEST(PeskSqlite, TwoProcessesWriteOnePointConcurrently) {
  vorn::testing::TempDir dir;
  const std::string file = (dir.Path() / "pesk.db").string();
  PykPesk pesk(file);
  auto point = pesk.CreateDataPointByValue<std::int32_t>(Uri("/shared/counter"), 0);
  constexpr int kWrites = 300;
  vorn::testing::ChildProcess child([&] {
    PykPesk own(file);
    auto p = own.GetDataPoint<std::int32_t>(Uri("/shared/counter"));
    for (int i = 0; i < kWrites; ++i) p->WriteValue(-i);
    return 0;
  });
  for (int i = 0; i < kWrites; ++i) point->WriteValue(i);
  ASSERT_EQ(child.Wait(20s), std::optional<int>(0)) << "the child's writes failed";
  const auto last = point->ReadValue().value;
  EXPECT_TRUE(last == kWrites - 1 || last == -(kWrites - 1)) << last;
}

// --- Redis: a server that goes away and comes back ------------------------------------------

TEST(PeskRedis, AServerThatGoesAwayFailsWritesUntilItComesBack) {
  vorn::testing::RedisServer server;
  PykPesk pesk(server.Address(), 500ms);
  auto point = pesk.CreateDataPointByValue<std::int32_t>(Uri("/juv/cs/vorn/mon/vorn_start/pid"), 0);
  point->WriteValue(1);
  server.Stop();
  const auto what = ThrownText<PykPeskException>([&] { point->WriteValue(2); });
  EXPECT_EQ(what.rfind("pesk database '" + server.Address() + "': cannot write point '/juv/cs/vorn/mon/vorn_start/pid': unreachable: ", 0), 0u)
      << what;
  EXPECT_EQ(ThrownText<PykPeskException>([&] { point->WriteValue(2); }).find("unreachable"), what.find("unreachable"));
  server.Start();
  point->WriteValue(3);
  EXPECT_EQ(PykPesk(server.Address()).GetDataPoint<std::int32_t>(Uri("/juv/cs/vorn/mon/vorn_start/pid"))->ReadValue().value, 3);
  // A restart between two writes: the broken connection is made again and the write goes through.
  server.Stop();
  server.Start();
  point->WriteValue(4);
  EXPECT_EQ(point->ReadValue().value, 4);
}

// --- Reading points with the backends' own clients (docs/online-database.md) ---------------

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "<popen failed>";
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ::pclose(pipe);
  return out;
}

TEST(PeskOutside, PointsAreReadableWithSqlite3AndRedisCli) {
  vorn::testing::TempDir dir;
  const std::string file = (dir.Path() / "pesk.db").string();
  PykPesk(file).CreateDataPointByValue<std::string>(Uri("/juv/cs/vorn/mon/state"), "Standby")->WriteValue(
      "Operational", 42, PykPeskDpQuality::GOOD);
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
