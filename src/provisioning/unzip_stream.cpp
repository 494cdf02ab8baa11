/*
 * Runs the external unzip tool as a child process and copies one archive entry from its standard
 * output into a new file, under a byte cap, a deadline and a stop signal. unzipEntryToFile creates
 * the file, spawns the tool and hands both pipes to UnzipPump, whose loop writes the entry's bytes
 * and keeps the end of the error text. Afterwards the child is killed if the run was cut short,
 * then reaped, and its exit becomes the result unless the pump had an error of its own. A failed
 * run removes the file again.
 */
#include "provisioning/unzip_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/command.h"
#include "base/files.h"
#include "base/poll_wait.h"
#include "base/spawn.h"
#include "provisioning/zip_entry.h"

namespace korb {
namespace {

// The tool's complaints are a line or two; a tail is all an error needs.
constexpr size_t kUnzipErrorTail = 16 * 1024;

// A negative pid addresses the process group of that number, so helpers in the tool's group die
// too. The second call reaches the tool itself even if no such group exists.
void killUnzip(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

Status writeUnpacked(int fd, const char* data, size_t n, const std::string& path) {
  // write may take fewer bytes than asked, so the loop moves on by what was accepted. An
  // interrupted call took nothing and is simply repeated.
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail(errorf("写入文件失败: %w", pathError("write", path, errno)));
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Reads the tool's pipes until it closes them or the run must end: what
// ended it early, or nothing.
struct UnzipPump {
  int out = -1;
  int err = -1;
  int file = -1;
  const std::string& name;
  const std::string& path;
  int64_t maxBytes = 0;
  int64_t written = 0;
  std::string errorTail;

  std::optional<Error> run(std::chrono::steady_clock::time_point deadline, const StopSignal* cancel,
                           CommandResult& res) {
    char buf[32 * 1024];
    while (out >= 0 || err >= 0) {
      // Stop and deadline are tested on every pass, so a tool that keeps its pipes busy cannot
      // outrun them. Both come back as nullopt with a flag set in res; only poll, cap and write
      // errors are returned as an Error.
      if (cancel && cancel->stopped()) {
        res.cancelled = true;
        return std::nullopt;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        res.timedOut = true;
        return std::nullopt;
      }
      pollfd fds[2];
      int n = 0;
      if (out >= 0) fds[n++] = {out, POLLIN, 0};
      if (err >= 0) fds[n++] = {err, POLLIN, 0};
      if (pollUntilStopped({fds, static_cast<size_t>(n)}, left, cancel) < 0 && errno != EINTR) {
        return Error(strf("poll: %s", errnoText(errno)));
      }
      for (int k = 0; k < n; ++k) {
        if (!fds[k].revents) continue;
        const bool isOut = fds[k].fd == out;
        ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // End of file and a lasting read error both retire the pipe. Setting its field to -1 takes
        // it out of the next poll, ends the loop once both are gone, and tells the caller not to
        // close it again.
        if (got <= 0) {
          ::close(fds[k].fd);
          (isOut ? out : err) = -1;
          continue;
        }
        if (!isOut) {
          errorTail.append(buf, static_cast<size_t>(got));
          // A read can bring 32 KiB, twice the limit, so the front is cut after appending and the
          // newest 16 KiB remain.
          if (errorTail.size() > kUnzipErrorTail) errorTail.erase(0, errorTail.size() - kUnzipErrorTail);
          continue;
        }
        // Counted before it is written: the file never holds a byte past
        // the cap.
        if (written + got > maxBytes) return unpackCapError(name, maxBytes);
        if (auto st = writeUnpacked(file, buf, static_cast<size_t>(got), path); !st) return st.error();
        written += got;
      }
    }
    return std::nullopt;
  }
};

}  // namespace

Status unzipEntryToFile(const Env& env, const std::string& archive, const std::string& name, const std::string& path,
                        int64_t maxBytes, std::chrono::milliseconds timeout, const StopSignal* cancel,
                        std::string* output) {
  auto exe = env.commands().lookPath("unzip");
  if (!exe) return fail(R"(exec: "unzip": executable file not found in $PATH)");
  ::unlink(path.c_str());
  // With the old name unlinked first, O_EXCL ensures that this call makes the file, and the mode,
  // less the umask, applies because the file is new.
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (file < 0) return fail(errorf("创建文件失败: %w", pathError("open", path, errno)));

  SpawnRequest req;
  req.program = *exe;
  req.argv = {"unzip", "-p", archive, name};
  auto child = spawnChild(req);
  if (!child) {
    ::close(file);
    ::unlink(path.c_str());
    return fail(child.error());
  }
  // With its input closed, a tool that asks a question reads end of file instead of waiting for an
  // answer.
  if (child->input >= 0) ::close(child->input);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  CommandResult res;
  UnzipPump pump{child->output, child->error, file, name, path, maxBytes};
  std::optional<Error> ended = pump.run(deadline, cancel, res);
  for (int fd : {pump.out, pump.err}) {
    if (fd >= 0) ::close(fd);
  }
  if (ended || res.timedOut || res.cancelled) {
    killUnzip(child->pid);
  } else {
    // Closed pipes do not prove that the process has ended, so the wait for its exit runs against
    // what is left of the same deadline.
    switch (waitChildEnd(child->pid, deadline, cancel)) {
      case ChildWait::Exited:
        break;
      case ChildWait::TimedOut:
        res.timedOut = true;
        killUnzip(child->pid);
        break;
      case ChildWait::Stopped:
        res.cancelled = true;
        killUnzip(child->pid);
        break;
    }
  }
  int status = 0;
  // Reached on every path after a successful spawn, killed or not, so no zombie stays behind.
  while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);

  // The pump's own error goes first: after a kill the status would only tell of the signal, not of
  // the cap or write failure behind it.
  Status st = ended ? Status(fail(*ended)) : res.status();
  // close can report a write error that was delayed until now. It turns a success into a failure
  // but does not replace an earlier error.
  if (::close(file) != 0 && st) st = fail(errorf("写入文件失败: %w", pathError("close", path, errno)));
  if (output) *output = std::move(pump.errorTail);
  if (!st) ::unlink(path.c_str());
  return st;
}

}  // namespace korb
