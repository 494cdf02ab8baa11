// The traffic history at router scale, sampled every 30 s on a settable
// clock. Two hours of a router with 20,000 nodes in use, twenty of them
// moving in each sample: what one sample costs to record, and VmRSS and the
// history's heap after the first sample and after the last. An hour of 200
// nodes that all move in every sample: the heap the history holds.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/system/traffic.h"
#include "heap_counter.h"

namespace {

using namespace korb;
using namespace std::chrono_literals;

long statusKB(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

std::vector<NodeTraffic> nodesSample(int nodes) {
  std::vector<NodeTraffic> s;
  s.reserve(static_cast<size_t>(nodes));
  for (int i = 1; i <= nodes; ++i) s.push_back({"proxy-" + std::to_string(i), 0, 0, 0});
  return s;
}

// Sample n as the adapters give it: every node, idle ones with zeros; the
// nodes whose number matches n (modulo 1000) moved, or all with every.
void fill(std::vector<NodeTraffic>& s, int n, bool every) {
  for (size_t i = 0; i < s.size(); ++i) {
    const bool moved = every || static_cast<int>(i + 1) % 1000 == n % 1000;
    s[i].upload = moved ? 4000 + n : 0;
    s[i].download = moved ? 90000 + n : 0;
    s[i].total = s[i].upload + s[i].download;
  }
}

void BM_TwoHoursOfTwentyThousandNodes(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  std::vector<NodeTraffic> sample = nodesSample(nodes);
  // VmRSS of the first run alone: later runs find the pages touched.
  long rssFirst = 0, rssLast = 0;
  int64_t heapFirst = 0, heapLast = 0;
  bool firstRun = true;
  for (auto _ : state) {
    state.PauseTiming();
    FakeClock clock;
    const int64_t before = bench::gLive.load();
    auto h = std::make_unique<TrafficHistory>(clock);
    state.ResumeTiming();
    for (int n = 1; n <= 240; ++n) {
      state.PauseTiming();
      fill(sample, n, false);
      clock.advance(30s);
      state.ResumeTiming();
      h->Record(sample);
      if (n == 1) {
        if (firstRun) rssFirst = statusKB("VmRSS:");
        heapFirst = bench::gLive.load() - before;
      }
    }
    state.PauseTiming();
    if (firstRun) rssLast = statusKB("VmRSS:");
    firstRun = false;
    heapLast = bench::gLive.load() - before;
    h.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 240);  // samples recorded per second
  state.counters["rss_first_kB"] = static_cast<double>(rssFirst);
  state.counters["rss_2h_kB"] = static_cast<double>(rssLast);
  state.counters["history_first_kB"] = static_cast<double>(heapFirst) / 1024;
  state.counters["history_2h_kB"] = static_cast<double>(heapLast) / 1024;
}
BENCHMARK(BM_TwoHoursOfTwentyThousandNodes)->Arg(20000)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AnHourOfBusyNodes(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  std::vector<NodeTraffic> sample = nodesSample(nodes);
  int64_t held = 0;
  for (auto _ : state) {
    FakeClock clock;
    const int64_t before = bench::gLive.load();
    TrafficHistory h(clock);
    for (int n = 1; n <= 120; ++n) {
      fill(sample, n, true);
      clock.advance(30s);
      h.Record(sample);
    }
    held = bench::gLive.load() - before;
  }
  state.counters["history_kB"] = static_cast<double>(held) / 1024;
}
BENCHMARK(BM_AnHourOfBusyNodes)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
