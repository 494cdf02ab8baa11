// Where the LAN HTTP proxy may listen. It must not take a port the service
// or either engine uses itself: the owner may switch engines later, and the
// engine would then fail to start on a port the proxy holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/app/config.h"
#include "core/engine/engine_registry.h"

namespace korb {

inline constexpr int32_t kDefaultLanProxyPort = 10910;

// The service's own ports: the API and phone listeners, then the ports
// every registered engine reserves (its registry entry says which).
// Unusable entries (0 or below) are left out; repeats are kept.
std::vector<int64_t> serviceOwnPorts(const EngineRegistry& engines, const Config& cfg);

// Refuses a listener setting the engines cannot take safely, with the
// answer text for the page: a port outside 1024-65535, a listen address that
// is not an IP literal, or one of the service's own ports. listenAddr is the
// address as it will be stored (empty already replaced).
Status checkLanProxyListener(const EngineRegistry& engines, const Config& cfg, const std::string& listenAddr,
                             int64_t port);

}  // namespace korb
