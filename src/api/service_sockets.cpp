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
  KLOG("[API] ⚠ 服务子进程持有的描述符超过 %d 个，未能查完且无其他进程持有的本机连接按外部连接处理",
       static_cast<int64_t>(DescendantScanLimits{}.descriptors));
}

bool heldByChild(SocketHolder holder) {
  switch (holder) {
    case SocketHolder::Descendant:
      return true;
    case SocketHolder::Other:
      return false;
    case SocketHolder::Unknown:
      // Past the walk's bounds a socket that no other process holds counts
      // as the children's: the clients of an engine's proxy can make it hold
      // many, and trusting what was not read would let them hide a
      // connection among them. The router's own tools are found among the
      // other processes, which are read first, so they never meet this.
      noteCutWalk();
      return true;
  }
  return true;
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

ConnectionMaker connectionMakerOf(const ConnectionEnds& ends) {
  using Kind = ConnectionMaker::Kind;
  const ConnectingSocket socket = findConnectingSocket(ends);
  if (socket.fromTable) noteTableReading();
  switch (socket.outcome) {
    case ConnectingSocket::Outcome::Foreign:
      return {Kind::Other};
    case ConnectingSocket::Outcome::Unknown:
      // Only a peer on one of our addresses can be a socket of ours; not
      // knowing whose it is, it is not taken for the router.
      return {isOwnAddress(ends.peer) ? Kind::ServiceChild : Kind::Other};
    case ConnectingSocket::Outcome::Local:
      break;
  }
  // The engines, their node tests and the sharing workers all put this
  // mark on every connection they make, so the firewall lets it pass.
  if (socket.mark == static_cast<uint32_t>(kBypassMark)) return {Kind::ServiceChild};
  // Closed by whoever made it: no one is left to speak for.
  if (socket.inode == 0) return {Kind::Other};
  return {Kind::Unmarked, socket.inode};
}

bool madeByServiceChild(const ConnectionEnds& ends) {
  const ConnectionMaker maker = connectionMakerOf(ends);
  if (maker.kind != ConnectionMaker::Kind::Unmarked) return maker.kind == ConnectionMaker::Kind::ServiceChild;
  return heldByChild(socketHolder(maker.inode));
}

ChildSocketWalks::ChildSocketWalks(Walk walk) : walk_(std::move(walk)) {
  if (!walk_) {
    walk_ = [](const std::vector<uint32_t>& inodes, const StopSignal& cancel) {
      return socketHolders(inodes, {}, &cancel);
    };
  }
  thread_ = std::thread([this] { run(); });
}

ChildSocketWalks::~ChildSocketWalks() { stop(); }

void ChildSocketWalks::ask(uint32_t inode, std::function<void(bool)> done) {
  {
    std::lock_guard lk(mu_);
    if (!stopping_) {
      asked_.push_back(Question{inode, std::move(done)});
      cv_.notify_one();
      return;
    }
  }
  done(true);
}

void ChildSocketWalks::stop() {
  stop_.stop();
  std::vector<Question> waiting;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    waiting.swap(asked_);
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (auto& q : waiting) q.done(true);
}

void ChildSocketWalks::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return stopping_ || !asked_.empty(); });
    if (stopping_) return;
    std::vector<Question> batch;
    batch.swap(asked_);
    lk.unlock();
    std::vector<uint32_t> inodes;
    inodes.reserve(batch.size());
    for (const auto& q : batch) inodes.push_back(q.inode);
    std::vector<SocketHolder> holders = walk_(inodes, stop_);
    holders.resize(batch.size(), SocketHolder::Unknown);
    for (size_t i = 0; i < batch.size(); ++i) batch[i].done(stop_.stopped() || heldByChild(holders[i]));
    lk.lock();
  }
}

}  // namespace korb
