// Whether a local port is free right now, for engines that must move a
// listener off a port someone else holds, and where to look for one. The
// answer can be stale a moment later; callers use it to pick a port, not to
// reserve one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace korb {

// A UDP socket can be bound on the wildcard address at this port.
bool udpPortFree(int64_t port);

// A TCP listener can be opened on 127.0.0.1 at this port.
bool tcpLoopbackPortFree(int64_t port);

// Ports first to last; empty when first > last.
struct PortSpan {
  int first = 0;
  int last = -1;
  bool empty() const { return first > last; }
};

// The ports the kernel hands out on its own (bind to port 0, outgoing
// connections, every UDP flow), as the ip_local_port_range file at
// rangeFile gives them; Linux's default when it cannot be read.
PortSpan ephemeralPorts(const std::string& rangeFile);

// Where a listener's port is picked so that no connection or UDP flow can
// take it between the pick and the bind: from 21000 (above the ports
// services are usually configured on) to just below the ephemeral range,
// leaving room for count ports in a row. Empty when the ephemeral range
// starts too low for that.
PortSpan portsBelowEphemeral(PortSpan ephemeral, int count = 1);

// The ports above the ephemeral range, which neither connections nor UDP
// flows nor the ports services are usually configured on take; empty when
// the range leaves fewer than a thousand there.
PortSpan portsAboveEphemeral(PortSpan ephemeral);

// The first of count ports in a row within span for each of which free
// holds, tried at random places; 0 when 200 tries found none.
int pickPortRun(PortSpan span, int count, const std::function<bool(int64_t)>& free);

}  // namespace korb
