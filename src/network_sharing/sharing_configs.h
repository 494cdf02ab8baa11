// The two configurations korb-share runs with, handed over on its standard
// input: the node worker's tunnel to one server's share entry (with the
// probe path that proves the round trip) and the control worker's forward of
// one loopback port to a server's SSH port. Both leave by the physical egress
// with the socket mark the transparent proxy lets pass.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/store/records.h"
#include "network_sharing/sharing_egress.h"

namespace korb {

// The mark on every connection a worker makes, so the router's own proxy
// rules leave it alone.
inline constexpr int kSharingSocketMark = 255;

// Traffic lent through a share may reach the internet and the owner's
// chosen LAN ranges, nothing else: not the router itself (its own addresses
// are blocked before the LAN ranges, since an allowed range usually holds
// the router's LAN address), not other private, loopback, link-local,
// multicast or reserved ranges, not the engines' fake-IP range and not the
// NAT64 form that leads back to those.
nlohmann::json buildSharingClientConfig(const SelfHostedServer& server, const SelfHostedNetworkShare& share,
                                        const SharingEgress& egress, const std::vector<std::string>& lanNetworks,
                                        int healthPort, int probePort);

nlohmann::json buildSharingControlConfig(const SelfHostedServer& server, const SharingEgress& egress, int localPort);

}  // namespace korb
