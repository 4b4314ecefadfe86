// Where the binding's DDS sockets listen: the one network interface that the Cyclone DDS
// configuration names (bindAddress.cpp says how Cyclone is made to bind there).
//
// Also how the configuration is read: its list of XML and files, and what a participant's error says
// about it.
//
// Threads: ConfiguredInterface, ConfigurationItems and DescribeConfigurationVariable from any thread;
// a BindScope belongs to the thread that opens it and covers the Cyclone calls that thread makes
// while it is open.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace juv::wyv::dds::detail {

// An address of this host the participant's sockets are put on.
struct ListenAddress {
  sa_family_t family = AF_INET;  // AF_INET or AF_INET6
  in_addr v4{};
  in6_addr v6{};
  std::uint32_t scope = 0;  // IPv6: the interface of a link-local address
};

// What the configuration names for the domain, read as Cyclone reads it: each value with its
// ${X}, ${X:-Y}, ${X:+Y} and ${X:?Y} expanded, the transport's address family (IPv6 for udp6 and
// tcp6, or UseIPv6), an interface named by its name, its address or a host name.
struct InterfaceChoice {
  std::optional<ListenAddress> address;  // the one named interface's address on this host
  std::string named;                     // that interface as the configuration gives it (expanded)
  std::string cannotApply;               // why the sockets cannot be put on `named`; empty otherwise
  bool namesNone = false;  // no interface named at all (an IP transport): Cyclone chooses, every interface
};

// The interface the configuration names for the domain (a NetworkInterface element's address or
// name, or the older NetworkInterfaceAddress; an element of another Domain Id does not count).
// `configuration` is the text of "dds.config" or of CYCLONEDDS_URI: XML, or files (paths or file
// URIs) separated by commas. `domain` -1 stands for Cyclone's default domain: the first numeric Domain Id of the
// configuration, else 0. No address when no interface or several are named (Cyclone then chooses,
// or uses them all, and its sockets stay on every interface; `namesNone` tells the first, and is
// false for raw Ethernet, which has no IP socket), nor when the binding cannot put the
// sockets there (`cannotApply` says why): the one named does not resolve to an address of this host
// (Cyclone then refuses the configuration, or chooses itself), or the transport is TCP, whose
// sockets Cyclone binds without the hook. Never throws for the configuration's content.
InterfaceChoice ConfiguredInterface(const std::string& configuration, long domain);

std::string ToText(const ListenAddress& address);

// One item of a configuration list ("dds.config" or CYCLONEDDS_URI): XML, which runs to the end of
// the list, or a file named by a path or a file URI (its path, without "file://"). Items are
// separated by commas; blanks around them are not part of them.
struct ConfigurationItem {
  bool xml = false;
  std::string text;  // the XML, or the file's path
};
std::vector<ConfigurationItem> ConfigurationItems(const std::string& configuration);

// For the error of a participant that Cyclone refused: the variable that holds Cyclone's
// configuration, its value (escaped and cut as outside text in a log line is) and whether each file
// it names can be read: "CYCLONEDDS_URI=file:///tmp/none.xml: no such file" for a list of one file,
// "...; '<path>': can be read" for each file of a longer list; "CYCLONEDDS_URI is not set" when it
// is not set or empty.
std::string DescribeConfigurationVariable(const char* name, const char* value);

// Whether every file a configuration names can be read as a file. Cyclone 0.10 reads a folder as an
// empty configuration and goes on with its defaults (every interface); such a configuration is
// refused before Cyclone sees it, as Cyclone refuses a file that does not exist.
bool EveryFileCanBeRead(const std::string& configuration);

// True once the hook has taken one of Cyclone's binds in this process.
bool BindHookSeen() noexcept;

// While open, Cyclone's binds to the wildcard address of the address's family in this thread (but
// a multicast receiver's) go to the address; with no address it changes nothing.
class BindScope {
 public:
  explicit BindScope(std::optional<ListenAddress> address);
  ~BindScope();
  BindScope(const BindScope&) = delete;
  BindScope& operator=(const BindScope&) = delete;
  // Binds Cyclone made through the hook while this scope was open (0 when the hook is not in effect).
  std::size_t Binds() const noexcept;
  // Of those, the binds to a wildcard address that stayed there: of another address family than the
  // scope's (a multicast receiver's are not counted).
  std::size_t LeftOnEveryInterface() const noexcept;

 private:
  std::optional<ListenAddress> m_address;
};

}  // namespace juv::wyv::dds::detail
