// Traffic samples of a router with 20,000 nodes in use (and 2,000 and
// 10,000 for scale), taken by the App's own tick: the store of the engine
// benchmarks (engine_config_store.h), the Xray adapter's reading of the
// engine's counters, and a stand-in engine whose statistics command prints
// what the engine prints with every node in use: both counters of every
// outbound. Idle, nothing has a value; moving, every outbound has carried
// traffic and every fifth one grows at each sample.
//
// Per sample: how far the resident size rose above its size before the
// sample (VmHWM after a reset of the mark), and the CPU time of the process.
// Reported: the largest and the median rise, and the CPU of the samples of
// 120 s (four at the 30-s interval), every tenth sample's save included.
// Moving, also the swing: the resident size at the end of sample 5 over its
// size at the end of sample 1, and the most it stood above that in the run.
// The moving samples run twice, through the adapter's baseline ("after")
// and through a baseline kept as a map of the engine's counter names, the
// form the adapter had before ("before"), so both figures come from one run.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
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

// What the engine prints with every node in use and the totals value
// gives (no value where 0), written as it is made.
void writeAnswer(const std::string& path, int nodes, const std::function<int64_t(int, bool)>& value) {
  std::ofstream out(path, std::ios::trunc);
  out << "{\n    \"stat\": [";
  bool first = true;
  auto entry = [&](const std::string& tag, bool up, int64_t v) {
    out << (first ? "\n" : ",\n") << "        {\n            \"name\": \"outbound>>>" << tag << ">>>traffic>>>"
        << (up ? "uplink" : "downlink") << "\"";
    if (v != 0) out << ",\n            \"value\": " << v;
    out << "\n        }";
    first = false;
  };
  for (const char* tag : {"direct", "block", "dns-out"}) {
    entry(tag, true, 0);
    entry(tag, false, 0);
  }
  for (int i = 1; i <= nodes; ++i) {
    const std::string tag = "[proxy-" + std::to_string(i) + "]";
    entry(tag, true, value(i, true));
    entry(tag, false, value(i, false));
  }
  out << "\n    ]\n}\n";
}

// The baseline as the adapter kept it before: the whole previous reading by
// counter name, the new reading read whole beside it.
class CounterMapBaseline {
 public:
  void collect(CommandRunner& run, const std::string& bin, std::vector<NodeTraffic>& sample) {
    XrayCounters previous = std::move(previous_);
    auto current = queryAllStatsViaCmd(run, bin);
    if (!current) {
      for (NodeTraffic& t : sample) t.upload = t.download = t.total = 0;
      previous_ = std::move(previous);
      return;
    }
    xrayTrafficDeltas(sample, *current, previous);
    previous_ = std::move(*current);
  }

 private:
  XrayCounters previous_;
};

// The Xray adapter's traffic reading, against the stand-in; the engine
// counts as running.
class StatsKernel : public Kernel {
 public:
  explicit StatsKernel(std::string bin, bool counterMap = false) : bin_(std::move(bin)), counterMap_(counterMap) {}
  void FillTrafficStats(std::vector<NodeTraffic>& sample) override {
    if (counterMap_) return before_.collect(runner_, bin_, sample);
    baseline_.collect(runner_, bin_, sample);
  }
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
  CounterMapBaseline before_;
  std::string bin_;
  bool counterMap_;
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

// Arguments: nodes, and 1 for the counter-name baseline of before.
void BM_MovingTrafficSample(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  const bool before = state.range(1) != 0;
  state.SetLabel(before ? "before" : "after");
  bench::Sandbox box;
  const std::string answer = box.dir + "/answer.json";
  const std::string bin = box.dir + "/usr/bin/xray";
  (void)makeDirs(box.dir + "/usr/bin");
  (void)writeFile(bin, "#!/bin/sh\n[ \"$1\" = api ] && exec cat '" + answer + "'\nexit 2\n", 0755);
  int sample = 1;
  auto engineTotals = [&](int node, bool up) -> int64_t {
    const int64_t base = up ? 1000 + node : 50000 + 3 * node;
    return node % 5 == 0 ? base + sample * (up ? 700 : 9000 + node) : base;
  };
  writeAnswer(answer, nodes, engineTotals);

  SharedConfig cfg;
  std::shared_ptr<Store> store = NewStore(box.env->fixed(kDataFilePath));
  bench::fillStore(*store, bench::makeStore(nodes));
  AppDeps deps;
  deps.env = box.env;
  deps.cfg = &cfg;
  deps.store = store;
  deps.kernel = std::make_shared<StatsKernel>(bin, before);
  deps.proxy = std::make_shared<AcceptingProxy>();
  deps.logger = box.logger.get();
  auto app = NewApp(std::move(deps));
  ::malloc_trim(0);
  app->trafficCollectTick();
  const long rssAfterFirst = statusKB("VmRSS");

  std::vector<long> rises;
  long rssAfterFifth = 0, rssHighest = rssAfterFirst;
  double cpu = 0;
  for (auto _ : state) {
    ++sample;
    writeAnswer(answer, nodes, engineTotals);
    resetPeak();
    const long rss = statusKB("VmRSS");
    const double cpuBefore = cpuSeconds();
    app->trafficCollectTick();
    cpu += cpuSeconds() - cpuBefore;
    rises.push_back(statusKB("VmHWM") - rss);
    const long now = statusKB("VmRSS");
    rssHighest = std::max(rssHighest, now);
    if (sample == 5) rssAfterFifth = now;
  }
  const double cpuPerSample = cpu / static_cast<double>(state.iterations());
  std::sort(rises.begin(), rises.end());
  state.counters["swing_1_5_kB"] = static_cast<double>(rssAfterFifth - rssAfterFirst);
  state.counters["above_1_max_kB"] = static_cast<double>(rssHighest - rssAfterFirst);
  state.counters["rise_max_kB"] = static_cast<double>(rises.back());
  state.counters["rise_median_kB"] = static_cast<double>(rises[rises.size() / 2]);
  state.counters["cpu_ms_per_sample"] = cpuPerSample * 1e3;
  state.counters["cpu_s_per_120s"] = cpuPerSample * 120.0 / std::chrono::seconds(App::kTrafficInterval).count();
}
// Twenty samples: ten minutes of the loop, with its two saves.
BENCHMARK(BM_MovingTrafficSample)
    ->ArgsProduct({{2000, 10000, 20000}, {1, 0}})
    ->Iterations(19)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
