// Which interfaces hold a default route, in any routing table: the main
// one, the tables of policy routing and multi-WAN set-ups, a VPN client's.
// Asked of the kernel over rtnetlink, so a reading costs no process.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace korb {

// The devices of every unicast default route (IPv4 and IPv6, each next hop
// of a multipath one). Routes of another type are passed over: the
// transparent proxy's own tables hold "local" defaults on lo. Loopback never
// counts. Fails when the kernel cannot be asked or does not answer within
// timeout.
Result<std::vector<std::string>> readDefaultRouteDevices(
    std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

}  // namespace korb
