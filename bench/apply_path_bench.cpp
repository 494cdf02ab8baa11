// The work of a start-up with a large store whose nodes are all in use: the
// data file loaded and saved, then both engines' configurations generated
// from the store's lists as an apply hands them over. 2,000 and 10,000
// nodes of five link kinds (engine_config_store.h).
//
// For a profile: valgrind --tool=callgrind --toggle-collect='*loadSaveGenerate*'
//   apply_path_bench --benchmark_filter=BM_LoadSaveGenerate/10000
#include <benchmark/benchmark.h>

#include <string>

#include "base/clock.h"
#include "core/policy/builtin_policies.h"
#include "core/store/store.h"
#include "engine_config_store.h"
#include "mihomo/generate_config.h"
#include "xray/xray_config.h"

namespace {

using namespace korb;
using namespace korb::bench;

// The policies an apply hands the engine for the store's groups: built-in
// policy 1 as the global one, the built-in and custom policies groups name.
PolicyMap policiesOf(const Store& s, const std::vector<DeviceGroup>& groups, const Policy& global) {
  PolicyMap m;
  m[global.id] = global;
  for (const auto& g : groups) {
    if (g.policyId > 0) {
      if (auto p = BuiltInPolicy(g.policyId)) m[g.policyId] = *p;
    } else if (g.policyId < 0) {
      if (auto c = s.GetCustomPolicy(-g.policyId)) {
        Policy p;
        p.id = g.policyId;
        p.name = c->name + " (自定义)";
        for (const auto& r : c->rules) {
          p.rules.push_back({0, c->id, r.ruleType, r.matchValue, r.action, r.dnsMode, r.network, r.port, r.sortOrder});
        }
        m[g.policyId] = std::move(p);
      }
    }
  }
  return m;
}

[[gnu::noinline]] void loadSaveGenerate(const std::string& path, const Env& env, SharedConfig& cfg) {
  Store s(path, systemClock());
  if (auto st = s.Load(); !st) std::abort();
  if (auto st = s.Save(); !st) std::abort();
  const auto nodes = s.GetEnabledNodes();
  const auto groups = s.GetEnabledGroups();
  const auto nodeGroups = s.GetEnabledNodeGroups();
  const Policy global = *BuiltInPolicy(1);
  const PolicyMap policies = policiesOf(s, groups, global);
  const HttpProxy lan = s.GetHttpProxy();
  const std::optional<HttpProxy> httpProxy = lan.enabled ? std::optional<HttpProxy>(lan) : std::nullopt;
  const EngineConfigInputs in{nodes, &global, groups, policies, nodeGroups, httpProxy};
  if (auto st = GenerateConfig(env, cfg, in); !st) std::abort();
  if (auto st = mihomo::GenerateConfig(env, cfg, in, nullptr); !st) std::abort();
}

void BM_LoadSaveGenerate(benchmark::State& state) {
  Sandbox box;
  const std::string path = box.dir + "/data.json";
  {
    Store s(path, systemClock());
    fillStore(s, makeStore(static_cast<int>(state.range(0))));
    if (auto st = s.Save(); !st) state.SkipWithError(st.error().message().c_str());
  }
  SharedConfig cfg;
  cfg.update([](Config& c) {
    c.xray.dnsPort = 25353;
    c.clash.dnsPort = 25363;
  });
  for (auto _ : state) loadSaveGenerate(path, *box.env, cfg);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LoadSaveGenerate)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
