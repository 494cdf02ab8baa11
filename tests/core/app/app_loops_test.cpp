// The first run, the work of each loop's tick, the loops' cadence on a
// settable clock, the geodata update and shut-down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "core/app/app_test_support.h"
#include "support/heap_in_use.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::AppSandbox;
using ::testing::ElementsAre;

// What another loop of the App does comes a moment later.
template <class F>
bool eventually(F&& done) {
  return testing::waitUntil(std::forward<F>(done), 5s);
}

WallTime localTime(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(StartServices, EmptyStoreGetsTheDefaultGroupAndStopsTheEngine) {
  AppSandbox s;
  App& app = s.make();
  app.startServices();

  auto groups = s.store->GetGroups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].name, "所有设备");
  EXPECT_EQ(groups[0].policyId, 1);
  EXPECT_TRUE(groups[0].allDevices);
  EXPECT_TRUE(s.dataFileExists());
  EXPECT_EQ(app.engineStatus(), (EngineStatus{"stopped", "无代理节点"}));
  EXPECT_THAT(s.calls->calls(), ElementsAre("Disable", "Stop [stopped]"));
  EXPECT_TRUE(app.running());
  EXPECT_TRUE(s.logged("[策略] 使用内置策略: 智能分流 (ID=1)"));
  EXPECT_TRUE(s.logged("========== 启动完成 =========="));
  EXPECT_TRUE(eventually([&] { return s.logged("[Telemetry] 流量采集间隔 30s (低端模式=false)"); }));

  // A second call does nothing and logs nothing.
  std::this_thread::sleep_for(20ms);
  size_t lines = s.logger->GetAll().size();
  s.calls->clear();
  app.startServices();
  EXPECT_EQ(s.logger->GetAll().size(), lines);
  EXPECT_TRUE(s.calls->calls().empty());

  auto before = std::chrono::steady_clock::now();
  app.stopServices();
  // The loops wait for their next tick (seconds to hours) on the stop
  // signal; the margin is for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_FALSE(app.running());
  EXPECT_EQ(app.engineStatus(), (EngineStatus{"stopped", ""}));
  EXPECT_THAT(s.calls->calls(), ElementsAre("Disable", "Stop [stopped 无代理节点]"));
}

TEST(StartServices, FirstRunBindsTheDefaultNodeAndAFailedApplyIsOnlyLogged) {
  AppSandbox s;
  s.installEngineBinary();
  int32_t id = s.addNode("a", true);
  s.kernel->failStartWith("boom");
  App& app = s.make();
  app.startServices();
  auto groups = s.store->GetGroups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].outboundTag, s.store->GetNode(id)->outboundTag);
  EXPECT_TRUE(s.logged("⚠ 应用配置失败: 启动 Xray 失败: boom"));
  EXPECT_TRUE(s.logged("========== 启动完成 =========="));
  // The binding reached the file with the first run's save.
  EXPECT_NE(s.root.read("/etc/tandu-proxy/data.json").find(s.store->GetNode(id)->outboundTag), std::string::npos);
  app.stopServices();
}

TEST(TrafficLoop, SavesTheCountersEveryTenthSample) {
  AppSandbox s;
  s.addNode("a");
  App& app = s.make();
  // Engine down: nothing is asked, nothing counted, nothing written.
  for (int i = 0; i < 12; ++i) app.trafficCollectTick();
  EXPECT_EQ(s.kernel->trafficCalls(), 0);
  EXPECT_FALSE(s.dataFileExists());

  s.kernel->setRunning(true);
  for (int i = 0; i < 9; ++i) app.trafficCollectTick();
  EXPECT_FALSE(s.dataFileExists());
  EXPECT_EQ(app.traffic().GetRecent(0).size(), 9u);
  app.trafficCollectTick();
  ASSERT_TRUE(s.dataFileExists());
  EXPECT_EQ(s.store->GetNodes()[0].totalUpload, 1000);
  ::unlink(s.root.at("/etc/tandu-proxy/data.json").c_str());
  for (int i = 0; i < 9; ++i) app.trafficCollectTick();
  EXPECT_FALSE(s.dataFileExists());
  app.trafficCollectTick();
  EXPECT_TRUE(s.dataFileExists());

  // A save that fails is said in the log; the counters stay for the next.
  ::unlink(s.root.at("/etc/tandu-proxy/data.json").c_str());
  ASSERT_TRUE(makeDirs(s.root.at("/etc/tandu-proxy/data.json/x")));
  for (int i = 0; i < 10; ++i) app.trafficCollectTick();
  EXPECT_TRUE(s.logged("[Telemetry] 保存流量数据失败: "));
}

// An idle engine moves no counter: the samples leave the store alone, and
// the tenth writes nothing to the flash.
TEST(TrafficLoop, IdleSamplesWriteNothing) {
  AppSandbox s;
  s.addNode("a");
  s.kernel->setTraffic([](std::vector<NodeTraffic>&, int) {});
  App& app = s.make();
  s.kernel->setRunning(true);
  ASSERT_TRUE(s.store->Save());
  ::unlink(s.root.at("/etc/tandu-proxy/data.json").c_str());
  const uint64_t generation = s.store->Generation();
  for (int i = 0; i < 10; ++i) app.trafficCollectTick();
  EXPECT_EQ(app.traffic().GetRecent(0).size(), 10u);
  EXPECT_EQ(s.store->Generation(), generation);
  EXPECT_FALSE(s.dataFileExists());
}

// A router with 20,000 nodes in use, of which a few carry traffic at a
// time, sampled every 30 s for two hours: after the first sample the memory
// the service holds stays flat (it grew by the nodes' entries in every
// sample until the hour was full). The engine answers for the 20,000; the
// store holds one node, as copying and saving thousands of records is not
// what is measured here and would only make the test slow.
TEST(TrafficLoop, TwoHoursOfTwentyThousandMostlyIdleNodesKeepMemoryFlat) {
  AppSandbox s;
  s.addNode("a");
  constexpr int kNodes = 20000;
  std::vector<NodeTraffic> answer;
  for (int i = 1; i <= kNodes; ++i) answer.push_back({"proxy-" + std::to_string(i), 0, 0, 0});
  // Twenty nodes move in each sample, a different twenty each time.
  s.kernel->setTraffic([&answer](std::vector<NodeTraffic>& out, int sample) {
    for (size_t i = 0; i < answer.size(); ++i) {
      const bool moves = static_cast<int>(i + 1) % 1000 == sample % 1000;
      answer[i].upload = moves ? 4000 : 0;
      answer[i].download = moves ? 90000 : 0;
      answer[i].total = answer[i].upload + answer[i].download;
    }
    out = answer;
  });
  App& app = s.make();
  s.kernel->setRunning(true);

  app.trafficCollectTick();
  const int64_t afterFirst = testing::heapInUse();
  for (int i = 1; i < 240; ++i) {
    s.clock.advance(30s);
    app.trafficCollectTick();
  }
  const int64_t growth = testing::heapInUse() - afterFirst;
  EXPECT_LT(growth, 2 << 20) << growth << " bytes";

  ASSERT_EQ(s.kernel->trafficCalls(), 240);
  EXPECT_EQ(app.traffic().GetRecent(0).size(), TrafficHistory::kMaxPoints);
  // An idle node still has its zeros in the charts; a node that moved has
  // its figure in the point of its sample.
  auto idle = app.traffic().GetNodeHistory("proxy-1", 60);
  ASSERT_TRUE(idle.has_value());
  ASSERT_EQ(idle->size(), 60u);
  EXPECT_EQ(idle->back().total, 0);
  auto moved = app.traffic().GetNodeHistory("proxy-240", 1);  // moved in sample 240, the newest
  ASSERT_TRUE(moved.has_value());
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_EQ(moved->front().total, 94000);
  EXPECT_EQ(app.traffic().GetRecent(1).front().totalDn, 20 * 90000);
}

TEST(TrafficLoop, RunsOnItsIntervalFromTheStart) {
  struct Case {
    std::string model;
    std::chrono::seconds interval;
    std::string log;
  } cases[] = {
      {"", 30s, "[Telemetry] 流量采集间隔 30s (低端模式=false)"},
      {"FriendlyElec NanoPi R2S", 120s, "[Telemetry] 流量采集间隔 2m0s (低端模式=true)"},
  };
  for (const auto& c : cases) {
    AppSandbox s;
    s.addNode("a");
    s.sysInfo.model = c.model;
    App& app = s.make(1ms);
    app.startServices();
    s.kernel->setRunning(true);
    EXPECT_TRUE(eventually([&] { return s.logged(c.log); })) << c.model;
    s.clock.advance(c.interval - 1s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(s.kernel->trafficCalls(), 0) << c.model;
    s.clock.advance(1s);
    EXPECT_TRUE(eventually([&] { return s.kernel->trafficCalls() == 1; })) << c.model;
    s.clock.advance(c.interval);
    EXPECT_TRUE(eventually([&] { return s.kernel->trafficCalls() == 2; })) << c.model;
    app.stopServices();
  }
}

TEST(IPRefreshLoop, HoldsOffAfterItsOwnReapply) {
  AppSandbox s;
  s.installEngineBinary();
  s.addNode("a");
  s.addGroup("g");
  int looks = 0;
  bool changed = true;
  App& app = s.make(0ns, [&](Store&) {
    ++looks;
    return changed;
  });
  MonoTime t0 = s.clock.monotonic();

  app.ipRefreshTick(t0);  // engine not running: not even a look
  EXPECT_EQ(looks, 0);

  s.kernel->setRunning(true);
  // A re-apply by someone else starts no pause.
  ASSERT_TRUE(app.applyConfig());
  app.ipRefreshTick(t0);
  EXPECT_EQ(looks, 1);
  EXPECT_EQ(s.kernel->startCount(), 2);
  EXPECT_TRUE(s.logged("[IP刷新] 检测到 IP 变更，重新应用配置..."));

  for (auto t : {120s, 240s, 299s}) app.ipRefreshTick(t0 + t);
  EXPECT_EQ(looks, 1);
  changed = false;
  app.ipRefreshTick(t0 + 300s);
  EXPECT_EQ(looks, 2);
  EXPECT_EQ(s.kernel->startCount(), 2);
  // No change, no re-apply, so no pause either.
  app.ipRefreshTick(t0 + 301s);
  EXPECT_EQ(looks, 3);

  // A failed re-apply starts no pause.
  changed = true;
  s.kernel->failStartWith("boom");
  app.ipRefreshTick(t0 + 400s);
  EXPECT_TRUE(s.logged("[IP刷新] 重新应用配置失败: 启动 Xray 失败: boom"));
  s.kernel->setRunning(true);
  app.ipRefreshTick(t0 + 401s);
  EXPECT_EQ(looks, 5);
}

TEST(IPRefreshLoop, WithoutARefresherMembersStayPut) {
  AppSandbox s;
  s.installEngineBinary();
  s.addNode("a");
  App& app = s.make();
  s.kernel->setRunning(true);
  app.ipRefreshTick(s.clock.monotonic());
  EXPECT_EQ(s.kernel->startCount(), 0);
  EXPECT_FALSE(s.logged("[IP刷新]"));
}

// The address watch restarts the engine only while the owner wants the
// proxy and the engine runs: a proxy the owner stopped stays stopped, and a
// reload already under way makes the watch come back later.
TEST(RelayRefusalWatchApply, RestartsOnlyARunningProxy) {
  using Reapplied = RelayRefusalWatch::Reapplied;
  const std::string line = "[HTTP代理] 路由器地址变化，重新生成内网 HTTP 代理的拒绝规则并重启内核";
  AppSandbox s;
  s.installEngineBinary();
  s.addNode("a");
  s.addGroup("g");
  App& app = s.make();

  EXPECT_EQ(app.reapplyForOwnAddresses(), Reapplied::Skipped);  // never started
  ASSERT_TRUE(app.applyConfig());
  ASSERT_EQ(s.kernel->startCount(), 1);
  EXPECT_EQ(app.reapplyForOwnAddresses(), Reapplied::Done);
  EXPECT_EQ(s.kernel->startCount(), 2);
  EXPECT_TRUE(s.logged(line));
  {
    App::ReloadingFlag held(app);
    ASSERT_TRUE(held.taken());
    EXPECT_EQ(app.reapplyForOwnAddresses(), Reapplied::Busy);
  }
  s.kernel->failStartWith("boom");
  EXPECT_EQ(app.reapplyForOwnAddresses(), Reapplied::Failed);
  EXPECT_TRUE(s.logged("[HTTP代理] 重新应用配置失败: 启动 Xray 失败: boom"));

  s.kernel->failStartWith("");
  ASSERT_TRUE(app.applyConfig());
  app.StopProxy();
  s.kernel->setRunning(true);  // a child the stop has not reaped yet
  const int starts = s.kernel->startCount();
  EXPECT_EQ(app.reapplyForOwnAddresses(), Reapplied::Skipped);
  EXPECT_EQ(s.kernel->startCount(), starts);
  EXPECT_FALSE(app.proxyWanted());
}

// The owner stops the proxy while the watch restarts the engine: the log
// says the stop cancelled the restart, not that it failed, and the proxy
// stays stopped.
TEST(RelayRefusalWatchApply, AStopDuringTheRestartCancelsIt) {
  using Reapplied = RelayRefusalWatch::Reapplied;
  AppSandbox s;
  s.installEngineBinary();
  s.addNode("a");
  s.addGroup("g");
  App& app = s.make();
  ASSERT_TRUE(app.applyConfig());
  s.kernel->holdStarts();
  Reapplied reapplied = Reapplied::Done;
  std::thread watch([&] { reapplied = app.reapplyForOwnAddresses(); });
  ASSERT_TRUE(s.kernel->waitStartEntered());
  std::thread owner([&] { app.StopProxy(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  s.kernel->release();
  watch.join();
  owner.join();
  EXPECT_EQ(reapplied, Reapplied::Skipped);
  EXPECT_TRUE(s.logged("[HTTP代理] 代理已停止，重新应用配置已取消"));
  EXPECT_FALSE(s.logged("重新应用配置失败"));
  EXPECT_EQ(app.engineStatus().status, "stopped");
  EXPECT_FALSE(s.kernel->IsRunning());
}

TEST(GeoDataLoop, ActsOnlyOnTheFirstBetweenThreeAndFour) {
  AppSandbox s;
  App& app = s.make();
  struct Case {
    WallTime when;
    bool acts;
  } cases[] = {
      {localTime(2026, 3, 1, 2, 59), false}, {localTime(2026, 3, 1, 3, 0), true},
      {localTime(2026, 3, 1, 3, 59), true},  {localTime(2026, 3, 1, 4, 0), false},
      {localTime(2026, 3, 2, 3, 30), false}, {localTime(2026, 12, 1, 3, 17), true},
  };
  for (const auto& c : cases) {
    s.calls->clear();
    app.geoDataTick(c.when);
    EXPECT_EQ(s.calls->count("UpdateGeoData [updating 更新 GeoData]"), c.acts ? 1u : 0u);
  }
}

TEST(GeoDataUpdate, StatusAndReapplyByOutcome) {
  struct Case {
    const char* name;
    bool replaced, wanted, running;
    std::string status;
    int starts;
    const char* log;
  } cases[] = {
      {"nothing new, engine up", false, true, true, "running", 0, "[GeoUpdate] GeoData 无需更新"},
      {"nothing new, engine down", false, true, false, "stopped", 0, "[GeoUpdate] GeoData 无需更新"},
      {"replaced, proxy not wanted", true, false, true, "running", 0, "[GeoUpdate] 开始检查 GeoData 更新..."},
      {"replaced, proxy wanted", true, true, false, "running", 1, "[GeoUpdate] 配置已重新应用，代理内核已重启"},
  };
  for (const auto& c : cases) {
    AppSandbox s;
    s.installEngineBinary();
    s.addNode("a");
    App& app = s.make();
    if (c.wanted) {
      s.kernel->failStartWith("first");
      ASSERT_FALSE(app.applyConfig());  // leaves the proxy wanted, status "failed"
      s.kernel->failStartWith("");
    } else {
      app.StopProxy();  // the owner stopped it
      app.setEngineStatus("failed", "old");
    }
    s.kernel->setRunning(c.running);
    s.kernel->setGeoUpdate(c.replaced);
    int before = s.kernel->startCount();
    app.tryUpdateGeoData();
    EXPECT_EQ(app.engineStatus(), (EngineStatus{c.status, ""})) << c.name;
    EXPECT_EQ(s.kernel->startCount() - before, c.starts) << c.name;
    EXPECT_TRUE(s.logged(c.log)) << c.name;
    EXPECT_EQ(s.logged("[GeoUpdate] GeoData 无需更新"), !c.replaced) << c.name;
  }
}

// The geodata files the service hands in: asked within the service's stop,
// so a monthly update in progress never holds up shut-down.
class WaitingGeoData : public GeoDataService {
 public:
  explicit WaitingGeoData(bool replaces) : replaces_(replaces) {}
  bool updateGeoData(const CallContext& ctx) override {
    ++calls;
    if (!wait) return replaces_;
    if (ctx.cancel) ctx.cancel->waitFor(ctx.remaining());
    return false;
  }
  std::atomic<int> calls{0};
  bool wait = false;

 private:
  bool replaces_;
};

TEST(GeoDataUpdate, TheServicesGeodataFilesComeFirstAndEndAtShutDown) {
  AppSandbox s;
  s.installEngineBinary();
  s.addNode("a");
  auto geo = std::make_shared<WaitingGeoData>(true);
  s.geoData = geo;
  App& app = s.make();
  ASSERT_TRUE(app.applyConfig());
  s.kernel->setGeoUpdate(false);
  int before = s.kernel->startCount();
  app.tryUpdateGeoData();
  EXPECT_EQ(geo->calls, 1);
  EXPECT_EQ(s.calls->count("UpdateGeoData [updating 更新 GeoData]"), 0u);
  EXPECT_EQ(s.kernel->startCount() - before, 1) << "a replaced file restarts the engine";
  EXPECT_TRUE(s.logged("[GeoUpdate] 配置已重新应用，代理内核已重启"));

  geo->wait = true;
  std::thread update([&] { app.tryUpdateGeoData(); });
  ASSERT_TRUE(testing::waitUntil([&] { return geo->calls >= 2; }, 10s));
  auto begin = std::chrono::steady_clock::now();
  app.stopServices();
  update.join();
  // The update would wait for good; the margin is for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
}

TEST(ProxyWatch, RebuildsRulesThatVanishedUnderARunningEngine) {
  AppSandbox s;
  s.installEngineBinary();
  s.addNode("a");
  s.addGroup("g");
  App& app = s.make();
  ASSERT_TRUE(app.applyConfig());
  s.calls->clear();
  app.proxyWatchTick(s.clock.monotonic());
  EXPECT_TRUE(s.calls->calls().empty());
  s.proxy->Disable();  // removed behind the service's back
  s.calls->clear();
  app.proxyWatchTick(s.clock.monotonic());
  EXPECT_THAT(s.calls->calls(), ElementsAre("Enable(1)"));
  EXPECT_TRUE(s.logged("[Proxy] 透明代理规则缺失，尝试重建"));
  EXPECT_EQ(app.engineStatus().status, "running");
}

// SIGTERM before the application task has begun: nothing of the first run
// happens or shows after shut-down.
TEST(StopServices, AStopBeforeTheFirstRunLeavesNothingToRun) {
  AppSandbox s;
  s.installEngineBinary();
  s.addNode("a");
  App& app = s.make();
  app.stopServices();
  s.calls->clear();
  app.Run();
  EXPECT_FALSE(s.logged("========== 启动流程 =========="));
  EXPECT_FALSE(s.logged("========== 启动完成 =========="));
  EXPECT_TRUE(s.calls->calls().empty());
  EXPECT_FALSE(s.dataFileExists());
  EXPECT_FALSE(app.running());
}

TEST(StopServices, IdleShutDownIsQuickAndStopsEverything) {
  AppSandbox s;
  s.installEngineBinary();
  s.addNode("a");
  App& app = s.make();
  app.startServices();
  ASSERT_EQ(app.engineStatus().status, "running");
  s.calls->clear();
  auto before = std::chrono::steady_clock::now();
  app.stopServices();
  // The loops wait for their next tick (seconds to hours) on the stop
  // signal; the margin is for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_THAT(s.calls->calls(), ElementsAre("Disable", "Stop [running]"));
  EXPECT_EQ(app.engineStatus(), (EngineStatus{"stopped", ""}));
  EXPECT_FALSE(app.proxyWanted());
  EXPECT_TRUE(s.logged("所有服务已停止"));
  // The log is closed: nothing more reaches the file.
  std::string file = s.root.read("/var/log/tandu-proxy.log");
  KLOG("after the end");
  EXPECT_EQ(s.root.read("/var/log/tandu-proxy.log"), file);
  app.stopServices();  // once only
}

}  // namespace
}  // namespace korb
