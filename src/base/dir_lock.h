// One service per data directory: a process that holds the lock is the only
// one that reads and writes the directory's files. Two services on one
// directory would each keep their own copy of the owner's data in memory and
// overwrite each other's saves, so a second start has to stop before it reads
// or writes anything.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace korb {

// Who holds a directory's lock when it is not ours to take.
struct DirectoryHeld {
  pid_t pid = 0;  // 0 when the holder's process cannot be told
};

// An exclusive lock on a directory for as long as the object lives. The
// kernel drops it with the process, so a service that was killed never
// blocks the next start.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  ~DirectoryLock();
  DirectoryLock(DirectoryLock&& other) noexcept;
  DirectoryLock& operator=(DirectoryLock&& other) noexcept;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  friend Result<DirectoryLock> lockDirectory(const std::string& dir);
  explicit DirectoryLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The lock file inside a directory; it stays empty, so taking the lock never
// writes to flash after the first start.
inline constexpr const char* kDirectoryLockName = ".tandu-proxy.lock";

// Takes the lock without waiting, creating the directory and its lock file
// when missing. When another process holds it, the error carries a
// DirectoryHeld detail naming that process.
Result<DirectoryLock> lockDirectory(const std::string& dir);

}  // namespace korb
