// Whether a local port is free right now, for engines that must move a
// listener off a port someone else holds. The answer can be stale a moment
// later; callers use it to pick a port, not to reserve one.
#pragma once

#include <cstdint>

namespace korb {

// A UDP socket can be bound on the wildcard address at this port.
bool udpPortFree(int64_t port);

// A TCP listener can be opened on 127.0.0.1 at this port.
bool tcpLoopbackPortFree(int64_t port);

}  // namespace korb
