#include "api/lan_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/net_addr.h"
#include "base/strings.h"

namespace korb {
namespace {

constexpr const char* kFallbackLANIP = "192.168.1.1";

int prefixOf(const unsigned char* mask, size_t len) {
  int n = 0;
  for (size_t i = 0; i < len; ++i) n += std::popcount(static_cast<unsigned>(mask[i]));
  return n;
}

std::optional<InterfaceAddress> addressOf(const sockaddr* addr, const sockaddr* mask) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (addr->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
    if (!inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) return std::nullopt;
    int prefix = 32;
    if (mask)
      prefix =
          prefixOf(reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr), 4);
    return InterfaceAddress{text, prefix, true};
  }
  if (addr->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
    int prefix = 128;
    if (mask) prefix = prefixOf(reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr, 16);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      if (!inet_ntop(AF_INET, a->sin6_addr.s6_addr + 12, text, sizeof text)) return std::nullopt;
      return InterfaceAddress{text, std::max(0, prefix - 96), true};
    }
    if (!inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text)) return std::nullopt;
    return InterfaceAddress{text, prefix, false};
  }
  return std::nullopt;
}

// A client on a dual-stack socket shows as ::ffff:a.b.c.d.
std::optional<uint32_t> parseV4(std::string_view text) { return parseIPv4(text, true); }

bool isLoopbackText(std::string_view ip) {
  if (ip == "::1") return true;
  auto v4 = parseV4(ip);
  return v4 && (*v4 >> 24) == 127;
}

bool sameAddress(std::string_view a, std::string_view b) {
  auto va = parseV4(a), vb = parseV4(b);
  if (va || vb) return va && vb && *va == *vb;
  in6_addr x{}, y{};
  std::string sa(a), sb(b);
  return inet_pton(AF_INET6, sa.c_str(), &x) == 1 && inet_pton(AF_INET6, sb.c_str(), &y) == 1 &&
         std::equal(x.s6_addr, x.s6_addr + 16, y.s6_addr);
}

}  // namespace

std::vector<NetInterface> listInterfaces() {
  std::vector<NetInterface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_name) continue;
    auto pos = std::find_if(out.begin(), out.end(), [&](const NetInterface& i) { return i.name == it->ifa_name; });
    if (pos == out.end()) {
      out.push_back(NetInterface{it->ifa_name, (it->ifa_flags & IFF_UP) != 0, (it->ifa_flags & IFF_LOOPBACK) != 0, {}});
      pos = out.end() - 1;
    }
    if (!it->ifa_addr) continue;
    if (auto a = addressOf(it->ifa_addr, it->ifa_netmask)) pos->addresses.push_back(*a);
  }
  freeifaddrs(list);
  return out;
}

std::string getLANIP(const std::vector<NetInterface>& interfaces) {
  for (const auto& i : interfaces) {
    if (i.name != "br-lan") continue;
    for (const auto& a : i.addresses) {
      if (a.v4) return a.ip;
    }
  }
  for (const auto& i : interfaces) {
    if (!i.up || i.loopback) continue;
    for (const auto& a : i.addresses) {
      if (a.v4 && !isLoopbackText(a.ip)) return a.ip;
    }
  }
  return kFallbackLANIP;
}

bool isRouterOrLANClient(std::string_view ip, const std::vector<NetInterface>& interfaces) {
  if (isLoopbackText(ip)) return true;
  auto client = parseV4(ip);
  for (const auto& i : interfaces) {
    bool lan = i.up && (i.name == "br-lan" || i.name == "lan");
    for (const auto& a : i.addresses) {
      if (sameAddress(ip, a.ip)) return true;
      if (!lan || !a.v4 || !client) continue;
      auto own = parseV4(a.ip);
      if (!own || a.prefix <= 0 || a.prefix > 32) continue;
      uint32_t mask = a.prefix == 32 ? 0xffffffffu : ~(0xffffffffu >> a.prefix);
      if ((*own & mask) == (*client & mask)) return true;
    }
  }
  return false;
}

std::string readLANDomain(const Env& env) {
  Command cmd;
  cmd.argv = {"ubus", "call", "uci", "get", R"({"config":"dhcp","type":"dnsmasq"})"};
  cmd.timeout = std::chrono::seconds(2);
  auto result = env.commands().run(cmd);
  if (!result || !result->ok()) return "lan";
  auto doc = nlohmann::json::parse(result->out, nullptr, false);
  if (!doc.is_object() || !doc.contains("values") || !doc["values"].is_object()) return "lan";
  for (const auto& [name, section] : doc["values"].items()) {
    if (!section.is_object()) continue;
    auto it = section.find("domain");
    if (it != section.end() && it->is_string() && !it->get<std::string>().empty()) {
      return asciiLower(it->get<std::string>());
    }
  }
  return "lan";
}

}  // namespace korb
