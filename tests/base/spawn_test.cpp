#include "base/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// Holds every execve of this process and its children for ever: the
// kernel parks the call until a listener answers, and the listener never
// does. Gives false where the kernel (or an emulator) cannot.
bool holdEveryExec() {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(offsetof(seccomp_data, nr))),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execve, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  // The listener stays open: closing it would let the held calls go on.
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog) >= 0;
}

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// An engine child that never reaches its exec (seen with an emulator that
// deadlocks a child forked from a threaded process) must not hold the start
// for ever: it is killed and reaped, and the start fails with its reason.
void startOfAChildStuckBeforeExec() {
  ::alarm(60);  // the old unbounded wait hangs: end it as a failure
  if (!holdEveryExec()) {
    std::fprintf(stderr, "no seccomp listener\n");
    std::_Exit(2);
  }
  const size_t before = openDescriptors();
  SpawnRequest req{"/bin/true", {"true"}};
  req.tiedToService = true;
  req.execWait = std::chrono::milliseconds(300);
  const auto began = std::chrono::steady_clock::now();
  auto child = spawnChild(req);
  const auto took = std::chrono::steady_clock::now() - began;
  int bad = 0;
  if (child) {
    std::fprintf(stderr, "the start of a held child succeeded\n");
    bad = 1;
  } else if (child.error().message() != "fork/exec /bin/true: not started within 300 ms") {
    std::fprintf(stderr, "error: %s\n", child.error().message().c_str());
    bad = 1;
  }
  if (took > std::chrono::seconds(10)) {
    std::fprintf(stderr, "the start took %lld ms\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    bad = 1;
  }
  if (::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) {
    std::fprintf(stderr, "a child is left behind\n");
    bad = 1;
  }
  if (openDescriptors() != before) {
    std::fprintf(stderr, "descriptors: %zu before, %zu after\n", before, openDescriptors());
    bad = 1;
  }
  std::_Exit(bad);
}

TEST(SpawnChild, AChildStuckBeforeItsExecIsKilledAndTheStartFails) {
  // Asked before anything is installed: qemu-user, for one, has no seccomp.
  uint32_t action = SECCOMP_RET_USER_NOTIF;
  if (::syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) != 0) {
    GTEST_SKIP() << "this kernel cannot hold a call for a listener";
  }
  // The filter cannot be taken off again, so it goes into a process of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(startOfAChildStuckBeforeExec(), ::testing::ExitedWithCode(0), "");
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
