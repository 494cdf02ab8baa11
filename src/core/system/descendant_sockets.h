// Whether a socket belongs to a process this one started, or to one those
// started in turn (an engine, a node-test engine, a sharing worker, a
// script an engine runs): found in the descendants' descriptor tables.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korb {

// How much of the process table one question may read. A router runs a
// hundred or so processes; the children hold their descriptors, which the
// clients of an engine's proxy can multiply.
struct DescendantScanLimits {
  size_t processes = 4096;     // entries of /proc
  size_t descriptors = 16384;  // entries of the descendants' fd directories, together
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
// does. This process's own descriptors are not looked at.
SocketHolder socketHolder(uint32_t inode, const DescendantScanLimits& limits = {});

}  // namespace korb
