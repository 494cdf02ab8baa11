/*
 * Picks the LAN interfaces out of the kernel's interface list and turns their address texts into
 * networks. The name lookup and the network lookup share one filter, lanInterfacesOf, which
 * returns pointers into the caller's list, so that list must outlive them. ipInNets then tests an
 * address against the networks found.
 */
#include "tproxy/lan_network.h"

#include <charconv>

namespace korb {

namespace {

const char* const kLANCandidates[] = {"br-lan", "lan"};

// The outer loop runs over the names, so br-lan comes first whatever order the kernel lists them
// in.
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
    // from_chars accepts a minus sign, so "/-1" gets this far and is refused here.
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
      // Addresses that are not IPv4, such as fe80::1/64, parse to nothing and are skipped.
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
