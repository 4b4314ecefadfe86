// Where the binding's DDS sockets listen: the one network interface that the Cyclone DDS
// configuration names (bindAddress.cpp says how Cyclone is made to bind there).
//
// Threads: ConfiguredAddress from any thread; a BindScope belongs to the thread that opens it and
// covers the Cyclone calls that thread makes while it is open.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <optional>
#include <string>

namespace juv::wyv::dds::detail {

// The IPv4 address of the one interface the configuration names for the domain (a NetworkInterface
// element's address or name, or the older NetworkInterfaceAddress; an element of another Domain Id
// does not count). `configuration` is the text of "dds.config" or of CYCLONEDDS_URI: XML, or file
// URIs separated by commas. Empty when no interface or several are named (Cyclone then chooses, or
// uses them all, and its sockets stay on every interface). WyvException when the named interface
// has no IPv4 address here.
std::optional<in_addr> ConfiguredAddress(const std::string& configuration, long domain);

std::string ToText(const in_addr& address);

// True once the hook has taken one of Cyclone's binds in this process.
bool BindHookSeen() noexcept;

// While open, Cyclone's binds to 0.0.0.0 in this thread (but a multicast receiver's) go to the
// address; with no address it changes nothing.
class BindScope {
 public:
  explicit BindScope(std::optional<in_addr> address);
  ~BindScope();
  BindScope(const BindScope&) = delete;
  BindScope& operator=(const BindScope&) = delete;
  // Binds Cyclone made through the hook while this scope was open (0 when the hook is not in effect).
  std::size_t Binds() const noexcept;

 private:
  std::optional<in_addr> m_address;
};

}  // namespace juv::wyv::dds::detail
