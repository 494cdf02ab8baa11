// Commands on a remote server (a self-hosted server, over SSH) run through
// one interface shaped like CommandRunner: a fixed script that the server's
// POSIX shell runs, values that reach it only as its positional parameters
// "$1"…, optional standard input, a time-out and a stop signal. No value is
// ever spliced into script text. Arguments show in the server's process
// list, so secrets travel on standard input only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace korb {

// The shell that runs a script: a POSIX shell, or bash for a script that
// needs bash's own syntax (every server this system manages has both).
enum class RemoteShell { Sh, Bash };

struct RemoteCommand {
  std::string script;  // fixed text; its values are "$1"… ("$0" is the shell's name)
  RemoteShell shell = RemoteShell::Sh;
  std::vector<std::string> args;     // the positional parameters, any bytes but NUL
  std::optional<std::string> input;  // standard input, closed after its last byte; none: closed at once
  // Required: the runner refuses a command without one. At the deadline,
  // or when cancel fires, the remote command is ended with its process
  // group and its channel closed.
  std::chrono::milliseconds timeout{0};
  const StopSignal* cancel = nullptr;
  size_t outputLimit = 4 << 20;  // standard output kept; more sets outputOverflow
  size_t errorLimit = 16 << 10;  // standard error kept; more is dropped silently
};

struct RemoteResult {
  int exitStatus = -1;     // -1 when the command ended without one
  std::string exitSignal;  // the signal the server reports ("KILL"), empty when it exited
  bool timedOut = false;
  bool cancelled = false;
  // Standard output went past outputLimit; out holds its first bytes and
  // the rest was read and dropped, so the command could run to its end.
  bool outputOverflow = false;
  std::string out;
  std::string err;  // its first errorLimit bytes

  bool ok() const { return exitStatus == 0 && !timedOut && !cancelled; }
  // The exit error as the SSH client words it: "Process exited with status
  // 20", "Process exited with signal KILL"; empty when ok() or when the
  // command was ended by time-out or cancel.
  std::string exitErrorText() const;
};

class RemoteRunner {
 public:
  virtual ~RemoteRunner() = default;
  // Runs one command to its end, its time-out or its cancel. Fails when the
  // command has no time-out or could not be started, or the connection
  // broke meanwhile (the SSH client's own text); a non-zero exit, a
  // time-out, a cancel and an overflow are results.
  virtual Result<RemoteResult> run(const RemoteCommand& cmd) = 0;
};

// The text single-quoted for a POSIX shell: 'it'\''s'.
std::string shellQuote(std::string_view text);

// The command line that runs cmd's script with its arguments:
//   KORB_RUN_ID=RUNID sh -c 'SCRIPT' sh 'ARG1' 'ARG2' …
// (bash in place of both "sh" for a bash script).
// Every piece single-quoted, so the login shell that reads the line (bash,
// dash, ash, zsh) hands each one over as one word, unchanged, whatever it
// holds. The run ID (lower-case hex; none when empty) marks the command and
// every process it starts, so that they can be found and ended later. Fails
// for a NUL byte, which no command line can carry.
Result<std::string> remoteCommandLine(const RemoteCommand& cmd, std::string_view runId = {});

// The command that kills every process of the server whose environment
// carries runId, as a command line from remoteCommandLine marked it: what a
// runner sends, on a channel of its own, when it gave up on a command. The
// SSH "signal" request cannot do this for a root login (OpenSSH refuses it
// without a privilege-separated session), and closing the channel alone
// leaves a command without a terminal running.
RemoteCommand remoteKillCommand(const std::string& runId, std::chrono::milliseconds timeout);

// The command that writes content to path on the server with mode: into a
// new file beside path (private until complete), renamed over it at the end,
// so a reader sees the old file or the whole new one. The bytes travel on
// standard input; path and mode are its arguments. Run it like any other.
RemoteCommand remoteUploadCommand(std::string path, std::string content, uint32_t mode,
                                  std::chrono::milliseconds timeout, const StopSignal* cancel = nullptr);

}  // namespace korb
