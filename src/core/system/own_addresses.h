// The destinations a proxy inbound open to other hosts must never relay a
// client to: the router itself. A client that could name them would reach
// every port the router keeps for its own use (the API, the engines'
// controllers and statistics, the sharing workers) as if it were the router.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korb {

// The router's own addresses on every interface, both families, each once in
// canonical text; IPv6 link-local ones are left out (relayRefusedRanges
// refuses fe80::/10 whole). Empty when the kernel cannot be asked.
std::vector<std::string> listOwnAddresses();

// The ranges that lead to the router: loopback and the unspecified address
// in both families (a connect to 0.0.0.0 or :: reaches the host itself),
// IPv6 link-local, then each own address as a single-address range.
std::vector<std::string> relayRefusedRanges(const std::vector<std::string>& ownAddresses);

// Whether a listener on this address takes only the router's own clients
// (a loopback address, bracketed or not).
bool listensOnLoopbackOnly(std::string_view listen);

// Names that every resolver answers with a loopback address, in the suffix
// form both engines' rules read ("localhost" and each name below it).
inline constexpr const char* kLoopbackNameSuffix = "localhost";

}  // namespace korb
