#include "core/engine/engine_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/strf.h"
#include "core/engine/engine_test_support.h"
#include "support/captured_log.h"
#include "support/child_process.h"
#include "support/port_lock.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;

// qemu-user now and then deadlocks a child forked from a threaded process
// inside the emulator, before its exec (a real kernel does not); the start
// then fails at its bound with "not started within". That is the
// emulator's fault, not the engine's, so such a start is tried again, and
// says so on stderr.
std::shared_ptr<EngineProcess> start(std::vector<std::string> argv, std::shared_ptr<LogTail> tail = nullptr,
                                     std::vector<std::string> env = {}) {
  Result<std::shared_ptr<EngineProcess>> p = fail("not tried");
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EngineCommand cmd{argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), env, tail};
    p = startEngineProcess(*Env::process(), std::move(cmd), "Test");
    if (p || p.error().message().find(": not started within ") == std::string::npos) break;
    std::fprintf(stderr, "start of %s, try %d: %s\n", argv.front().c_str(), attempt, p.error().message().c_str());
  }
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
  return p ? *p : nullptr;
}

bool pidGone(pid_t pid) {
  // Reaped: not our child any more, and no /proc entry left (no zombie).
  return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD && ::access(strf("/proc/%d", pid).c_str(), F_OK) != 0;
}

// Running and not a zombie: an orphan may wait a while for its reaper.
bool alive(pid_t pid) {
  auto stat = readFile(strf("/proc/%d/stat", pid));
  if (!stat) return false;
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z' &&
         (*stat)[close + 2] != 'X';
}

std::set<std::string> openFds(pid_t pid) {
  std::set<std::string> fds;
  std::string dir = strf("/proc/%d/fd", pid);
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') fds.insert(e->d_name);
    }
    ::closedir(d);
  }
  return fds;
}

// The descriptors of a child once it runs its own program: between fork and
// exec, and while the new program's loader opens its libraries, the set is
// briefly larger. A descriptor the child inherited never goes, so the wait
// ends on the set (or the deadline) without hiding a leak.
std::set<std::string> settledFds(pid_t pid, const std::string& program, const std::set<std::string>& want) {
  std::set<std::string> fds;
  testing::waitUntil(
      [&] {
        char exe[256] = {};
        const bool execd = ::readlink(strf("/proc/%d/exe", pid).c_str(), exe, sizeof exe - 1) > 0 &&
                           std::string(exe).ends_with("/" + program);
        fds = openFds(pid);
        return execd && fds == want;
      },
      10s);
  return fds;
}

TEST(LogTail, KeepsTheLast64KiB) {
  struct Case {
    const char* name;
    std::vector<std::pair<char, size_t>> writes;  // fill byte, length
    std::string expect;
  };
  const size_t cap = LogTail::kCapacity;
  std::vector<Case> cases = {
      {"small writes append", {{'a', 3}, {'b', 2}}, "aaabb"},
      {"one write over the cap keeps its end", {{'a', 10}, {'b', 70000}}, std::string(cap, 'b')},
      {"exactly the cap", {{'a', 5}, {'b', cap}}, std::string(cap, 'b')},
      {"two 40000 writes", {{'a', 40000}, {'b', 40000}}, std::string(25536, 'a') + std::string(40000, 'b')},
      {"fills to the cap", {{'a', cap - 1}, {'b', 1}}, std::string(cap - 1, 'a') + "b"},
  };
  for (const auto& c : cases) {
    LogTail t;
    for (auto [ch, n] : c.writes) EXPECT_EQ(t.Write(std::string(n, ch)), n);
    EXPECT_EQ(t.String(), c.expect) << c.name;
  }
}

TEST(NormalizeLocalListenAddress, Table) {
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {"127.0.0.1:10090", "127.0.0.1:10090"},
      {"  http://127.0.0.1:10090// ", "127.0.0.1:10090"},
      {"0.0.0.0:10090", "127.0.0.1:10090"},
      {"[::]:10090", "127.0.0.1:10090"},
      {"*:10090", "127.0.0.1:10090"},
      {":10090", "127.0.0.1:10090"},
      {"[fe80::1]:10090", "[fe80::1]:10090"},
      {" localhost ", "localhost"},
      {"fe80::1:10090", "fe80::1:10090"},  // too many colons: left as it is
      {"192.168.1.1:9090", "192.168.1.1:9090"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeLocalListenAddress(c.in), c.out) << "in: " << c.in;
}

TEST(DedupEnvironment, OneValuePerVariable) {
  struct Case {
    std::vector<std::string> in, out;
  };
  std::vector<Case> cases = {
      {{"A=1", "B=2"}, {"A=1", "B=2"}},
      {{"A=1", "B=2", "A=3"}, {"B=2", "A=3"}},  // the later setting wins, in its place
      {{"GOGC=75", "GOGC="}, {"GOGC=75"}},      // an empty entry never hides a value
      {{"GOGC=", "GOGC=50"}, {"GOGC=50"}},
      {{"X=", "X="}, {"X="}},
      {{"GOGCX=1", "GOGC=50"}, {"GOGCX=1", "GOGC=50"}},  // names are whole
  };
  for (const auto& c : cases) EXPECT_EQ(dedupEnvironment(c.in), c.out);
}

TEST(EngineProcess, ChildSeesOneValueOfEachVariable) {
  auto tail = std::make_shared<LogTail>();
  auto p = start({"/usr/bin/env"}, tail, {"A=1", "GOGC=80", "A=2", "GOGC="});
  ASSERT_TRUE(p && p->waitExited(5s));
  EXPECT_EQ(tail->String(), "GOGC=80\nA=2\n");
}

TEST(EngineProcess, StartFailuresInGoWords) {
  testing::TempDir dir;
  std::string plain = dir.file("not-executable");
  ASSERT_TRUE(writeFile(plain, "x", 0644));
  struct Case {
    std::string path, error;
  };
  std::vector<Case> cases = {
      {"/nonexistent/engine", "fork/exec /nonexistent/engine: no such file or directory"},
      {plain, "fork/exec " + plain + ": permission denied"},
      {"no-such-engine-anywhere", "exec: \"no-such-engine-anywhere\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    auto p = startEngineProcess(*Env::process(), {c.path, {}, {}, nullptr}, "Test");
    ASSERT_FALSE(p.has_value()) << c.path;
    EXPECT_EQ(p.error().message(), c.error);
  }
}

TEST(EngineProcess, ReadyWhenTheChildListens) {
  int port = testing::freeListenPort();
  auto tail = std::make_shared<LogTail>();
  auto p = start({testing::selfExe()}, tail,
                 {strf("TANDU_ENGINE_TEST_HELPER=listen:%d:400", port), "ASAN_OPTIONS=detect_leaks=0"});
  ASSERT_TRUE(p);
  auto t0 = std::chrono::steady_clock::now();
  auto st = waitForProcessTCPReady(p->done(), strf("127.0.0.1:%d", port), 10s);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
  // The child's output reaches the tail on the reader's own time.
  testing::waitUntil([&] { return tail->String() == "listening\n"; }, 10s);
  EXPECT_EQ(tail->String(), "listening\n");
  EXPECT_TRUE(p->isRunning());
  EXPECT_EQ(p->exitReason(), "");
  p->stop();
}

TEST(EngineProcess, ExitBeforeReady) {
  struct Case {
    std::vector<std::string> argv;
    std::string waitError, reason;
    std::optional<int> exitStatus;  // none: the child said nothing of its own
  };
  std::vector<Case> cases = {
      {{"/bin/sh", "-c", "exit 3"}, "exit status 3", "内核意外退出: exit status 3", 3},
      {{"/bin/sh", "-c", "exit 23"}, "exit status 23", "内核意外退出: exit status 23", 23},
      {{"/bin/true"}, "进程在就绪前退出", "内核意外退出: exit code 0", 0},
      {{"/bin/sh", "-c", "kill -9 $$"}, "signal: killed", "内核意外退出: signal: killed", std::nullopt},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    auto p = start(c.argv);
    ASSERT_TRUE(p);
    int port = testing::freeListenPort();
    auto st = waitForProcessTCPReady(p->done(), strf("127.0.0.1:%d", port), 10s);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.waitError);
    EXPECT_FALSE(p->isRunning());
    EXPECT_EQ(p->exitReason(), c.reason);
    EXPECT_EQ(p->exitStatus(), c.exitStatus) << c.waitError;
    EXPECT_TRUE(log.waitFor(strf("[Test] 内核意外退出 PID=%d: %s", p->pid(), c.reason)));
    EXPECT_TRUE(pidGone(p->pid()));
  }
}

TEST(EngineProcess, ReadinessTimesOut) {
  auto p = start({"/bin/sleep", "30"});
  ASSERT_TRUE(p);
  int port = testing::freeListenPort();
  auto t0 = std::chrono::steady_clock::now();
  auto st = waitForProcessTCPReady(p->done(), strf("127.0.0.1:%d", port), 700ms);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), strf("等待监听 127.0.0.1:%d 超时", port));
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(p->isRunning());
  EXPECT_EQ(p->exitStatus(), std::nullopt);
  p->stop();
}

TEST(EngineProcess, EmptyAddressWaitsOnTheDefaultInbound) {
  testing::EnginePortLock portLock;  // nothing else may listen there meanwhile
  auto p = start({"/bin/sleep", "30"});
  ASSERT_TRUE(p);
  auto st = waitForProcessTCPReady(p->done(), "", 300ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "等待监听 127.0.0.1:10810 超时");
  p->stop();
}

TEST(EngineProcess, CancelEndsTheWait) {
  auto p = start({"/bin/sleep", "30"});
  ASSERT_TRUE(p);
  StopSignal cancel;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancel.stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto st = waitForProcessTCPReady(p->done(), strf("127.0.0.1:%d", testing::freeListenPort()), 30s, &cancel);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "代理启动已取消");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  p->stop();
}

TEST(EngineProcess, ExternalKillIsAnUnexpectedExit) {
  CapturedLog log;
  auto p = start({"/bin/sleep", "30"});
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->isRunning());
  ::kill(p->pid(), SIGKILL);
  ASSERT_TRUE(p->waitExited(5s));
  EXPECT_FALSE(p->isRunning());
  EXPECT_EQ(p->exitReason(), "内核意外退出: signal: killed");
  EXPECT_TRUE(log.waitFor(strf("[Test] 内核意外退出 PID=%d: 内核意外退出: signal: killed", p->pid())));
  EXPECT_TRUE(pidGone(p->pid()));
}

// A throw-away engine whose caller reports its end itself: the exit is seen
// as usual, but the watcher writes no crash line that would read as the
// running engine's.
TEST(EngineProcess, UnreportedExitIsSeenButNotLogged) {
  CapturedLog log;
  auto p = startEngineProcess(*Env::process(),
                              EngineCommand{.path = "/bin/sh", .args = {"-c", "exit 3"}, .reportUnexpectedExit = false},
                              "Xray-test");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  ASSERT_TRUE((*p)->waitExited(5s));
  EXPECT_EQ((*p)->exitReason(), "内核意外退出: exit status 3");
  (*p).reset();  // joins the waiter, which logs after it reports the exit
  EXPECT_FALSE(log.contains("内核意外退出"));
}

TEST(EngineProcess, StopKillsReapsAndStaysQuiet) {
  CapturedLog log;
  // The shell's own child shares its process group and must die with it.
  auto tail = std::make_shared<LogTail>();
  auto p = start({"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, tail);
  ASSERT_TRUE(p);
  testing::waitUntil([&] { return tail->String().find('\n') != std::string::npos; }, 10s);
  pid_t helper = static_cast<pid_t>(std::atoi(tail->String().c_str()));
  ASSERT_GT(helper, 0);
  auto t0 = std::chrono::steady_clock::now();
  p->stop();
  // SIGKILL, not the shell's 30 s; the margin is for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_FALSE(p->isRunning());
  EXPECT_EQ(p->exitReason(), "内核意外退出: signal: killed");
  EXPECT_TRUE(pidGone(p->pid()));
  EXPECT_TRUE(testing::waitUntil([&] { return !alive(helper); }, 5s)) << "the engine's own child outlived the stop";
  p->stop();  // a second stop is harmless
  p.reset();  // joins the waiter, which logs after it reports the exit
  EXPECT_FALSE(log.contains("内核意外退出"));

  std::shared_ptr<EngineProcess> none;
  stop(none);
  EXPECT_EQ(exitReason(none), "");
  EXPECT_FALSE(isRunning(none));
}

TEST(EngineProcess, OutputBurstIsDrainedBeforeTheExitIsReported) {
  for (int i = 0; i < 100; ++i) {
    auto tail = std::make_shared<LogTail>();
    auto p = start({"/bin/sh", "-c", "head -c 70000 /dev/zero | tr '\\0' x >&2; echo MARKER-END >&2; exit 7"}, tail);
    ASSERT_TRUE(p);
    auto st = waitForProcessTCPReady(p->done(), strf("127.0.0.1:%d", testing::freeListenPort()), 10s);
    ASSERT_FALSE(st.has_value());
    ASSERT_EQ(st.error().message(), "exit status 7");
    std::string out = tail->String();
    ASSERT_EQ(out.size(), LogTail::kCapacity) << "round " << i;
    ASSERT_TRUE(out.ends_with("xxxMARKER-END\n")) << "round " << i;
  }
}

TEST(EngineProcess, ChildHoldsOnlyItsStandardDescriptors) {
  CapturedLog log;  // the log file is open in the service
  testing::TempDir dir;
  // Descriptors that are not close-on-exec, as a library might leave them.
  int stray = ::open(dir.file("stray").c_str(), O_CREAT | O_WRONLY, 0600);
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_GE(stray, 0);

  auto p = start({"/bin/sleep", "30"});
  ASSERT_TRUE(p);
  const std::set<std::string> standard = {"0", "1", "2"};
  EXPECT_EQ(settledFds(p->pid(), "sleep", standard), standard);
  char target[256] = {};
  ASSERT_GT(::readlink(strf("/proc/%d/fd/0", p->pid()).c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/dev/null");
  EXPECT_EQ(::getpgid(p->pid()), p->pid());
  p->stop();
  ::close(stray);
  ::close(listener);
}

TEST(EngineProcess, OutlivesTheTaskThatStartedIt) {
  std::shared_ptr<EngineProcess> p;
  std::thread([&] { p = start({"/bin/sleep", "30"}); }).join();
  ASSERT_TRUE(p);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(p->isRunning());
  p->stop();
}

TEST(EngineProcess, DiesWithTheService) {
  // The helper is a service of its own that starts "sleep 60" as its engine;
  // when the helper is killed, its engine must go too.
  auto tail = std::make_shared<LogTail>();
  auto service = start({testing::selfExe()}, tail, {"TANDU_ENGINE_TEST_HELPER=spawn", "ASAN_OPTIONS=detect_leaks=0"});
  ASSERT_TRUE(service);
  pid_t engine = 0;
  testing::waitUntil(
      [&] {
        std::string out = tail->String();
        if (auto at = out.find("engine-pid "); at != std::string::npos && out.find('\n', at) != std::string::npos) {
          engine = static_cast<pid_t>(std::atoi(out.c_str() + at + 11));
        }
        return engine != 0;
      },
      60s);  // a sanitized test binary starting on a loaded machine
  ASSERT_GT(engine, 0) << tail->String();
  ASSERT_TRUE(alive(engine));
  service->stop();
  EXPECT_TRUE(testing::waitUntil([&] { return !alive(engine); }, 30s))
      << "engine " << engine << " outlived its service";
}

}  // namespace
}  // namespace korb
