#include "core/system/own_addresses.h"

#include <algorithm>

#include "base/ip_addr.h"
#include "base/strf.h"
#include "base/strings.h"
#include "core/system/net_interfaces.h"

namespace korb {

std::vector<std::string> listOwnAddresses() {
  std::vector<std::string> out;
  for (const SystemInterface& iface : listNetInterfaces()) {
    for (const std::string& a : iface.addresses) {
      auto ip = parseIPAddr(cutBefore(a, "/"));
      if (!ip || (!ip->v4 && ip->bytes[0] == 0xfe && (ip->bytes[1] & 0xc0) == 0x80)) continue;
      std::string text = ipAddrText(*ip);
      if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
  }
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

bool sameAddresses(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  a.erase(std::unique(a.begin(), a.end()), a.end());
  std::sort(b.begin(), b.end());
  b.erase(std::unique(b.begin(), b.end()), b.end());
  return a == b;
}

RefusedOwnAddresses& refusedOwnAddresses() {
  static RefusedOwnAddresses record;
  return record;
}

bool listensOnLoopbackOnly(std::string_view listen) {
  if (listen.size() >= 2 && listen.front() == '[' && listen.back() == ']') listen = listen.substr(1, listen.size() - 2);
  auto ip = parseIPAddr(listen);
  if (!ip) return false;
  return (ip->isV4Mapped() && ip->bytes[12] == 127) || ipAddrText(*ip) == "::1";
}

bool lanProxyOpenToOthers(const HttpProxy& proxy) {
  if (!proxy.enabled || proxy.port < 1) return false;
  // Untrimmed: an address with blanks around it counts as open to others,
  // whichever way an engine reads it.
  return proxy.listenAddr.empty() || !listensOnLoopbackOnly(proxy.listenAddr);
}

std::string lanProxyListenText(const std::optional<HttpProxy>& proxy) {
  if (!proxy || !proxy->enabled || proxy->port < 1) return "";
  return strf("%s:%d", proxy->listenAddr.empty() ? "0.0.0.0" : proxy->listenAddr, proxy->port);
}

}  // namespace korb
