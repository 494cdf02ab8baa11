// Outside programs (nft, ip, uci, opkg, uname, …) run through one interface:
// an argument vector, never a shell string built from data. Tests hand in a
// scripted runner only for programs that cannot run on a development machine.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace korb {

struct Command {
  std::vector<std::string> argv;                // argv[0] is looked up on PATH unless it has a '/'
  std::optional<std::string> input;             // standard input; none means /dev/null
  std::optional<std::vector<std::string>> env;  // exact environment; none inherits the service's
  // Required: the runner refuses a command without one. At the deadline
  // the program's process group is killed and reaped, whether or not it
  // still holds its output pipes.
  std::chrono::milliseconds timeout{0};
  size_t outputLimit = 4 << 20;  // bytes kept of each stream
  // Takes standard output piece by piece as it arrives, in place of out:
  // for answers that grow with the router's records (megabytes of engine
  // counters) and are read once as they stream past. Runners that cannot
  // stream leave it uncalled and hand the output whole in out.
  std::function<void(std::string_view)> onOutput;
  // Kills the program when it fires (shut-down); null: only the time-out.
  const StopSignal* cancel = nullptr;
  // The kernel kills the program should the service die while it runs
  // (kill -9): for runs whose leftovers the next start must be free to
  // remove. Runners that cannot promise it ignore it.
  bool diesWithService = false;
};

struct CommandResult {
  int exitCode = -1;  // -1 when killed by a signal
  int signal = 0;     // the terminating signal, 0 when it exited
  bool timedOut = false;
  bool cancelled = false;  // killed because the caller's cancel fired
  std::string out;
  std::string err;

  bool ok() const { return exitCode == 0 && signal == 0 && !timedOut && !cancelled; }
  // Go's exec error text: "exit status 3", "signal: killed"; empty on success.
  std::string errorText() const;
  // ok() as a Status whose error carries errorText().
  Status status() const;
  std::string combined() const { return out + err; }
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Fails only when the program could not be started ("exec: "nft": executable
  // file not found in $PATH") or the command has no time-out; a non-zero exit
  // is a result, not an error.
  virtual Result<CommandResult> run(const Command& cmd) = 0;
  // The program's full path on PATH, like `command -v`.
  virtual std::optional<std::string> lookPath(const std::string& name) = 0;
};

class SystemCommandRunner : public CommandRunner {
 public:
  Result<CommandResult> run(const Command& cmd) override;
  std::optional<std::string> lookPath(const std::string& name) override;
};

// Text of a signal as Go names it ("killed", "terminated", "interrupt").
std::string signalName(int sig);

// The service's own environment as KEY=VALUE entries.
std::vector<std::string> currentEnvironment();

}  // namespace korb
