#include "base/command.h"

#include <gtest/gtest.h>

#include <thread>

namespace korb {
namespace {

TEST(CommandRunner, ReportsExitStatusOutputAndSignals) {
  SystemCommandRunner r;
  struct Case {
    std::vector<std::string> argv;
    std::string want;
    int code;
  } cases[] = {
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, "exit status 3", 3},
      {{"sh", "-c", "kill -9 $$"}, "signal: killed", -1},
      {{"true"}, "", 0},
  };
  for (const auto& c : cases) {
    auto res = r.run(Command{c.argv});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->errorText(), c.want);
    EXPECT_EQ(res->exitCode, c.code);
  }
  auto res = r.run(Command{{"sh", "-c", "echo out; echo err >&2"}});
  EXPECT_EQ(res->out, "out\n");
  EXPECT_EQ(res->err, "err\n");
}

TEST(CommandRunner, FeedsStdinAndEnvironmentWithoutAShell) {
  SystemCommandRunner r;
  Command c{{"cat"}};
  std::string big(200000, 'x');  // more than a pipe buffer
  c.input = big;
  auto res = r.run(c);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->out.size(), big.size());

  Command e{{"sh", "-c", "printf %s \"$A\"", "sh"}};
  e.env = std::vector<std::string>{"A=; rm -rf /nonexistent", "PATH=/usr/bin:/bin"};
  res = r.run(e);
  EXPECT_EQ(res->out, "; rm -rf /nonexistent");
}

TEST(CommandRunner, TimeOutKillsTheWholeGroup) {
  SystemCommandRunner r;
  Command c{{"sh", "-c", "sleep 30 & sleep 30"}};
  c.timeout = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  auto res = r.run(c);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->timedOut);
  EXPECT_FALSE(res->ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(CommandRunner, AStopKillsTheWholeGroupAtOnce) {
  SystemCommandRunner r;
  StopSignal stop;
  Command c{{"sh", "-c", "sleep 30 & sleep 30"}};
  c.timeout = std::chrono::minutes(5);
  c.cancel = &stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto res = r.run(c);
  stopper.join();
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->cancelled);
  EXPECT_FALSE(res->timedOut);
  EXPECT_FALSE(res->ok());
  EXPECT_EQ(res->errorText(), "signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Already stopped: killed before it can do anything lasting.
  res = r.run(c);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->cancelled);
}

TEST(CommandRunner, MissingProgramIsAnError) {
  SystemCommandRunner r;
  auto res = r.run(Command{{"no-such-program-xyz"}});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "exec: \"no-such-program-xyz\": executable file not found in $PATH");
  EXPECT_FALSE(r.lookPath("no-such-program-xyz"));
  EXPECT_TRUE(r.lookPath("sh"));
}

}  // namespace
}  // namespace korb
