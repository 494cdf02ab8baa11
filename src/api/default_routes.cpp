/*
 * Asks the kernel for its IPv4 routes and then its IPv6 routes over one netlink socket, and
 * gathers the names of devices that carry a default route. dumpFamily sends a request and walks
 * the replies, readRoute picks the default routes out of them, and addDevice turns an interface
 * index into a name. Both families add to the same list and share one deadline. A failure in
 * either gives an error in place of a partial list.
 */
#include "api/default_routes.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/files.h"
#include "base/strf.h"

namespace korb {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

// A router's tables hold a few hundred routes; a reading that goes on past
// this many bytes is not one worth finishing.
constexpr size_t kMaxDumpBytes = 16 << 20;

class NetlinkSocket {
 public:
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

Error netlinkError(const char* step, int err) { return Error(strf("rtnetlink %s: %s", step, errnoText(err))); }

// A device named by several routes or by both families is listed once, in the order first seen. An
// index without a name, as when the interface has just vanished, is passed over.
void addDevice(std::vector<std::string>& out, int index) {
  char name[IF_NAMESIZE] = {};
  if (index <= 0 || !::if_indextoname(static_cast<unsigned>(index), name)) return;
  const std::string device(name);
  if (device != "lo" && std::find(out.begin(), out.end(), device) == out.end()) out.push_back(device);
}

// The devices of one route message, when it is a unicast default route.
void readRoute(const nlmsghdr* msg, std::vector<std::string>& out) {
  if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
  const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(msg));
  if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return;
  int left = static_cast<int>(RTM_PAYLOAD(msg));
  for (const rtattr* a = RTM_RTA(route); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) {
      int index = 0;
      // Copied byte by byte, so the attribute's data need not be aligned for an int.
      std::copy_n(static_cast<const char*>(RTA_DATA(a)), sizeof(index), reinterpret_cast<char*>(&index));
      addDevice(out, index);
    } else if (a->rta_type == RTA_MULTIPATH) {
      const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(a));
      size_t hops = RTA_PAYLOAD(a);
      // Each hop must be at least its header's size, or the walk might not advance, and must fit
      // in what is left. The min stops the unsigned count from wrapping: a last hop of 13 bytes
      // aligns to 16, and taking 16 from 13 would give a huge number.
      while (hops >= sizeof(rtnexthop) && hop->rtnh_len >= sizeof(rtnexthop) && hop->rtnh_len <= hops) {
        addDevice(out, hop->rtnh_ifindex);
        hops -= std::min<size_t>(hops, RTNH_ALIGN(hop->rtnh_len));
        hop = RTNH_NEXT(hop);
      }
    }
  }
}

// Success comes from the kernel's end-of-dump message, not from a quiet socket, so a dump that
// breaks off is an error. Devices found before the error stay in out, and the caller must discard
// them.
Status dumpFamily(int fd, unsigned char family, uint32_t seq, Deadline deadline, std::vector<std::string>& out) {
  struct {
    nlmsghdr head;
    rtmsg body;
  } request{};
  request.head.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.head.nlmsg_type = RTM_GETROUTE;
  request.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.head.nlmsg_seq = seq;
  request.body.rtm_family = family;
  if (::send(fd, &request, request.head.nlmsg_len, 0) < 0) return fail(netlinkError("send", errno));

  // Aligned for the message headers read out of it.
  std::vector<nlmsghdr> buffer((64 << 10) / sizeof(nlmsghdr));
  const size_t room = buffer.size() * sizeof(nlmsghdr);
  size_t total = 0;
  for (;;) {
    // The socket's receive timeout bounds one recv only. This check bounds the whole series,
    // including retries after EINTR, and carries over from the first family to the second.
    if (std::chrono::steady_clock::now() >= deadline) return fail(netlinkError("recv", ETIMEDOUT));
    const ssize_t n = ::recv(fd, buffer.data(), room, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(netlinkError("recv", errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno));
    }
    if (n == 0) return fail(netlinkError("recv", ECONNRESET));
    total += static_cast<size_t>(n);
    if (total > kMaxDumpBytes) return fail(netlinkError("recv", EMSGSIZE));
    int left = static_cast<int>(n);
    for (const nlmsghdr* msg = buffer.data(); NLMSG_OK(msg, left); msg = NLMSG_NEXT(msg, left)) {
      // The two dumps use numbers 1 and 2, so a leftover message of the first cannot end or feed
      // the second.
      if (msg->nlmsg_seq != seq) continue;
      if (msg->nlmsg_type == NLMSG_DONE) return {};
      if (msg->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(msg));
        // The kernel sends the error as a negative errno, so -EAFNOSUPPORT becomes EAFNOSUPPORT
        // here. A message too short to hold one counts as EPROTO.
        const int err = msg->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) ? -e->error : EPROTO;
        // A kernel without IPv6 has no IPv6 routes to hold.
        if (family == AF_INET6 && (err == EAFNOSUPPORT || err == EOPNOTSUPP)) return {};
        return fail(netlinkError("dump", err));
      }
      if (msg->nlmsg_type == RTM_NEWROUTE) readRoute(msg, out);
    }
  }
}

}  // namespace

Result<std::vector<std::string>> readDefaultRouteDevices(std::chrono::milliseconds timeout) {
  NetlinkSocket sock;
  if (sock.fd() < 0) return fail(netlinkError("socket", errno));
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // The remainder goes into microseconds: 1500 ms becomes 1 s and 500000 µs.
  limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  (void)::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> out;
  if (auto done = dumpFamily(sock.fd(), AF_INET, 1, deadline, out); !done) return fail(done.error());
  if (auto done = dumpFamily(sock.fd(), AF_INET6, 2, deadline, out); !done) return fail(done.error());
  return out;
}

}  // namespace korb
