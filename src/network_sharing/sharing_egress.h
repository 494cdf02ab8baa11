// The router's physical way to the internet, as the main routing table shows
// it: the interface the default route leaves by, which address families it
// carries, and a signature that changes with its routes and addresses, so a
// worker built on it is restarted when any of them changes.
#pragma once

#include <string>
#include <vector>

#include "base/command.h"
#include "base/error.h"
#include "tproxy/tproxy_service.h"

namespace korb {

struct SharingEgress {
  std::string interface;
  std::string signature;
  bool hasIPv4 = false;
  bool hasIPv6 = false;
  // Every address of the router itself (each interface's, without prefix),
  // which traffic lent through a share must never reach.
  std::vector<std::string> ownAddresses;
};

// The egress from the default routes of "ip -4" and then "ip -6" (3 s each)
// over the router's interfaces: tunnels (utun*, mihomo*, korb*), lo and
// interfaces that are down or missing are passed over; an IPv6 default counts
// only through the IPv4 one's interface, or when there is no IPv4 one. Fails
// with "没有可用的本机默认出口".
Result<SharingEgress> physicalSharingNetwork(CommandRunner& commands, const std::vector<SystemInterface>& interfaces);

}  // namespace korb
