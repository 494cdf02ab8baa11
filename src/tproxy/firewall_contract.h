// What the firewall rules, the engines and network sharing agree on: the
// engine's listening ports, the marks, the routing tables, the reserved
// destinations and the names the rules carry in the kernel.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "core/app/config.h"
#include "core/engine/socket_marks.h"

namespace korb::firewall {

// nftables tables and their rule files (under the fixed-path root).
inline constexpr const char* kTable4 = "razizizeru";   // family ip
inline constexpr const char* kTable6 = "razizizeru6";  // family ip6
inline constexpr const char* kRuleFile4 = "/tmp/razizizeru.nft";
inline constexpr const char* kRuleFile6 = "/tmp/razizizeru6.nft";

// The engines and the sharing tunnels mark their own sockets with this, so
// their traffic never goes back into the engine.
inline constexpr int kBypassMark = 0xff;
// The engines' connections for the LAN HTTP proxy's direct exit. The LAN
// guard refuses them toward the router's own addresses; the proxy rules let
// them pass like the bypass mark.
inline constexpr int kLanRelayMark = korb::kLanRelayMark;
// UDP diverted by TPROXY carries this mark; policy routing hands it to lo.
inline constexpr int kTProxyMark = 1;
inline constexpr int kRouteTable4 = 100;
inline constexpr int kRouteTable6 = 106;

// Destinations never redirected (DNS excepted), in rule order. nftables
// also lists the limited broadcast address.
inline constexpr const char* kReservedIPv4[] = {
    "0.0.0.0/8",     "10.0.0.0/8",   "100.64.0.0/10",  "127.0.0.0/8", "169.254.0.0/16",
    "172.16.0.0/12", "192.0.0.0/24", "192.168.0.0/16", "224.0.0.0/4", "240.0.0.0/4",
};
inline constexpr const char* kBroadcastIPv4 = "255.255.255.255";
inline constexpr const char* kReservedIPv6[] = {"::/128", "::1/128", "fc00::/7", "fe80::/10", "ff00::/8"};

// The LAN guard: its nftables table (family inet, both families in one
// output chain) and rule file, or its chain in the filter table of
// iptables and ip6tables, jumped to first from OUTPUT.
inline constexpr const char* kGuardTable = "razizizeru_guard";
inline constexpr const char* kGuardRuleFile = "/tmp/razizizeru_guard.nft";
inline constexpr const char* kGuardChain = "TD_GUARD";

// The active engine's listeners.
struct Ports {
  int32_t tcp = 0;  // NAT-redirected TCP
  int32_t udp = 0;  // TPROXY UDP
  int32_t dns = 0;
};

// The ports of the active engine's section, each checked to be a port
// before it goes into a rule.
Result<Ports> activePorts(const Config& cfg);

}  // namespace korb::firewall
