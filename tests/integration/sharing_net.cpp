/*
 * Builds small networks from namespaces and checks which way traffic leaves them. A namespace gets
 * either a lone default route through eth1, or becomes a router joined to a second namespace that
 * plays the internet. A CountingListener serves as the destination, and socksPing reaches for one
 * through a SOCKS5 proxy, so the reply and the accept count show whether a connection got through.
 * Sockets open in the namespace of the calling thread, so both have to be used from a thread in
 * the right one.
 */
#include "integration/sharing_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace korb::testing {

// Runs the steps in order and stops at the first failure, returning its message, or "" when all
// went well. The route comes last because the kernel accepts a gateway only once it is reachable
// through an address on an interface that is up.
std::string routeOutThroughEth1(const NetNamespace& ns) {
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"link", "set", "lo", "up"},
           {"link", "add", "eth1", "type", "bridge"},
           {"addr", "add", "10.99.0.2/24", "dev", "eth1"},
           {"link", "set", "eth1", "up"},
           {"route", "add", "default", "via", "10.99.0.1", "dev", "eth1"},
       }) {
    if (auto st = ns.ip(step); !st) return st.error().message();
  }
  return "";
}

SharingNet::SharingNet() {
  if (!router.ok()) {
    error = router.error();
    return;
  }
  if (!internet.ok()) {
    error = internet.error();
    return;
  }
  // The lowest metric wins, so IPv4 traffic prefers utun0 (10), then Mihomo (20) and korb0 (30),
  // while the link to the internet namespace, eth1, has 100. For IPv6 korb0 (10) beats eth1 (100).
  // "nodad" skips duplicate address detection, which would hold an address back at first.
  const std::vector<std::vector<std::string>> routerSteps = {
      {"link", "set", "lo", "up"},
      {"link", "add", "eth1", "type", "veth", "peer", "name", "eth0", "netns", internet.name()},
      {"addr", "add", "203.0.113.2/24", "dev", "eth1"},
      {"addr", "add", "2001:db8:1::2/64", "dev", "eth1", "nodad"},
      {"link", "set", "eth1", "up"},
      {"link", "add", "br-lan", "type", "bridge"},
      {"addr", "add", "192.168.8.1/24", "dev", "br-lan"},
      {"addr", "add", "fd00:8::1/64", "dev", "br-lan", "nodad"},
      {"link", "set", "br-lan", "up"},
      {"tuntap", "add", "dev", "utun0", "mode", "tun"},
      {"tuntap", "add", "dev", "Mihomo", "mode", "tun"},
      {"tuntap", "add", "dev", "korb0", "mode", "tun"},
      {"link", "set", "utun0", "up"},
      {"link", "set", "Mihomo", "up"},
      {"link", "set", "korb0", "up"},
      {"route", "add", "default", "dev", "utun0", "metric", "10"},
      {"route", "add", "default", "dev", "Mihomo", "metric", "20"},
      {"route", "add", "default", "dev", "korb0", "metric", "30"},
      {"route", "add", "default", "via", "203.0.113.1", "dev", "eth1", "metric", "100"},
      {"-6", "route", "add", "default", "dev", "korb0", "metric", "10"},
      {"-6", "route", "add", "default", "via", "2001:db8:1::1", "dev", "eth1", "metric", "100"},
  };
  const std::vector<std::vector<std::string>> internetSteps = {
      {"link", "set", "lo", "up"},
      {"addr", "add", "203.0.113.1/24", "dev", "eth0"},
      {"addr", "add", "2001:db8:1::1/64", "dev", "eth0", "nodad"},
      {"link", "set", "eth0", "up"},
  };
  for (const auto& step : routerSteps) {
    if (auto st = router.ip(step); !st) {
      error = st.error().message();
      return;
    }
  }
  // Runs after the router's steps, since eth0 exists here only once the router has created the
  // veth pair.
  for (const auto& step : internetSteps) {
    if (auto st = internet.ip(step); !st) {
      error = st.error().message();
      return;
    }
  }
}

CountingListener::CountingListener(const std::string& address) {
  // A colon marks IPv6; the address has to be numeric, as inet_pton resolves no names.
  const bool v6 = address.find(':') != std::string::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero, so the kernel picks a free one at bind and getsockname reads it back.
  sockaddr_storage ss{};
  socklen_t len;
  // V6ONLY keeps IPv4 connections away from a listener on "::", so they do not enter its count.
  if (v6) {
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len);
  ::listen(fd_, 16);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  thread_ = std::thread([this] {
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms limit lets the loop notice done_ even when nobody connects.
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Counted on accept, so a connection that sends nothing counts too.
      ++accepted_;
      // Clients are served one at a time; the one-second receive limit keeps a silent one from
      // blocking the next.
      timeval tv{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[64];
      if (::recv(c, buf, sizeof buf, 0) > 0) ::send(c, "pong", 4, MSG_NOSIGNAL);
      ::close(c);
    }
  });
}

CountingListener::~CountingListener() {
  done_ = true;
  // The thread still polls fd_, so it has to end before the descriptor is closed.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string socksPing(int socksPort, const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(socksPort));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  timeval tv{1, 500000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  auto done = [&] {
    ::close(fd);
    return out;
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return done();
  // SOCKS version 5, offering one method: 0, no authentication.
  unsigned char hello[] = {5, 1, 0};
  ::send(fd, hello, sizeof hello, MSG_NOSIGNAL);
  unsigned char reply[32];
  if (::recv(fd, reply, 2, MSG_WAITALL) != 2) return done();
  // The brace list keeps the zero byte, where a C string would end.
  std::string req = {5, 1, 0};
  unsigned char addr[16];
  if (::inet_pton(AF_INET, host.c_str(), addr) == 1) {
    req += '\x01';
    req.append(reinterpret_cast<char*>(addr), 4);
  } else if (::inet_pton(AF_INET6, host.c_str(), addr) == 1) {
    req += '\x04';
    req.append(reinterpret_cast<char*>(addr), 16);
  } else {
    req += '\x03';
    // The length is a single byte, so a host name can have at most 255 characters.
    req += static_cast<char>(host.size());
    req += host;
  }
  // High byte first: port 8080 is sent as 0x1f, 0x90.
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  if (::recv(fd, reply, 4, MSG_WAITALL) != 4 || reply[1] != 0) return done();
  // Bound address plus two port bytes: 4 + 2 for IPv4, 16 + 2 for IPv6; another type ends the
  // attempt. They have to be read off here, or they would be mixed into the answer to the ping.
  const size_t rest = reply[3] == 1 ? 6 : reply[3] == 4 ? 18 : 0;
  if (rest == 0 || ::recv(fd, reply, rest, MSG_WAITALL) != static_cast<ssize_t>(rest)) return done();
  ::send(fd, "ping", 4, MSG_NOSIGNAL);
  char buf[16];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n > 0) out.assign(buf, static_cast<size_t>(n));
  return done();
}

}  // namespace korb::testing
