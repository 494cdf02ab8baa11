// What a device-group member's MAC and IP must look like before they may
// reach a firewall rule or an engine configuration. The store keeps members
// as given; these checks are applied where values come in (the web API) and
// where they go out (rules and engine files), so one bad value can never
// stop the rules or the engine for every device.
#pragma once

#include <string_view>

namespace korb {

// Six pairs of hexadecimal digits joined by ":".
bool isMemberMAC(std::string_view text);
// An IPv4 or IPv6 address, optionally with "/" and a prefix length that fits
// its family; no blanks around it.
bool isMemberIP(std::string_view text);

}  // namespace korb
