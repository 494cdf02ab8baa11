/*
 * Forks a process that connects to a listener, and provides that listener and a plain client
 * socket too. Two pipes join the test and the holder: ready brings back one Report when the
 * connection stands or a step failed, and hold keeps the process alive until its write end closes.
 * The constructor returns only after the report, end of file or a timeout, so the accessors have
 * their final values from then on.
 */
#include "support/connecting_child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace korb::testing {
namespace {

// Tries IPv4, then IPv6, and returns the length that bind and connect need, or 0 when host is
// neither. Names are not resolved.
socklen_t socketAddress(const std::string& host, int port, sockaddr_storage& to) {
  to = {};
  if (auto* in = reinterpret_cast<sockaddr_in*>(&to); ::inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    return sizeof(sockaddr_in);
  }
  if (auto* in6 = reinterpret_cast<sockaddr_in6*>(&to); ::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    return sizeof(sockaddr_in6);
  }
  return 0;
}

// The order matches kSteps in the constructor, which is indexed by these values.
enum Step : int { kConnected, kDescriptorsFailed, kMarkRefused, kSocketFailed, kConnectFailed };

// Small enough for a pipe to take in one atomic write, so the parent reads a whole report or none.
struct Report {
  pid_t pid;
  int step;
  int err;
  uint64_t inode;
};

// Runs in the forked process: only system calls, as after a fork of a
// process with threads.
[[noreturn]] void connectAndHold(const ConnectingChildOptions& o, const sockaddr_storage& to, socklen_t toLength,
                                 int ready, int hold) {
  Report r{::getpid(), kConnected, 0, 0};
  auto report = [&](int step) {
    r.step = step;
    // Saved before write can change errno.
    r.err = errno;
    (void)!::write(ready, &r, sizeof r);
  };
  if (o.moreDescriptors > 0) {
    // The extra 64 leave room for descriptors open already, the pipes and the socket: 1000 more
    // asks for a limit of 1064.
    const rlim_t want = static_cast<rlim_t>(o.moreDescriptors) + 64;
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < want) {
      lim.rlim_cur = want;
      if (lim.rlim_max < want) lim.rlim_max = want;
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        report(kDescriptorsFailed);
        ::_exit(1);
      }
    }
    const int null = ::open("/dev/null", O_RDONLY);
    // Starts at 1 because the open above counts as the first: 3 gives one open and two copies.
    for (int i = 1; i < o.moreDescriptors; ++i) {
      if (null < 0 || ::dup(null) < 0) {
        report(kDescriptorsFailed);
        ::_exit(1);
      }
    }
  }
  const int s = ::socket(to.ss_family, SOCK_STREAM, 0);
  if (s < 0) {
    report(kSocketFailed);
    ::_exit(1);
  }
  // Set before connect, so that the handshake packets already carry the mark.
  if (o.mark != 0 && ::setsockopt(s, SOL_SOCKET, SO_MARK, &o.mark, sizeof o.mark) != 0) {
    report(kMarkRefused);
    ::_exit(1);
  }
  if (::connect(s, reinterpret_cast<const sockaddr*>(&to), toLength) != 0) {
    report(kConnectFailed);
    ::_exit(1);
  }
  struct stat st {};
  if (::fstat(s, &st) == 0) r.inode = st.st_ino;
  report(kConnected);
  // Until the test lets go (or is gone: every copy of the other end closed).
  char byte;
  while (::read(hold, &byte, 1) < 0 && errno == EINTR) {
  }
  ::_exit(0);
}

}  // namespace

ConnectingChild::ConnectingChild(const ConnectingChildOptions& o) {
  sockaddr_storage to{};
  const socklen_t toLength = socketAddress(o.host, o.port, to);
  if (toLength == 0) {
    error_ = "not an address: " + o.host;
    return;
  }
  int ready[2], hold[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    error_ = "pipe: " + errnoText(errno);
    return;
  }
  if (::pipe2(hold, O_CLOEXEC) != 0) {
    error_ = "pipe: " + errnoText(errno);
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  child_ = ::fork();
  if (child_ == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    // No parent-death signal: it follows the thread that forks, which may
    // end long before the test does. The hold pipe ends the process once
    // the test is gone.
    if (o.orphan) {
      // The process in the middle exits at once, so the one that goes on loses its parent and is
      // adopted elsewhere. A failed second fork writes no report, which the test sees as end of
      // file.
      const pid_t g = ::fork();
      if (g != 0) ::_exit(g < 0 ? 1 : 0);
    }
    connectAndHold(o, to, toLength, ready[1], hold[0]);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  // Stored before the checks below, so the destructor closes it on every later failure.
  hold_ = hold[1];
  if (child_ < 0) {
    error_ = "fork: " + errnoText(errno);
    ::close(ready[0]);
    return;
  }
  Report r{-1, kConnectFailed, 0, 0};
  pollfd p{ready[0], POLLIN, 0};
  ssize_t n = 0;
  // Waits up to 20 s. A child that died without reporting closes the pipe, so read gives 0 and the
  // size check below fails.
  if (::poll(&p, 1, 20000) == 1) n = ::read(ready[0], &r, sizeof r);
  ::close(ready[0]);
  if (o.orphan) {
    (void)::waitpid(child_, nullptr, 0);
    // Already reaped, so the destructor must not wait for this pid again.
    child_ = -1;
  }
  if (n != static_cast<ssize_t>(sizeof r)) {
    error_ = "the connecting process did not report";
    return;
  }
  static const char* const kSteps[] = {"connected", "more descriptors", "SO_MARK", "socket", "connect"};
  if (r.step != kConnected) {
    error_ = std::string(r.step > 0 && r.step <= kConnectFailed ? kSteps[r.step] : "report") + ": " + errnoText(r.err);
    markRefused_ = r.step == kMarkRefused;
    return;  // the holder has ended
  }
  holder_ = r.pid;
  inode_ = r.inode;
}

ConnectingChild::~ConnectingChild() {
  // The order matters: closing hold_ before waitpid lets a child that connected too late to report
  // read end of file and exit, where waiting first could block for good.
  if (holder_ > 0) ::kill(holder_, SIGKILL);
  if (hold_ >= 0) ::close(hold_);
  if (child_ > 0) (void)::waitpid(child_, nullptr, 0);
}

TcpListener::TcpListener(const std::string& host) {
  sockaddr_storage at{};
  // Port 0 lets the kernel choose; getsockname below reads the choice back. On failure port_ stays
  // 0, so ok() is false.
  socklen_t len = socketAddress(host, 0, at);
  if (len == 0) return;
  fd_ = ::socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  const int off = 0;
  // Must come before bind; with it off, "::" takes IPv4 connections as well.
  if (at.ss_family == AF_INET6) (void)::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    return;
  }
  port_ = ntohs(at.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&at)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&at)->sin6_port);
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

// The caller owns the returned descriptor.
int TcpListener::accept() const {
  pollfd p{fd_, POLLIN, 0};
  if (fd_ < 0 || ::poll(&p, 1, 20000) != 1) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

int connectTo(const std::string& host, int port) {
  sockaddr_storage to{};
  const socklen_t len = socketAddress(host, port, to);
  if (len == 0) return -1;
  const int s = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&to), len) == 0) return s;
  if (s >= 0) ::close(s);
  return -1;
}

}  // namespace korb::testing
