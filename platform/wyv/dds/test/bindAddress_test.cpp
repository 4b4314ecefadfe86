// Where the DDS participant listens: on the one interface its configuration names, not on every
// interface of the host.
#include "bindAddress.hpp"

#include "ddsTestSupport.hpp"
#include "vorn/testing/thrownText.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace vorn_bindAddress_test {
namespace {

using juv::wyv::dds::detail::ConfiguredAddress;
using juv::wyv::dds::detail::ToText;

// The inodes of this process's sockets.
std::set<std::string> SocketInodes() {
  std::set<std::string> inodes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// Socket inode -> "protocol address:port" for every socket of the host's IPv4 and IPv6 tables.
std::map<std::string, std::string> LocalAddresses() {
  std::map<std::string, std::string> byInode;
  for (const char* protocol : {"udp", "tcp", "udp6", "tcp6"}) {
    std::ifstream table(std::string("/proc/self/net/") + protocol);
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.find(':');
      std::string address = local.substr(0, colon);
      if (address.size() == 8) {  // IPv4, in the host's byte order
        in_addr a{};
        a.s_addr = static_cast<in_addr_t>(std::stoul(address, nullptr, 16));
        address = ToText(a);
      }
      byInode[inode] = std::string(protocol) + " " + address + ":" + std::to_string(std::stoul(local.substr(colon + 1), nullptr, 16));
    }
  }
  return byInode;
}

TEST(DdsBindAddress, TheConfigurationsOneInterfaceIsFound) {
  const std::string file = (std::filesystem::temp_directory_path() / ("vorn_dds_" + vorn::testing::UniquePrefix() + ".xml")).string();
  std::ofstream(file) << "<CycloneDDS><Domain><General><Interfaces><NetworkInterface name=\"lo\"/></Interfaces>"
                         "</General></Domain></CycloneDDS>";
  struct Case {
    const char* what;
    std::string configuration;
    long domain;
    std::string want;  // empty: none
  };
  const Case cases[] = {
      {"the loopback set-up", juv::wyv::dds::LoopbackUnicastConfig(), 0, "127.0.0.1"},
      {"an interface by name, from a file", "file://" + file, 0, "127.0.0.1"},
      {"a file among fragments", " file://" + file + " , file:///nonexistent.xml", 3, "127.0.0.1"},
      {"the older element", "<General><NetworkInterfaceAddress>127.0.0.1</NetworkInterfaceAddress></General>", 0,
       "127.0.0.1"},
      {"the element of this domain", "<CycloneDDS><Domain Id=\"5\"><General><Interfaces><NetworkInterface "
       "address=\"127.0.0.1\"/></Interfaces></General></Domain></CycloneDDS>", 5, "127.0.0.1"},
      {"only another domain's", "<CycloneDDS><Domain Id=\"5\"><General><Interfaces><NetworkInterface "
       "address=\"127.0.0.1\"/></Interfaces></General></Domain></CycloneDDS>", 0, ""},
      {"no interface: Cyclone chooses", "<CycloneDDS><Domain><General/></Domain></CycloneDDS>", 0, ""},
      {"automatic", "<General><NetworkInterfaceAddress>auto</NetworkInterfaceAddress></General>", 0, ""},
      {"several: all of them", "<General><Interfaces><NetworkInterface address=\"127.0.0.1\"/><NetworkInterface "
       "name=\"lo\"/></Interfaces></General>", 0, ""},
      {"nothing", "", 0, ""},
      {"not XML", "<<<", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto address = ConfiguredAddress(c.configuration, c.domain);
    EXPECT_EQ(address ? ToText(*address) : "", c.want);
  }
  EXPECT_EQ(vorn::testing::ThrownText<juv::wyv::WyvException>([] {
              ConfiguredAddress("<General><Interfaces><NetworkInterface name=\"nosuchif0\"/></Interfaces></General>", 0);
            }),
            "DDS configuration: network interface 'nosuchif0' has no IPv4 address on this host");
  std::filesystem::remove(file);
}

// With the loopback configuration, as "dds.config" and as CYCLONEDDS_URI (scripts/run), every
// socket the participant opens is on 127.0.0.1; Cyclone alone would listen on 0.0.0.0.
TEST(DdsBindAddress, TheParticipantsSocketsAreOnTheConfiguredAddressOnly) {
  struct Case {
    const char* what;
    bool inProperties;
  };
  const Case cases[] = {{"dds.config", true}, {"CYCLONEDDS_URI", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = SocketInodes();
    auto properties = vorn::testing::LoopbackDdsProperties("bind_test");
    if (!c.inProperties) {
      properties.erase("dds.config");
      ::setenv("CYCLONEDDS_URI", juv::wyv::dds::LoopbackUnicastConfig().c_str(), 1);
    }
    {
      auto binding = juv::wyv::loadWyv("dds", properties);
      const auto addresses = LocalAddresses();
      std::vector<std::string> opened;
      for (const auto& inode : SocketInodes()) {
        if (before.count(inode) == 0 && addresses.count(inode) != 0) opened.push_back(addresses.at(inode));
      }
      ASSERT_FALSE(opened.empty()) << "the participant opened no socket";
      for (const auto& socket : opened) {
        EXPECT_NE(socket.find(" 127.0.0.1:"), std::string::npos) << socket;
      }
    }
    ::unsetenv("CYCLONEDDS_URI");
  }
}

}  // namespace
}  // namespace vorn_bindAddress_test
