#include "subscriptions/icmp_ping.h"

#include <linux/filter.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <random>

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

// A raw socket receives a copy of every ICMP message from its peer: with
// many pings to one host (subscriptions often list dozens of nodes on one
// server) the other pings' requests and replies fill its queue, and its own
// reply is dropped. The kernel is told to pass only echo replies, and of
// those only the one with this identifier and sequence. What arrived before
// the filter was in place is read away before the request goes out (with
// many pings at once, fitting the filter can take long enough for a queue
// to fill). Where the kernel refuses a filter the reading below still picks
// the reply out.
void filterToOwnReply(int fd, bool v4, uint16_t id, uint16_t seq) {
  if (v4) {
    icmp_filter types{};
    types.data = ~(1U << kEchoReplyV4);  // the bits of the types to drop
    (void)::setsockopt(fd, SOL_RAW, ICMP_FILTER, &types, sizeof types);
  } else {
    icmp6_filter types{};
    ICMP6_FILTER_SETBLOCKALL(&types);
    ICMP6_FILTER_SETPASS(kEchoReplyV6, &types);
    (void)::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &types, sizeof types);
  }
  // Raw IPv4 sockets see the IP header first: X takes its length. ICMPv6
  // ones start at the message.
  const uint8_t reply = v4 ? kEchoReplyV4 : kEchoReplyV6;
  sock_filter code[] = {
      v4 ? sock_filter BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0) : sock_filter BPF_STMT(BPF_LDX | BPF_IMM, 0),
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, reply, 0, 5),
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, id, 0, 3),
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 6),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, seq, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffffU),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  (void)::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog);
  uint8_t stale[1500];
  while (::recv(fd, stale, sizeof stale, MSG_DONTWAIT) > 0) {
  }
}

// The raw socket, filtered to the reply to (id, seq); where the system
// refuses raw sockets (no privilege), the unprivileged datagram kind, on
// which the kernel delivers only replies to the socket's own identifier.
Result<std::unique_ptr<Socket>> openEchoSocket(bool v4, uint16_t id, uint16_t seq) {
  auto s = std::make_unique<Socket>();
  const int family = v4 ? AF_INET : AF_INET6;
  const int proto = v4 ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
  s->fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, proto);
  if (s->fd >= 0) {
    filterToOwnReply(s->fd, v4, id, seq);
  } else if (errno == EPERM || errno == EACCES) {
    s->fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, proto);
    s->datagram = true;
  }
  if (s->fd < 0) return fail(Error(strf("socket: %s", errnoText(errno))));
  return s;
}

// Pings running at once share the identifier (the process ID): each takes a
// sequence of its own, so none can take another's reply for its own. The
// count starts at a random point, so a restarted service does not meet
// late replies to its predecessor's pings.
uint16_t nextSequence() {
  static std::atomic<uint16_t> next{static_cast<uint16_t>(std::random_device{}())};
  return next.fetch_add(1, std::memory_order_relaxed);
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
  uint16_t id = static_cast<uint16_t>(::getpid() & 0xffff);
  const uint16_t seq = nextSequence();
  auto sock = openEchoSocket(v4, id, seq);
  if (!sock) return fail(sock.error());
  const int fd = (*sock)->fd;

  socklen_t len = 0;
  sockaddr_storage sa = ip.sockaddrWith(0, len);
  // Connected, the socket sees nothing from other hosts.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    return fail(Error(strf("connect: %s", errnoText(errno))));
  }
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
