#include "base/clock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#if __has_include(<sys/eventfd.h>)
#include <sys/eventfd.h>
#define TANDU_HAVE_EVENTFD 1
#endif

namespace korb {

Clock& systemClock() {
  static SystemClock c;
  return c;
}

namespace {

// Makes the descriptor readable for good. The eventfd counter (or the pipe)
// is never drained, so every poll after this sees it ready.
void signalFd(int fd) {
  if (fd < 0) return;
  const uint64_t one = 1;
  ssize_t w;
  do {
    w = ::write(fd, &one, sizeof one);
  } while (w < 0 && errno == EINTR);
}

}  // namespace

StopSignal::~StopSignal() {
  if (readFd_ >= 0) ::close(readFd_);
  if (writeFd_ >= 0 && writeFd_ != readFd_) ::close(writeFd_);
}

void StopSignal::stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    signalFd(writeFd_);
    // Under the lock: a follower's link, which unhooks it, waits for it, so
    // no follower goes away meanwhile.
    for (StopSignal* f : followers_) f->stop();
  }
  cv_.notify_all();
}

StopLink::StopLink(const StopSignal& leader, StopSignal& follower) : leader_(leader), follower_(follower) {
  {
    std::lock_guard lk(leader_.mu_);
    if (!leader_.stopped_) {
      leader_.followers_.push_back(&follower_);
      return;
    }
  }
  follower_.stop();
}

StopLink::~StopLink() {
  std::lock_guard lk(leader_.mu_);
  std::erase(leader_.followers_, &follower_);
}

int StopSignal::pollFd() const {
  std::lock_guard lk(mu_);
  if (fdTried_) return readFd_;
  fdTried_ = true;
#ifdef TANDU_HAVE_EVENTFD
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd >= 0) {
    readFd_ = writeFd_ = fd;
  }
#endif
  if (readFd_ < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      readFd_ = fds[0];
      writeFd_ = fds[1];
    }
  }
  if (stopped_) signalFd(writeFd_);
  return readFd_;
}

}  // namespace korb
