// zarn's telegraf lines in a real line-protocol store: the system of systemTestSupport.hpp with
// zarn's "telegraf_host"/"telegraf_port" pointed at the UDP input of an InfluxDB 1.x server that the
// test starts on loopback with a configuration and data folder of its own (Debian package
// "influxdb"); the points are then read back with the server's HTTP query interface. Without the
// server program, or when it cannot be started here, the test is skipped and says why.
#include "systemTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

namespace vorn_lineProtocolStore_test {
namespace {

namespace {

using namespace std::chrono_literals;
using vorn::testing::WaitFor;

constexpr const char* kDatabase = "vorn";

// The server program: INFLUXD when set, else "influxd" in PATH; empty when there is none.
std::string FindServer() {
  if (const char* given = std::getenv("INFLUXD")) return given;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const auto candidate = std::filesystem::path(dir) / "influxd";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

std::string UrlEncode(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// One HTTP/1.0 request to 127.0.0.1:port: the status code and the body; empty when the server
// could not be reached.
std::optional<std::pair<int, std::string>> Http(int port, const std::string& method, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const std::string request =
      method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string response;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) response.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  int status = 0;
  if (std::sscanf(response.c_str(), "HTTP/%*s %d", &status) != 1) return std::nullopt;
  const auto body = response.find("\r\n\r\n");
  return std::make_pair(status, body == std::string::npos ? std::string() : response.substr(body + 4));
}

// An InfluxDB server on free ports of 127.0.0.1: HTTP, and the UDP line-protocol input that writes
// into kDatabase. Stopped with signal 15 when it goes.
class LineProtocolStore {
 public:
  explicit LineProtocolStore(const std::string& server)
      : m_httpPort(vorn::testing::FreeTcpPort()), m_udpPort(vorn::testing::FreeUdpPort()) {
    const auto root = m_dir.Path();
    const auto config = root / "influxdb.conf";
    std::ofstream(config) << fmt::format(
        "reporting-disabled = true\n"
        "bind-address = \"127.0.0.1:{}\"\n"
        "[meta]\n  dir = \"{}/meta\"\n"
        "[data]\n  dir = \"{}/data\"\n  wal-dir = \"{}/wal\"\n  query-log-enabled = false\n"
        "[retention]\n  enabled = false\n"
        "[monitor]\n  store-enabled = false\n"
        "[continuous_queries]\n  enabled = false\n"
        "[http]\n  enabled = true\n  bind-address = \"127.0.0.1:{}\"\n  log-enabled = false\n"
        "[[udp]]\n  enabled = true\n  bind-address = \"127.0.0.1:{}\"\n  database = \"{}\"\n"
        "  batch-size = 10\n  batch-timeout = \"50ms\"\n",
        vorn::testing::FreeTcpPort(), root.string(), root.string(), root.string(), m_httpPort, m_udpPort, kDatabase);
    m_server = std::make_unique<vorn::testing::Program>(server, std::vector<std::string>{"run", "-config", config.string()},
                                                        root, "influxd");
  }
  ~LineProtocolStore() {
    if (m_server->Wait(0ms) == -1) {
      m_server->Kill(SIGTERM);
      if (m_server->Wait(20s) == -1) m_server->Kill(SIGKILL);
    }
  }

  // Empty once the server answers its ping and holds the database; otherwise why not.
  std::string WaitReady() {
    bool pinged = false;
    WaitFor([&] {
      const auto reply = Http(m_httpPort, "GET", "/ping");
      pinged = reply && reply->first == 204;
      return pinged || m_server->Wait(0ms) != -1;
    }, 30s);
    if (!pinged) {
      return m_server->Wait(0ms) == -1
                 ? fmt::format("influxd did not answer on 127.0.0.1:{} within 30 s:\n{}", m_httpPort, Log())
                 : fmt::format("influxd ended before it answered on 127.0.0.1:{}:\n{}", m_httpPort, Log());
    }
    const auto created = Http(m_httpPort, "POST", "/query?q=" + UrlEncode(std::string("CREATE DATABASE ") + kDatabase));
    if (!created || created->first != 200) return "influxd refused CREATE DATABASE";
    return {};
  }

  // The query's result as JSON (empty on a transport error or another status than 200).
  nlohmann::json Query(const std::string& query) const {
    const auto reply = Http(m_httpPort, "GET", fmt::format("/query?db={}&q={}", kDatabase, UrlEncode(query)));
    if (!reply || reply->first != 200) return {};
    return nlohmann::json::parse(reply->second, nullptr, false);
  }

  int UdpPort() const { return m_udpPort; }
  std::string Log() const { return m_server->Err() + m_server->Out(); }

 private:
  vorn::testing::TempDir m_dir;
  int m_httpPort, m_udpPort;
  std::unique_ptr<vorn::testing::Program> m_server;
};

// measurement -> the field names of its points, from "SHOW FIELD KEYS".
std::map<std::string, std::set<std::string>> FieldKeys(const nlohmann::json& result) {
  std::map<std::string, std::set<std::string>> keys;
  if (!result.is_object() || !result.contains("results")) return keys;
  for (const auto& r : result["results"]) {
    if (!r.contains("series")) continue;
    for (const auto& series : r["series"]) {
      for (const auto& row : series["values"]) keys[series["name"].get<std::string>()].insert(row[0].get<std::string>());
    }
  }
  return keys;
}

TEST(SystemLineProtocolStore, ZarnsTelegrafLinesReachTheStoreAndAQueryReturnsThePoints) {
  const std::string server = FindServer();
  if (server.empty()) {
    GTEST_SKIP() << "no line-protocol store: influxd is not installed (Debian package \"influxdb\", "
                    "scripts/install-deps installs it)";
  }
  LineProtocolStore store(server);
  if (const std::string why = store.WaitReady(); !why.empty()) GTEST_SKIP() << "the line-protocol store could not be started: " << why;

  systemtest::System sys({.publishPeriodMs = 100, .telegrafPort = store.UdpPort()});
  ASSERT_TRUE(sys.StartOperational());
  sys.SendFrames(1000);

  // The output units record their statistics as lines; zarn's publisher forwards them each period.
  const std::string fsOutput = "/juv/cs/vorn(field_stabilization)";
  const std::string m4Output = "/juv/cs/vorn(m4_output)";
  std::map<std::string, std::set<std::string>> fields;
  const bool arrived = WaitFor([&] {
    fields = FieldKeys(store.Query("SHOW FIELD KEYS"));
    return fields.count(fsOutput) != 0 && fields.count(m4Output) != 0;
  }, 20s);
  std::string seen;
  for (const auto& [measurement, keys] : fields) seen += measurement + " (" + std::to_string(keys.size()) + " fields) ";
  ASSERT_TRUE(arrived) << "measurements in the store after 20 s: " << seen << "\n" << store.Log() << sys.Output();
  EXPECT_TRUE(fields[fsOutput].count("in_out_sample_diff")) << seen;
  EXPECT_TRUE(fields[m4Output].count("m4_time_since_last_send_max_ms")) << seen;

  // The points read back: each line one point, tagged with its group.
  const auto points = store.Query(fmt::format("SELECT * FROM \"{}\" LIMIT 5", fsOutput));
  ASSERT_TRUE(points.is_object()) << "the query failed";
  const auto& series = points["results"][0]["series"];
  ASSERT_FALSE(series.is_null()) << points.dump();
  EXPECT_FALSE(series[0]["values"].empty()) << points.dump();
  const auto columns = series[0]["columns"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(columns.begin(), columns.end(), "in_out_sample_diff"), columns.end()) << points.dump();

  EXPECT_EQ(sys.Std()->Exit(), "OK");
  EXPECT_EQ(sys.Supervisor().Wait(30s), 0) << sys.Output();
}

}  // namespace

}  // namespace
}  // namespace vorn_lineProtocolStore_test
