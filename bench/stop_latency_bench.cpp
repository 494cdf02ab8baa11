// How soon a wait ends once shut-down fires: a program's output, a
// program's end, an HTTP answer that never comes and a plain descriptor,
// each set to wait a minute. A wait that watches the stop signal's
// descriptor ends in the time a thread takes to wake; one that looked at
// the signal every 100 ms would show about 50 ms here. Run it on a quiet
// machine: on a busy one every wake-up waits for a CPU.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/command.h"
#include "base/http_client.h"
#include "base/poll_wait.h"
#include "support/silent_listener.h"
#include "support/stop_latency.h"

namespace {

using namespace korb;
using namespace std::chrono;

// Each iteration's time is from stop() to the end of the wait.
void measure(benchmark::State& state, const std::function<void(const StopSignal&)>& wait) {
  int i = 0;
  for (auto _ : state) {
    state.SetIterationTime(duration<double>(testing::stopLatency(wait, testing::stopDelay(i++))).count());
  }
}

void program(benchmark::State& state, const char* script) {
  SystemCommandRunner runner;
  measure(state, [&](const StopSignal& stop) {
    Command c{{"sh", "-c", script}};
    c.timeout = 1min;
    c.cancel = &stop;
    auto res = runner.run(c);
    if (!res || !res->cancelled) state.SkipWithError("the program was not cut short");
  });
}

void BM_ProgramOutput(benchmark::State& state) { program(state, "sleep 30"); }
BENCHMARK(BM_ProgramOutput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The program closed its pipes: only its end is left to wait for.
void BM_ProgramEnd(benchmark::State& state) { program(state, "exec >/dev/null 2>&1; sleep 30"); }
BENCHMARK(BM_ProgramEnd)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_HttpAnswer(benchmark::State& state) {
  testing::SilentListener silent;
  if (silent.port() == 0) {
    state.SkipWithError("cannot listen on loopback");
    return;
  }
  const std::string url = "http://" + silent.loopback() + "/";
  measure(state, [&](const StopSignal& stop) {
    HttpRequest req{"GET", url, {}, {}, &stop};
    if (HttpClient(HttpClientOptions{.timeout = 1min}).send(req)) state.SkipWithError("an answer came");
  });
}
BENCHMARK(BM_HttpAnswer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_Descriptor(benchmark::State& state) {
  int fds[2];
  if (::pipe(fds) != 0) {
    state.SkipWithError("no pipe");
    return;
  }
  measure(state, [&](const StopSignal& stop) {
    pollfd p{fds[0], POLLIN, 0};
    pollUntilStopped({&p, 1}, 1min, &stop);
  });
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_Descriptor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The floor: a bare condition variable's wake-up on this machine.
void BM_ConditionVariable(benchmark::State& state) {
  measure(state, [](const StopSignal& stop) { stop.wait(); });
}
BENCHMARK(BM_ConditionVariable)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
