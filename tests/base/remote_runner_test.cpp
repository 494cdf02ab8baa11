// The command line a remote runner sends: whatever its arguments hold, the
// script sees them unchanged as "$1"…, read by any of the shells a server's
// account may log in with. Checked by handing the line to those shells here.
#include "base/remote_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/command.h"
#include "base/files.h"
#include "base/strings.h"
#include "support/test_support.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

// Runs the line the way sshd does: the login shell's -c.
Result<CommandResult> asLoginShell(const std::string& shell, const RemoteCommand& cmd) {
  auto line = remoteCommandLine(cmd);
  if (!line) return fail(line.error());
  Command c{{shell, "-c", *line}};
  c.input = cmd.input;
  c.timeout = 10s;
  return SystemCommandRunner().run(c);
}

std::vector<std::string> loginShells() {
  std::vector<std::string> out;
  for (const char* s : {"/bin/sh", "/bin/bash", "/bin/dash", "/bin/zsh"}) {
    if (isExecutableFile(s)) out.push_back(s);
  }
  return out;
}

TEST(RemoteCommandLine, ArgumentsReachTheScriptUnchanged) {
  const std::vector<std::string> args = {
      "plain",
      "two words",
      "it's",
      "'",
      "\"double\" and \\back\\slash",
      "$(touch /nonexistent-by-test) `id` $HOME ${PATH}",
      "line one\nline two\n",
      "",
      "*; rm -rf / #",
      "!event -n --opt",
      "中文 ✓",
  };
  RemoteCommand cmd;
  cmd.script = "for a in \"$@\"; do printf '[%s]' \"$a\"; done; printf '%s' \"$0\"";
  cmd.args = args;
  std::string want;
  for (const auto& a : args) want += "[" + a + "]";
  want += "sh";
  for (const auto& shell : loginShells()) {
    auto res = asLoginShell(shell, cmd);
    ASSERT_TRUE(res) << shell << ": " << res.error().message();
    EXPECT_TRUE(res->ok()) << shell << ": " << res->err;
    EXPECT_EQ(res->out, want) << shell;
  }
}

TEST(RemoteCommandLine, QuotesEveryPieceAndRefusesNul) {
  EXPECT_EQ(shellQuote("a b"), "'a b'");
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(shellQuote(""), "''");
  RemoteCommand cmd;
  cmd.script = "echo \"$1\"";
  cmd.args = {"x y"};
  EXPECT_EQ(*remoteCommandLine(cmd), "sh -c 'echo \"$1\"' sh 'x y'");
  cmd.shell = RemoteShell::Bash;
  EXPECT_EQ(*remoteCommandLine(cmd), "bash -c 'echo \"$1\"' bash 'x y'");
  cmd.args = {"ok", std::string("a\0b", 3)};
  auto line = remoteCommandLine(cmd);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().message(), "remote command: argument 2 holds a NUL byte");
}

TEST(RemoteUpload, WritesTheBytesWithTheModeAndReplacesWhole) {
  testing::TempDir dir;
  const std::string path = dir.file("sub dir/it's a file");
  ASSERT_TRUE(makeDirs(dir.file("sub dir"), 0755));
  std::string content = "line\n$(not run)\n";
  content.push_back('\0');
  content += std::string(200000, 'x');
  auto cmd = remoteUploadCommand(path, content, 0600, 10s);
  for (const auto& shell : loginShells()) {
    auto res = asLoginShell(shell, cmd);
    ASSERT_TRUE(res);
    ASSERT_TRUE(res->ok()) << shell << ": " << res->err;
    auto got = readFile(path);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, content) << shell;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << shell;
  }
  // A second upload with another mode replaces the file; nothing is left
  // beside it.
  cmd = remoteUploadCommand(path, "new", 0644, 10s);
  ASSERT_TRUE(asLoginShell("/bin/sh", cmd)->ok());
  EXPECT_EQ(*readFile(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.file("sub dir"))) ++entries;
  EXPECT_EQ(entries, 1u);
  // A directory that does not exist fails, and says so.
  cmd = remoteUploadCommand(dir.file("missing/f"), "x", 0600, 10s);
  auto res = asLoginShell("/bin/sh", cmd);
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->ok());
  EXPECT_FALSE(res->err.empty());
}

// A run given up is ended by its mark: every process it started, and no
// other, here on the local machine as on a server.
TEST(RemoteKill, EndsEveryProcessOfTheMarkedRunAndNoOther) {
  auto line = [](const std::string& id) {
    RemoteCommand c;
    c.script = "sleep 60 & sleep 60; wait";
    return *remoteCommandLine(c, id);
  };
  EXPECT_TRUE(line("00ff").starts_with("KORB_RUN_ID=00ff sh -c "));
  RemoteCommand bad;
  EXPECT_FALSE(remoteCommandLine(bad, "x y"));

  auto background = [&](const std::string& id) {
    return std::jthread([cmd = line(id)] {
      Command c{{"/bin/sh", "-c", cmd}};
      c.timeout = 60s;
      (void)SystemCommandRunner().run(c);
    });
  };
  // The processes that carry a run's mark, counted as the kill finds them.
  auto marked = [](const std::string& id) -> std::string {
    RemoteCommand c;
    c.script = "grep -l -s -a -F -x -z -e KORB_RUN_ID=" + id + " /proc/[0-9]*/environ | wc -l";
    auto r = asLoginShell("/bin/sh", c);
    return r ? std::string(trimASCIISpace(r->out)) : std::string();
  };
  auto started = std::chrono::steady_clock::now();
  std::jthread first = background("5eed1");
  std::jthread other = background("5eed2");
  // sh and its two sleeps each, before the kill looks.
  ASSERT_TRUE(testing::waitUntil([&] { return marked("5eed1") == "3" && marked("5eed2") == "3"; }, 10s));
  auto kill = asLoginShell("/bin/sh", remoteKillCommand("5eed1", 5s));
  ASSERT_TRUE(kill);
  EXPECT_TRUE(kill->ok()) << kill->err;
  first.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  // The other run still has its processes.
  EXPECT_EQ(marked("5eed2"), "3") << "sh and its two sleeps";
  ASSERT_TRUE(asLoginShell("/bin/sh", remoteKillCommand("5eed2", 5s))->ok());
}

TEST(RemoteResult, ExitErrorTexts) {
  RemoteResult r;
  r.exitStatus = 0;
  EXPECT_EQ(r.exitErrorText(), "");
  r.exitStatus = 20;
  EXPECT_EQ(r.exitErrorText(), "Process exited with status 20");
  r.exitStatus = -1;
  r.exitSignal = "KILL";
  EXPECT_EQ(r.exitErrorText(), "Process exited with signal KILL");
  r.exitSignal.clear();
  EXPECT_EQ(r.exitErrorText(), "wait: remote command exited without exit status or exit signal");
  r.timedOut = true;
  EXPECT_EQ(r.exitErrorText(), "");
}

}  // namespace
}  // namespace korb
