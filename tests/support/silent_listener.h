// A TCP port whose connections the kernel completes and nobody answers, as
// a server that takes a connection and never says a word: dials and
// handshakes towards it hang until their own time-out or a stop.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/netns.h"

namespace korb::testing {

class SilentListener {
 public:
  // On 127.0.0.1 of the calling thread's network namespace.
  SilentListener() : SilentListener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), INADDR_LOOPBACK) {}
  // On every address of ns: a socket stays in the namespace it was made in.
  explicit SilentListener(const NetNamespace& ns)
      : SilentListener(ns.onThread([] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }), INADDR_ANY) {}
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  // 0 when the port could not be opened.
  int port() const { return port_; }
  // "127.0.0.1:port"
  std::string loopback() const { return "127.0.0.1:" + std::to_string(port_); }
  // The connections the kernel completed that wait for an accept, which
  // never comes: the dials under way, and those whose dialler has closed
  // (they stay queued).
  size_t connections() const {
    tcp_info info{};
    socklen_t len = sizeof info;
    // For a listening socket the kernel reports its accept queue's length
    // as the unacknowledged count.
    if (fd_ < 0 || ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
    return info.tcpi_unacked;
  }

 private:
  SilentListener(int fd, in_addr_t address) : fd_(fd) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 64) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }

  int fd_ = -1;
  int port_ = 0;
};

}  // namespace korb::testing
