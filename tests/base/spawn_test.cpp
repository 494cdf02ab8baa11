#include "base/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/test_support.h"
#include "support/wait_until.h"

namespace korb {
namespace {

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t got;
  while ((got = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(got));
  ::close(fd);
  return out;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A program that cannot be executed: a short command shows it as exit
// status 127 like a shell would, a child tied to the service as the error of
// the spawn itself, so an engine start can say why.
TEST(SpawnChild, ExecFailureDependsOnTheKindOfChild) {
  const std::string missing = "/nonexistent/tandu-spawn-test";
  SpawnRequest plain{missing, {missing}};
  auto child = spawnChild(plain);
  ASSERT_TRUE(child) << child.error().message();
  ::close(child->output);
  ::close(child->error);
  int status = reap(child->pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 127);

  SpawnRequest tied = plain;
  tied.tiedToService = true;
  auto refused = spawnChild(tied);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "fork/exec " + missing + ": no such file or directory");
}

TEST(SpawnChild, OutputSeparateOrMergedAndInputFromAPipe) {
  SpawnRequest req{"/bin/sh", {"sh", "-c", "cat; echo err >&2"}};
  req.inputPipe = true;
  auto child = spawnChild(req);
  ASSERT_TRUE(child);
  ASSERT_EQ(::write(child->input, "in\n", 3), 3);
  ::close(child->input);
  EXPECT_EQ(readAll(child->output), "in\n");
  EXPECT_EQ(readAll(child->error), "err\n");
  reap(child->pid);

  req.inputPipe = false;
  req.mergeOutput = true;
  req.env = std::vector<std::string>{"X=1"};
  req.argv = {"sh", "-c", "cat; echo \"$X\"; echo err >&2"};
  child = spawnChild(req);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->error, -1);
  EXPECT_EQ(child->input, -1);
  EXPECT_EQ(readAll(child->output), "1\nerr\n");  // stdin is /dev/null: cat ends at once
  reap(child->pid);
}

// An upgrade that restarts the service must not die with it: the program
// runs in a session of its own, is nobody's child in the service, and holds
// none of the service's descriptors (a leaked listening socket would keep
// the restarted service from binding its port).
TEST(SpawnDetached, OwnSessionNoInheritedDescriptorsNoChild) {
  testing::TempDir dir;
  std::string pathText = dir.file("out-XXXXXX");
  char* path = pathText.data();
  int out = ::mkstemp(path);
  ASSERT_GE(out, 0);
  int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec, like a library's
  ASSERT_GE(stray, 0);
  // ls straight to the output file: a pipeline or a command substitution
  // would open pipe ends in the shell that ls might see.
  const std::string script = "echo sid=$(cut -d' ' -f6 /proc/$$/stat) ppid=$PPID; ls -1 /proc/$$/fd; echo done";
  auto started = spawnDetached(DetachedRequest{"/bin/sh", {"/bin/sh", "-c", script}, out});
  ::close(stray);
  ::close(out);
  ASSERT_TRUE(started) << started.error().message();

  std::string text;
  testing::waitUntil(
      [&] {
        text = readAll(::open(path, O_RDONLY));
        return text.find("done") != std::string::npos;
      },
      std::chrono::seconds(5));
  ::unlink(path);
  ASSERT_NE(text.find("done"), std::string::npos) << text;
  EXPECT_EQ(text.find("sid=" + std::to_string(::getsid(0)) + " "), std::string::npos) << text;
  EXPECT_EQ(text.find("ppid=" + std::to_string(::getpid()) + "\n"), std::string::npos) << text;
  std::string fds = text.substr(text.find('\n') + 1);
  fds = fds.substr(0, fds.find("done"));
  EXPECT_EQ(fds, "0\n1\n2\n") << text;
  pid_t leftover = ::waitpid(-1, nullptr, WNOHANG);
  EXPECT_LE(leftover, 0) << "a child was left to reap";
}

TEST(SpawnDetached, ProgramThatCannotStart) {
  const std::string missing = "/nonexistent/tandu-spawn-test";
  auto started = spawnDetached(DetachedRequest{missing, {missing}, -1});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "fork/exec " + missing + ": no such file or directory");
}

}  // namespace
}  // namespace korb
