#include "base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/files.h"
#include "base/poll_wait.h"
#include "base/strf.h"

extern char** environ;

namespace korb {

namespace {

struct Pipe {
  int read = -1;
  int write = -1;
};

void closeAll(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

Result<Pipe> openPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error(std::string("pipe: ") + errnoText(errno)));
  return Pipe{fds[0], fds[1]};
}

// Everything above 2 must be gone in a child tied to the service. The
// service opens its own descriptors close-on-exec, but a library or an
// inherited descriptor may not have; keep is the exec-error pipe, which
// closes itself at exec.
void closeStrayDescriptors(int keep, int maxFd) {
#ifdef SYS_close_range
  constexpr unsigned kCloseRangeCloexec = 1u << 2;
  if (::syscall(SYS_close_range, 3u, ~0u, kCloseRangeCloexec) == 0) return;
  unsigned k = static_cast<unsigned>(keep);
  bool low = k == 3 || ::syscall(SYS_close_range, 3u, k - 1, 0u) == 0;
  if (low && ::syscall(SYS_close_range, k + 1, ~0u, 0u) == 0) return;
#endif
  for (int fd = 3; fd < maxFd; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

// fd becomes the child's descriptor target and survives exec, also when it
// already is that descriptor (dup2 onto itself would keep close-on-exec).
void placeAt(int fd, int target) {
  if (fd == target) {
    ::fcntl(target, F_SETFD, 0);
  } else {
    ::dup2(fd, target);
  }
}

int descriptorLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 65536) {
    return static_cast<int>(rl.rlim_cur);
  }
  return 65536;
}

std::chrono::milliseconds leftUntil(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

// The exec-status pipe of a tied child says how its start went: it closes
// at a successful exec, or carries the errno of a failed one. A child that
// says nothing within wait never got to its exec; it is killed and reaped so
// that no half-started copy of the service is left behind.
Status awaitExec(int fd, pid_t pid, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = leftUntil(deadline);
    pollfd p{fd, POLLIN, 0};
    int ready = left.count() > 0 ? pollUntilStopped({&p, 1}, left, nullptr) : 0;
    if (ready == 0 && left.count() > 0) continue;  // a signal, or a slice of the wait
    if (ready <= 0) {
      std::string why = ready < 0 ? "poll: " + errnoText(errno) : strf("not started within %d ms", wait.count());
      ::kill(pid, SIGKILL);
      if (waitChildEnd(pid, std::chrono::steady_clock::now() + std::chrono::seconds(5), nullptr) == ChildWait::Exited) {
        ::waitpid(pid, nullptr, WNOHANG);
      }
      return fail(Error(std::move(why)));
    }
    int execErrno = 0;
    ssize_t got = ::read(fd, &execErrno, sizeof execErrno);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got != static_cast<ssize_t>(sizeof execErrno)) return {};
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(Error(errnoText(execErrno)));
  }
}

}  // namespace

Result<SpawnedChild> spawnChild(const SpawnRequest& req) {
  // Everything the child needs is built before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<char*> argv;
  for (const auto& a : req.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (req.env) {
    for (const auto& e : *req.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char* const* childEnv = req.env ? envp.data() : environ;

  Pipe out, err, in, execErr;
  auto cleanup = [&] {
    closeAll({out.read, out.write, err.read, err.write, in.read, in.write, execErr.read, execErr.write});
  };
  auto open = [&](Pipe& p) -> Status {
    auto made = openPipe();
    if (!made) {
      cleanup();
      return fail(made.error());
    }
    p = *made;
    return {};
  };
  if (auto st = open(out); !st) return fail(st.error());
  if (!req.mergeOutput) {
    if (auto st = open(err); !st) return fail(st.error());
  }
  if (req.inputPipe) {
    if (auto st = open(in); !st) return fail(st.error());
  }
  if (req.tiedToService) {
    if (auto st = open(execErr); !st) return fail(st.error());
  }
  const int maxFd = req.tiedToService ? descriptorLimit() : 0;
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);  // a kill reaches the whole group, helpers included
    if (req.tiedToService || req.diesWithCaller) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) _exit(127);  // the service died before the line above
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);  // the service ignores it; its children must not
    placeAt(out.write, 1);
    placeAt(req.mergeOutput ? out.write : err.write, 2);
    if (in.read >= 0) {
      placeAt(in.read, 0);
    } else {
      int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (devnull >= 0) placeAt(devnull, 0);
    }
    if (req.tiedToService) closeStrayDescriptors(execErr.write, maxFd);
    ::execve(req.program.c_str(), argv.data(), childEnv);
    if (execErr.write >= 0) {
      int e = errno;
      ssize_t w = ::write(execErr.write, &e, sizeof e);
      (void)w;
    }
    _exit(127);
  }
  int forkErr = errno;
  closeAll({out.write, err.write, in.read, execErr.write});
  if (pid < 0) {
    closeAll({out.read, err.read, in.write, execErr.read});
    return fail(Error(strf("fork/exec %s: %s", req.program, errnoText(forkErr))));
  }
  if (execErr.read >= 0) {
    auto started = awaitExec(execErr.read, pid, req.execWait);
    ::close(execErr.read);
    if (!started) {
      closeAll({out.read, err.read, in.write});
      return fail(Error(strf("fork/exec %s: %s", req.program, started.error().message())));
    }
  }
  return SpawnedChild{pid, in.write, out.read, err.read};
}

namespace {

int openProcessFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
#else
  (void)pid;
  return -1;
#endif
}

bool hasEnded(pid_t pid) {
  siginfo_t info{};
  int r;
  while ((r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 && errno == EINTR) {
  }
  // An error (no such child) counts as ended: there is nothing to wait for.
  return r < 0 || info.si_pid != 0;
}

}  // namespace

ChildWait waitChildEnd(pid_t pid, std::chrono::steady_clock::time_point deadline, const StopSignal* stop) {
  using namespace std::chrono_literals;
  int pidFd = openProcessFd(pid);
  auto pause = 1ms;
  for (;;) {
    if (stop && stop->stopped()) {
      if (pidFd >= 0) ::close(pidFd);
      return ChildWait::Stopped;
    }
    if (pidFd < 0 && hasEnded(pid)) return ChildWait::Exited;
    auto left = leftUntil(deadline);
    if (left <= 0ms) {
      if (pidFd >= 0) ::close(pidFd);
      return ChildWait::TimedOut;
    }
    if (pidFd >= 0) {
      pollfd p{pidFd, POLLIN, 0};
      int r = pollUntilStopped({&p, 1}, left, stop);
      if (r > 0) {
        ::close(pidFd);
        return ChildWait::Exited;
      }
      if (r < 0) {  // a descriptor poll cannot watch: look at the child instead
        ::close(pidFd);
        pidFd = -1;
      }
      continue;
    }
    // Short programs end within a few milliseconds; a long one is looked
    // at less often.
    pollUntilStopped({}, std::min<std::chrono::milliseconds>(pause, left), stop);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

Status spawnDetached(const DetachedRequest& req) {
  std::vector<char*> argv;
  for (const auto& a : req.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto execErr = openPipe();
  if (!execErr) return fail(execErr.error());
  const int maxFd = descriptorLimit();
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const int output = req.output >= 0 ? req.output : devnull;

  // fork twice: the middle child starts the session and leaves, so the
  // program is adopted by init and the service has no child to reap later.
  pid_t middle = ::fork();
  if (middle == 0) {
    ::setsid();
    pid_t pid = ::fork();
    if (pid != 0) _exit(pid < 0 ? 1 : 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    if (devnull >= 0) placeAt(devnull, 0);
    if (output >= 0) {
      placeAt(output, 1);
      placeAt(output, 2);
    }
    closeStrayDescriptors(execErr->write, maxFd);
    ::execve(req.program.c_str(), argv.data(), environ);
    int e = errno;
    ssize_t w = ::write(execErr->write, &e, sizeof e);
    (void)w;
    _exit(127);
  }
  int forkErr = errno;
  closeAll({execErr->write, devnull});
  if (middle < 0) {
    ::close(execErr->read);
    return fail(Error(strf("fork/exec %s: %s", req.program, errnoText(forkErr))));
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ::close(execErr->read);
    return fail(Error(strf("fork/exec %s: %s", req.program, errnoText(EAGAIN))));
  }
  // The write end closes at exec (or with the failed child), so this read
  // ends either way.
  int execErrno = 0;
  ssize_t got;
  while ((got = ::read(execErr->read, &execErrno, sizeof execErrno)) < 0 && errno == EINTR) {
  }
  ::close(execErr->read);
  if (got == static_cast<ssize_t>(sizeof execErrno)) {
    return fail(Error(strf("fork/exec %s: %s", req.program, errnoText(execErrno))));
  }
  return {};
}

}  // namespace korb
