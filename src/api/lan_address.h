// The router's own network view as the web API needs it: which address the
// owner reaches it on (shown in mobile-access links) and which names are the
// router's own. The interfaces come from the LAN discovery of the
// transparent proxy.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "tproxy/tproxy_service.h"

namespace korb {

using InterfaceLister = std::function<std::vector<SystemInterface>()>;

// The first IPv4 address of "br-lan"; else the first IPv4 address outside
// 127.0.0.0/8 of an interface that is up; else 192.168.1.1.
std::string getLANIP(const std::vector<SystemInterface>& interfaces);

// The names a hosts file gives to any of the router's addresses, lower case.
std::vector<std::string> hostsFileNames(std::string_view hostsText, const std::vector<SystemInterface>& interfaces);

// The domain of the router's LAN names ("lan" unless the DHCP settings give
// another), asked of ubus with a 2 s limit.
std::string readLANDomain(const Env& env);

}  // namespace korb
