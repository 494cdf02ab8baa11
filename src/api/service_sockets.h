// Whether a connection to one of the service's listeners was made by one of
// the service's own child processes: an engine relaying a client, a
// node-test engine, a sharing worker, or anything they started. Such a
// connection speaks for whoever asked the child, never for the router, so
// it is a stranger whatever address it comes from. Judged from the
// connecting socket itself (the kernel's socket diagnostics find it by the
// connection's two ends), not from a list of addresses.
#pragma once

#include <cstdint>
#include <optional>

#include "base/ip_addr.h"

namespace korb {

// The two ends of a TCP connection, as the accepting side sees them.
struct ConnectionEnds {
  IPAddr peer;
  uint16_t peerPort = 0;
  IPAddr local;
  uint16_t localPort = 0;
};

// The ends of an accepted socket; nullopt when the kernel cannot say.
std::optional<ConnectionEnds> connectionEndsOf(int acceptedFd);

// True when the connecting end is a socket of this host held by a child
// process of this service (or a descendant of one). Never waits: a few
// kernel queries. A connection from another host is never such.
bool madeByServiceChild(const ConnectionEnds& ends);

}  // namespace korb
