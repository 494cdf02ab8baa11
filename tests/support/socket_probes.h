// What the sockets of the machine running the tests can do, asked of the
// kernel itself rather than guessed from the user id or the CPU.
#pragma once

namespace korb::testing {

// Whether SO_ERROR reports a failed connection in the errno values the tests
// were built for. qemu-user 7 hands the host's numbers through unchanged, so
// under MIPS emulation a refused connection reads as "unknown error 111"
// although the same build on a router reads "connection refused".
bool soErrorSpeaksTargetErrno();

// Whether an ICMP echo socket of either kind (raw, or the unprivileged
// datagram kind) can be opened. A root mapped into a user namespace has no
// raw sockets on the machine's own network.
bool canOpenICMPSocket();

// Whether the kernel writes /proc/net/tcp in this program's byte order
// (each address word as the host reads it). It does wherever the program
// runs natively; qemu-user running the big-endian build on a little-endian
// kernel passes the kernel's text through, and passes no socket
// diagnostics either, so the check of a connection's own socket cannot
// work there.
bool tcpTableInOwnByteOrder();

}  // namespace korb::testing
