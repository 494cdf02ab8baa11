// The one place that turns a prepared command into a child process: fork,
// exec, pipes, a process group of its own, a clean signal mask. Short
// commands and the long-lived engine children differ only in the options
// below; reading the pipes and waiting belong to the caller.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace korb {

struct SpawnRequest {
  std::string program;                          // the file to exec, already looked up
  std::vector<std::string> argv;                // argv[0] included
  std::optional<std::vector<std::string>> env;  // exact environment; none inherits the service's
  bool inputPipe = false;                       // standard input from a pipe, else /dev/null
  bool mergeOutput = false;                     // standard error into the standard-output pipe
  // A child that lives alongside the service (an engine): the kernel kills
  // it when the service dies, it holds no descriptor of the service but
  // 0-2, and a failed exec comes back as the error of spawnChild instead of
  // an exit status 127. The parent-death signal follows the calling thread,
  // so such a child must be spawned from a thread that outlives it.
  bool tiedToService = false;
  // Only the kernel's kill when the calling thread ends, for a short command
  // that must not outlive the service either (a new engine's trial run,
  // which holds its staged file). The caller waits for it, so the thread
  // outlives it.
  bool diesWithCaller = false;
  // How long such a child may take from fork to its exec. One that has not
  // got there by then is stuck (a real system starts it in milliseconds) and
  // is killed, so an engine start ends with an error instead of never.
  std::chrono::milliseconds execWait = std::chrono::seconds(30);
};

// The parent's ends of the pipes; -1 where there is none. The caller closes
// them and reaps pid.
struct SpawnedChild {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
  int error = -1;  // -1 when mergeOutput
};

// Fails without leaving a child behind: "pipe: …", "fork/exec PROG: …".
Result<SpawnedChild> spawnChild(const SpawnRequest& req);

// How a wait for a child's end came out.
enum class ChildWait { Exited, TimedOut, Stopped };

// Waits until child pid has ended (it is left to be reaped), the deadline
// has passed or stop fires, whichever comes first. Where the kernel gives a
// process descriptor the end wakes the wait at once; elsewhere the child is
// looked at every few milliseconds, less often as it runs on.
ChildWait waitChildEnd(pid_t pid, std::chrono::steady_clock::time_point deadline, const StopSignal* stop);

// A program that must outlive the service, such as an upgrade that restarts
// it: started in a session of its own (so outside the service's process
// group), with standard input from /dev/null, standard output and error on
// `output`, no other descriptor of the service, and no parent-death signal.
// It becomes a child of init at once, so it is never waited for and never
// left as a zombie. Fails with "fork/exec PROG: …" when it cannot start.
struct DetachedRequest {
  std::string program;            // the file to exec, already looked up
  std::vector<std::string> argv;  // argv[0] included
  int output = -1;                // descriptor for 1 and 2; -1: /dev/null
};
Status spawnDetached(const DetachedRequest& req);

}  // namespace korb
