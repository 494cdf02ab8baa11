#include "tproxy/lan_network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

#include "base/strf.h"

namespace korb {

namespace {

const char* const kLANCandidates[] = {"br-lan", "lan"};

// Leading one bits of a mask; a mask with holes counts up to its first hole.
int prefixOfMask(const uint8_t* bytes, size_t len) {
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    for (int b = 7; b >= 0; --b) {
      if (!(bytes[i] >> b & 1)) return bits;
      ++bits;
    }
  }
  return bits;
}

std::optional<std::string> addressText(const sockaddr* addr, const sockaddr* netmask) {
  char buf[INET6_ADDRSTRLEN] = {0};
  int prefix = 0;
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    if (!::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) return std::nullopt;
    if (netmask) {
      const auto* m = reinterpret_cast<const sockaddr_in*>(netmask);
      prefix = prefixOfMask(reinterpret_cast<const uint8_t*>(&m->sin_addr), 4);
    }
  } else if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (!::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf)) return std::nullopt;
    if (netmask) {
      const auto* m = reinterpret_cast<const sockaddr_in6*>(netmask);
      prefix = prefixOfMask(m->sin6_addr.s6_addr, 16);
    }
  } else {
    return std::nullopt;
  }
  return strf("%s/%d", buf, prefix);
}

std::vector<const SystemInterface*> lanInterfacesOf(const std::vector<SystemInterface>& all) {
  std::vector<const SystemInterface*> out;
  for (const char* name : kLANCandidates) {
    for (const auto& i : all) {
      if (i.name == name && i.up) out.push_back(&i);
    }
  }
  return out;
}

}  // namespace

std::optional<IPv4Net> parseIPv4CIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view bits = text.substr(slash + 1);
  int prefix = -1;
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || bits.front() == '+') {
    return std::nullopt;
  }
  std::string_view addr = text.substr(0, slash);
  if (auto v4 = parseIPv4(addr); v4) {
    if (prefix < 0 || prefix > 32) return std::nullopt;
    return IPv4Net{*v4, prefix};
  }
  // An IPv4-mapped address carries its prefix over 128 bits.
  if (auto mapped = parseIPv4(addr, true); mapped) {
    if (prefix < 96 || prefix > 128) return std::nullopt;
    return IPv4Net{*mapped, prefix - 96};
  }
  return std::nullopt;
}

std::vector<SystemInterface> listNetInterfaces() {
  std::vector<SystemInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    SystemInterface* iface = nullptr;
    for (auto& i : out) {
      if (i.name == a->ifa_name) iface = &i;
    }
    if (!iface) {
      out.push_back({a->ifa_name, (a->ifa_flags & IFF_UP) != 0, {}});
      iface = &out.back();
    }
    if (!a->ifa_addr) continue;
    if (auto text = addressText(a->ifa_addr, a->ifa_netmask)) iface->addresses.push_back(std::move(*text));
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<std::string> detectLANInterfaces() {
  std::vector<std::string> out;
  auto all = listNetInterfaces();  // the pointers below point into it
  for (const SystemInterface* i : lanInterfacesOf(all)) out.push_back(i->name);
  return out;
}

std::vector<IPv4Net> getLANIPv4Nets() { return getLANIPv4Nets(listNetInterfaces()); }

std::vector<IPv4Net> getLANIPv4Nets(const std::vector<SystemInterface>& all) {
  std::vector<IPv4Net> out;
  for (const SystemInterface* i : lanInterfacesOf(all)) {
    for (const auto& a : i->addresses) {
      if (auto net = parseIPv4CIDR(a)) out.push_back(*net);
    }
  }
  return out;
}

bool ipInNets(std::string_view ip, const std::vector<IPv4Net>& nets) {
  auto v4 = parseIPv4(ip, true);
  if (!v4) return false;
  for (const auto& n : nets) {
    if (n.contains(*v4)) return true;
  }
  return false;
}

}  // namespace korb
