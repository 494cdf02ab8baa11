#include "core/system/own_addresses.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "base/ip_addr.h"

namespace korb {

namespace {

std::optional<IPAddr> addressOf(const sockaddr* sa) {
  IPAddr ip;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ip.v4 = true;
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(&ip.bytes[12], &in->sin_addr, 4);
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
    if (ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80) return std::nullopt;
    return ip;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> listOwnAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    auto ip = addressOf(a->ifa_addr);
    if (!ip) continue;
    std::string text = ipAddrText(*ip);
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<std::string> relayRefusedRanges(const std::vector<std::string>& ownAddresses) {
  std::vector<std::string> out = {"0.0.0.0/8", "127.0.0.0/8", "::/128", "::1/128", "fe80::/10"};
  for (const auto& a : ownAddresses) {
    auto ip = parseIPAddr(a);
    if (!ip) continue;
    // The loopback ranges above already hold these.
    if ((ip->v4 && ip->bytes[12] == 127) || ipAddrText(*ip) == "::1") continue;
    out.push_back(ipAddrText(*ip) + (ip->v4 ? "/32" : "/128"));
  }
  return out;
}

bool listensOnLoopbackOnly(std::string_view listen) {
  if (listen.size() >= 2 && listen.front() == '[' && listen.back() == ']') listen = listen.substr(1, listen.size() - 2);
  auto ip = parseIPAddr(listen);
  if (!ip) return false;
  return (ip->isV4Mapped() && ip->bytes[12] == 127) || ipAddrText(*ip) == "::1";
}

}  // namespace korb
