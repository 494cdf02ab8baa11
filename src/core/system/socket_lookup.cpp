#include "core/system/socket_lookup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/env.h"
#include "core/system/own_addresses.h"

namespace korb {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// ---- socket diagnostics

// What one request to the diagnostics gave: err 0 with the socket, or the
// error the kernel (or the socket calls) gave; ended when a listing ended
// without (more) sockets.
struct DiagAnswer {
  int err = 0;
  bool ended = false;
  ConnectingSocket socket;
};

// The kernel answers while the request is being sent, so the answer is
// read without waiting; nothing there means nothing is coming.
DiagAnswer exchange(const void* request, size_t length, uint32_t seq) {
  DiagAnswer out;
  Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (sock.get() < 0) {
    out.err = errno;
    return out;
  }
  if (::send(sock.get(), request, length, 0) < 0) {
    out.err = errno;
    return out;
  }
  // Aligned for the headers read out of it; one socket's record with its
  // attributes takes a few hundred bytes.
  nlmsghdr buffer[8192 / sizeof(nlmsghdr)];
  ssize_t n;
  do {
    n = ::recv(sock.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    out.err = errno;
    return out;
  }
  int left = static_cast<int>(n);
  for (const nlmsghdr* msg = buffer; NLMSG_OK(msg, left); msg = NLMSG_NEXT(msg, left)) {
    if (msg->nlmsg_seq != seq) continue;
    if (msg->nlmsg_type == NLMSG_DONE) {
      out.ended = true;
      return out;
    }
    if (msg->nlmsg_type == NLMSG_ERROR) {
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(msg));
      out.err = msg->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && e->error ? -e->error : EPROTO;
      return out;
    }
    if (msg->nlmsg_type != SOCK_DIAG_BY_FAMILY || msg->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(msg));
    out.socket.outcome = ConnectingSocket::Outcome::Local;
    out.socket.inode = found->idiag_inode;
    // Attributes follow the record, in host order like it.
    int attrs = static_cast<int>(msg->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
    const auto* a =
        reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(found) + NLMSG_ALIGN(sizeof(inet_diag_msg)));
    for (; RTA_OK(a, attrs); a = RTA_NEXT(a, attrs)) {
      if (a->rta_type == INET_DIAG_MARK && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
        uint32_t mark = 0;
        std::memcpy(&mark, RTA_DATA(a), sizeof mark);
        out.socket.mark = mark;
      }
    }
    // An exact lookup that finds no connected socket may fall back on a
    // listener of that port; a listener is nobody's connection.
    const uint8_t state = found->idiag_state;
    if (state == TCP_LISTEN) out.err = ENOENT;
    return out;
  }
  out.err = EPROTO;
  return out;
}

void putAddress(__be32 (&to)[4], const IPAddr& ip) {
  if (ip.v4) {
    std::memcpy(to, ip.bytes.data() + 12, 4);
  } else {
    std::memcpy(to, ip.bytes.data(), 16);
  }
}

struct DiagRequest {
  nlmsghdr head;
  inet_diag_req_v2 body;
};

// A TCP request of the kernel's socket diagnostics; seq tells its answer.
DiagRequest diagRequest(uint16_t flags, uint32_t seq, uint8_t family, uint32_t states) {
  DiagRequest request{};
  request.head.nlmsg_len = sizeof request;
  request.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.head.nlmsg_flags = flags;
  request.head.nlmsg_seq = seq;
  request.body.sdiag_family = family;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = states;
  return request;
}

// The TCP socket whose own end is from and whose other end is to.
DiagAnswer askSocket(const IPAddr& from, uint16_t fromPort, const IPAddr& to, uint16_t toPort) {
  DiagRequest request = diagRequest(NLM_F_REQUEST, 1, from.v4 ? AF_INET : AF_INET6, ~0U);
  // Ports and addresses in network order; the rest in the host's.
  request.body.id.idiag_sport = htons(fromPort);
  request.body.id.idiag_dport = htons(toPort);
  putAddress(request.body.id.idiag_src, from);
  putAddress(request.body.id.idiag_dst, to);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return exchange(&request, sizeof request, 1);
}

// Whether the kernel has TCP socket diagnostics: a listing of the sockets
// in no state at all ends at once when it has, and fails when it has not.
// The first one may load the kernel's module.
DiagAnswer askDiagnosticsThere() {
  DiagRequest request = diagRequest(NLM_F_REQUEST | NLM_F_DUMP, 2, AF_INET, 0);
  DiagAnswer a = exchange(&request, sizeof request, 2);
  if (a.err == 0 && !a.ended) a.err = EPROTO;
  return a;
}

enum DiagState : int { kUntried, kThere, kMissing };
std::atomic<int> diagState{kUntried};

bool diagnosticsMissing() {
  int state = diagState.load(std::memory_order_relaxed);
  if (state != kUntried) return state == kMissing;
  const DiagAnswer a = askDiagnosticsThere();
  if (a.err == 0) {
    state = kThere;
  } else if (a.err == ENOENT || a.err == EPROTONOSUPPORT || a.err == EAFNOSUPPORT || a.err == EINVAL) {
    // No handler for TCP, no sock_diag at all, or an old kernel's.
    state = kMissing;
  } else {
    return true;  // unsure this time (out of descriptors): the table serves
  }
  diagState.store(state, std::memory_order_relaxed);
  return state == kMissing;
}

// ---- the text tables

// One end as the table writes it: each 32-bit word of the address as the
// host reads it from memory (so the text differs between little- and
// big-endian kernels), then the port.
std::string tableEnd(const IPAddr& ip, uint16_t port, bool v6) {
  char text[48] = {};
  size_t at = 0;
  for (size_t word = v6 ? 0 : 3; word < 4; ++word) {
    uint32_t w = 0;
    std::memcpy(&w, ip.bytes.data() + 4 * word, 4);
    at += static_cast<size_t>(std::snprintf(text + at, sizeof text - at, "%08X", w));
  }
  std::snprintf(text + at, sizeof text - at, ":%04X", static_cast<unsigned>(port));
  return text;
}

// The white-space separated field at index of the line; empty past the end.
std::string_view field(std::string_view line, int index) {
  size_t at = 0;
  for (int i = 0;; ++i) {
    at = line.find_first_not_of(' ', at);
    if (at == std::string_view::npos) return {};
    const size_t end = std::min(line.find(' ', at), line.size());
    if (i == index) return line.substr(at, end - at);
    at = end;
  }
}

bool isLoopback(const IPAddr& ip) {
  static constexpr uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (ip.isV4Mapped()) return ip.bytes[12] == 127;
  return std::memcmp(ip.bytes.data(), kLoopback6, 16) == 0;
}

}  // namespace

ConnectingSocket findConnectingSocketInTables(const ConnectionEnds& ends) {
  ConnectingSocket foreign;
  foreign.outcome = ConnectingSocket::Outcome::Foreign;
  foreign.fromTable = true;
  // Reading a table costs far more than asking for the interfaces: only a
  // peer on one of our addresses can be a socket of ours.
  if (!isOwnAddress(ends.peer)) return foreign;
  const EnvPtr env = Env::process();
  if (!ends.peer.v4) return findConnectingSocketInTable(env->system("/proc/net/tcp6"), true, ends);
  ConnectingSocket v4 = findConnectingSocketInTable(env->system("/proc/net/tcp"), false, ends);
  if (v4.outcome == ConnectingSocket::Outcome::Local) return v4;
  // An IPv6 socket may carry an IPv4 connection.
  ConnectingSocket v6 = findConnectingSocketInTable(env->system("/proc/net/tcp6"), true, ends);
  if (v6.outcome == ConnectingSocket::Outcome::Local) return v6;
  return v4.outcome == ConnectingSocket::Outcome::Unknown ? v4 : v6;
}

bool isOwnAddress(const IPAddr& ip) {
  if (isLoopback(ip)) return true;
  const std::string text = ipAddrText(ip);
  for (const std::string& own : listOwnAddresses()) {
    if (own == text) return true;
  }
  return false;
}

ConnectingSocket findConnectingSocketInTable(const std::string& path, bool v6, const ConnectionEnds& ends) {
  ConnectingSocket out;
  out.fromTable = true;
  if (!v6 && !ends.peer.v4) {
    out.outcome = ConnectingSocket::Outcome::Foreign;
    return out;
  }
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // No such table: a kernel without IPv6 has no such sockets.
    if (errno == ENOENT) out.outcome = ConnectingSocket::Outcome::Foreign;
    return out;
  }
  // The connecting socket's own end is the peer; an IPv4 one in the IPv6
  // table is written mapped.
  const std::string own = tableEnd(ends.peer, ends.peerPort, v6);
  const std::string other = tableEnd(ends.local, ends.localPort, v6);
  // Lines are under 200 bytes; the buffer holds many, and one that does not
  // fit is no line of such a table.
  char buf[16384];
  size_t have = 0, total = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return out;
    total += static_cast<size_t>(n);
    if (total > kMaxTableBytes) return out;
    have += static_cast<size_t>(n);
    std::string_view rest(buf, have);
    for (size_t eol; (eol = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(eol + 1)) {
      const std::string_view line = rest.substr(0, eol);
      if (field(line, 1) != own || field(line, 2) != other) continue;
      uint32_t inode = 0;
      for (char c : field(line, 9)) {
        if (c < '0' || c > '9') return out;
        inode = inode * 10 + static_cast<uint32_t>(c - '0');
      }
      out.outcome = ConnectingSocket::Outcome::Local;
      out.inode = inode;
      return out;
    }
    if (n == 0) {
      out.outcome = rest.empty() ? ConnectingSocket::Outcome::Foreign : ConnectingSocket::Outcome::Unknown;
      return out;
    }
    if (rest.size() == sizeof buf) return out;
    std::memmove(buf, rest.data(), rest.size());
    have = rest.size();
  }
}

ConnectingSocket findConnectingSocket(const ConnectionEnds& ends) {
  if (ends.peer.v4 != ends.local.v4) return {};
  if (!diagnosticsMissing()) {
    DiagAnswer a = askSocket(ends.peer, ends.peerPort, ends.local, ends.localPort);
    if (a.err == 0 && !a.ended) return a.socket;
    if (a.err == ENOENT) {
      ConnectingSocket foreign;
      foreign.outcome = ConnectingSocket::Outcome::Foreign;
      return foreign;
    }
  }
  return findConnectingSocketInTables(ends);
}

}  // namespace korb
