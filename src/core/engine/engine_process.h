// One way for both engine adapters to run their proxy engine as a child
// process: start it, keep the tail of its output, learn when and why it ended,
// wait until it listens, and kill it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"

namespace korb {

// Keeps the last 64 KiB written to it: the engine's standard output and
// standard error interleaved, quoted by start-failure messages.
class LogTail {
 public:
  static constexpr size_t kCapacity = 65536;

  // Always takes the whole input.
  size_t Write(std::string_view bytes);
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string data_;
};

// A prepared engine command. The path is the program to run as it stands
// (callers rebase fixed paths first); env is the child's whole environment.
struct EngineCommand {
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::shared_ptr<LogTail> output;  // both standard output and standard error; null discards
  // Standard input, closed after its last byte (a configuration the child
  // reads from there); none: /dev/null. Written whole before the child is
  // watched, so it must fit a pipe's buffer (64 KiB on Linux).
  std::optional<std::string> input;
  // Log "[name] 内核意外退出 …" when the child ends without stop(). Off for
  // throw-away engines whose caller reports their end itself.
  bool reportUnexpectedExit = true;
};

// One-slot queue for the wait result of a process: filled exactly once by the
// waiter, read by at most one consumer (the readiness wait).
class ExitSlot {
 public:
  void put(Status result);
  // The result once it is there, or nothing when the deadline passes first.
  std::optional<Status> waitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Status> value_;
};

// One started engine child and its waiter. The child runs in its own process
// group with stdin on /dev/null (or the command's input), holds no descriptor of the service but 0-2,
// and is killed by the kernel if the service dies.
class EngineProcess {
 public:
  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  pid_t pid() const { return pid_; }
  ExitSlot& done() { return done_; }
  // Empty while running; "内核意外退出: exit status 3" and the like once ended.
  std::string exitReason() const;
  // The status the child ended with when it ended by exiting: none while it
  // runs, and none when a signal ended it (the OOM killer's SIGKILL, a
  // crash), since then the child said nothing of its own.
  std::optional<int> exitStatus() const;
  bool isRunning() const;
  // SIGKILL to the process group, then at most 3 s for the exit to be seen.
  void stop();
  // Blocks until the waiter has recorded the exit (tests, shut-down).
  bool waitExited(std::chrono::milliseconds limit) const;

 private:
  friend Result<std::shared_ptr<EngineProcess>> startEngineProcess(const Env& env, EngineCommand cmd, std::string name);
  EngineProcess() = default;
  void watch(int outFd);
  void recordExit(int status);

  std::string name_;
  pid_t pid_ = -1;
  int pidFd_ = -1;
  std::shared_ptr<LogTail> output_;
  ExitSlot done_;

  mutable std::mutex mu_;  // waitErr_, exitStatus_, expected_, exited_, reaped_
  mutable std::condition_variable exitedCv_;
  std::optional<Status> waitErr_;
  std::optional<int> exitStatus_;
  bool expected_ = false;
  bool exited_ = false;
  bool reaped_ = false;  // the PID is free again: no signal may be sent to it
  bool reportUnexpectedExit_ = true;

  std::thread waiter_;
};

// Starts the command. A start failure comes back as Go words it
// ("fork/exec /usr/bin/xray: no such file or directory") and leaves no child.
// name is the engine's display name for the log ("Xray", "Mihomo"); a bare
// program name is looked up with env's programs.
Result<std::shared_ptr<EngineProcess>> startEngineProcess(const Env& env, EngineCommand cmd, std::string name);

// The same operations on a process that may be missing.
std::string exitReason(const std::shared_ptr<EngineProcess>& p);
bool isRunning(const std::shared_ptr<EngineProcess>& p);
void stop(const std::shared_ptr<EngineProcess>& p);

// One value per variable: the last entry wins, except that an empty value
// never hides an earlier non-empty one.
std::vector<std::string> dedupEnvironment(const std::vector<std::string>& env);

// A configured listen address made dialable: scheme and trailing slashes
// dropped, wildcard hosts become 127.0.0.1, IPv6 hosts in brackets.
std::string normalizeLocalListenAddress(std::string_view addr);

// One TCP connection attempt to addr ("127.0.0.1:10810") within limit; the
// connection is closed at once.
bool dialTCP(const std::string& addr, std::chrono::milliseconds limit);

// Polls addr every 250 ms until a TCP connection succeeds (none), the process
// ends first (its wait error, or "进程在就绪前退出"), the time runs out
// ("等待监听 %s 超时"), or cancel fires ("代理启动已取消").
Status waitForProcessTCPReady(ExitSlot& done, std::string addr, std::chrono::milliseconds timeout,
                              const StopSignal* cancel = nullptr);

}  // namespace korb
