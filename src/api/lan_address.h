// The router's own network view as the web API needs it: which address the
// owner reaches it on (shown in mobile-access links) and whether a client
// sits on the router itself or in one of its LAN networks. The interfaces
// come from the LAN discovery of the transparent proxy.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "tproxy/lan_network.h"

namespace korb {

using InterfaceLister = std::function<std::vector<SystemInterface>()>;

// The first IPv4 address of "br-lan"; else the first IPv4 address outside
// 127.0.0.0/8 of an interface that is up; else 192.168.1.1.
std::string getLANIP(const std::vector<SystemInterface>& interfaces);

// Whether ip (the client's address as text) is a loopback address, one of
// the router's own addresses, or inside an IPv4 network of the LAN
// interfaces ("br-lan" or "lan", when up).
bool isRouterOrLANClient(std::string_view ip, const std::vector<SystemInterface>& interfaces);

// The domain of the router's LAN names ("lan" unless the DHCP settings give
// another), asked of ubus with a 2 s limit.
std::string readLANDomain(const Env& env);

}  // namespace korb
