// The loopback HTTP proxy every engine opens for the service's own downloads:
// Xray's fixed inbound (also what its readiness wait dials) and, by default,
// mihomo's mixed listener.
#pragma once

#include <cstdint>
#include <string>

namespace korb {

inline constexpr int32_t kInternalProxyPort = 10810;

// "127.0.0.1:" and the port.
inline std::string internalProxyAddress() { return "127.0.0.1:" + std::to_string(kInternalProxyPort); }

}  // namespace korb
