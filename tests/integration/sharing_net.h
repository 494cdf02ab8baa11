// A router and the internet in network namespaces of the test's own, for
// the network-sharing tests: the router's WAN side (eth1, IPv4 and IPv6 with
// default routes) leads to a peer namespace; its LAN side is br-lan; the
// engines' and sharing's tunnels (utun0, Mihomo, korb0: TUN devices, as this
// kernel has no dummy links) carry default routes of their own that the
// egress lookup must pass over. Also a SOCKS5 client and listeners that
// count what reaches them.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "support/netns.h"

namespace korb::testing {

struct SharingNet {
  NetNamespace router;
  NetNamespace internet;
  std::string error;  // empty when both are set up

  SharingNet();
};

// Gives ns (the service's own) a WAN link: a bridge eth1 with an address
// and the default route through it, so that sharing finds a physical
// egress. The error text; empty when done.
std::string routeOutThroughEth1(const NetNamespace& ns);

// A TCP listener that answers every connection with "pong" once it read
// something, and counts the connections it accepted.
class CountingListener {
 public:
  // Opens the socket on the calling thread (so in its namespace) at
  // address ("0.0.0.0", "::") and a free port.
  explicit CountingListener(const std::string& address);
  ~CountingListener();
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Connects to a SOCKS5 server at 127.0.0.1:socksPort, asks for host:port,
// sends "ping" and gives what came back within 1.5 s ("" when nothing).
std::string socksPing(int socksPort, const std::string& host, int port);

}  // namespace korb::testing
