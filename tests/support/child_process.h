// Runs a program of ours as a real child process for tests: environment,
// standard output and error captured to files, signals, bounded waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korb::testing {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // env entries replace or add to the test's own environment.
  void start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& outputDir);
  void signal(int sig) const;
  // The wait status, or nothing when the child is still running at the end;
  // the same status again once it was reaped.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }
  std::string stdoutText() const;
  std::string stderrText() const;
  // Polls stderr until it contains text.
  bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;  // once reaped
  std::string outPath_, errPath_;
};

// Waits until the process is gone, or a zombie of ours.
bool waitProcessGone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5));

// A TCP port on 127.0.0.1 that was free a moment ago, with the next one free too.
// No other ask of any test process gets either port while this process runs.
int freePortPair();
// One such port, for a listener a test or its engine opens.
int freeListenPort();

}  // namespace korb::testing
