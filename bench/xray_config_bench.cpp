// The Xray configuration of a large store: 200 to 20,000 nodes, all of them
// in use through node groups, 50 device groups of 20 members with mixed
// policies, a LAN HTTP proxy. Reports the file size and the peak heap the generator
// holds (every allocation of this program is counted) against that size.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/env.h"
#include "base/files.h"
#include "engine_config_store.h"
#include "heap_counter.h"
#include "xray/xray_config.h"
#include "xray/xray_dns.h"

namespace {

using namespace korb;
using namespace korb::bench;

void BM_GenerateConfig(benchmark::State& state) {
  const BigStore store = makeStore(static_cast<int>(state.range(0)));
  Sandbox box;
  SharedConfig cfg;
  cfg.update([](Config& c) { c.xray.dnsPort = 25353; });
  const auto in = inputsOf(store);
  const int64_t peakAbove = peakHeapPerCall(state, [&] {
    auto st = GenerateConfig(*box.env, cfg, in);
    if (!st) state.SkipWithError(st.error().message().c_str());
  });
  reportFileCounters(state, box.env->fixed(cfg.get()->xray.configPath), peakAbove);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_GenerateConfig)->Arg(200)->Arg(2000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Complexity();

// The DNS section alone, with every node's server name to keep local.
void BM_DnsSection(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<std::string> serverDomains;
  for (int i = 1; i <= n; ++i) serverDomains.push_back("n" + std::to_string(i) + ".example.com");
  const BigStore store = makeStore();
  DnsPolicyScope scope;
  for (const auto& [id, p] : store.policies) scope.policies.push_back(&p);
  const std::vector<std::string> systemDNS = {"127.0.0.1:53"};
  for (auto _ : state) benchmark::DoNotOptimize(buildDnsSection(scope, serverDomains, systemDNS));
  state.SetComplexityN(n);
}
BENCHMARK(BM_DnsSection)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_BuildConfigOnly(benchmark::State& state) {
  const BigStore store = makeStore();
  Sandbox box;
  Config cfg;
  const auto in = inputsOf(store);
  const int64_t peakAbove = peakHeapPerCall(state, [&] {
    auto doc = buildConfig(*box.env, cfg, in);
    benchmark::DoNotOptimize(doc);
  });
  state.counters["peak_heap_bytes"] = static_cast<double>(peakAbove);
}
BENCHMARK(BM_BuildConfigOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
