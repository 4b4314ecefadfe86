// Cyclone DDS 0.10 binds its unicast receive sockets to every interface (0.0.0.0, or [::] with an
// IPv6 transport), whatever interface its configuration names; it only advertises that interface's
// address. The binding puts those sockets on the configured address: Cyclone binds through its own
// ddsrt_bind, which it calls through its procedure linkage table, so the definition below (in a
// library loaded before Cyclone's) takes the calls, and, while a BindScope of the calling thread is
// open, turns a bind to the wildcard address into a bind to the scope's address. Multicast
// receivers (datagram sockets with SO_REUSEADDR, which Cyclone sets only on them) keep the
// wildcard, as a multicast receiver must.
//
// The configured interface is read as Cyclone reads it, so that the binding never refuses what
// Cyclone takes: each value expanded by Cyclone's own expansion, the address family of the
// transport, an interface given by name, address literal or host name.
#include "bindAddress.hpp"

#include "skolt/logText.hpp"
#include "wyv/wyv.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dds/ddsrt/environ.h>
#include <dds/ddsrt/heap.h>
#include <dds/ddsrt/sockets.h>
#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace juv::wyv::dds::detail {
namespace {

thread_local const ListenAddress* t_bindTo = nullptr;  // the open BindScope's address
thread_local std::size_t t_binds = 0;                   // binds seen while it is open
thread_local std::size_t t_left = 0;                    // of those, wildcard binds left as they were
std::atomic<bool> g_seen{false};                        // a bind went through the hook

using Documents = std::vector<std::unique_ptr<pugi::xml_document>>;

// A configuration value as Cyclone takes it: ${X}, ${X:-Y}, ${X:+Y}, ${X:?Y} expanded (${CYCLONEDDS_DOMAIN_ID}
// is the domain's number). Empty when the expansion fails (an unset variable of ${X:?Y}).
std::optional<std::string> Expanded(const char* value, long domain) {
  char* expanded = ddsrt_expand_envvars(value, domain < 0 ? UINT32_MAX : static_cast<uint32_t>(domain));
  if (expanded == nullptr) return std::nullopt;
  std::string text(expanded);
  ddsrt_free(expanded);
  return text;
}

std::string Trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool DomainMatches(const pugi::xml_node& node, long domain) {
  for (pugi::xml_node n = node; n; n = n.parent()) {
    if (std::strcmp(n.name(), "Domain") != 0) continue;
    const pugi::xml_attribute id = n.attribute("Id");
    if (!id) return true;
    const std::string value = Lower(Trimmed(Expanded(id.value(), domain).value_or("")));
    if (value == "any") return true;
    char* end = nullptr;
    const long long number = std::strtoll(value.c_str(), &end, 10);
    return !value.empty() && *end == '\0' && number == domain;
  }
  return true;
}

// Cyclone's default domain: the first Domain element with a number as its Id, else 0.
long DefaultDomain(const Documents& documents) {
  for (const auto& doc : documents) {
    for (const pugi::xpath_node& x : doc->select_nodes("//Domain[@Id]")) {
      const std::string value = Trimmed(Expanded(x.node().attribute("Id").value(), -1).value_or(""));
      char* end = nullptr;
      const long long number = std::strtoll(value.c_str(), &end, 10);
      if (!value.empty() && *end == '\0' && number >= 0 && number <= 230) return static_cast<long>(number);
    }
  }
  return 0;
}

// One named interface: its expanded text, or the raw text when the expansion failed.
struct Named {
  std::string text;
  bool expanded;
  bool optional;  // presence_required="false": left out by Cyclone when the host does not have it
};

void InterfacesOf(const pugi::xml_document& doc, long domain, std::vector<Named>& interfaces) {
  const auto add = [&](const char* raw, bool optional) {
    if (auto value = Expanded(raw, domain)) {
      *value = Trimmed(*value);
      if (!value->empty()) interfaces.push_back({*value, true, optional});
    } else {
      interfaces.push_back({raw, false, optional});
    }
  };
  for (const pugi::xpath_node& x : doc.select_nodes("//NetworkInterface | //NetworkInterfaceAddress")) {
    const pugi::xml_node n = x.node();
    if (!DomainMatches(n, domain)) continue;
    if (std::strcmp(n.name(), "NetworkInterfaceAddress") == 0) {
      const auto value = Expanded(n.text().as_string(), domain);
      if (!value || Lower(Trimmed(*value)) != "auto") add(n.text().as_string(), false);
      continue;
    }
    const auto flag = [&](const char* attribute) {
      return Lower(Trimmed(Expanded(n.attribute(attribute).as_string(), domain).value_or("")));
    };
    if (flag("autodetermine") == "true") continue;
    const char* address = n.attribute("address").as_string();
    const char* name = n.attribute("name").as_string();
    add(*address != '\0' ? address : name, flag("presence_required") == "false");
  }
}

// The last value of an element of the domain (Transport, UseIPv6), lower case; empty when none.
std::string SettingOf(const Documents& documents, const char* element, long domain) {
  std::string value;
  for (const auto& doc : documents) {
    for (const pugi::xpath_node& x : doc->select_nodes((std::string("//") + element).c_str())) {
      if (DomainMatches(x.node(), domain)) value = Lower(Trimmed(Expanded(x.node().text().as_string(), domain).value_or("")));
    }
  }
  return value;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The documents of a list of XML fragments and files, as CYCLONEDDS_URI holds it; what does not
// parse is left out (Cyclone refuses it itself).
Documents Parse(const std::string& configuration) {
  Documents documents;
  for (const ConfigurationItem& item : ConfigurationItems(configuration)) {
    auto doc = std::make_unique<pugi::xml_document>();
    const std::string text = item.xml ? item.text : ReadFile(item.text);
    if (doc->load_string(text.c_str(), pugi::parse_default | pugi::parse_fragment)) documents.push_back(std::move(doc));
  }
  return documents;
}

// Whether the file of a configuration can be read, as a participant's error says it.
std::string FileState(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "no such file";
    return std::string("cannot be read: ") + std::strerror(errno);
  }
  struct stat st {};
  const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  return folder ? "is a folder, not a file" : "can be read";
}

bool IsLinkLocal(const in6_addr& a) { return a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80; }

// The host's addresses of a family, with the name of the interface each belongs to.
struct HostAddress {
  std::string interfaceName;
  ListenAddress address;
  in_addr_t network = 0;  // IPv4: the address with its host part cleared
};
std::vector<HostAddress> HostAddresses(sa_family_t family) {
  std::vector<HostAddress> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != family) continue;
    ListenAddress address;
    address.family = family;
    in_addr_t network = 0;
    if (family == AF_INET) {
      address.v4 = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
      const in_addr_t mask = a->ifa_netmask != nullptr && a->ifa_netmask->sa_family == AF_INET
                                 ? reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr
                                 : INADDR_NONE;
      network = address.v4.s_addr & mask;
    } else {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      address.v6 = in6->sin6_addr;
      address.scope = IsLinkLocal(in6->sin6_addr) ? in6->sin6_scope_id : 0;
    }
    found.push_back({a->ifa_name, address, network});
  }
  freeifaddrs(list);
  return found;
}

bool SameAddress(const ListenAddress& a, const ListenAddress& b) {
  if (a.family != b.family) return false;
  if (a.family == AF_INET) return a.v4.s_addr == b.v4.s_addr;
  return std::memcmp(&a.v6, &b.v6, sizeof a.v6) == 0 && (b.scope == 0 || a.scope == b.scope);
}

// The interface's address of this host that `text` names: an interface of that name (its first
// address of the family, a global IPv6 address before a link-local one), or an address literal or
// host name, with or without its transport ("udp/192.0.2.2"), that resolves to an address of this
// host or, in IPv4, to the network address of one of its interfaces ("192.0.2.0" for 192.0.2.2/24).
std::optional<ListenAddress> Resolve(const std::string& text, sa_family_t family) {
  const std::vector<HostAddress> host = HostAddresses(family);
  std::optional<ListenAddress> byName;
  for (const auto& h : host) {
    if (h.interfaceName != text) continue;
    if (!byName || (family == AF_INET6 && byName->scope != 0 && h.address.scope == 0)) byName = h.address;
  }
  if (byName) return byName;
  std::string name = text;
  for (const char* kind : {"udp/", "udp6/", "tcp/", "tcp6/"}) {
    if (name.rfind(kind, 0) == 0) name.erase(0, std::strlen(kind));
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* results = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &results) != 0) return std::nullopt;
  std::optional<ListenAddress> found;
  for (const addrinfo* r = results; r != nullptr && !found; r = r->ai_next) {
    ListenAddress candidate;
    candidate.family = family;
    if (family == AF_INET) {
      candidate.v4 = reinterpret_cast<const sockaddr_in*>(r->ai_addr)->sin_addr;
    } else {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(r->ai_addr);
      candidate.v6 = in6->sin6_addr;
      candidate.scope = in6->sin6_scope_id;
    }
    for (const auto& h : host) {
      if (found) break;
      if (SameAddress(h.address, candidate) || (family == AF_INET && h.network == candidate.v4.s_addr)) {
        found = h.address;
      }
    }
  }
  freeaddrinfo(results);
  return found;
}

bool IsWildcard(const sockaddr* addr, socklen_t length) {
  if (addr->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    return reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr == htonl(INADDR_ANY);
  }
  if (addr->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const in6_addr any = IN6ADDR_ANY_INIT;
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, &any, sizeof any) == 0;
  }
  return false;
}

bool IsMulticastReceiver(int sock) {
  int type = 0;
  int reuse = 0;
  socklen_t length = sizeof type;
  if (getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_DGRAM) return false;
  length = sizeof reuse;
  return getsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &reuse, &length) == 0 && reuse != 0;
}

}  // namespace

std::vector<ConfigurationItem> ConfigurationItems(const std::string& configuration) {
  std::vector<ConfigurationItem> items;
  std::string rest = configuration;
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \t\r\n,");
    if (start == std::string::npos) break;
    rest.erase(0, start);
    if (rest.front() == '<') {
      items.push_back({true, rest});
      break;
    }
    const auto end = rest.find(',');
    std::string item = Trimmed(rest.substr(0, end));
    rest.erase(0, end == std::string::npos ? rest.size() : end + 1);
    if (item.rfind("file://", 0) == 0) item.erase(0, 7);
    if (!item.empty()) items.push_back({false, item});  // a file, named with or without "file://"
  }
  return items;
}

std::string DescribeConfigurationVariable(const char* name, const char* value) {
  if (value == nullptr || *value == '\0') return fmt::format("{} is not set", name);
  std::string text = fmt::format("{}={}", name, vorn::common::EscapeLogText(value));
  const std::vector<ConfigurationItem> items = ConfigurationItems(value);
  const auto files = std::count_if(items.begin(), items.end(), [](const ConfigurationItem& i) { return !i.xml; });
  for (const ConfigurationItem& item : items) {
    if (item.xml) continue;
    if (files == 1 && items.size() == 1) return text + ": " + FileState(item.text);
    text += fmt::format("; '{}': {}", vorn::common::EscapeLogText(item.text), FileState(item.text));
  }
  return text;
}

bool EveryFileCanBeRead(const std::string& configuration) {
  const std::vector<ConfigurationItem> items = ConfigurationItems(configuration);
  return std::all_of(items.begin(), items.end(),
                     [](const ConfigurationItem& item) { return item.xml || FileState(item.text) == "can be read"; });
}

InterfaceChoice ConfiguredInterface(const std::string& configuration, long domain) {
  const Documents documents = Parse(configuration);
  if (domain < 0) domain = DefaultDomain(documents);
  std::vector<Named> interfaces;
  for (const auto& doc : documents) InterfacesOf(*doc, domain, interfaces);
  InterfaceChoice choice;
  const std::string transport = SettingOf(documents, "Transport", domain);
  if (transport == "raweth") return choice;  // no IP socket to put anywhere
  choice.namesNone = interfaces.empty();
  const bool ipv6 = transport == "udp6" || transport == "tcp6" ||
                    ((transport.empty() || transport == "default") && SettingOf(documents, "UseIPv6", domain) == "true");
  const sa_family_t family = ipv6 ? AF_INET6 : AF_INET;
  // An optional interface the host does not have is not among those Cyclone uses.
  std::erase_if(interfaces, [&](const Named& n) { return n.optional && (!n.expanded || !Resolve(n.text, family)); });
  if (interfaces.size() != 1) return choice;  // none: Cyclone chooses; several: all of them
  choice.named = interfaces.front().text;
  if (!interfaces.front().expanded) {
    choice.cannotApply = fmt::format("the configuration's network interface '{}' cannot be expanded", choice.named);
    return choice;
  }
  if (transport == "tcp" || transport == "tcp6") {
    // Cyclone's TCP transport binds without going through ddsrt_bind.
    choice.cannotApply = fmt::format("the binding cannot put the sockets of the {} transport on the configured "
                                     "network interface '{}'",
                                     transport, choice.named);
    return choice;
  }
  choice.address = Resolve(choice.named, family);
  if (!choice.address) {
    choice.cannotApply = fmt::format("the configuration's network interface '{}' is neither an interface nor an {} "
                                    "address of this host",
                                    choice.named, ipv6 ? "IPv6" : "IPv4");
  }
  return choice;
}

BindScope::BindScope(std::optional<ListenAddress> address) : m_address(address) {
  t_bindTo = m_address ? &*m_address : nullptr;
  t_binds = 0;
  t_left = 0;
}

BindScope::~BindScope() { t_bindTo = nullptr; }

std::size_t BindScope::Binds() const noexcept { return t_binds; }

std::size_t BindScope::LeftOnEveryInterface() const noexcept { return t_left; }

bool BindHookSeen() noexcept { return g_seen.load(); }

std::string ToText(const ListenAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.family == AF_INET) {
    inet_ntop(AF_INET, &address.v4, text, sizeof text);
    return text;
  }
  inet_ntop(AF_INET6, &address.v6, text, sizeof text);
  char name[IF_NAMESIZE] = {};
  if (address.scope != 0 && if_indextoname(address.scope, name) != nullptr) return fmt::format("{}%{}", text, name);
  return text;
}

}  // namespace juv::wyv::dds::detail

extern "C" dds_return_t ddsrt_bind(ddsrt_socket_t sock, const struct sockaddr* addr, socklen_t addrlen) {
  using Bind = dds_return_t (*)(ddsrt_socket_t, const struct sockaddr*, socklen_t);
  static const Bind cyclones = reinterpret_cast<Bind>(dlsym(RTLD_NEXT, "ddsrt_bind"));
  namespace detail = juv::wyv::dds::detail;
  if (cyclones == nullptr) return DDS_RETCODE_ERROR;
  detail::g_seen.store(true, std::memory_order_relaxed);
  const detail::ListenAddress* to = detail::t_bindTo;
  if (to == nullptr) return cyclones(sock, addr, addrlen);
  ++detail::t_binds;
  if (addr == nullptr || !detail::IsWildcard(addr, addrlen) || detail::IsMulticastReceiver(sock)) {
    return cyclones(sock, addr, addrlen);
  }
  if (addr->sa_family == AF_INET && to->family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, addr, sizeof in);
    in.sin_addr = to->v4;
    return cyclones(sock, reinterpret_cast<const sockaddr*>(&in), sizeof in);
  }
  if (addr->sa_family == AF_INET6 && to->family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, addr, sizeof in6);
    in6.sin6_addr = to->v6;
    in6.sin6_scope_id = to->scope;
    return cyclones(sock, reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
  }
  ++detail::t_left;  // a socket of the other family: Cyclone's own bind
  return cyclones(sock, addr, addrlen);
}
