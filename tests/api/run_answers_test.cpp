// The decisions inside the running-system answers: how many entries "n"
// asks for, where the LAN HTTP proxy may listen, how connected devices are
// counted, the traffic history's two forms, and one engine upgrade at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "api/engine_upgrade.h"
#include "api/lan_proxy_ports.h"
#include "api/query_counts.h"
#include "api/traffic_answers.h"
#include "core/engine/engine_registry.h"
#include "mihomo/controller_port.h"
#include "support/wait_until.h"
#include "xray/xray_ports.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

// Both engines as the service registers them, with the ports each reserves.
const EngineRegistry& engines() {
  static const EngineRegistry registry = [] {
    EngineRegistry r(std::make_shared<Env>(nullptr, nullptr, "/"));
    (void)r.plug("xray", EngineOperations{.reservedPorts = xrayReservedPorts});
    (void)r.plug("clash", EngineOperations{.reservedPorts = mihomoReservedPorts});
    return r;
  }();
  return registry;
}

TEST(QueryCounts, FallBackOnAnythingButAPositiveWholeNumber) {
  struct Case {
    const char* n;
    int logs;
    int history;
  } cases[] = {
      {"", 100, 60},
      {"0", 100, 60},
      {"-5", 100, 60},
      {"abc", 100, 60},
      {"7", 7, 7},
      {"1", 1, 1},
      {"1000", 1000, 1000},
      {"1001", 1000, 1001},
      {"5000", 1000, 5000},
      {"+3", 3, 3},
      {" 7", 100, 60},
      {"7x", 100, 60},
      {"2.5", 100, 60},
      {"99999999999999999999", 100, 60},
      {"9999999999", 1000, 2147483647},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logLinesWanted(c.n), c.logs) << c.n;
    EXPECT_EQ(historySamplesWanted(c.n), c.history) << c.n;
  }
}

TEST(LanProxyListener, RefusesRangeNonLiteralsAndEveryOwnPortOfBothEngines) {
  Config cfg;  // API 9080, tproxy 12345, DNS 5353, mihomo mixed 10810, controller 127.0.0.1:10090
  cfg.clash.tproxyPort = 7890;
  cfg.clash.dnsPort = 1053;
  cfg.clash.externalController = "[::1]:9090";
  Config mihomo = cfg;
  mihomo.proxyEngine = " MiHoMo ";
  const std::string taken = "已被系统占用";
  const std::string mixed = "端口 10810 是 Mihomo 内部代理端口，请使用其他端口（建议 10910）";
  struct Case {
    const Config* cfg;
    std::string addr;
    int64_t port;
    std::string refusal;  // "" passes; otherwise a part of the text
  } cases[] = {
      {&cfg, "0.0.0.0", 1023, "端口范围 1024-65535"},
      {&cfg, "0.0.0.0", 65536, "端口范围 1024-65535"},
      {&cfg, "0.0.0.0", -1, "端口范围 1024-65535"},
      {&cfg, "0.0.0.0", 1024, ""},
      {&cfg, "0.0.0.0", 65535, ""},
      {&cfg, "192.168.1.1", 10910, ""},
      {&cfg, "::", 10910, ""},
      {&cfg, "fd00::1", 10910, ""},
      {&cfg, "lan.example", 10910, "监听地址必须是 IP 地址: lan.example"},
      {&cfg, " 0.0.0.0", 10910, "监听地址必须是 IP 地址"},
      {&cfg, "0.0.0.0; rm -rf /", 10910, "监听地址必须是 IP 地址"},
      {&cfg, "192.168.1.1:80", 10910, "监听地址必须是 IP 地址"},
      // The range is checked before the address.
      {&cfg, "lan.example", 80, "端口范围 1024-65535"},
      // The service's own listeners and both engines' ports, whichever runs.
      {&cfg, "0.0.0.0", 9080, "端口 9080 " + taken},
      {&cfg, "0.0.0.0", 9081, "端口 9081 " + taken},
      {&cfg, "0.0.0.0", 12345, taken},
      {&cfg, "0.0.0.0", 12346, taken},
      {&cfg, "0.0.0.0", 5353, taken},
      {&cfg, "0.0.0.0", 10085, taken},
      {&cfg, "0.0.0.0", 10810, taken},
      {&cfg, "0.0.0.0", 7890, taken},
      {&cfg, "0.0.0.0", 7891, taken},
      {&cfg, "0.0.0.0", 1053, taken},
      {&cfg, "0.0.0.0", 9090, taken},
      {&mihomo, "0.0.0.0", 10810, mixed},
      {&mihomo, "0.0.0.0", 10085, taken},
      {&mihomo, "0.0.0.0", 12345, taken},
      {&mihomo, "0.0.0.0", 9090, taken},
      {&mihomo, "0.0.0.0", 10910, ""},
  };
  for (const auto& c : cases) {
    auto st = checkLanProxyListener(engines(), *c.cfg, c.addr, c.port);
    const std::string what = c.addr + " " + std::to_string(c.port) + " " + c.cfg->proxyEngine;
    if (c.refusal.empty()) {
      EXPECT_TRUE(st.has_value()) << what << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << what;
      EXPECT_NE(st.error().message().find(c.refusal), std::string::npos) << what << ": " << st.error().message();
    }
  }
}

TEST(LanProxyListener, OwnPortsFollowTheConfiguredValues) {
  Config cfg;
  cfg.apiPort = 8000;
  cfg.xray.tproxyPort = 0;  // unusable entries do not refuse port 1
  cfg.clash.externalController = "localhost";
  auto ports = serviceOwnPorts(engines(), cfg);
  // The order of the list carries no meaning.
  std::sort(ports.begin(), ports.end());
  std::vector<int64_t> expected{8000, 8001, 1, 5353, 10085, 10810, 12345, 12346, 5353, 10810};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ports, expected);
  EXPECT_TRUE(checkLanProxyListener(engines(), cfg, "0.0.0.0", 9080).has_value());
  EXPECT_FALSE(checkLanProxyListener(engines(), cfg, "0.0.0.0", 8001).has_value());
}

DeviceGroup group(bool enabledAll, std::vector<DeviceGroupMember> members) {
  DeviceGroup g;
  g.enabled = true;
  g.allDevices = enabledAll;
  g.members = std::move(members);
  return g;
}

TEST(ConnectedDevices, CountsDistinctIPsElseMACs) {
  const DeviceGroupMember ip20{"192.168.1.20", "", "a"};
  const DeviceGroupMember ip20mac{"192.168.1.20", "aa:bb:cc:dd:ee:01", "a"};
  const DeviceGroupMember onlyMac{"", "aa:bb:cc:dd:ee:01", "b"};
  const DeviceGroupMember nothing{"", "", "c"};
  struct Case {
    const char* what;
    std::vector<DeviceGroup> groups;
    int64_t count;
    bool all;
  } cases[] = {
      {"no group", {}, 0, false},
      {"one IP in two groups", {group(false, {ip20}), group(false, {ip20mac})}, 1, false},
      {"same device by IP and by MAC", {group(false, {ip20mac}), group(false, {onlyMac})}, 2, false},
      {"member without IP or MAC", {group(false, {nothing, onlyMac})}, 1, false},
      {"a group of all devices wins", {group(false, {ip20, onlyMac}), group(true, {})}, -1, true},
  };
  for (const auto& c : cases) {
    ConnectedDevices got = countConnectedDevices(c.groups);
    EXPECT_EQ(got.count, c.count) << c.what;
    EXPECT_EQ(got.all, c.all) << c.what;
  }
}

TEST(TrafficHistoryAnswer, PerTagFiguresOrSumsOfTheNewestSamples) {
  FakeClock clock;
  TrafficHistory h(clock);
  EXPECT_EQ(trafficHistoryAnswer(h, "", 60).dump(), R"({"history":null,"tag":"all"})");
  // Ten samples; proxy-3 only in every other one.
  for (int i = 1; i <= 10; ++i) {
    std::vector<NodeTraffic> sample{{"proxy-1", i, 10 * i, 11 * i}};
    if (i % 2 == 0) sample.push_back({"proxy-3", 100, 200, 300});
    h.Record(sample);
    clock.advance(30s);
  }
  auto tagged = trafficHistoryAnswer(h, "proxy-3", 3);
  EXPECT_EQ(tagged["tag"], "proxy-3");
  ASSERT_EQ(tagged["history"].size(), 2u);  // samples 8 and 10 of the newest three
  EXPECT_EQ(tagged["history"][0]["upload"], 100);
  EXPECT_EQ(tagged["history"][0]["total"], 300);
  EXPECT_EQ(trafficHistoryAnswer(h, "proxy-9", 60)["history"], nullptr);

  auto all = trafficHistoryAnswer(h, "", 2);
  EXPECT_EQ(all["tag"], "all");
  ASSERT_EQ(all["history"].size(), 2u);
  // Sample 10: proxy-1 moved 10 up and 100 down, proxy-3 100 up and 200 down.
  EXPECT_EQ(all["history"][1]["upload"], 110);
  EXPECT_EQ(all["history"][1]["download"], 300);
  EXPECT_EQ(all["history"][1]["total"], 410);
  const std::string t = all["history"][1]["time"];
  EXPECT_EQ(t.size(), 8u);
  EXPECT_EQ(t[2], ':');
  EXPECT_EQ(trafficHistoryAnswer(h, "", 500)["history"].size(), 10u);
}

TEST(EngineUpgradeSlot, OneAtATimeUntilTheReapplyHasRun) {
  EngineUpgradeSlot slot;
  ASSERT_TRUE(slot.tryTake());
  EXPECT_FALSE(slot.tryTake());
  slot.release();
  ASSERT_TRUE(slot.tryTake());

  std::atomic<int> reapplies{0};
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int64_t> ranAfterMs{-1};
  slot.releaseAfter(200ms, [&] {
    ranAfterMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    ++reapplies;
  });
  EXPECT_FALSE(slot.tryTake());  // still held while the re-apply waits
  testing::waitUntil([&] { return reapplies != 0; }, 10s);
  EXPECT_EQ(reapplies, 1);
  EXPECT_GE(ranAfterMs, 200);
  ASSERT_TRUE(testing::waitUntil([&] { return slot.tryTake(); }, 5s));

  // A shut-down during the wait skips the re-apply and returns at once.
  slot.releaseAfter(120s, [&] { ++reapplies; });
  const auto before = std::chrono::steady_clock::now();
  slot.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 60s);
  EXPECT_EQ(reapplies, 1);
  EXPECT_FALSE(slot.tryTake());
}

}  // namespace
}  // namespace korb
