// Whether a socket belongs to a process this one started, or to one those
// started in turn (an engine, a node-test engine, a sharing worker, a
// script an engine runs): found in the descriptor tables of /proc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/clock.h"

namespace korb {

// How much of the process table one question may read. A router runs a
// hundred or so processes; the children hold their descriptors, which the
// clients of an engine's proxy can multiply, so they are read last, and
// only for the sockets no other process holds.
struct DescendantScanLimits {
  size_t processes = 4096;     // entries of /proc
  size_t descriptors = 16384;  // entries of the descendants' fd directories, together
  size_t others = 65536;       // entries of the other processes' fd directories, together
};

enum class SocketHolder {
  Descendant,  // a descendant holds it
  Other,       // none does: this process itself, or one it did not start
  Unknown,     // the tables were cut at the limits before it was found
};

// Which processes hold the socket with this inode, as "socket:[inode]" in
// /proc/PID/fd. Descendants are followed through each process's parent in
// /proc/PID/stat, so engines in process groups of their own count, and so do
// whatever they start; one that left (a daemon that forked away) no longer
// does. A socket this process or any process it did not start holds is
// Other: those are read first (this one, then the newest first, as a tool
// that just connected is), so the router's own tools are told apart without
// reading the descendants, however many descriptors they hold.
SocketHolder socketHolder(uint32_t inode, const DescendantScanLimits& limits = {});

// The same for several sockets at once, in one pass over the tables: one
// holder for each inode, in their order. cancel cuts the pass short; what
// was not found by then is Unknown.
std::vector<SocketHolder> socketHolders(const std::vector<uint32_t>& inodes, const DescendantScanLimits& limits = {},
                                        const StopSignal* cancel = nullptr);

}  // namespace korb
