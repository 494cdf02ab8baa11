#include "base/remote_runner.h"

#include <fmt/format.h>

#include "base/strf.h"

namespace korb {

namespace {

constexpr const char* kUploadScript = R"(set -eu
umask 077
tmp=$(mktemp -- "$(dirname -- "$1")/.upload.XXXXXX")
trap 'rm -f -- "$tmp"' EXIT
cat >"$tmp"
chmod -- "$2" "$tmp"
mv -f -- "$tmp" "$1"
trap - EXIT
)";

}  // namespace

std::string RemoteResult::exitErrorText() const {
  if (ok() || timedOut || cancelled) return "";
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
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

Result<std::string> remoteCommandLine(const RemoteCommand& cmd) {
  auto hasNul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (hasNul(cmd.script)) return fail("remote command: the script holds a NUL byte");
  std::string line = "sh -c " + shellQuote(cmd.script) + " sh";
  for (size_t i = 0; i < cmd.args.size(); ++i) {
    if (hasNul(cmd.args[i])) return fail(strf("remote command: argument %d holds a NUL byte", int64_t(i + 1)));
    line += ' ';
    line += shellQuote(cmd.args[i]);
  }
  return line;
}

RemoteCommand remoteUploadCommand(std::string path, std::string content, uint32_t mode,
                                  std::chrono::milliseconds timeout, const StopSignal* cancel) {
  RemoteCommand cmd;
  cmd.script = kUploadScript;
  cmd.args = {std::move(path), fmt::format("{:04o}", mode & 07777u)};
  cmd.input = std::move(content);
  cmd.timeout = timeout;
  cmd.cancel = cancel;
  return cmd;
}

}  // namespace korb
