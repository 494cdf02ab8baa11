/*
 * Builds shell command lines for a remote server and words how a command ended; it runs nothing
 * itself. The kill and upload builders pair a fixed script with arguments, and remoteCommandLine
 * later quotes both into one line.
 */
#include "base/remote_runner.h"

#include <fmt/format.h>

#include "base/strf.h"

namespace korb {

namespace {

// The temporary file lies in the target's directory, so mv is a rename within one file system. set
// -e stops at the first failed step, so mv runs only after cat and chmod succeeded, and the trap
// removes the leftover.
constexpr const char* kUploadScript = R"(set -eu
umask 077
tmp=$(mktemp -- "$(dirname -- "$1")/.upload.XXXXXX")
trap 'rm -f -- "$tmp"' EXIT
cat >"$tmp"
chmod -- "$2" "$tmp"
mv -f -- "$tmp" "$1"
trap - EXIT
)";

// Kills the marked processes until none is left (a dying one may still
// start another); this script itself carries no mark.
constexpr const char* kKillScript = R"(mark="KORB_RUN_ID=$1"
for round in 1 2 3; do
  found=
  for f in $(grep -l -s -a -F -x -z -e "$mark" /proc/[0-9]*/environ); do
    p=${f#/proc/}
    p=${p%/environ}
    kill -KILL "$p" 2>/dev/null && found=1
  done
  [ -n "$found" ] || exit 0
done
)";

// The ID goes into the line unquoted, so only characters without meaning to a shell pass. An empty
// ID passes too.
bool isRunId(std::string_view id) {
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string RemoteResult::exitErrorText() const {
  if (ok() || timedOut || cancelled) return "";
  // Tested before the status, which may still be -1 when a signal ended the command.
  if (!exitSignal.empty()) return strf("Process exited with signal %s", exitSignal);
  if (exitStatus < 0) return "wait: remote command exited without exit status or exit signal";
  return strf("Process exited with status %d", static_cast<int64_t>(exitStatus));
}

std::string shellQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote and opens a new one.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

Result<std::string> remoteCommandLine(const RemoteCommand& cmd, std::string_view runId) {
  auto hasNul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (hasNul(cmd.script)) return fail("remote command: the script holds a NUL byte");
  if (!isRunId(runId)) return fail("remote command: the run ID is not lower-case hex");
  std::string line = runId.empty() ? "" : "KORB_RUN_ID=" + std::string(runId) + " ";
  const char* shell = cmd.shell == RemoteShell::Bash ? "bash" : "sh";
  // The shell's name after the script becomes "$0", so the arguments start at "$1".
  line += std::string(shell) + " -c " + shellQuote(cmd.script) + " " + shell;
  for (size_t i = 0; i < cmd.args.size(); ++i) {
    if (hasNul(cmd.args[i])) return fail(strf("remote command: argument %d holds a NUL byte", int64_t(i + 1)));
    line += ' ';
    line += shellQuote(cmd.args[i]);
  }
  return line;
}

RemoteCommand remoteKillCommand(const std::string& runId, std::chrono::milliseconds timeout) {
  RemoteCommand cmd;
  cmd.script = kKillScript;
  cmd.args = {runId};
  cmd.timeout = timeout;
  return cmd;
}

RemoteCommand remoteUploadCommand(std::string path, std::string content, uint32_t mode,
                                  std::chrono::milliseconds timeout, const StopSignal* cancel) {
  RemoteCommand cmd;
  cmd.script = kUploadScript;
  // File-type bits are masked off: 0100644 becomes "0644".
  cmd.args = {std::move(path), fmt::format("{:04o}", mode & 07777u)};
  cmd.input = std::move(content);
  cmd.timeout = timeout;
  cmd.cancel = cancel;
  return cmd;
}

}  // namespace korb
