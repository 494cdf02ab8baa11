// Device-group member values as the firewall and the engine rules take
// them. A member's MAC or IP is stored as the user or the LAN scan gave it
// and never checked by the store; a value that is not well formed for its
// kind must not reach a rule, where one bad value makes the engine or the
// firewall refuse the rules of every device.
#pragma once

#include <string_view>

namespace korb {

// Six pairs of hexadecimal digits joined by ":".
bool isMemberMAC(std::string_view text);
// An IPv4 or IPv6 address, optionally with "/" and a prefix length that fits
// its family. The value is taken as it stands: blanks make it ill-formed.
bool isMemberIP(std::string_view text);

}  // namespace korb
