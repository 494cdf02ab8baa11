#include "subscriptions/icmp_ping.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "base/files.h"
#include "base/poll_wait.h"
#include "base/strings.h"
#include "core/links/link_inspect.h"

namespace korb {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr uint8_t kEchoRequestV4 = 8, kEchoReplyV4 = 0;
constexpr uint8_t kEchoRequestV6 = 128, kEchoReplyV6 = 129;
constexpr char kPayload[8] = {'t', 'a', 'n', 'd', 'u', 'c', 'h', 'k'};

// Closes the socket on every way out.
struct Socket {
  int fd = -1;
  bool datagram = false;  // the unprivileged kind: the kernel sets the identifier
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

Result<std::unique_ptr<Socket>> openEchoSocket(bool v4) {
  auto s = std::make_unique<Socket>();
  const int family = v4 ? AF_INET : AF_INET6;
  const int proto = v4 ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
  s->fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, proto);
  if (s->fd < 0 && (errno == EPERM || errno == EACCES)) {
    s->fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, proto);
    s->datagram = true;
  }
  if (s->fd < 0) return fail(Error(strf("socket: %s", errnoText(errno))));
  return s;
}

// The identifier a datagram socket was given by the kernel: its local port.
std::optional<uint16_t> boundIdentifier(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return std::nullopt;
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

uint16_t internetChecksum(std::span<const uint8_t> data) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += be16(&data[i]);
  if (i < data.size()) sum += static_cast<uint32_t>(data[i]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::array<uint8_t, 16> buildEchoRequest(bool v4, uint16_t id, uint16_t seq) {
  std::array<uint8_t, 16> m{};
  m[0] = v4 ? kEchoRequestV4 : kEchoRequestV6;
  m[4] = static_cast<uint8_t>(id >> 8);
  m[5] = static_cast<uint8_t>(id);
  m[6] = static_cast<uint8_t>(seq >> 8);
  m[7] = static_cast<uint8_t>(seq);
  std::memcpy(m.data() + 8, kPayload, sizeof kPayload);
  if (v4) {
    uint16_t sum = internetChecksum(m);
    m[2] = static_cast<uint8_t>(sum >> 8);
    m[3] = static_cast<uint8_t>(sum);
  }
  return m;
}

bool isMatchingEchoReply(std::span<const uint8_t> datagram, bool v4, uint16_t id, uint16_t seq) {
  std::span<const uint8_t> msg = datagram;
  // Raw IPv4 sockets hand over the IP header too; a header whose length field
  // makes no sense leaves the datagram to be read from its first byte.
  if (datagram.size() >= 20 && datagram[0] >> 4 == 4) {
    const size_t headerLen = static_cast<size_t>(datagram[0] & 0x0f) * 4;
    if (headerLen >= 20 && datagram.size() >= headerLen + 8) msg = datagram.subspan(headerLen);
  }
  if (msg.size() < 8) return false;
  return msg[0] == (v4 ? kEchoReplyV4 : kEchoReplyV6) && be16(&msg[4]) == id && be16(&msg[6]) == seq;
}

Status sendICMPEcho(const IPAddress& target, std::chrono::milliseconds timeout, const StopSignal* cancel) {
  const bool v4 = target.isIPv4Like();
  const IPAddress ip = v4 ? target.toIPv4() : target;
  const auto deadline = SteadyClock::now() + timeout;
  auto sock = openEchoSocket(v4);
  if (!sock) return fail(sock.error());
  const int fd = (*sock)->fd;

  socklen_t len = 0;
  sockaddr_storage sa = ip.sockaddrWith(0, len);
  // Connected, the socket only sees traffic from the target, so pings that
  // run at once with the same identifier keep apart.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    return fail(Error(strf("connect: %s", errnoText(errno))));
  }
  uint16_t id = static_cast<uint16_t>(::getpid() & 0xffff);
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  const uint16_t seq = static_cast<uint16_t>(static_cast<uint64_t>(nanos.count()) & 0xffff);
  const auto request = buildEchoRequest(v4, id, seq);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return fail(Error(strf("write: %s", errnoText(errno))));
  }
  if ((*sock)->datagram) {
    auto bound = boundIdentifier(fd);
    if (!bound) return fail(Error(strf("getsockname: %s", errnoText(errno))));
    id = *bound;
  }

  uint8_t buf[1500];
  for (;;) {
    if (cancel && cancel->stopped()) return fail("operation was canceled");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return fail("i/o timeout");
    pollfd p{fd, POLLIN, 0};
    int ready = pollUntilStopped({&p, 1}, left, cancel);
    if (ready < 0) return fail(Error(strf("poll: %s", errnoText(errno))));
    if (ready <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return fail(Error(strf("read: %s", errnoText(errno))));
    }
    if (isMatchingEchoReply(std::span<const uint8_t>(buf, static_cast<size_t>(n)), v4, id, seq)) return {};
  }
}

Result<IPAddress> resolvePingIP(const std::string& host, std::chrono::milliseconds timeout, const StopSignal* cancel) {
  auto ips = lookupIP(host, timeout, cancel);
  if (!ips) return fail(ips.error());
  if (ips->empty()) return fail(Error(strf("lookup %s: no address", host)));
  for (const IPAddress& ip : *ips) {
    if (ip.isIPv4Like()) return ip;
  }
  return ips->front();
}

std::pair<bool, int64_t> pingSubNodeHost(const std::string& host, std::chrono::milliseconds timeout,
                                         const StopSignal* cancel) {
  auto ip = resolvePingIP(host, timeout, cancel);
  if (!ip) return {false, 0};
  const auto start = SteadyClock::now();
  if (!sendICMPEcho(*ip, timeout, cancel)) return {false, 0};
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
  // Every reader takes a latency of 0 for "no answer": a node on the LAN
  // that answers within the millisecond must not look dead.
  return {true, std::max<int64_t>(ms, 1)};
}

int64_t measureNodePing(const ProxyNode& node, std::chrono::milliseconds timeout, const NodePingTester& pinger) {
  const std::string host(trimChars(extractServerAddr(node).host, "[]"));
  if (host.empty() || !pinger) return 0;
  auto [ok, ms] = pinger(host, timeout);
  return ok && ms >= 0 ? ms : 0;
}

}  // namespace korb
