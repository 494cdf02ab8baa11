/*
 * Checks that a stop signal, once fired, stays visible through its poll descriptor, passes to
 * signals linked to it and ends waits in progress. The first two tests use signals alone. The last
 * one hands a signal to program runs, a TCP dial, an HTTP request and a descriptor poll, and
 * compares the median time each takes to return with one shared limit.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/clock.h"
#include "base/command.h"
#include "base/http_client.h"
#include "base/poll_wait.h"
#include "base/tcp_dial.h"
#include "support/blocked_listener.h"
#include "support/silent_listener.h"
#include "support/stop_latency.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

// The zero time-out makes this a snapshot that never blocks. A descriptor reporting only an error
// or hang-up counts as not readable, since POLLIN must be set.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(StopSignal, ItsDescriptorTurnsReadableForGoodWhenItFires) {
  StopSignal early;
  int fd = early.pollFd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(early.pollFd(), fd) << "one descriptor per signal";
  EXPECT_FALSE(readable(fd));
  early.stop();
  early.stop();
  EXPECT_TRUE(readable(fd));
  EXPECT_TRUE(readable(fd)) << "polling does not use it up";
  // A signal that has already fired must answer at once; a real wait here would hold the test for
  // an hour.
  EXPECT_TRUE(early.waitFor(1h));

  StopSignal late;  // fired before anyone asked for the descriptor
  late.stop();
  ASSERT_GE(late.pollFd(), 0);
  EXPECT_TRUE(readable(late.pollFd()));
}

// A request's own signal ends with the service's and with its client.
TEST(StopSignal, AFollowerFiresWithEachLeaderWhileLinked) {
  StopSignal service, client;
  {
    StopSignal request;
    // Declared after request, so both links are destroyed before the signal they feed.
    StopLink a(service, request), b(client, request);
    // Taken before the stop, to stand for a wait that already holds the descriptor when a leader
    // fires.
    const int fd = request.pollFd();
    client.stop();
    EXPECT_TRUE(request.stopped());
    EXPECT_TRUE(readable(fd)) << "a wait on its descriptor ends too";
  }
  StopSignal next;
  {
    StopLink a(service, next);
    // The client fired earlier, but next follows the service alone.
    EXPECT_FALSE(next.stopped());
  }
  service.stop();
  EXPECT_FALSE(next.stopped()) << "unlinked once its link went";
  StopSignal late;
  StopLink c(service, late);
  EXPECT_TRUE(late.stopped()) << "a leader that fired already fires it at once";
}

TEST(StopSignal, WaitsOnProgramsSocketsAndTransfersEndWhenItFires) {
  SystemCommandRunner runner;
  testing::BlockedListener blocked;
  testing::SilentListener silent;
  ASSERT_GT(blocked.port(), 0);
  ASSERT_GT(silent.port(), 0);
  auto program = [&](std::string script) {
    // The script is copied because this lambda outlives the parameter of program; the runner lives
    // until the test ends.
    return [&runner, script](const StopSignal& stop) {
      Command c{{"sh", "-c", script}};
      c.timeout = 1min;
      c.cancel = &stop;
      auto res = runner.run(c);
      ASSERT_TRUE(res);
      EXPECT_TRUE(res->cancelled);
    };
  };
  struct Case {
    const char* name;
    std::function<void(const StopSignal&)> wait;
  } cases[] = {
      {"a program's output", program("sleep 30")},
      // The program closed its pipes: only its end is left to wait for.
      {"a program's end", program("exec >/dev/null 2>&1; sleep 30")},
      {"a TCP connect",
       [&](const StopSignal& stop) {
         auto st = dialTCP("127.0.0.1:" + std::to_string(blocked.port()), 1min, &stop);
         ASSERT_FALSE(st);
         EXPECT_TRUE(st.error().message().ends_with("operation was canceled")) << st.error().message();
       }},
      {"an HTTP answer",
       [&](const StopSignal& stop) {
         HttpRequest req{"GET", "http://127.0.0.1:" + std::to_string(silent.port()) + "/", {}, {}, &stop};
         auto r = HttpClient(HttpClientOptions{.timeout = 1min}).send(req);
         ASSERT_FALSE(r);
         EXPECT_TRUE(r.error().message().ends_with("请求已取消")) << r.error().message();
       }},
      {"descriptors",
       [](const StopSignal& stop) {
         int fds[2];
         ASSERT_EQ(::pipe(fds), 0);
         pollfd p{fds[0], POLLIN, 0};
         // Nothing is written to the pipe, so 0 means no descriptor became ready. A time-out could
         // look the same, which leaves the latency check below to tell them apart.
         EXPECT_EQ(pollUntilStopped({&p, 1}, 1min, &stop), 0);
         ::close(fds[0]);
         ::close(fds[1]);
       }},
  };
  for (const auto& c : cases) {
    auto took = testing::medianStopLatency(c.wait);
    EXPECT_LT(took, testing::kStopCutsTheWaitShort) << c.name << ": " << took.count() << " us after the signal";
  }
}

}  // namespace
}  // namespace korb
