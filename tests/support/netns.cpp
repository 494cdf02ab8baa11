#include "support/netns.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/command.h"
#include "base/strf.h"

namespace korb::testing {

namespace {

constexpr auto kCommandTimeout = std::chrono::seconds(10);
constexpr int kInsideTimeoutMs = 30000;

Status runIP(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "ip");
  SystemCommandRunner run;
  Command c;
  c.argv = std::move(argv);
  c.timeout = kCommandTimeout;
  auto r = run.run(c);
  if (!r) return fail(r.error());
  if (!r->ok()) return fail(Error(strf("%s: %s", r->errorText(), r->combined())));
  return {};
}

}  // namespace

NetNamespace::NetNamespace() {
  static std::atomic<int> counter{0};
  // Short enough for interface-like limits, unique across the developers'
  // test runs on one machine.
  name_ = strf("tdlan-%d-%d", static_cast<int>(::getpid()), counter.fetch_add(1));
  if (auto s = runIP({"netns", "add", name_}); !s) {
    error_ = s.error().message();
    return;
  }
  created_ = true;
  if (auto s = ip({"link", "set", "lo", "up"}); !s) error_ = s.error().message();
}

NetNamespace::~NetNamespace() {
  if (created_) (void)runIP({"netns", "del", name_});
}

Status NetNamespace::ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return runIP(argv);
}

std::vector<std::string> NetNamespace::command(const std::vector<std::string>& argv) const {
  std::vector<std::string> out = {SystemCommandRunner().lookPath("ip").value_or("/sbin/ip"), "netns", "exec", name_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

void NetNamespace::enter() const {
  int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "cannot enter network namespace %s\n", name_.c_str());
    std::abort();
  }
  ::close(fd);
}

Result<std::string> NetNamespace::inside(const std::function<std::string()>& fn) const {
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
    int ns = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) _exit(3);
    std::string out = fn();
    for (size_t done = 0; done < out.size();) {
      ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) _exit(4);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kInsideTimeoutMs);
  bool timedOut = false;
  for (;;) {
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
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return fail("the child in the namespace did not finish");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(Error(strf("the child in the namespace failed (status %d)", status)));
  }
  return out;
}

}  // namespace korb::testing
