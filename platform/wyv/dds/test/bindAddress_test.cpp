// Where the DDS participant listens: on the one interface its configuration names, not on every
// interface of the host; the interface read as Cyclone reads it, so that what Cyclone takes the
// binding takes too.
#include "bindAddress.hpp"

#include "ddsTestSupport.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "vorn/testing/program.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

namespace vorn_bindAddress_test {
namespace {

using juv::wyv::dds::detail::ConfiguredInterface;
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

// Socket inode -> "protocol address:port" ("[address]:port" in IPv6) for every socket of the host's
// IPv4 and IPv6 tables.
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
      char text[INET6_ADDRSTRLEN] = {};
      if (address.size() == 8) {  // IPv4, in the host's byte order
        in_addr a{};
        a.s_addr = static_cast<in_addr_t>(std::stoul(address, nullptr, 16));
        address = inet_ntop(AF_INET, &a, text, sizeof text);
      } else if (address.size() == 32) {  // IPv6, four words in the host's byte order
        in6_addr a{};
        for (int i = 0; i < 4; ++i) {
          const auto word = static_cast<std::uint32_t>(std::stoul(address.substr(8 * i, 8), nullptr, 16));
          std::memcpy(a.s6_addr + 4 * i, &word, 4);
        }
        address = std::string("[") + inet_ntop(AF_INET6, &a, text, sizeof text) + "]";
      }
      byInode[inode] = std::string(protocol) + " " + address + ":" + std::to_string(std::stoul(local.substr(colon + 1), nullptr, 16));
    }
  }
  return byInode;
}

// Whether an interface of this host has the IPv6 loopback address (a host without IPv6 has not).
bool HostHasIpv6Loopback() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET6 &&
        IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr)) {
      found = true;
    }
  }
  freeifaddrs(list);
  return found;
}

// The loopback configuration with another value for the interface's address (and for the peer's,
// `peer`), and more settings of General.
std::string LoopbackWith(const std::string& address, const std::string& peer = "127.0.0.1",
                         const std::string& general = "") {
  std::string text = juv::wyv::dds::LoopbackUnicastConfig();
  const auto replace = [&](const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
  };
  replace("<NetworkInterface address=\"127.0.0.1\"/>", "<NetworkInterface address=\"" + address + "\"/>");
  replace("<Peer address=\"127.0.0.1\"/>", "<Peer address=\"" + peer + "\"/>");
  replace("</Interfaces>", "</Interfaces>" + general);
  return text;
}

std::string Interfaces(const std::string& elements, const std::string& more = "") {
  return "<General><Interfaces>" + elements + "</Interfaces>" + more + "</General>";
}

class DdsBindAddress : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(kVariable.c_str(), "127.0.0.1", 1);
    std::ofstream(file) << "<CycloneDDS><Domain><General><Interfaces><NetworkInterface name=\"lo\"/></Interfaces>"
                           "</General></Domain></CycloneDDS>";
  }
  void TearDown() override {
    ::unsetenv(kVariable.c_str());
    std::filesystem::remove(file);
  }
  const std::string kVariable = "VORN_DDS_IF_" + vorn::testing::UniquePrefix();
  const std::string file =
      (std::filesystem::temp_directory_path() / ("vorn_dds_" + vorn::testing::UniquePrefix() + ".xml")).string();
};

TEST_F(DdsBindAddress, TheConfigurationsOneInterfaceIsFoundAsCycloneFindsIt) {
  struct Case {
    const char* what;
    std::string configuration;
    long domain;      // -1: Cyclone's default domain
    std::string want;  // empty: none
    bool namesNone = false;
  };
  const std::string other = "<NetworkInterface address=\"127.0.0.1\"/>";
  const Case cases[] = {
      {"the loopback set-up", juv::wyv::dds::LoopbackUnicastConfig(), 0, "127.0.0.1"},
      {"an interface by name, from a file", "file://" + file, 0, "127.0.0.1"},
      {"a file by its path", file, 0, "127.0.0.1"},
      {"a file among fragments", " file://" + file + " , file:///nonexistent.xml", 3, "127.0.0.1"},
      {"the older element", "<General><NetworkInterfaceAddress>127.0.0.1</NetworkInterfaceAddress></General>", 0,
       "127.0.0.1"},
      {"the older element, by name", "<General><NetworkInterfaceAddress>lo</NetworkInterfaceAddress></General>", 0,
       "127.0.0.1"},
      {"the element of this domain", "<CycloneDDS><Domain Id=\"5\">" + Interfaces(other) + "</Domain></CycloneDDS>", 5,
       "127.0.0.1"},
      {"only another domain's", "<CycloneDDS><Domain Id=\"5\">" + Interfaces(other) + "</Domain></CycloneDDS>", 0, "",
       true},
      {"the default domain is the first numbered", "<CycloneDDS><Domain Id=\"7\">" + Interfaces(other) + "</Domain>"
       "<Domain Id=\"6\">" + Interfaces("<NetworkInterface address=\"10.9.9.9\"/>") + "</Domain></CycloneDDS>", -1,
       "127.0.0.1"},
      {"a variable", Interfaces("<NetworkInterface address=\"${" + kVariable + "}\"/>"), 0, "127.0.0.1"},
      {"a variable's default", Interfaces("<NetworkInterface name=\"${" + kVariable + "_UNSET:-lo}\"/>"), 0,
       "127.0.0.1"},
      {"a variable in a domain's number", "<CycloneDDS><Domain Id=\"${" + kVariable + "_UNSET:-4}\">" +
       Interfaces(other) + "</Domain></CycloneDDS>", 4, "127.0.0.1"},
      {"a host name", Interfaces("<NetworkInterface address=\"localhost\"/>"), 0, "127.0.0.1"},
      {"an address with its transport", Interfaces("<NetworkInterface address=\"udp/127.0.0.1\"/>"), 0, "127.0.0.1"},
      {"an interface's network", Interfaces("<NetworkInterface address=\"127.0.0.0\"/>"), 0, "127.0.0.1"},
      {"an optional interface the host lacks", Interfaces(other + "<NetworkInterface address=\"10.9.9.9\" "
       "presence_required=\"false\"/>"), 0, "127.0.0.1"},
      {"raw Ethernet: no IP socket", Interfaces(other, "<Transport>raweth</Transport>"), 0, ""},
      {"no interface: Cyclone chooses", "<CycloneDDS><Domain><General/></Domain></CycloneDDS>", 0, "", true},
      {"automatic", "<General><NetworkInterfaceAddress>auto</NetworkInterfaceAddress></General>", 0, "", true},
      {"several: all of them", Interfaces(other + "<NetworkInterface name=\"lo\"/>"), 0, ""},
      {"nothing", "", 0, "", true},
      {"not XML", "<<<", 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto choice = ConfiguredInterface(c.configuration, c.domain);
    EXPECT_EQ(choice.address ? ToText(*choice.address) : "", c.want);
    EXPECT_EQ(choice.cannotApply, "");
    EXPECT_EQ(choice.namesNone, c.namesNone);
  }
}

TEST_F(DdsBindAddress, AnIpv6TransportTakesTheInterfacesIpv6Address) {
  if (!HostHasIpv6Loopback()) GTEST_SKIP() << "this host has no IPv6 loopback address (::1)";
  struct Case {
    const char* what;
    std::string configuration;
  };
  const Case cases[] = {
      {"udp6", Interfaces("<NetworkInterface address=\"::1\"/>", "<Transport>udp6</Transport>")},
      {"by name", Interfaces("<NetworkInterface name=\"lo\"/>", "<Transport>udp6</Transport>")},
      {"UseIPv6", Interfaces("<NetworkInterface address=\"::1\"/>", "<UseIPv6>true</UseIPv6>")},
      {"with its transport", Interfaces("<NetworkInterface address=\"udp6/::1\"/>", "<Transport>udp6</Transport>")},
      {"written out", Interfaces("<NetworkInterface address=\"0:0:0:0:0:0:0:1\"/>", "<Transport>udp6</Transport>")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto choice = ConfiguredInterface(c.configuration, 0);
    EXPECT_EQ(choice.address ? ToText(*choice.address) : "", "::1");
  }
}

// What does not name an address of this host, or a transport whose sockets the binding cannot
// place, is not an error of the binding: the participant is left to Cyclone (which refuses it, or
// makes it as it would alone), and the reason is kept for its WARN.
TEST_F(DdsBindAddress, AnInterfaceThatNamesNoAddressHereIsLeftToCycloneWithTheReason) {
  struct Case {
    std::string configuration;
    std::string cannotApply;
  };
  const std::string unset = "${" + kVariable + "_UNSET:?not set}";
  const Case cases[] = {
      {Interfaces("<NetworkInterface name=\"nosuchif0\"/>"),
       "the configuration's network interface 'nosuchif0' is neither an interface nor an IPv4 address of this host"},
      {Interfaces("<NetworkInterface address=\"10.9.9.9\"/>"),
       "the configuration's network interface '10.9.9.9' is neither an interface nor an IPv4 address of this host"},
      {Interfaces("<NetworkInterface address=\"$" + kVariable + "\"/>"),  // Cyclone expands only ${...}
       "the configuration's network interface '$" + kVariable +
           "' is neither an interface nor an IPv4 address of this host"},
      {Interfaces("<NetworkInterface address=\"127.0.0.1\"/>", "<Transport>udp6</Transport>"),
       "the configuration's network interface '127.0.0.1' is neither an interface nor an IPv6 address of this host"},
      {Interfaces("<NetworkInterface address=\"" + unset + "\"/>"),
       "the configuration's network interface '" + unset + "' cannot be expanded"},
      {Interfaces("<NetworkInterface address=\"127.0.0.1\"/>", "<Transport>tcp</Transport>"),
       "the binding cannot put the sockets of the tcp transport on the configured network interface '127.0.0.1'"},
      {Interfaces("<NetworkInterface address=\"::1\"/>", "<Transport>tcp6</Transport>"),
       "the binding cannot put the sockets of the tcp6 transport on the configured network interface '::1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configuration);
    const auto choice = ConfiguredInterface(c.configuration, 0);
    EXPECT_FALSE(choice.address.has_value());
    EXPECT_EQ(choice.cannotApply, c.cannotApply);
  }
}

// The configurations Cyclone takes, as "dds.config" and as CYCLONEDDS_URI (scripts/run): every
// socket the participant opens is on the configured address, where Cyclone alone would listen on
// every interface, and nothing is logged about it.
TEST_F(DdsBindAddress, TheParticipantsSocketsAreOnTheConfiguredAddressOnly) {
  struct Case {
    const char* what;
    std::string configuration;
    bool inProperties;
    std::string address;  // as LocalAddresses writes it
  };
  std::vector<Case> cases = {
      {"dds.config", juv::wyv::dds::LoopbackUnicastConfig(), true, "127.0.0.1"},
      {"CYCLONEDDS_URI", juv::wyv::dds::LoopbackUnicastConfig(), false, "127.0.0.1"},
      {"the shipped file (scripts/run, the installed programs)", "file://" VORN_DDS_LOOPBACK_FILE, false, "127.0.0.1"},
      {"a variable", LoopbackWith("${" + kVariable + "}"), false, "127.0.0.1"},
      {"a host name", LoopbackWith("localhost"), true, "127.0.0.1"},
  };
  if (HostHasIpv6Loopback()) {
    cases.push_back({"IPv6", LoopbackWith("::1", "::1", "<Transport>udp6</Transport>"), false, "[::1]"});
  } else {
    std::cout << "No IPv6 case: this host has no IPv6 loopback address (::1)\n";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const vorn::common::LogCapture log;
    const auto before = SocketInodes();
    auto properties = vorn::testing::LoopbackDdsProperties("bind_test");
    properties["dds.config"] = c.configuration;
    if (!c.inProperties) {
      properties.erase("dds.config");
      ::setenv("CYCLONEDDS_URI", c.configuration.c_str(), 1);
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
        EXPECT_NE(socket.find(" " + c.address + ":"), std::string::npos) << socket;
      }
    }
    ::unsetenv("CYCLONEDDS_URI");
    EXPECT_EQ(log.Count(vorn::common::kWarnLevel, "DDS participant"), 0u);
  }
}

// Where nothing names an interface, Cyclone's sockets listen on every interface: a program says so
// once, at INFO, however many participants it makes; where one is named it says nothing of it.
TEST_F(DdsBindAddress, AProgramWhoseConfigurationNamesNoInterfaceSaysOnceThatItListensOnEveryInterface) {
  struct Case {
    const char* what;
    std::string uri;   // CYCLONEDDS_URI; empty counts as not set
    std::string why;   // the reason the line gives; empty: no such line
  };
  const Case cases[] = {
      {"not set", "", "CYCLONEDDS_URI is not set, so no network interface is named"},
      {"a configuration that names none", "<General><AllowMulticast>false</AllowMulticast></General>",
       "CYCLONEDDS_URI names no network interface"},
      {"the loopback configuration", juv::wyv::dds::LoopbackUnicastConfig(), ""},
  };
  const std::string said = "its sockets listen on every interface";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vorn::testing::TempDir dir;
    vorn::testing::Program peer(WYV_DDS_PEER, {"participant", "2"}, dir.Path(), "peer", {"CYCLONEDDS_URI=" + c.uri});
    ASSERT_EQ(peer.Wait(), 0) << peer.Out() << peer.Err();
    const std::string log = peer.Out() + peer.Err();
    std::size_t lines = 0;
    for (auto at = log.find(said); at != std::string::npos; at = log.find(said, at + 1)) ++lines;
    if (c.why.empty()) {
      EXPECT_EQ(lines, 0u) << log;
      continue;
    }
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_NE(log.find("INFO, vorn/"), std::string::npos) << log;
    EXPECT_NE(log.find("DDS participant 'wyv_dds_peer': " + said + ", as Cyclone DDS binds them: " + c.why),
              std::string::npos)
        << log;
  }
}

// Where the binding cannot put the sockets (the TCP transport binds without the hook), the
// participant is made as Cyclone makes it, with one WARN saying where it listens and why. In a
// process of its own, without leak detection: Cyclone 0.10's TCP transport leaks nine blocks of its
// own per participant.
TEST_F(DdsBindAddress, AParticipantTheBindingCannotPlaceRunsAsCycloneMakesItWithOneWarn) {
  vorn::testing::TempDir dir;
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  vorn::testing::Program peer(
      WYV_DDS_PEER, {"participant"}, dir.Path(), "peer",
      {"CYCLONEDDS_URI=" + Interfaces("<NetworkInterface address=\"127.0.0.1\"/>", "<Transport>tcp</Transport>"),
       std::string("ASAN_OPTIONS=") + (sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0"});
  EXPECT_EQ(peer.Wait(), 0) << peer.Out() << peer.Err();
  const std::string log = peer.Out() + peer.Err();
  const std::string warn = "WARN, vorn/";
  const std::string text = "DDS participant 'wyv_dds_peer': its sockets listen on every interface, as Cyclone DDS "
                           "binds them: the binding cannot put the sockets of the tcp transport on the configured "
                           "network interface '127.0.0.1'";
  std::size_t warnings = 0;
  for (auto at = log.find(warn); at != std::string::npos; at = log.find(warn, at + 1)) ++warnings;
  EXPECT_EQ(warnings, 1u) << log;
  EXPECT_NE(log.find(text), std::string::npos) << log;
}

// A participant that Cyclone refuses for a reason of its own fails with Cyclone's error alone: no
// WARN about the bind hook, which saw no bind because Cyclone made no socket. In a process of its
// own, where no bind has been seen yet.
TEST_F(DdsBindAddress, ARefusedParticipantIsNotReportedAsABindHookNotInEffect) {
  vorn::testing::TempDir dir;
  vorn::testing::Program peer(WYV_DDS_PEER, {"participant"}, dir.Path(), "peer",
                              {"CYCLONEDDS_URI=" + Interfaces("<NetworkInterface address=\"127.0.0.1\"/>",
                                                              "<Transport>bogus</Transport>")});
  EXPECT_EQ(peer.Wait(), 2) << peer.Out() << peer.Err();
  EXPECT_NE(peer.Err().find("Cannot create the DDS participant 'wyv_dds_peer'"), std::string::npos) << peer.Err();
  EXPECT_EQ(peer.Out().find("bind hook"), std::string::npos) << peer.Out();
  EXPECT_EQ(peer.Err().find("bind hook"), std::string::npos) << peer.Err();
}

// What the error of a refused participant says about CYCLONEDDS_URI: its value, and whether each
// file it names can be read (Cyclone's own reason is mostly "Error", and only its standard error
// names the file).
TEST(DdsConfigurationVariable, TheDescriptionNamesTheValueAndWhetherEachFileCanBeRead) {
  vorn::testing::TempDir dir;
  const std::string readable = (dir.Path() / "readable.xml").string();
  const std::string missing = (dir.Path() / "missing.xml").string();
  const std::string folder = dir.Path().string();
  std::ofstream(readable) << "<CycloneDDS/>";
  struct Case {
    const char* what;
    std::string value;  // empty: not set
    std::string want;
  };
  const Case cases[] = {
      {"not set", "", "CYCLONEDDS_URI is not set"},
      {"a file URI of no file", "file://" + missing, "CYCLONEDDS_URI=file://" + missing + ": no such file"},
      {"a path of no file", " " + missing + " ", "CYCLONEDDS_URI= " + missing + " : no such file"},
      {"a file below a file", readable + "/x.xml", "CYCLONEDDS_URI=" + readable + "/x.xml: no such file"},
      {"a folder", "file://" + folder, "CYCLONEDDS_URI=file://" + folder + ": is a folder, not a file"},
      {"a file that can be read", "file://" + readable, "CYCLONEDDS_URI=file://" + readable + ": can be read"},
      {"a list of files", "file://" + readable + ", " + missing,
       "CYCLONEDDS_URI=file://" + readable + ", " + missing + "; '" + readable + "': can be read; '" + missing +
           "': no such file"},
      {"a file and XML", missing + ",<General/>",
       "CYCLONEDDS_URI=" + missing + ",<General/>; '" + missing + "': no such file"},
      {"XML alone, on lines of its own", "<General>\n  <Transport>bogus</Transport>\n</General>",
       "CYCLONEDDS_URI=<General>\\n  <Transport>bogus</Transport>\\n</General>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(juv::wyv::dds::detail::DescribeConfigurationVariable("CYCLONEDDS_URI",
                                                                   c.value.empty() ? nullptr : c.value.c_str()),
              c.want);
  }
  EXPECT_EQ(juv::wyv::dds::detail::DescribeConfigurationVariable("CYCLONEDDS_URI", ""), "CYCLONEDDS_URI is not set");
  // A long value is cut as outside text in a log line is.
  const std::string longValue = "<General>" + std::string(5000, ' ') + "</General>";
  const std::string described = juv::wyv::dds::detail::DescribeConfigurationVariable("CYCLONEDDS_URI", longValue.c_str());
  EXPECT_LT(described.size(), 1200u);
  EXPECT_NE(described.find("[cut: "), std::string::npos) << described;
}

// A participant that Cyclone refuses under CYCLONEDDS_URI fails with an error naming the variable,
// its value and whether its file can be read; so does one whose configuration names a file that
// cannot be read, which Cyclone 0.10 would read as no configuration at all (a folder: its defaults,
// every interface). In processes of their own (Cyclone reads the variable once per process), run
// together.
TEST(DdsConfigurationVariable, ARefusedParticipantsErrorNamesTheVariableAndItsFile) {
  vorn::testing::TempDir dir;
  const std::string missing = (dir.Path() / "nonexistent.xml").string();
  const std::string refused = (dir.Path() / "refused.xml").string();
  const std::string folder = (dir.Path() / "dir.xml").string();
  std::ofstream(refused) << "<CycloneDDS><Domain><General><Transport>bogus</Transport></General></Domain></CycloneDDS>";
  std::filesystem::create_directory(folder);
  struct Case {
    const char* name;
    std::string value;
    std::string ending;  // of the error line
  };
  const Case cases[] = {
      {"missing", "file://" + missing, "; CYCLONEDDS_URI=file://" + missing + ": no such file"},
      {"refused", "file://" + refused, "; CYCLONEDDS_URI=file://" + refused + ": can be read"},
      {"folder", "file://" + folder,
       "a file of its configuration cannot be read; CYCLONEDDS_URI=file://" + folder + ": is a folder, not a file"},
      {"folder_in_a_list", "file://" VORN_DDS_LOOPBACK_FILE "," + folder,
       "'" VORN_DDS_LOOPBACK_FILE "': can be read; '" + folder + "': is a folder, not a file"},
  };
  std::vector<std::unique_ptr<vorn::testing::Program>> peers;
  for (const auto& c : cases) {
    peers.push_back(std::make_unique<vorn::testing::Program>(WYV_DDS_PEER, std::vector<std::string>{"participant"},
                                                             dir.Path(), c.name,
                                                             std::vector<std::string>{"CYCLONEDDS_URI=" + c.value}));
  }
  const std::string start = "wyv-dds-peer: Cannot create the DDS participant 'wyv_dds_peer': ";
  for (std::size_t i = 0; i < peers.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(peers[i]->Wait(), 2) << peers[i]->Out() << peers[i]->Err();
    std::istringstream lines(peers[i]->Err());
    std::size_t found = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(start, 0) != 0) continue;
      ++found;
      EXPECT_GE(line.size(), cases[i].ending.size());
      EXPECT_EQ(line.substr(line.size() - std::min(line.size(), cases[i].ending.size())), cases[i].ending) << line;
    }
    EXPECT_EQ(found, 1u) << peers[i]->Err();
  }
}

// A "dds.config" that names a folder is refused with the same description, before Cyclone reads it
// as no configuration.
TEST(DdsConfigurationVariable, ADdsConfigThatNamesAFolderIsRefused) {
  vorn::testing::TempDir dir;
  const std::string folder = (dir.Path() / "dir.xml").string();
  std::filesystem::create_directory(folder);
  auto properties = vorn::testing::LoopbackDdsProperties("folder_test");
  properties["dds.config"] = "file://" + folder;
  try {
    juv::wyv::loadWyv("dds", properties);
    ADD_FAILURE() << "a dds.config naming a folder made a participant";
  } catch (const juv::wyv::WyvException& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot create DDS domain 0 with the configuration of 'dds.config': a file it "
                                     "names cannot be read; dds.config=file://" +
                                         folder + ": is a folder, not a file");
  }
}

}  // namespace
}  // namespace vorn_bindAddress_test
