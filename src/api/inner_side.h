// The router's inner side, which the API trusts: the interfaces its
// firewall calls inside. An interface of a masquerading zone faces the
// internet, and so does any interface that holds a default route, in
// whatever table; the engines' own tunnels never lead inside. Without the
// firewall's zones only br-lan is inside. A client is inside when the
// router's answer to it leaves by an inside interface, so a WAN neighbour
// never is, whatever its address range and wherever the routes point.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/firewall_zones.h"
#include "base/error.h"
#include "base/ip_addr.h"
#include "tproxy/tproxy_service.h"

namespace korb {

struct InnerSide {
  struct Network {
    IPPrefix prefix;
    bool inside = false;
  };
  // Every interface's networks, and the router's own addresses.
  std::vector<Network> networks;
  std::vector<IPAddr> own;
  // The names of the inside interfaces.
  std::vector<std::string> inside;
  // Why only br-lan counts, when the firewall's zones or the routes could
  // not be read; empty otherwise.
  std::string fallback;
};

// The engines' tunnels and the network-sharing ones: utun…, mihomo…, korb….
bool isEngineTunnel(std::string_view device);

// The inner side of a router with these interfaces, zones and default-route
// devices.
InnerSide innerSideOf(const std::vector<SystemInterface>& interfaces, const Result<FirewallZones>& zones,
                      const Result<std::vector<std::string>>& defaultRoutes);

// Whether a client (its address as text; an IPv6 link-local one carries its
// interface as "%NAME") is the router itself, loopback, or a host on the
// inner side. A link-local address is inside only with an inside interface
// named.
bool isInnerClient(std::string_view client, const InnerSide& side);

}  // namespace korb
