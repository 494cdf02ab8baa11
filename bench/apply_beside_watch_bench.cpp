// Back-to-back applies beside the proxy watch's supervision step, the
// series an owner makes while editing: 8 applies, each sent 50 ms after the
// last one's answer, while the watch looks at the engine and the rules.
// The engine start and the firewall's look take what they take on a
// router's scale (an engine restart of 100 ms, a look of 136 ms, the
// median nft run measured on x86), and the watch's 10-second interval is
// compressed to 1 s so that a series meets it as often as a minute of
// editing would. Counted: the applies refused per series ("refused"),
// which should be none; the time of a series shows the waits.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/env.h"
#include "core/app/app.h"
#include "core/engine/engine_registry.h"
#include "core/store/store.h"
#include "core/system/logger.h"

namespace {

using namespace korb;
using namespace std::chrono_literals;

constexpr auto kEngineStart = 100ms;
constexpr auto kFirewallLook = 136ms;
constexpr auto kWatchInterval = 1s;
// The page's round trip between one apply's answer and the next request.
constexpr auto kBetweenApplies = 50ms;
std::atomic<int> looks{0};

class TimedEngine : public Kernel {
 public:
  void FillTrafficStats(std::vector<NodeTraffic>&) override {}
  bool IsRunning() override { return running_.load(); }
  std::string Name() override { return "xray"; }
  void SetHTTPProxy(std::optional<HttpProxy>) override {}
  Status StartWithRetry(const std::vector<ProxyNode>&, const Policy*, const std::vector<DeviceGroup>&, const PolicyMap&,
                        const std::vector<NodeGroup>&, const CallContext&) override {
    std::this_thread::sleep_for(kEngineStart);
    running_ = true;
    return {};
  }
  void Stop() override { running_ = false; }
  bool SupportsUpgrade() override { return false; }
  NodeTestResult TestNode(const ProxyNode&, const std::vector<ProxyNode>&, const StopSignal*) override {
    return {"fail", "", 0};
  }
  bool UpdateGeoData() override { return false; }
  Status Upgrade(const StopSignal*) override { return fail("no"); }
  std::string Version() override { return "1.0"; }

 private:
  std::atomic<bool> running_{false};
};

class TimedFirewall : public ProxyController {
 public:
  void Disable() override { on_ = false; }
  Status Enable(const std::vector<DeviceGroup>&) override {
    on_ = true;
    return {};
  }
  bool IsEnabled() override {
    ++looks;
    std::this_thread::sleep_for(kFirewallLook);
    return on_.load();
  }

 private:
  std::atomic<bool> on_{false};
};
// A root of its own under the working directory, with the engine's
// executable in place and one node for all devices.
struct Router {
  std::string dir;
  EnvPtr env;
  std::unique_ptr<Logger> logger;
  SharedConfig cfg;
  std::unique_ptr<App> app;

  Router() {
    char tmpl[] = "apply-beside-watch-XXXXXX";
    dir = std::filesystem::absolute(::mkdtemp(tmpl)).string();
    env = std::make_shared<const Env>(nullptr, nullptr, dir);
    std::filesystem::create_directories(dir + "/usr/bin");
    std::ofstream(dir + "/usr/bin/xray") << "#!/bin/sh\n";
    std::filesystem::permissions(dir + "/usr/bin/xray", std::filesystem::perms::owner_all);
    logger = std::make_unique<Logger>(dir + "/bench.log", 100);
    logger->setEcho(nullptr);
    setProcessLogger(logger.get());
    auto store = NewStore(dir + "/data.json", systemClock());
    Status filled = store->update([](StoreEdit& e) -> Status {
      ProxyNode n;
      n.name = "n";
      n.protocol = "trojan";
      n.link = "trojan://secret@203.0.113.1:443?security=tls&sni=example.com#n";
      n.enabled = true;
      e.SetDefaultNode(e.AddNode(n));
      DeviceGroup g;
      g.name = "all";
      g.enabled = true;
      g.allDevices = true;
      g.outboundTag = "proxy-1";
      e.AddGroup(g);
      return {};
    });
    if (!filled) std::abort();
    AppDeps deps;
    deps.env = env;
    deps.cfg = &cfg;
    deps.configPath = dir + "/config.json";
    deps.store = std::move(store);
    deps.engines = std::make_shared<EngineRegistry>(env);
    deps.kernel = std::make_shared<TimedEngine>();
    deps.proxy = std::make_shared<TimedFirewall>();
    deps.logger = logger.get();
    app = NewApp(std::move(deps));
  }
  ~Router() {
    app.reset();
    setProcessLogger(nullptr);
    logger.reset();
    std::filesystem::remove_all(dir);
  }
};

void BM_EightAppliesBesideTheWatch(benchmark::State& state) {
  Router router;
  App& app = *router.app;
  if (auto first = app.applyConfig(); !first) return state.SkipWithError(first.error().message().c_str());
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done) {
      app.maintainProxy(app.clock().monotonic(), 1024);
      for (auto t = 0ms; t < kWatchInterval && !done; t += 10ms) std::this_thread::sleep_for(10ms);
    }
  });
  int64_t refused = 0, series = 0;
  for (auto _ : state) {
    for (int i = 0; i < 8; ++i) {
      refused += !app.applyConfig();
      std::this_thread::sleep_for(kBetweenApplies);
    }
    ++series;
  }
  done = true;
  watch.join();
  state.counters["refused"] = benchmark::Counter(static_cast<double>(refused) / static_cast<double>(series));
  state.counters["refused_total"] = static_cast<double>(refused);
  state.counters["looks"] = looks.load();  // the watch's checks that ran
}
BENCHMARK(BM_EightAppliesBesideTheWatch)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
