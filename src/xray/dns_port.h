// The port of the engine's DNS inbound, moved off a port someone else holds.
#pragma once

#include "core/app/shared_config.h"

namespace korb {

// Moves xray.dnsPort, in memory only, to the first free port among it and
// the nine above it; leaves it when all ten are taken.
void resolveDNSPort(SharedConfig& cfg);

}  // namespace korb
