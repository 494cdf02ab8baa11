// The router's LAN as the operating system sees it: which LAN interfaces are
// up, which IPv4 networks they carry, and IPv4 address and network texts.
// Nothing is cached: every call asks the kernel again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net_addr.h"

namespace korb {

// An IPv4 address with a prefix length; numbers in host byte order.
struct IPv4Net {
  uint32_t addr = 0;
  int prefix = 32;

  uint32_t mask() const { return prefix <= 0 ? 0 : ~uint32_t{0} << (32 - prefix); }
  uint32_t network() const { return addr & mask(); }
  // Masks both sides, so an interface's own address serves as the network.
  bool contains(uint32_t ip) const { return (ip & mask()) == network(); }
  bool operator==(const IPv4Net&) const = default;
};

// One interface of the operating system: its name, whether it is
// administratively up, and its addresses as "address/prefix" in the order
// the kernel lists them (IPv6 ones too).
struct SystemInterface {
  std::string name;
  bool up = false;
  std::vector<std::string> addresses;
};

// "address/prefix" of an IPv4 address, or of an IPv4-mapped IPv6 address
// with a prefix of at least 96; the address is kept as given (not masked).
std::optional<IPv4Net> parseIPv4CIDR(std::string_view text);

// Every interface with its flags and addresses; empty when the kernel cannot
// be asked.
std::vector<SystemInterface> listNetInterfaces();

// "br-lan" and then "lan", each when it exists and is up.
std::vector<std::string> detectLANInterfaces();

// The IPv4 addresses (with their prefixes) of the detected LAN interfaces,
// in interface order, then in the kernel's address order.
std::vector<IPv4Net> getLANIPv4Nets();
// The same among the given interfaces.
std::vector<IPv4Net> getLANIPv4Nets(const std::vector<SystemInterface>& interfaces);

// Whether ip is an address (IPv4, or IPv4-mapped) inside one of nets.
bool ipInNets(std::string_view ip, const std::vector<IPv4Net>& nets);

}  // namespace korb
