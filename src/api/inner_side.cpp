/*
 * Decides whether a client address belongs to the router's inner side. innerSideOf condenses
 * interfaces, firewall zones and default-route devices into an InnerSide, and isInnerClient later
 * tests addresses against that snapshot without reading the system. Addresses pass through
 * normalised on both paths, so a comparison never depends on how an IPv4 address was spelled.
 */
#include "api/inner_side.h"

#include <algorithm>

#include "base/strings.h"

namespace korb {
namespace {

constexpr const char* kLANBridge = "br-lan";

// An IPv4-mapped address reads as the IPv4 one, so both spellings compare
// equal.
IPAddr normalised(IPAddr ip) {
  if (ip.isV4Mapped()) ip.v4 = true;
  return ip;
}

std::optional<IPPrefix> networkOf(std::string_view cidr) {
  auto p = parseIPPrefix(cidr);
  if (!p) return std::nullopt;
  if (!p->addr.v4 && p->addr.isV4Mapped()) {
    if (p->bits < 96) return std::nullopt;
    p->bits -= 96;
  }
  p->addr = normalised(p->addr);
  return p;
}

bool contains(const IPPrefix& net, const IPAddr& ip) {
  if (net.addr.v4 != ip.v4) return false;
  // IPv4 octets sit in bytes 12 to 15, hence the added 96: a /24 compares 120 bits, bytes 0 to 14.
  const int total = net.bits + (ip.v4 ? 96 : 0);
  for (int bit = 0; bit < total; ++bit) {
    const auto mask = static_cast<uint8_t>(0x80u >> (bit % 8));
    if ((ip.bytes[bit / 8] & mask) != (net.addr.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

bool isLoopback(const IPAddr& ip) {
  if (ip.v4) return ip.bytes[12] == 127;
  static const IPAddr kLoopback6 = *parseIPAddr("::1");
  return ip == kLoopback6;
}

// fe80::/10: the same network on every link, so it tells nothing of where a
// client is.
bool isLinkLocal6(const IPAddr& ip) { return !ip.v4 && ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80; }

bool matchesAny(const std::vector<std::string>& entries, std::string_view device) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const std::string& e) { return zoneDeviceMatches(e, device); });
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// The case of "utun" matters, that of the other two does not.
bool isEngineTunnel(std::string_view device) {
  if (device.starts_with("utun")) return true;
  const std::string lower = asciiLower(device);
  return lower.starts_with("mihomo") || lower.starts_with("korb");
}

InnerSide innerSideOf(const std::vector<SystemInterface>& interfaces, const Result<FirewallZones>& zones,
                      const Result<std::vector<std::string>>& defaultRoutes) {
  InnerSide side;
  if (!zones) {
    // A non-empty fallback also narrows the choice below to br-lan, even when the zones were read
    // and only the routes failed.
    side.fallback = zones.error().message();
  } else if (!defaultRoutes) {
    side.fallback = defaultRoutes.error().message();
  }
  for (const auto& i : interfaces) {
    const bool candidate = zones ? matchesAny(zones->inside, i.name) : i.name == kLANBridge;
    // Exclusions beat membership: br-lan itself is not inside once it matches an outside zone or
    // holds a default route.
    const bool inside = candidate && (side.fallback.empty() || i.name == kLANBridge) &&
                        !(zones && matchesAny(zones->outside, i.name)) &&
                        !(defaultRoutes && contains(*defaultRoutes, i.name)) && !isEngineTunnel(i.name) &&
                        i.name != "lo";
    if (inside) side.inside.push_back(i.name);
    for (const auto& a : i.addresses) {
      auto net = networkOf(a);
      if (!net) continue;
      // Recorded even for a link that is down, so the router still recognises all its own
      // addresses.
      side.own.push_back(net->addr);
      // A link that is down carries no one's traffic.
      if (i.up) side.networks.push_back({*net, inside});
    }
  }
  return side;
}

bool isInnerClient(std::string_view client, const InnerSide& side) {
  const size_t percent = client.find('%');
  const std::string_view zone = percent == std::string_view::npos ? std::string_view() : client.substr(percent + 1);
  auto parsed = parseIPAddr(client.substr(0, percent));
  if (!parsed) return false;
  const IPAddr ip = normalised(*parsed);
  if (isLoopback(ip) || std::find(side.own.begin(), side.own.end(), ip) != side.own.end()) return true;
  // Settled before the prefix search, because fe80::/10 matches on every link and only the zone
  // name tells them apart.
  if (isLinkLocal6(ip)) return !zone.empty() && contains(side.inside, zone);
  // The network the router would answer by: the longest that holds the
  // client, and of equal ones an outside one.
  int best = -1;
  bool inside = false;
  for (const auto& n : side.networks) {
    if (!contains(n.prefix, ip)) continue;
    if (n.prefix.bits > best || (n.prefix.bits == best && !n.inside)) {
      best = n.prefix.bits;
      inside = n.inside;
    }
  }
  return inside;
}

}  // namespace korb
