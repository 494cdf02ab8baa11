#include "api/service_sockets.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

#include "core/engine/socket_marks.h"
#include "core/system/descendant_sockets.h"
#include "core/system/logger.h"

namespace korb {
namespace {

struct End {
  IPAddr ip;
  uint16_t port = 0;
};

std::optional<End> endOf(const sockaddr_storage& sa) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  End e;
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    std::memcpy(e.ip.bytes.data(), kMapped, sizeof kMapped);
    std::memcpy(e.ip.bytes.data() + 12, &in.sin_addr, 4);
    e.ip.v4 = true;
    e.port = ntohs(in.sin_port);
    return e;
  }
  if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    std::memcpy(e.ip.bytes.data(), &in6.sin6_addr, 16);
    e.ip.v4 = e.ip.isV4Mapped();
    e.port = ntohs(in6.sin6_port);
    return e;
  }
  return std::nullopt;
}

// Said once a run: with the kernel's module the marks are read too.
void noteTableReading() {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  KLOG("[API] ⚠ 内核未提供套接字诊断 (kmod-inet-diag)，改读 /proc/net/tcp 识别服务子进程发起的连接");
}

void noteCutWalk() {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  KLOG("[API] ⚠ 服务子进程持有的描述符超过 %d 个，未能查完的本机连接按外部连接处理",
       static_cast<int64_t>(DescendantScanLimits{}.descriptors));
}

}  // namespace

std::optional<ConnectionEnds> connectionEndsOf(int acceptedFd) {
  sockaddr_storage peer{}, local{};
  socklen_t peerLen = sizeof peer, localLen = sizeof local;
  if (::getpeername(acceptedFd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) return std::nullopt;
  if (::getsockname(acceptedFd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) return std::nullopt;
  auto p = endOf(peer), l = endOf(local);
  if (!p || !l) return std::nullopt;
  return ConnectionEnds{p->ip, p->port, l->ip, l->port};
}

bool madeByServiceChild(const ConnectionEnds& ends) {
  const ConnectingSocket socket = findConnectingSocket(ends);
  if (socket.fromTable) noteTableReading();
  switch (socket.outcome) {
    case ConnectingSocket::Outcome::Foreign:
      return false;
    case ConnectingSocket::Outcome::Unknown:
      // Only a peer on one of our addresses can be a socket of ours; not
      // knowing whose it is, it is not taken for the router.
      return isOwnAddress(ends.peer);
    case ConnectingSocket::Outcome::Local:
      break;
  }
  // The engines, their node tests and the sharing workers all put this
  // mark on every connection they make, so the firewall lets it pass.
  if (socket.mark == static_cast<uint32_t>(kBypassMark)) return true;
  // Closed by whoever made it: no one is left to speak for.
  if (socket.inode == 0) return false;
  switch (socketHolder(socket.inode)) {
    case SocketHolder::Descendant:
      return true;
    case SocketHolder::Other:
      return false;
    case SocketHolder::Unknown:
      // Past the walk's bounds the connection counts as the children's:
      // only their descriptors are counted, and the clients of an engine's
      // proxy can make it hold many; trusting what was not read would let
      // them hide a connection among them. The bound lies far above the
      // 4096 descriptors the kernel's default limit lets a process hold, so
      // the router's own tools meet it only while a child holds that many.
      noteCutWalk();
      return true;
  }
  return false;
}

}  // namespace korb
