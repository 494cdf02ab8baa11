// Idle traffic samples of a router with 20,000 nodes in use (and 2,000 for
// scale), taken by the App's own tick: the store of the engine benchmarks
// (engine_config_store.h), the Xray adapter's reading of the engine's
// counters, and a stand-in engine whose statistics command prints what the
// engine prints with every node in use and nothing moving: both counters of
// every outbound, without values.
//
// Per sample: how far the resident size rose above its size before the
// sample (VmHWM after a reset of the mark), and the CPU time of the process.
// Reported: the largest and the median rise, and the CPU of the samples of
// 120 s (four at the 30-s interval), every tenth sample's save included.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/command.h"
#include "base/files.h"
#include "core/app/app.h"
#include "core/store/store.h"
#include "engine_config_store.h"
#include "proc_status.h"
#include "xray/xray_traffic.h"

namespace {

using namespace korb;

using bench::statusKB;

void resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// What "xray api statsquery" prints for an engine with these nodes in use
// and nothing moved: every counter, none with a value.
std::string idleAnswer(int nodes) {
  std::string out = "{\n    \"stat\": [";
  auto entry = [&](const std::string& name) {
    out += out.back() == '[' ? "\n" : ",\n";
    out += "        {\n            \"name\": \"" + name + "\"\n        }";
  };
  for (const char* tag : {"direct", "block", "dns-out"}) {
    entry(std::string("outbound>>>") + tag + ">>>traffic>>>uplink");
    entry(std::string("outbound>>>") + tag + ">>>traffic>>>downlink");
  }
  for (int i = 1; i <= nodes; ++i) {
    const std::string tag = "[proxy-" + std::to_string(i) + "]";
    entry("outbound>>>" + tag + ">>>traffic>>>uplink");
    entry("outbound>>>" + tag + ">>>traffic>>>downlink");
  }
  return out + "\n    ]\n}\n";
}

// The Xray adapter's traffic reading, against the stand-in; the engine
// counts as running.
class StatsKernel : public Kernel {
 public:
  explicit StatsKernel(std::string bin) : bin_(std::move(bin)) {}
  void FillTrafficStats(std::vector<NodeTraffic>& sample) override { baseline_.collect(runner_, bin_, sample); }
  bool IsRunning() override { return true; }
  std::string Name() override { return "xray"; }
  void SetHTTPProxy(std::optional<HttpProxy>) override {}
  Status StartWithRetry(const std::vector<ProxyNode>&, const Policy*, const std::vector<DeviceGroup>&, const PolicyMap&,
                        const std::vector<NodeGroup>&, const CallContext&) override {
    return {};
  }
  void Stop() override {}
  bool SupportsUpgrade() override { return false; }
  NodeTestResult TestNode(const ProxyNode&, const std::vector<ProxyNode>&, const StopSignal* = nullptr) override {
    return {"fail", "", 0};
  }
  bool UpdateGeoData() override { return false; }
  Status Upgrade(const StopSignal*) override { return {}; }
  std::string Version() override { return ""; }

 private:
  SystemCommandRunner runner_;
  XrayTrafficBaseline baseline_;
  std::string bin_;
};

class AcceptingProxy : public ProxyController {
 public:
  void Disable() override {}
  Status Enable(const std::vector<DeviceGroup>&) override { return {}; }
  bool IsEnabled() override { return true; }
};

void BM_IdleTrafficSample(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  bench::Sandbox box;
  const std::string answer = box.dir + "/answer.json";
  const std::string bin = box.dir + "/usr/bin/xray";
  (void)makeDirs(box.dir + "/usr/bin");
  (void)writeFile(answer, idleAnswer(nodes), 0644);
  (void)writeFile(bin, "#!/bin/sh\n[ \"$1\" = api ] && exec cat '" + answer + "'\nexit 2\n", 0755);

  SharedConfig cfg;
  std::shared_ptr<Store> store = NewStore(box.env->fixed(kDataFilePath));
  bench::fillStore(*store, bench::makeStore(nodes));
  AppDeps deps;
  deps.env = box.env;
  deps.cfg = &cfg;
  deps.store = store;
  deps.kernel = std::make_shared<StatsKernel>(bin);
  deps.proxy = std::make_shared<AcceptingProxy>();
  deps.logger = box.logger.get();
  auto app = NewApp(std::move(deps));
  // The first sample names every tag to the history for the first time.
  app->trafficCollectTick();
  ::malloc_trim(0);

  std::vector<long> rises;
  const double cpuBefore = cpuSeconds();
  for (auto _ : state) {
    resetPeak();
    const long rss = statusKB("VmRSS");
    app->trafficCollectTick();
    rises.push_back(statusKB("VmHWM") - rss);
  }
  const double cpuPerSample = (cpuSeconds() - cpuBefore) / static_cast<double>(state.iterations());
  std::sort(rises.begin(), rises.end());
  state.counters["rise_max_kB"] = static_cast<double>(rises.back());
  state.counters["rise_median_kB"] = static_cast<double>(rises[rises.size() / 2]);
  state.counters["cpu_ms_per_sample"] = cpuPerSample * 1e3;
  state.counters["cpu_s_per_120s"] = cpuPerSample * 120.0 / std::chrono::seconds(App::kTrafficInterval).count();
  state.counters["rss_kB"] = static_cast<double>(statusKB("VmRSS"));
  state.counters["data_json_bytes"] = static_cast<double>(std::filesystem::file_size(box.env->fixed(kDataFilePath)));
}
// Twenty samples: ten minutes of the loop, with the two saves of the
// counters that fall in them.
BENCHMARK(BM_IdleTrafficSample)->Arg(20000)->Arg(2000)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
