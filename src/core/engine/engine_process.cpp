#include "core/engine/engine_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <map>
#include <system_error>

#include "base/command.h"
#include "base/files.h"
#include "base/spawn.h"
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

// Hands the child its input and closes the pipe. A child that exits before
// reading it must not take the service down with SIGPIPE (ignored by the
// service, but not necessarily by every program embedding this code): the
// signal is blocked on this thread and any that is raised is taken back.
void writeInput(int fd, std::string_view input) {
  sigset_t pipeSig, old;
  sigemptyset(&pipeSig);
  sigaddset(&pipeSig, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSig, &old);
  while (!input.empty()) {
    ssize_t n = ::write(fd, input.data(), input.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    input.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  const timespec none{0, 0};
  while (::sigtimedwait(&pipeSig, nullptr, &none) == SIGPIPE) {
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

Result<std::shared_ptr<EngineProcess>> startEngineProcess(const Env& env, EngineCommand cmd, std::string name) {
  std::string path = cmd.path;
  if (path.find('/') == std::string::npos) {
    auto found = env.commands().lookPath(path);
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
      SpawnRequest req;
      req.program = path;
      req.argv.reserve(cmd.args.size() + 1);
      req.argv.push_back(path);
      for (auto& a : cmd.args) req.argv.push_back(std::move(a));
      req.env = dedupEnvironment(cmd.env);
      req.mergeOutput = true;
      req.tiedToService = true;
      req.inputPipe = cmd.input.has_value();
      auto child = spawnChild(req);
      if (!child) {
        started.set_value(fail(child.error()));
        return;
      }
      const pid_t pid = child->pid;
      p->pid_ = pid;
      p->pidFd_ = openPidFd(pid);
      if (child->input >= 0) writeInput(child->input, *cmd.input);
      started.set_value(Status{});
      p->watch(child->output);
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
  recordExit(status);
}

void EngineProcess::recordExit(int status) {
  const Status result = waitResult(status);
  bool expected;
  {
    std::lock_guard lk(mu_);
    waitErr_ = result;
    if (WIFEXITED(status)) exitStatus_ = WEXITSTATUS(status);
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

std::optional<int> EngineProcess::exitStatus() const {
  std::lock_guard lk(mu_);
  return exitStatus_;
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
