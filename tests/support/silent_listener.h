// A TCP port whose connections the kernel completes and nobody answers, as
// a server that takes a connection and never says a word: dials and
// handshakes towards it hang until their own time-out or a stop.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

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
    for (int fd : taken_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  // 0 when the port could not be opened.
  int port() const { return port_; }
  // "127.0.0.1:port"
  std::string loopback() const { return "127.0.0.1:" + std::to_string(port_); }
  // The connections the kernel completed: the dials under way, and those
  // whose dialler has closed since. They are taken off the queue here and
  // held open unanswered (counting the queue through TCP_INFO would be
  // shorter, but qemu-user does not pass that option through).
  size_t connections() const {
    for (int fd; fd_ >= 0 && (fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) taken_.push_back(fd);
    return taken_.size();
  }

 private:
  SilentListener(int fd, in_addr_t address) : fd_(fd) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 64) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  mutable std::vector<int> taken_;
};

}  // namespace korb::testing
