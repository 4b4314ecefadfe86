// Cyclone DDS 0.10 binds its unicast receive sockets to every interface (0.0.0.0), whatever
// interface its configuration names; it only advertises that interface's address. The binding
// puts those sockets on the configured address: Cyclone binds through its own ddsrt_bind, which
// it calls through its procedure linkage table, so the definition below (in a library loaded before
// Cyclone's) takes the calls, and, while a BindScope of the calling thread is open, turns a bind to
// 0.0.0.0 into a bind to the scope's address. Multicast receivers (sockets with SO_REUSEADDR, which
// Cyclone sets only on them) keep 0.0.0.0, as a multicast receiver must.
#include "bindAddress.hpp"

#include "wyv/wyv.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <dds/ddsrt/sockets.h>
#include <fmt/format.h>
#include <pugixml.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace juv::wyv::dds::detail {
namespace {

thread_local const in_addr* t_bindTo = nullptr;  // the open BindScope's address
thread_local std::size_t t_binds = 0;             // binds seen while it is open
std::atomic<bool> g_seen{false};                  // a bind went through the hook

// The IPv4 address of the interface of that name; empty when it has none.
std::optional<in_addr> AddressOfInterface(const std::string& name) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<in_addr> found;
  for (const ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET && name == a->ifa_name) {
      found = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    }
  }
  freeifaddrs(list);
  return found;
}

// An address literal or an interface name, as Cyclone takes either.
std::optional<in_addr> Resolve(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) == 1) return a;
  return AddressOfInterface(text);
}

bool DomainMatches(const pugi::xml_node& node, long domain) {
  for (pugi::xml_node n = node; n; n = n.parent()) {
    if (std::strcmp(n.name(), "Domain") != 0) continue;
    const pugi::xml_attribute id = n.attribute("Id");
    if (!id || std::strcmp(id.value(), "any") == 0) return true;
    return domain >= 0 && id.as_llong(-2) == domain;
  }
  return true;
}

// The interfaces one configuration document (or fragment) names, in order.
void InterfacesOf(const std::string& text, long domain, std::vector<std::string>& interfaces) {
  pugi::xml_document doc;
  if (!doc.load_string(text.c_str(), pugi::parse_default | pugi::parse_fragment)) return;
  for (const pugi::xpath_node& x : doc.select_nodes("//NetworkInterface | //NetworkInterfaceAddress")) {
    const pugi::xml_node n = x.node();
    if (!DomainMatches(n, domain)) continue;
    if (std::strcmp(n.name(), "NetworkInterfaceAddress") == 0) {
      const std::string value = n.text().as_string();
      if (!value.empty() && value != "auto") interfaces.push_back(value);
      continue;
    }
    if (n.attribute("autodetermine").as_bool(false)) continue;
    const char* address = n.attribute("address").as_string();
    const char* name = n.attribute("name").as_string();
    if (*address != '\0') interfaces.emplace_back(address);
    else if (*name != '\0') interfaces.emplace_back(name);
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

std::optional<in_addr> ConfiguredAddress(const std::string& configuration, long domain) {
  std::vector<std::string> interfaces;
  std::string rest = configuration;
  // A list of XML fragments and file URIs, as CYCLONEDDS_URI holds it; an XML text is one item.
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \t\r\n,");
    if (start == std::string::npos) break;
    rest.erase(0, start);
    if (rest.front() == '<') {
      InterfacesOf(rest, domain, interfaces);
      break;
    }
    const auto end = rest.find(',');
    std::string item = rest.substr(0, end);
    rest.erase(0, end == std::string::npos ? rest.size() : end + 1);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.pop_back();
    if (item.rfind("file://", 0) == 0) InterfacesOf(ReadFile(item.substr(7)), domain, interfaces);
  }
  if (interfaces.size() != 1) return std::nullopt;  // none: Cyclone chooses; several: all of them
  auto address = Resolve(interfaces.front());
  if (!address) {
    throw WyvException(fmt::format("DDS configuration: network interface '{}' has no IPv4 address on this host",
                                   interfaces.front()));
  }
  return address;
}

BindScope::BindScope(std::optional<in_addr> address) : m_address(address) {
  t_bindTo = m_address ? &*m_address : nullptr;
  t_binds = 0;
}

BindScope::~BindScope() { t_bindTo = nullptr; }

std::size_t BindScope::Binds() const noexcept { return t_binds; }

bool BindHookSeen() noexcept { return g_seen.load(); }

std::string ToText(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

}  // namespace juv::wyv::dds::detail

extern "C" dds_return_t ddsrt_bind(ddsrt_socket_t sock, const struct sockaddr* addr, socklen_t addrlen) {
  using Bind = dds_return_t (*)(ddsrt_socket_t, const struct sockaddr*, socklen_t);
  static const Bind cyclones = reinterpret_cast<Bind>(dlsym(RTLD_NEXT, "ddsrt_bind"));
  using juv::wyv::dds::detail::g_seen;
  using juv::wyv::dds::detail::t_binds;
  using juv::wyv::dds::detail::t_bindTo;
  if (cyclones == nullptr) return DDS_RETCODE_ERROR;
  g_seen.store(true, std::memory_order_relaxed);
  if (t_bindTo != nullptr) ++t_binds;
  if (t_bindTo != nullptr && addr != nullptr && addr->sa_family == AF_INET && addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, addr, sizeof in);
    int reuse = 0;
    socklen_t length = sizeof reuse;
    const bool multicast = getsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &reuse, &length) == 0 && reuse != 0;
    if (in.sin_addr.s_addr == htonl(INADDR_ANY) && !multicast) {
      in.sin_addr = *t_bindTo;
      return cyclones(sock, reinterpret_cast<const sockaddr*>(&in), sizeof in);
    }
  }
  return cyclones(sock, addr, addrlen);
}
