// Whether a connection to one of the service's listeners was made by one of
// the service's own child processes: an engine relaying a client, a
// node-test engine, a sharing worker, or anything they started. Such a
// connection speaks for whoever asked the child, never for the router, so
// it is a stranger whatever address it comes from. Judged from the
// connecting socket itself (the kernel's socket diagnostics find it by the
// connection's two ends), not from a list of addresses.
#pragma once

#include <optional>

#include "core/system/socket_lookup.h"

namespace korb {

// The ends of an accepted socket; nullopt when the kernel cannot say. An
// IPv4 peer of a dual-stack listener comes as IPv4.
std::optional<ConnectionEnds> connectionEndsOf(int acceptedFd);

// True when the connecting end is a socket of this host that carries the
// mark every engine and worker puts on its connections, or that a child
// process of this service (or a descendant of one) holds; the service's own
// sockets do not count. Never waits: a few kernel queries for a client of
// another host, a walk of the process table for one of this host whose
// socket carries no such mark. A connection from another host is never
// such. When the descendants hold more descriptors than one walk reads, a
// connection of this host counts as theirs.
bool madeByServiceChild(const ConnectionEnds& ends);

}  // namespace korb
