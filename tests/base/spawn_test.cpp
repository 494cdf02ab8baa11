#include "base/spawn.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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

}  // namespace
}  // namespace korb
