// Which socket of this host made a TCP connection that one of our listeners
// accepted, found by the connection's two ends: what the kernel says of it
// (the mark its owner set, its inode) without asking anyone who holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/ip_addr.h"

namespace korb {

// The two ends of a TCP connection, as the accepting side sees them. An
// IPv4 peer of a dual-stack listener is held as IPv4.
struct ConnectionEnds {
  IPAddr peer;
  uint16_t peerPort = 0;
  IPAddr local;
  uint16_t localPort = 0;
};

struct ConnectingSocket {
  enum class Outcome {
    Local,    // a socket of this host holds the peer's end
    Foreign,  // none does: another host made the connection
    Unknown,  // the kernel could not be asked, or would not say
  };
  Outcome outcome = Outcome::Unknown;
  // The socket's inode, as /proc/PID/fd links name it; 0 when no process
  // holds the socket any more.
  uint32_t inode = 0;
  // The socket's mark; nothing when the kernel does not give it (without
  // CAP_NET_ADMIN, or read from the table below).
  std::optional<uint32_t> mark;
  // Found through the text table, the kernel having no socket diagnostics.
  bool fromTable = false;
};

// The connecting socket of an accepted connection, asked of the kernel's
// socket diagnostics in the calling thread's network namespace: a few
// system calls, no wait. Each call opens its own netlink socket and closes
// it, so callers on several threads share nothing but what the first call
// learnt: whether the kernel has the diagnostics (that first call may have
// the kernel load its module). A kernel built without them (OpenWrt ships
// kmod-inet-diag apart) is read through the tables below from then on, for
// peers that hold one of the router's own addresses only.
ConnectingSocket findConnectingSocket(const ConnectionEnds& ends);

// The same from the kernel's text tables, /proc/net/tcp and tcp6 (no mark
// there), for a kernel without the diagnostics: read only for a peer on
// one of this host's addresses, which any socket of this host has.
ConnectingSocket findConnectingSocketInTables(const ConnectionEnds& ends);

// One such table, read line by line, at most kMaxTableBytes of it, past
// which the answer is Unknown.
inline constexpr size_t kMaxTableBytes = 4 << 20;
ConnectingSocket findConnectingSocketInTable(const std::string& path, bool ipv6Table, const ConnectionEnds& ends);

// Whether the address is loopback or held by one of this host's interfaces,
// as the source of a connection made on this host is (short of a socket
// bound with IP_TRANSPARENT, which no child of ours opens to connect).
bool isOwnAddress(const IPAddr& ip);

}  // namespace korb
