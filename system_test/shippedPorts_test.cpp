// The fixed ports of the shipped configurations (config/zarn/config.yaml: every "listen_udp" and
// "udp_dest", and both services' request/reply endpoints) lie outside the range from which the
// kernel gives a socket that binds no port of its own one (net.ipv4.ip_local_port_range): a fixed
// port inside it is now and then taken so, by a sender or a DDS participant of the programs
// themselves, when zarn starts, and its bind then fails with "Address already in use".
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <string>
#include <vector>

#ifndef VORN_EXAMPLE_CONFIG
#error "VORN_EXAMPLE_CONFIG must name config/zarn/config.yaml"
#endif
#ifndef VORNSUP_CONFIG_ROOT
#error "VORNSUP_CONFIG_ROOT must name the supervisor's folder"
#endif

namespace vorn_shippedPorts_test {
namespace {

struct FixedPort {
  std::string where;
  int port = 0;
};

void CollectUdpPorts(const YAML::Node& node, const std::string& path, std::vector<FixedPort>& into) {
  if (node.IsMap()) {
    for (const auto& entry : node) {
      const auto key = entry.first.as<std::string>();
      if ((key == "listen_udp" || key == "udp_dest") && entry.second.IsScalar()) {
        into.push_back({path + "/" + key, entry.second.as<int>()});
      } else {
        CollectUdpPorts(entry.second, path + "/" + key, into);
      }
    }
  } else if (node.IsSequence()) {
    for (std::size_t i = 0; i < node.size(); ++i) CollectUdpPorts(node[i], path + "/" + std::to_string(i), into);
  }
}

// The port of "hmq.rr://host:port/path".
int EndpointPort(const std::string& endpoint) {
  const auto hostStart = endpoint.find("://");
  const auto colon = endpoint.find(':', hostStart + 3);
  return std::stoi(endpoint.substr(colon + 1, endpoint.find('/', colon) - colon - 1));
}

TEST(ShippedPorts, TheFixedPortsOfTheShippedConfigurationsLieOutsideTheRangeTheKernelHandsOut) {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  int high = 0;
  ASSERT_TRUE(range >> low >> high) << "cannot read /proc/sys/net/ipv4/ip_local_port_range";

  std::vector<FixedPort> ports;
  const YAML::Node zarn = YAML::LoadFile(VORN_EXAMPLE_CONFIG);
  CollectUdpPorts(zarn, "config/zarn/config.yaml:", ports);
  ASSERT_GE(ports.size(), 10u) << "the example configuration's UDP ports were not found";
  ports.push_back({"config/zarn/config.yaml: cfg/req_endpoint", EndpointPort(zarn["cfg"]["req_endpoint"].as<std::string>())});
  const YAML::Node vornsup = YAML::LoadFile(std::string(VORNSUP_CONFIG_ROOT) + "/config/vornsup/config.yaml");
  ports.push_back({"supervisor/config/vornsup/config.yaml: cfg/req_endpoint",
                   EndpointPort(vornsup["cfg"]["req_endpoint"].as<std::string>())});

  for (const auto& p : ports) {
    EXPECT_TRUE(p.port > 0 && p.port < 65536) << p.where << ": " << p.port;
    EXPECT_TRUE(p.port < low || p.port > high)
        << p.where << ": port " << p.port << " lies in the kernel's range of ports for sockets that bind none ("
        << low << "-" << high << ")";
  }
}

}  // namespace
}  // namespace vorn_shippedPorts_test
