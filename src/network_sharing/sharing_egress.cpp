/*
 * Finds the way out by running the ip tool once for each address family and matching the default
 * routes against the interface list passed in. The IPv4 pass runs first and may fix the interface,
 * which the IPv6 pass must then share. The signature and the router's own addresses are put
 * together afterwards, and only when an interface was found.
 */
#include "network_sharing/sharing_egress.h"

#include <algorithm>
#include <set>

#include "base/ip_addr.h"
#include "base/strings.h"
#include "base/text_fields.h"

namespace korb {

namespace {

constexpr auto kRouteTimeout = std::chrono::seconds(3);

// The engines' and sharing's own tunnels are never the way out.
bool isTunnel(std::string_view dev) {
  // An empty name counts as a tunnel, so lines that are no default route, or name no device, are
  // passed over by the same test.
  if (dev.empty() || dev == "lo" || dev.starts_with("utun")) return true;
  const std::string lower = asciiLower(dev);
  return lower.starts_with("mihomo") || lower.starts_with("korb");
}

// The device of a default route line, empty when the line is not one.
std::string defaultRouteDevice(std::string_view line) {
  const auto fields = splitFields(line);
  if (fields.empty() || fields[0] != "default") return "";
  for (size_t i = 1; i + 1 < fields.size(); ++i) {
    if (fields[i] == "dev") return std::string(fields[i + 1]);
  }
  return "";
}

const SystemInterface* findUp(const std::vector<SystemInterface>& interfaces, std::string_view name) {
  for (const SystemInterface& i : interfaces) {
    if (i.name == name) return i.up ? &i : nullptr;
  }
  return nullptr;
}

}  // namespace

Result<SharingEgress> physicalSharingNetwork(CommandRunner& commands, const std::vector<SystemInterface>& interfaces) {
  SharingEgress egress;
  std::vector<std::string> parts;
  for (const char* family : {"-4", "-6"}) {
    Command cmd;
    cmd.argv = {"ip", family, "route", "show", "table", "main", "default"};
    cmd.timeout = kRouteTimeout;
    auto ran = commands.run(cmd);
    // A family whose command fails counts as absent; the other one can still supply the egress.
    if (!ran || !ran->ok()) continue;
    forEachLine(ran->out, [&](std::string_view line) {
      const std::string dev = defaultRouteDevice(line);
      if (isTunnel(dev)) return true;
      const SystemInterface* iface = findUp(interfaces, dev);
      // Returning true moves on to the next line, false ends the family at its first usable route.
      if (!iface || (!egress.interface.empty() && egress.interface != dev)) return true;
      egress.interface = dev;
      (family[1] == '4' ? egress.hasIPv4 : egress.hasIPv6) = true;
      parts.emplace_back(trimASCIISpace(line));
      parts.insert(parts.end(), iface->addresses.begin(), iface->addresses.end());
      return false;
    });
  }
  if (egress.interface.empty()) return fail("没有可用的本机默认出口");
  // Sorted so that the same routes and addresses give the same signature in whatever order the
  // system lists them.
  std::sort(parts.begin(), parts.end());
  egress.signature = egress.interface;
  for (size_t i = 0; i < parts.size(); ++i) egress.signature += (i ? "|" : "") + parts[i];

  // Taken from all interfaces, including tunnels and those that are down; the set drops duplicates
  // and gives a stable order.
  std::set<std::string> own;
  for (const SystemInterface& i : interfaces) {
    for (const std::string& a : i.addresses) {
      if (auto ip = parseIPAddr(cutBefore(a, "/"))) own.insert(ipAddrText(*ip));
    }
  }
  egress.ownAddresses.assign(own.begin(), own.end());
  return egress;
}

}  // namespace korb
