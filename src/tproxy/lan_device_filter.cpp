#include "tproxy/lan_device_filter.h"

#include <algorithm>
#include <charconv>

#include "base/strings.h"
#include "base/text_fields.h"
#include "core/links/link_helpers.h"

namespace korb {

namespace {

constexpr uint32_t kARPComplete = 0x2;  // ATF_COM: the hardware address is known

// What counts as a unicast address a device may hold: not unspecified,
// loopback, link-local, multicast or the limited broadcast.
bool isGlobalUnicast(uint32_t ip) {
  if (ip == 0 || ip == 0xffffffffu) return false;
  if ((ip >> 24) == 127) return false;
  if ((ip >> 16) == 0xa9fe) return false;  // 169.254/16
  if ((ip >> 28) == 0xe) return false;     // 224/4
  return true;
}

// Hex digit pairs of text, n pairs per group, groups joined by sep.
bool readHexGroups(std::string_view text, size_t pairsPerGroup, char sep, std::vector<uint8_t>& out) {
  size_t i = 0;
  while (true) {
    for (size_t p = 0; p < pairsPerGroup; ++p) {
      if (i + 2 > text.size()) return false;
      int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<uint8_t>(hi << 4 | lo));
      i += 2;
    }
    if (i == text.size()) return true;
    if (text[i] != sep) return false;
    ++i;
  }
}

// The kernel prints ARP flags in hexadecimal; other bases are read as C
// literals are (0x…, leading 0 octal, else decimal).
std::optional<uint32_t> parseFlags(std::string_view s) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

void LANDeviceScope::add(std::string_view interface, std::string_view cidr) {
  if (interface.empty()) return;
  auto net = parseIPv4CIDR(cidr);
  if (!net) return;
  local_.insert(net->addr);
  auto it = networks_.find(interface);
  if (it == networks_.end()) it = networks_.emplace(std::string(interface), std::vector<IPv4Net>{}).first;
  it->second.push_back({net->network(), net->prefix});
}

bool LANDeviceScope::inNetworks(uint32_t ip, const std::vector<IPv4Net>& nets) const {
  for (const auto& n : nets) {
    if (!n.contains(ip)) continue;
    // /31 and /32 networks have no network or broadcast address to spare.
    if (n.prefix > 30) return true;
    uint32_t broadcast = n.network() | ~n.mask();
    if (ip != n.network() && ip != broadcast) return true;
  }
  return false;
}

bool LANDeviceScope::contains(std::string_view ip, std::string_view interface) const {
  auto v4 = parseIPv4(ip);
  if (!v4 || !isGlobalUnicast(*v4) || local_.contains(*v4)) return false;
  if (!interface.empty()) {
    auto it = networks_.find(interface);
    return it != networks_.end() && inNetworks(*v4, it->second);
  }
  for (const auto& [name, nets] : networks_) {
    if (inNetworks(*v4, nets)) return true;
  }
  return false;
}

std::string normalizedDeviceMAC(std::string_view text) {
  text = trimSpace(text);
  std::vector<uint8_t> bytes;
  bool read = false;
  if (text.size() >= 14 && text[4] == '.') {
    read = readHexGroups(text, 2, '.', bytes);
  } else if (text.size() >= 17 && (text[2] == ':' || text[2] == '-')) {
    read = readHexGroups(text, 1, text[2], bytes);
  }
  if (!read || bytes.size() != 6) return "";
  if (bytes[0] & 1) return "";  // group (multicast or broadcast) address
  if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; })) return "";
  return hexText(bytes.data(), bytes.size(), ":");
}

std::vector<DeviceGroupMember> collectOpenWrtLANDevices(std::string_view leases, std::string_view arp,
                                                        const LANDeviceScope& scope, int64_t nowUnix) {
  std::map<std::string, DeviceGroupMember> byMAC;
  std::map<std::string, int64_t> leaseExpiry;

  // dnsmasq: "<expiry> <mac> <ip> <hostname> <client-id>"; expiry 0 never
  // expires.
  forEachLine(leases, [&](std::string_view line) {
    auto f = splitFields(line);
    if (f.size() < 4) return true;
    auto expiry = parseDecimalInt64(f[0]);
    std::string mac = normalizedDeviceMAC(f[1]);
    if (!expiry || mac.empty()) return true;
    if (*expiry != 0 && *expiry <= nowUnix) return true;
    if (!scope.contains(f[2], "")) return true;
    if (auto seen = leaseExpiry.find(mac); seen != leaseExpiry.end()) {
      bool replaces = seen->second != 0 && (*expiry == 0 || *expiry > seen->second);
      if (!replaces) return true;
    }
    leaseExpiry[mac] = *expiry;
    byMAC[mac] = DeviceGroupMember{std::string(f[2]), mac, f[3] == "*" ? std::string() : std::string(f[3])};
    return true;
  });

  // /proc/net/arp: "IP HW-type Flags HW-address Mask Device"; the header
  // falls out on its flags.
  forEachLine(arp, [&](std::string_view line) {
    auto f = splitFields(line);
    if (f.size() < 6) return true;
    auto flags = parseFlags(f[2]);
    if (!flags || !(*flags & kARPComplete)) return true;
    std::string mac = normalizedDeviceMAC(f[3]);
    if (mac.empty() || !scope.contains(f[0], f[5])) return true;
    byMAC.try_emplace(mac, DeviceGroupMember{std::string(f[0]), mac, ""});
    return true;
  });

  return sortedLANDevices(byMAC);
}

std::vector<DeviceGroupMember> sortedLANDevices(const std::map<std::string, DeviceGroupMember>& byMAC) {
  struct Keyed {
    uint32_t ip;
    const DeviceGroupMember* m;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(byMAC.size());
  for (const auto& [mac, m] : byMAC) keyed.push_back({parseIPv4(m.ip).value_or(0), &m});
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.ip != b.ip) return a.ip < b.ip;
    return a.m->mac < b.m->mac;
  });
  std::vector<DeviceGroupMember> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) out.push_back(*k.m);
  return out;
}

}  // namespace korb
