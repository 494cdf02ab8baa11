#include "support/child_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.h"
#include "core/system/port_probe.h"
#include "support/port_lock.h"
#include "support/wait_until.h"

extern char** environ;

namespace korb::testing {

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void ChildProcess::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         const std::string& outputDir) {
  reaped_ = false;
  status_ = 0;
  outPath_ = outputDir + "/child.stdout";
  errPath_ = outputDir + "/child.stderr";
  std::map<std::string, std::string> merged;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (auto& s : argCopy) args.push_back(s.data());
  args.push_back(nullptr);

  int outFd = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int errFd = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (outFd < 0 || errFd < 0) throw std::runtime_error("cannot create output files");
  pid_ = ::fork();
  if (pid_ == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    ::execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  ::close(outFd);
  ::close(errFd);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

void ChildProcess::signal(int sig) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  // Reaped by an earlier wait: its status stands.
  if (reaped_) return status_;
  waitUntil(
      [this] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        reaped_ = true;
        status_ = status;
        return true;
      },
      timeout);
  if (!reaped_) return std::nullopt;
  return status_;
}

std::string ChildProcess::stdoutText() const {
  auto r = readFile(outPath_);
  return r ? *r : "";
}

std::string ChildProcess::stderrText() const {
  auto r = readFile(errPath_);
  return r ? *r : "";
}

bool ChildProcess::waitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return stderrText().find(text) != std::string::npos; }, timeout);
}

bool waitProcessGone(pid_t pid, std::chrono::milliseconds limit) {
  return waitUntil(
      [pid] {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string s((std::istreambuf_iterator<char>(stat)), {});
        return s.find(") Z ") != std::string::npos;
      },
      limit);
}

namespace {

// A port handed out stays claimed for the rest of this process by a name in
// the abstract Unix socket space, which every test process on the machine
// (and the stand-in engines' own picks) asks first. A port is often free
// for a while after it is handed out: an engine binds its controller only
// once it runs, and between two runs it binds nothing. Another ask, here or
// in a test running beside this one, must not pick it meanwhile and listen
// on it: the engine would find its port taken, or its readiness check would
// meet the other listener. The kernel drops the names with the process, and
// a name is scoped to the network namespace as the port is.
bool claimPort(int64_t port) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const AbstractSocketName name("tandu-test-port-" + std::to_string(port));
  if (::bind(fd, name.sa(), name.len) != 0) {
    ::close(fd);
    return false;
  }
  static std::mutex mu;
  static std::vector<int> held;
  std::lock_guard lk(mu);
  held.push_back(fd);
  return true;
}

bool portFreeAndClaimed(int64_t port) { return tcpLoopbackPortFree(port) && claimPort(port); }

// count ports in a row, free now on loopback, from below the ephemeral
// range when the machine has one high enough.
int freePortRun(int count) {
  // The kernel hands out odd ports to bind() and even ones to connect(), so
  // next to a port bind() picked sits one that outgoing connections use and
  // leave in TIME_WAIT: on a machine busy with tests such ports are rarely
  // free for long, and a port bind() picked a moment ago may be another
  // test's connection by the time the engine binds it. Ports below the
  // ephemeral range are never taken by connections.
  static const PortSpan ephemeral = ephemeralPorts("/proc/sys/net/ipv4/ip_local_port_range");
  PortSpan span = portsBelowEphemeral(ephemeral, count);
  if (span.empty()) span = {20000, 64000};
  if (const int port = pickPortRun(span, count, portFreeAndClaimed)) return port;
  throw std::runtime_error("no free port");
}

}  // namespace

int freePortPair() { return freePortRun(2); }

int freeListenPort() { return freePortRun(1); }

}  // namespace korb::testing
