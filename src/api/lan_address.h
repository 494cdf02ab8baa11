// The router's own network view as the web API needs it: which address the
// owner reaches it on (shown in mobile-access links) and whether a client
// sits on the router itself or in one of its LAN networks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"

namespace korb {

struct InterfaceAddress {
  std::string ip;  // dotted IPv4 (IPv4-mapped IPv6 given in IPv4 form) or IPv6 text
  int prefix = 0;
  bool v4 = false;
};

struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<InterfaceAddress> addresses;  // in the system's order
};

// The system's interfaces in the system's order; empty when they cannot be
// listed.
std::vector<NetInterface> listInterfaces();

using InterfaceLister = std::function<std::vector<NetInterface>()>;

// The first IPv4 address of "br-lan"; else the first non-loopback IPv4
// address of an interface that is up and not a loopback; else 192.168.1.1.
std::string getLANIP(const std::vector<NetInterface>& interfaces);

// Whether ip (the client's address as text) is a loopback address, one of
// the router's own addresses, or inside an IPv4 network of the LAN
// interfaces ("br-lan" or "lan", when up).
bool isRouterOrLANClient(std::string_view ip, const std::vector<NetInterface>& interfaces);

// The domain of the router's LAN names ("lan" unless the DHCP settings give
// another), asked of ubus with a 2 s limit.
std::string readLANDomain(const Env& env);

}  // namespace korb
