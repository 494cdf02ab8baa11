/*
 * Runs real programs through SystemCommandRunner and checks the exit code, the captured output,
 * the time-out and stop flags and the error text. A program that fails or is killed still gives a
 * result; a missing program or a command without a time limit gives an error instead.
 */
#include "base/command.h"

#include <gtest/gtest.h>

#include <thread>

namespace korb {
namespace {

using namespace std::chrono_literals;

// Fills in the time limit the runner insists on. Ten seconds is only a ceiling for programs that
// end at once; the time-out test passes 300 ms.
Command withLimit(std::vector<std::string> argv, std::chrono::milliseconds limit = 10s) {
  Command c{std::move(argv)};
  c.timeout = limit;
  return c;
}

TEST(CommandRunner, ReportsExitStatusOutputAndSignals) {
  SystemCommandRunner r;
  struct Case {
    std::vector<std::string> argv;
    std::string want;
    // A program ended by a signal has no exit status of its own, so -1 is expected in its place.
    int code;
  } cases[] = {
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, "exit status 3", 3},
      {{"sh", "-c", "kill -9 $$"}, "signal: killed", -1},
      {{"true"}, "", 0},
  };
  for (const auto& c : cases) {
    auto res = r.run(withLimit(c.argv));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->errorText(), c.want);
    EXPECT_EQ(res->exitCode, c.code);
  }
  auto res = r.run(withLimit({"sh", "-c", "echo out; echo err >&2"}));
  EXPECT_EQ(res->out, "out\n");
  EXPECT_EQ(res->err, "err\n");
}

TEST(CommandRunner, FeedsStdinAndEnvironmentWithoutAShell) {
  SystemCommandRunner r;
  Command c = withLimit({"cat"});
  // cat writes back while it still reads. A runner that wrote all 200000 bytes before reading any
  // would block for good once the pipes in both directions were full.
  std::string big(200000, 'x');  // more than a pipe buffer
  c.input = big;
  auto res = r.run(c);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->out.size(), big.size());

  // The value of A holds shell syntax but comes back as plain text: sh expands the quoted variable
  // without parsing the result as commands. The last "sh" becomes $0 of the script.
  Command e = withLimit({"sh", "-c", "printf %s \"$A\"", "sh"});
  e.env = std::vector<std::string>{"A=; rm -rf /nonexistent", "PATH=/usr/bin:/bin"};
  res = r.run(e);
  EXPECT_EQ(res->out, "; rm -rf /nonexistent");
}

TEST(CommandRunner, TheTimeOutHoldsWhateverTheProgramDoes) {
  SystemCommandRunner r;
  struct Case {
    const char* name;
    std::string script;
  } cases[] = {
      {"a group that keeps its pipes open", "sleep 30 & sleep 30"},
      // The pipes reach their end long before the program does: the wait for
      // its exit is bounded too.
      {"a program that closed its output", "exec >&- 2>&-; sleep 30"},
      {"a child left behind with the pipes closed", "exec >&- 2>&-; sleep 30 & wait"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto res = r.run(withLimit({"sh", "-c", c.script}, 300ms));
    ASSERT_TRUE(res) << c.name;
    // The flag is what tells a time-out from a program killed in some other way, since the error
    // text is "signal: killed" for both.
    EXPECT_TRUE(res->timedOut) << c.name;
    EXPECT_FALSE(res->ok()) << c.name;
    EXPECT_EQ(res->errorText(), "signal: killed") << c.name;
    // Generous for a loaded machine, far below the program's own 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
  }
}

TEST(CommandRunner, ACommandWithoutATimeOutIsRefused) {
  SystemCommandRunner r;
  // Built without withLimit, so the time-out keeps its default, which the runner takes as not
  // given.
  auto res = r.run(Command{{"true"}});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "exec: \"true\": no time-out given");
}

TEST(CommandRunner, AStopKillsTheWholeGroupAtOnce) {
  SystemCommandRunner r;
  StopSignal stop;
  Command c{{"sh", "-c", "sleep 30 & sleep 30"}};
  c.timeout = std::chrono::minutes(5);
  c.cancel = &stop;
  // The stop has to come from a second thread, because run() blocks this one until the program is
  // gone.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto res = r.run(c);
  // Joined before the first assertion that can leave the test: destroying a thread that is still
  // joinable ends the whole process.
  stopper.join();
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->cancelled);
  EXPECT_FALSE(res->timedOut);
  EXPECT_FALSE(res->ok());
  EXPECT_EQ(res->errorText(), "signal: killed");
  // Far below the five minutes; the margin is for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // Already stopped: killed before it can do anything lasting.
  res = r.run(c);
  // The signal stays stopped after the first run, so the same command is cancelled again without a
  // new stop(), and that too is a result and not an error.
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->cancelled);
}

TEST(CommandRunner, MissingProgramIsAnError) {
  SystemCommandRunner r;
  auto res = r.run(withLimit({"no-such-program-xyz"}));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "exec: \"no-such-program-xyz\": executable file not found in $PATH");
  EXPECT_FALSE(r.lookPath("no-such-program-xyz"));
  EXPECT_TRUE(r.lookPath("sh"));
}

}  // namespace
}  // namespace korb
