// The engines listen on fixed loopback ports (the internal HTTP inbound on
// 127.0.0.1:10810, the statistics API on 127.0.0.1:10085). CTest runs test
// binaries in parallel, and other checkouts may run theirs on the same
// machine, so every test that starts an engine on them holds this exclusive
// lock for its duration.
//
// The lock is a name in the abstract Unix socket space: nothing on disk to
// leave behind or to be planted by someone else, released by the kernel when
// the holder dies, and scoped to the network namespace exactly as the ports
// are. The holder listens on the name and never accepts; a waiter connects
// and sleeps until the holder's socket closes, then tries again.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>

namespace korb::testing {

inline constexpr const char* kEnginePortLockName = "tandu-test-engine-ports";

// name's address in the abstract Unix socket space: a leading NUL byte puts
// it there. A name too long for the address is cut.
struct AbstractSocketName {
  explicit AbstractSocketName(const std::string& name) {
    addr.sun_family = AF_UNIX;
    const size_t n = std::min(name.size(), sizeof addr.sun_path - 1);
    std::memcpy(addr.sun_path + 1, name.data(), n);
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }

  sockaddr_un addr{};
  socklen_t len = 0;
};

class EnginePortLock {
 public:
  explicit EnginePortLock(const std::string& name = kEnginePortLockName) : name_(name) {
    const auto end = std::chrono::steady_clock::now() + kLongestWait;
    for (;;) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd_ < 0) throw std::runtime_error("cannot make the lock socket: " + std::string(std::strerror(errno)));
      if (::bind(fd_, name_.sa(), name_.len) == 0 && ::listen(fd_, SOMAXCONN) == 0) return;
      const int err = errno;
      ::close(fd_);
      fd_ = -1;
      if (err != EADDRINUSE) throw std::runtime_error("cannot take the lock " + name + ": " + std::strerror(err));
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) throw std::runtime_error("the lock " + name + " was held too long by another test");
      waitForRelease(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
    }
  }
  ~EnginePortLock() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock and wakes the waiters
  }
  EnginePortLock(const EnginePortLock&) = delete;
  EnginePortLock& operator=(const EnginePortLock&) = delete;

 private:
  // Longer than any test holds it: CTest ends a test after five minutes.
  static constexpr std::chrono::minutes kLongestWait{10};

  // Returns once the holder seen now has let go (or is gone already), or
  // when limit has passed.
  void waitForRelease(std::chrono::milliseconds limit) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::connect(fd, name_.sa(), name_.len) == 0) {
      // The holder never writes: the socket turns readable at its close.
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, static_cast<int>(limit.count())) < 0 && errno == EINTR) {
      }
    } else {
      // Between the holder's bind and listen, or just after its close:
      // the next attempt comes a moment later.
      ::usleep(1000);
    }
    ::close(fd);
  }

  AbstractSocketName name_;
  int fd_ = -1;
};

}  // namespace korb::testing
