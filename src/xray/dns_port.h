// The port of the engine's DNS inbound, moved off a port someone else holds.
#pragma once

#include <cstdint>

#include "core/app/config.h"

namespace korb {

// Whether a UDP socket can be bound on the wildcard address at this port
// right now.
bool udpPortFree(int64_t port);

// Moves cfg.xray.dnsPort, in memory only, to the first free port among it
// and the nine above it; leaves it when all ten are taken.
void resolveDNSPort(Config& cfg);

}  // namespace korb
