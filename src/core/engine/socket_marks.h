// The socket mark of the router's own traffic that must not be proxied.
#pragma once

namespace korb {

// Carried by the engines' own outgoing connections and by the network
// sharing tunnels, so that the transparent-proxy rules let them pass.
inline constexpr int kBypassMark = 255;

}  // namespace korb
