/*
 * Runs a function in a forked child and brings its text back through a pipe. The parent reads
 * until end of file or the deadline, reaps the child, and turns the first byte into success or
 * failure. inMountNamespace is the same run with an enter step that detaches the mounts.
 */
#include "support/forked.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/strf.h"

namespace korb::testing {

namespace {

// The child's verdict travels before fn's text: one byte, 'E' when enter
// failed (the text is why), 'O' when fn ran.
void writeAll(int fd, const std::string& s) {
  // write may take only part of the text. On an error the nonzero exit code makes the parent
  // report a failure.
  for (size_t done = 0; done < s.size();) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) _exit(4);
    done += static_cast<size_t>(n);
  }
}

}  // namespace

Result<std::string> runForked(const std::function<std::string()>& enter, const std::function<std::string()>& fn,
                              std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return fail("fork failed");
  }
  if (pid == 0) {
    ::close(fds[0]);
    // An empty enter is allowed and counts as success.
    if (std::string why = enter ? enter() : ""; !why.empty()) {
      writeAll(fds[1], "E" + why);
      _exit(0);
    }
    writeAll(fds[1], "O" + fn());
    _exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool timedOut = false;
  for (;;) {
    // Worked out anew each round, so a child that keeps writing cannot stretch the limit.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fds[0], POLLIN, 0};
    int ready = left <= 0 ? 0 : ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      timedOut = true;
      break;
    }
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // Killed before waitpid, which would otherwise last as long as the child does.
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return fail("the child did not finish");
  // Even an empty result arrives as "O", so no output at all means the child gave no verdict.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty()) {
    return fail(Error(strf("the child failed (status %d)", status)));
  }
  if (out[0] == 'E') return fail(Error(out.substr(1)));
  return out.substr(1);
}

Result<std::string> inMountNamespace(const std::function<std::string()>& fn, std::chrono::milliseconds limit) {
  auto enter = []() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return strf("unshare(CLONE_NEWNS): %s", errnoText(errno));
    // A new namespace inherits shared propagation, so without this step mounts made by fn could
    // show up outside.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return strf("making mounts private: %s", errnoText(errno));
    }
    return "";
  };
  return runForked(enter, fn, limit);
}

std::string mountTmpfs(const std::string& dir) {
  if (auto st = makeDirs(dir); !st) return st.error().message();
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64m,mode=0755") != 0) {
    return strf("mount tmpfs on %s: %s", dir, errnoText(errno));
  }
  return "";
}

}  // namespace korb::testing
