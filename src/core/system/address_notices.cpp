#include "core/system/address_notices.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/poll_wait.h"

namespace korb {

namespace {

bool linkLocalV6(const unsigned char* addr) { return addr[0] == 0xfe && (addr[1] & 0xc0) == 0x80; }

}  // namespace

bool countsAsAddressNotice(std::span<const unsigned char> message) {
  // Copied out: the bytes of a datagram carry no alignment promise.
  nlmsghdr head;
  if (message.size() < sizeof(head)) return false;
  std::memcpy(&head, message.data(), sizeof(head));
  if (head.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)) || head.nlmsg_len > message.size()) return false;
  if (head.nlmsg_type != RTM_NEWADDR && head.nlmsg_type != RTM_DELADDR) return false;
  ifaddrmsg ifa;
  std::memcpy(&ifa, message.data() + NLMSG_HDRLEN, sizeof(ifa));
  if (ifa.ifa_family != AF_INET6) return true;
  // An IPv6 address is counted unless its address attribute shows it
  // link-local; one without the attribute is counted (better one look too
  // many than one too few).
  size_t at = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(ifaddrmsg)));
  while (at + sizeof(rtattr) <= head.nlmsg_len) {
    rtattr attr;
    std::memcpy(&attr, message.data() + at, sizeof(attr));
    if (attr.rta_len < sizeof(rtattr) || at + attr.rta_len > head.nlmsg_len) break;
    if (attr.rta_type == IFA_ADDRESS && attr.rta_len >= RTA_LENGTH(16)) {
      return !linkLocalV6(message.data() + at + RTA_LENGTH(0));
    }
    at += RTA_ALIGN(attr.rta_len);
  }
  return true;
}

AddressNotices::AddressNotices() {
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd_ < 0) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

AddressNotices::~AddressNotices() {
  if (fd_ >= 0) ::close(fd_);
}

bool AddressNotices::drain() {
  // Word-aligned, as the kernel lays its messages out.
  alignas(nlmsghdr) unsigned char buf[8192];
  bool counts = false;
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The queue overflowed: notices were lost, so one of them may count.
      if (errno == ENOBUFS) {
        counts = true;
        continue;
      }
      return counts;
    }
    if (n == 0) return counts;
    size_t at = 0;
    const auto len = static_cast<size_t>(n);
    while (at + sizeof(nlmsghdr) <= len) {
      nlmsghdr head;
      std::memcpy(&head, buf + at, sizeof(head));
      if (head.nlmsg_len < sizeof(nlmsghdr) || at + head.nlmsg_len > len) break;
      counts = counts || countsAsAddressNotice(std::span<const unsigned char>(buf + at, head.nlmsg_len));
      at += NLMSG_ALIGN(head.nlmsg_len);
    }
  }
}

AddressNotices::Wait AddressNotices::wait(const StopSignal& stop, std::chrono::milliseconds limit) {
  if (fd_ < 0) {
    // Only a whole poll interval counts: a shorter wait (a burst settling)
    // ends quiet.
    if (limit < kPollWithoutSocket) return stop.waitFor(limit) ? Wait::Stopped : Wait::Quiet;
    return stop.waitFor(kPollWithoutSocket) ? Wait::Stopped : Wait::Notice;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (stop.stopped()) return Wait::Stopped;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Wait::Quiet;
    pollfd p{fd_, POLLIN, 0};
    const int r = pollUntilStopped(std::span<pollfd>(&p, 1), left, &stop);
    if (r < 0) {
      // A socket poll cannot wait on: a pause rather than a spin.
      if (stop.waitFor(std::min(left, std::chrono::milliseconds(kPollWithoutSocket)))) return Wait::Stopped;
      continue;
    }
    if (r == 0) continue;
    if (drain()) return Wait::Notice;
    // An error the socket keeps reporting would wake every poll at once:
    // pause as if it could not be polled.
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
      if (stop.waitFor(std::min(left, std::chrono::milliseconds(kPollWithoutSocket)))) return Wait::Stopped;
    }
  }
}

}  // namespace korb
