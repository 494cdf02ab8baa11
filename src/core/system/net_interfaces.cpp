/*
 * Asks the system for its address list and folds it into one record per interface name. The list
 * can repeat a name, once for each address, so entries are merged by name in order of first sight.
 * Each IPv4 or IPv6 address becomes text with a prefix length counted from its netmask.
 */
#include "core/system/net_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/strf.h"

namespace korb {

namespace {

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

}  // namespace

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
      // Taken after the push, which may move the elements; the pointer is used only within this
      // turn of the loop.
      iface = &out.back();
    }
    // The interface is already recorded, so one without an address still shows up, with an empty
    // list.
    if (!a->ifa_addr) continue;
    if (auto text = addressText(a->ifa_addr, a->ifa_netmask)) iface->addresses.push_back(std::move(*text));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace korb
