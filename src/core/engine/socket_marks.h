// The socket marks the engines put on their own connections, and that the
// service's firewall rules read.
#pragma once

namespace korb {

// Carried by the engines' own outgoing connections and by the network
// sharing tunnels, so that the transparent-proxy rules let them pass.
inline constexpr int kBypassMark = 255;

// Carried by the connections an engine makes for the LAN HTTP proxy's
// direct exit. The firewall refuses this mark toward every address of the
// router itself, so a client of the proxy cannot reach the router whatever
// name it gave and whichever resolver the engine asked; the transparent-
// proxy rules let it pass as they let the bypass mark pass.
inline constexpr int kLanRelayMark = 254;

}  // namespace korb
