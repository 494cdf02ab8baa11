/*
 * Takes an exclusive record lock on a file inside the directory and keeps it while the returned
 * object holds the descriptor open. Such locks belong to the process and go when it closes any
 * descriptor of that file, so no other code in the process may open and close it.
 */
#include "base/dir_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/files.h"

namespace korb {

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

namespace {

struct flock wholeFile(short type) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  // Length 0 means up to the end of the file, so an empty file can be locked too.
  l.l_len = 0;
  return l;
}

}  // namespace

Result<DirectoryLock> lockDirectory(const std::string& dir) {
  if (auto made = makeDirs(dir, 0755); !made) return fail(made.error());
  const std::string path = dir + "/" + kDirectoryLockName;
  // A record lock rather than flock(): the kernel can name the process that
  // holds it. Close-on-exec keeps engines and scripts from carrying it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(pathError("open", path, errno));
  struct flock want = wholeFile(F_WRLCK);
  if (::fcntl(fd, F_SETLK, &want) == 0) return DirectoryLock(fd);
  const int err = errno;
  if (err != EACCES && err != EAGAIN) {
    ::close(fd);
    return fail(pathError("lock", path, err));
  }
  DirectoryHeld held;
  struct flock probe = wholeFile(F_WRLCK);
  // The holder may have let go since the failed attempt; l_type is then F_UNLCK and pid stays 0.
  if (::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) held.pid = probe.l_pid;
  ::close(fd);
  return fail(Error(strf("%s: 已被进程 %d 锁定", path, static_cast<int>(held.pid))).withDetail(held));
}

}  // namespace korb
