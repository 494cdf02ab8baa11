#include "core/engine/engine_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <map>
#include <system_error>

#include "base/command.h"
#include "base/files.h"
#include "core/system/logger.h"

namespace korb {

// ---- LogTail

size_t LogTail::Write(std::string_view bytes) {
  std::lock_guard lk(mu_);
  if (bytes.size() >= kCapacity) {
    data_.assign(bytes.substr(bytes.size() - kCapacity));
    return bytes.size();
  }
  if (data_.size() + bytes.size() > kCapacity) data_.erase(0, data_.size() + bytes.size() - kCapacity);
  data_.append(bytes);
  return bytes.size();
}

std::string LogTail::String() const {
  std::lock_guard lk(mu_);
  return data_;
}

// ---- ExitSlot

void ExitSlot::put(Status result) {
  {
    std::lock_guard lk(mu_);
    if (value_) return;
    value_ = std::move(result);
  }
  cv_.notify_all();
}

std::optional<Status> ExitSlot::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, deadline, [this] { return value_.has_value(); });
  return value_;
}

// ---- environment

std::vector<std::string> dedupEnvironment(const std::vector<std::string>& env) {
  auto keyOf = [](const std::string& e) { return std::string_view(e).substr(0, e.find('=')); };
  auto valueEmpty = [](const std::string& e) {
    size_t eq = e.find('=');
    return eq == std::string::npos || eq + 1 == e.size();
  };
  std::map<std::string_view, size_t> winner;
  for (size_t i = 0; i < env.size(); ++i) {
    auto [it, fresh] = winner.try_emplace(keyOf(env[i]), i);
    if (!fresh && !(valueEmpty(env[i]) && !valueEmpty(env[it->second]))) it->second = i;
  }
  std::vector<std::string> out;
  out.reserve(winner.size());
  for (size_t i = 0; i < env.size(); ++i) {
    if (winner[keyOf(env[i])] == i) out.push_back(env[i]);
  }
  return out;
}

// ---- process

namespace {

int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd >= 0 ? static_cast<int>(fd) : -1;
#else
  (void)pid;
  return -1;
#endif
}

// Everything above 2 must be gone in the engine. The service opens its own
// descriptors close-on-exec, but a library or an inherited descriptor may not
// have; keep is the exec-error pipe, which closes itself at exec.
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

// Go's wait error text for a status from waitpid.
Status waitResult(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return fail(strf("exit status %d", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return fail(text);
  }
  return fail(strf("wait status %d", status));
}

}  // namespace

Result<std::shared_ptr<EngineProcess>> startEngineProcess(EngineCommand cmd, std::string name) {
  std::string path = cmd.path;
  if (path.find('/') == std::string::npos) {
    auto found = commands().lookPath(path);
    if (!found) return fail(strf("exec: %q: executable file not found in $PATH", path));
    path = *found;
  }

  std::shared_ptr<EngineProcess> proc(new EngineProcess());
  proc->name_ = std::move(name);
  proc->output_ = cmd.output;
  proc->reportUnexpectedExit_ = cmd.reportUnexpectedExit;

  // The thread that forks the engine is the one that waits for it: the
  // kernel's parent-death signal follows the forking thread, so a start from
  // a short-lived task must not take the engine down when that task ends.
  std::promise<Status> started;
  auto startedResult = started.get_future();
  try {
    proc->waiter_ = std::thread([p = proc.get(), path, cmd = std::move(cmd), started = std::move(started)]() mutable {
      std::vector<std::string> env = dedupEnvironment(cmd.env);
      std::vector<char*> argv{path.data()};
      for (auto& a : cmd.args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);

      int outPipe[2], errPipe[2];
      if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        started.set_value(fail(std::string("pipe: ") + errnoText(errno)));
        return;
      }
      if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        started.set_value(fail(std::string("pipe: ") + errnoText(e)));
        return;
      }
      struct rlimit rl {};
      int maxFd = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 65536
                      ? static_cast<int>(rl.rlim_cur)
                      : 65536;
      pid_t parent = ::getpid();

      pid_t pid = ::fork();
      if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) _exit(127);  // the service died before the line above
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        int out = outPipe[1];
        for (int target : {1, 2}) {
          if (out == target) {
            ::fcntl(target, F_SETFD, 0);
          } else {
            ::dup2(out, target);
          }
        }
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull > 0) {
          ::dup2(devnull, 0);
        } else if (devnull == 0) {
          ::fcntl(0, F_SETFD, 0);
        }
        closeStrayDescriptors(errPipe[1], maxFd);
        ::execve(path.c_str(), argv.data(), envp.data());
        int e = errno;
        ssize_t w = ::write(errPipe[1], &e, sizeof e);
        (void)w;
        _exit(127);
      }
      int forkErr = errno;
      ::close(outPipe[1]);
      ::close(errPipe[1]);
      if (pid < 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        started.set_value(fail(strf("fork/exec %s: %s", path, errnoText(forkErr))));
        return;
      }
      int execErr = 0;
      ssize_t got;
      while ((got = ::read(errPipe[0], &execErr, sizeof execErr)) < 0 && errno == EINTR) {
      }
      ::close(errPipe[0]);
      if (got == static_cast<ssize_t>(sizeof execErr)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ::close(outPipe[0]);
        started.set_value(fail(strf("fork/exec %s: %s", path, errnoText(execErr))));
        return;
      }
      p->pid_ = pid;
      p->pidFd_ = openPidFd(pid);
      started.set_value(Status{});
      p->watch(outPipe[0]);
    });
  } catch (const std::system_error& e) {
    return fail(strf("fork/exec %s: %s", path, errnoText(e.code().value())));
  }

  Status st = startedResult.get();
  if (!st) {
    proc->waiter_.join();
    return fail(st.error());
  }
  return proc;
}

void EngineProcess::watch(int outFd) {
  char buf[16384];
  int status = 0;
  for (bool reaped = false; !reaped;) {
    pollfd fds[2];
    nfds_t n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (pidFd_ >= 0) fds[n++] = {pidFd_, POLLIN, 0};
    // Without a process descriptor the exit is looked for four times a second.
    int r = ::poll(fds, n, pidFd_ >= 0 ? -1 : 250);
    if (r < 0 && errno != EINTR) {
      // Not expected; rather than spin, look for the exit at the slow pace.
      if (pidFd_ >= 0) ::close(pidFd_);
      pidFd_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      r = 0;
    }
    if (outFd >= 0 && r > 0 && fds[0].revents) {
      ssize_t got = ::read(outFd, buf, sizeof buf);
      if (got > 0) {
        if (output_) output_->Write(std::string_view(buf, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(outFd);
        outFd = -1;
      }
    }
    bool pidReady = pidFd_ < 0 || (r > 0 && fds[n - 1].fd == pidFd_ && fds[n - 1].revents);
    if (!pidReady) continue;
    std::lock_guard lk(mu_);
    pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == pid_ || (w < 0 && errno == ECHILD)) reaped = reaped_ = true;
  }
  // The process is gone, so whatever it wrote is already in the pipe: take
  // all of it before the exit is reported. A helper that inherited the pipe
  // and lives on must not hold the report back, hence no blocking read.
  if (outFd >= 0) {
    ::fcntl(outFd, F_SETFL, ::fcntl(outFd, F_GETFL) | O_NONBLOCK);
    for (;;) {
      ssize_t got = ::read(outFd, buf, sizeof buf);
      if (got > 0) {
        if (output_) output_->Write(std::string_view(buf, static_cast<size_t>(got)));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      break;
    }
    ::close(outFd);
  }
  recordExit(waitResult(status));
}

void EngineProcess::recordExit(Status result) {
  bool expected;
  {
    std::lock_guard lk(mu_);
    waitErr_ = result;
    expected = expected_;
    exited_ = true;
  }
  exitedCv_.notify_all();
  done_.put(result);
  if (!expected && reportUnexpectedExit_) KLOG("[%s] 内核意外退出 PID=%d: %s", name_, pid_, exitReason());
}

std::string EngineProcess::exitReason() const {
  std::lock_guard lk(mu_);
  if (!exited_) return "";
  if (waitErr_ && !*waitErr_) return strf("内核意外退出: %v", waitErr_->error());
  return "内核意外退出: exit code 0";
}

bool EngineProcess::isRunning() const {
  std::lock_guard lk(mu_);
  return !exited_;
}

void EngineProcess::stop() {
  {
    std::lock_guard lk(mu_);
    expected_ = true;
    // Until the waiter reaps it the PID (and so the group ID) cannot belong to
    // anyone else; after that no signal is sent.
    if (!reaped_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
    }
  }
  if (!waitExited(std::chrono::seconds(3))) KLOG("[Core] 等待内核 PID=%d 退出超时", pid_);
}

bool EngineProcess::waitExited(std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return exitedCv_.wait_for(lk, limit, [this] { return exited_; });
}

EngineProcess::~EngineProcess() {
  if (waiter_.joinable()) {
    {
      std::lock_guard lk(mu_);
      if (!reaped_ && pid_ > 0) {
        expected_ = true;
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
      }
    }
    waiter_.join();
  }
  if (pidFd_ >= 0) ::close(pidFd_);
}

std::string exitReason(const std::shared_ptr<EngineProcess>& p) { return p ? p->exitReason() : std::string(); }
bool isRunning(const std::shared_ptr<EngineProcess>& p) { return p && p->isRunning(); }
void stop(const std::shared_ptr<EngineProcess>& p) {
  if (p) p->stop();
}

}  // namespace korb
