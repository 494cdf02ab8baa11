// The mihomo configuration of the large store the Xray benchmark uses: 200
// to 20,000 nodes, all of them in use through node groups, 50 device groups of 20
// members with mixed policies, a LAN HTTP proxy. Reports the file size and
// the peak heap the generator holds (every allocation of this program is
// counted) against that size.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/env.h"
#include "engine_config_store.h"
#include "heap_counter.h"
#include "mihomo/generate_config.h"

namespace {

using namespace korb;
using namespace korb::bench;

void BM_MihomoGenerateConfig(benchmark::State& state) {
  const BigStore store = makeStore(static_cast<int>(state.range(0)));
  Sandbox box;
  SharedConfig cfg;
  cfg.update([](Config& c) {
    c.proxyEngine = "clash";
    c.clash.dnsPort = 25353;
  });
  const auto in = inputsOf(store);
  const int64_t peakAbove = peakHeapPerCall(state, [&] {
    auto st = mihomo::GenerateConfig(*box.env, cfg, in, nullptr);
    if (!st) state.SkipWithError(st.error().message().c_str());
  });
  reportFileCounters(state, box.env->fixed(cfg.get()->clash.configPath), peakAbove);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MihomoGenerateConfig)
    ->Arg(200)
    ->Arg(2000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

void BM_MihomoBuildAndRenderOnly(benchmark::State& state) {
  const BigStore store = makeStore();
  Sandbox box;
  Config cfg;
  cfg.proxyEngine = "clash";
  const auto in = inputsOf(store);
  const int64_t peakAbove = peakHeapPerCall(state, [&] {
    auto text = mihomo::buildConfig(*box.env, cfg, in).text;
    benchmark::DoNotOptimize(text);
  });
  state.counters["peak_heap_bytes"] = static_cast<double>(peakAbove);
}
BENCHMARK(BM_MihomoBuildAndRenderOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
