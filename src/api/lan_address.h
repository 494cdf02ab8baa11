// The router's own network view as the web API needs it: which address the
// owner reaches it on (shown in mobile-access links), which clients sit on
// the router or on its inner side, and which names are the router's own.
// The interfaces come from the LAN discovery of the transparent proxy.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "tproxy/tproxy_service.h"

namespace korb {

using InterfaceLister = std::function<std::vector<SystemInterface>()>;
// The names of the interfaces that hold a default route, or nothing when
// the routing tables cannot be read.
using WANLister = std::function<std::optional<std::vector<std::string>>()>;

// The first IPv4 address of "br-lan"; else the first IPv4 address outside
// 127.0.0.0/8 of an interface that is up; else 192.168.1.1.
std::string getLANIP(const std::vector<SystemInterface>& interfaces);

// The interfaces that hold a default route (IPv4 and IPv6, loopback aside):
// the WAN side. Read from the kernel's routing tables; nothing when neither
// can be read.
std::optional<std::vector<std::string>> readDefaultRouteInterfaces(const Env& env);

// Whether ip (the client's address as text) is the router itself (loopback
// or one of its addresses) or a host in a subnet of an interface that does
// not face the internet: LAN bridges, guest networks, VPN tunnels. A WAN
// neighbour never is, whatever range it is in. Without the routing tables
// (wan empty) only the LAN interfaces ("br-lan" or "lan", when up) count.
bool isInnerClient(std::string_view ip, const std::vector<SystemInterface>& interfaces,
                   const std::optional<std::vector<std::string>>& wan);

// The names a hosts file gives to any of the router's addresses, lower case.
std::vector<std::string> hostsFileNames(std::string_view hostsText, const std::vector<SystemInterface>& interfaces);

// The domain of the router's LAN names ("lan" unless the DHCP settings give
// another), asked of ubus with a 2 s limit.
std::string readLANDomain(const Env& env);

}  // namespace korb
