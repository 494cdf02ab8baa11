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
#include "tproxy/tproxy_service.h"

namespace korb {

// "address/prefix" of an IPv4 address, or of an IPv4-mapped IPv6 address
// with a prefix of at least 96; the address is kept as given (not masked).
std::optional<IPv4Net> parseIPv4CIDR(std::string_view text);

// "br-lan" and then "lan", each when it exists and is up.
std::vector<std::string> detectLANInterfaces();

}  // namespace korb
