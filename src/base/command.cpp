/*
 * Runs an outside program under a time limit and collects what it prints. run finds the program
 * with lookPath, starts it, then feeds its input and drains both output pipes in one poll loop, so
 * that a full pipe on one side does not stall the other. When the output pipes are closed, or the
 * run is cut short, reapBy fetches the wait status. Deadline and cancel signal govern both phases,
 * and the flags set in CommandResult tell reapBy whether the group was already killed.
 */
#include "base/command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/poll_wait.h"
#include "base/spawn.h"

extern char** environ;

namespace korb {

std::string signalName(int sig) {
  switch (sig) {
    case SIGKILL:
      return "killed";
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGHUP:
      return "hangup";
    case SIGQUIT:
      return "quit";
    case SIGABRT:
      return "aborted";
    case SIGSEGV:
      return "segmentation fault";
    case SIGPIPE:
      return "broken pipe";
    case SIGBUS:
      return "bus error";
    case SIGILL:
      return "illegal instruction";
    case SIGFPE:
      return "floating point exception";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    default:
      return fmt::format("signal {}", sig);
  }
}

std::string CommandResult::errorText() const {
  // The flags come first: a program killed at the deadline also carries a signal, or may have
  // exited with 0 just before the kill.
  if (timedOut || cancelled) return "signal: killed";
  if (signal != 0) return "signal: " + signalName(signal);
  if (exitCode != 0) return fmt::format("exit status {}", exitCode);
  return "";
}

Status CommandResult::status() const {
  if (ok()) return {};
  return fail(Error(errorText()));
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

namespace {

void appendCapped(std::string& s, const char* data, size_t n, size_t cap) {
  s.append(data, n);
  // With cap 10, 8 bytes held and 5 arriving, 13 are joined and the first 3 erased.
  if (s.size() > cap) s.erase(0, s.size() - cap);  // keep the tail: errors come last
}

// The negative pid addresses the process group, so helpers the program started in it go too; the
// second call reaches the program itself even if no group bears its pid.
void killGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// Reaps pid and gives its wait status. A program that closed its pipes but
// runs on is waited for only until the deadline or the cancel; then its
// group is killed and the reap that follows is immediate.
int reapBy(pid_t pid, std::chrono::steady_clock::time_point deadline, const StopSignal* cancel, CommandResult& res) {
  // A flag already set means run has killed the group, so the wait for a natural end is skipped.
  if (!res.timedOut && !res.cancelled) {
    switch (waitChildEnd(pid, deadline, cancel)) {
      case ChildWait::Exited:
        break;
      case ChildWait::TimedOut:
        res.timedOut = true;
        killGroup(pid);
        break;
      case ChildWait::Stopped:
        res.cancelled = true;
        killGroup(pid);
        break;
    }
  }
  int status = 0;
  // Tries again when a signal handler interrupts the wait; otherwise the status would be lost and
  // the child left a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::optional<std::string> SystemCommandRunner::lookPath(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    return isExecutableFile(name) ? std::optional(name) : std::nullopt;
  }
  const char* p = std::getenv("PATH");
  std::string path = p ? p : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
  // The test is <= so that a trailing colon counts: "/bin:" has size 5, start becomes 5 after
  // "/bin", and the empty entry there is searched as the current directory.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    if (isExecutableFile(cand)) return cand;
    start = end + 1;
  }
  return std::nullopt;
}

Result<CommandResult> SystemCommandRunner::run(const Command& cmd) {
  if (cmd.argv.empty()) return fail("exec: no command");
  // A program that never ends would hold its caller for ever.
  if (cmd.timeout.count() <= 0) return fail(Error(fmt::format("exec: \"{}\": no time-out given", cmd.argv[0])));
  auto exe = lookPath(cmd.argv[0]);
  if (!exe) {
    if (cmd.argv[0].find('/') != std::string::npos) {
      return fail(Error(fmt::format("fork/exec {}: no such file or directory", cmd.argv[0])));
    }
    return fail(Error(fmt::format("exec: \"{}\": executable file not found in $PATH", cmd.argv[0])));
  }

  SpawnRequest req;
  req.program = *exe;
  req.argv = cmd.argv;
  req.env = cmd.env;
  req.inputPipe = cmd.input.has_value();
  req.diesWithCaller = cmd.diesWithService;
  auto child = spawnChild(req);
  if (!child) return fail(child.error());
  const pid_t pid = child->pid;

  CommandResult res;
  std::string_view input = cmd.input ? std::string_view(*cmd.input) : std::string_view();
  int inFd = child->input;
  // Closing at once gives the program end of file; in the loop there would be nothing to write.
  if (inFd >= 0 && input.empty()) {
    ::close(inFd);
    inFd = -1;
  }
  // A blocking write could hang on a full pipe while the program itself waits for its output to be
  // read.
  if (inFd >= 0) ::fcntl(inFd, F_SETFL, O_NONBLOCK);

  auto deadline = std::chrono::steady_clock::now() + cmd.timeout;
  int outFd = child->output, errFd = child->error;
  char buf[8192];
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    // Checked before the deadline, so a run that meets both here counts as cancelled.
    if (cmd.cancel && cmd.cancel->stopped()) {
      res.cancelled = true;
      killGroup(pid);
      break;
    }
    // The cast truncates: 0.9 ms left becomes 0 and counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timedOut = true;
      killGroup(pid);
      break;
    }
    int r = pollUntilStopped({fds, static_cast<size_t>(n)}, left, cmd.cancel);
    if (r < 0) break;
    for (int k = 0; k < n; ++k) {
      // Hang-up and error bits count too; the read or write below then reports the end.
      if (!fds[k].revents) continue;
      int fd = fds[k].fd;
      if (fd == inFd) {
        ssize_t w = ::write(fd, input.data(), input.size());
        if (w > 0) input.remove_prefix(static_cast<size_t>(w));
        // A failed write only drops the rest of the input; the loop goes on collecting output.
        if (w < 0 && errno != EAGAIN && errno != EINTR) input = {};
        if (input.empty()) {
          ::close(inFd);
          inFd = -1;
        }
        continue;
      }
      ssize_t got = ::read(fd, buf, sizeof buf);
      // Streamed output bypasses outputLimit and leaves out empty; standard error is still
      // collected.
      if (got > 0 && fd == outFd && cmd.onOutput) {
        cmd.onOutput(std::string_view(buf, static_cast<size_t>(got)));
      } else if (got > 0) {
        appendCapped(fd == outFd ? res.out : res.err, buf, static_cast<size_t>(got), cmd.outputLimit);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fd);
        (fd == outFd ? outFd : errFd) = -1;
      }
    }
  }
  for (int fd : {outFd, errFd, inFd}) {
    if (fd >= 0) ::close(fd);
  }
  int status = reapBy(pid, deadline, cmd.cancel, res);
  if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  }
  return res;
}

}  // namespace korb
