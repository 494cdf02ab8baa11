// The engines listen on fixed loopback ports (the internal HTTP inbound on
// 127.0.0.1:10810, the statistics API on 127.0.0.1:10085). CTest runs test
// binaries in parallel, so every test that starts an engine on them holds
// this exclusive lock for its duration.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace korb::testing {

inline constexpr const char* kEnginePortLockPath = "/tmp/tandu-test-port-10810.lock";

class EnginePortLock {
 public:
  explicit EnginePortLock(const std::string& path = kEnginePortLockPath) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) throw std::runtime_error("cannot lock " + path);
    }
  }
  ~EnginePortLock() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  }
  EnginePortLock(const EnginePortLock&) = delete;
  EnginePortLock& operator=(const EnginePortLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace korb::testing
