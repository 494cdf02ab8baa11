#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/app/config.h"
#include "core/engine/engine_registry.h"
#include "core/engine/engine_runtime.h"
#include "core/engine/kernel.h"
#include "mihomo/clash_manager.h"
#include "support/engines.h"
#include "support/test_support.h"
#include "xray/xray_manager.h"

namespace korb {
namespace {

TEST(NewKernel, BuildsTheActiveEnginesAdapter) {
  struct Case {
    std::string engine;
    std::string name;
  };
  testing::TempRoot root;
  auto engines = testing::realEngines(root.env());
  std::vector<Case> cases = {{"mihomo", "clash"}, {"clash-meta", "clash"}, {"xray", "xray"}, {"v2ray", "xray"}};
  for (const auto& c : cases) {
    SharedConfig cfg;
    cfg.update([&](Config& w) { w.proxyEngine = c.engine; });
    auto k = NewKernel(*engines, &cfg);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->Name(), c.name) << c.engine;
    if (c.name == "clash") {
      auto* m = dynamic_cast<ClashManager*>(k.get());
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->config(), &cfg);
    } else {
      EXPECT_NE(dynamic_cast<XrayManager*>(k.get()), nullptr);
    }
  }
  EXPECT_EQ(NewKernel(*engines, nullptr)->Name(), "xray");
}

// The registry builds only what was plugged in: an engine without a factory
// gets Xray's, and a registry with none builds nothing.
TEST(NewKernel, OnlyWhatThePluggedFactoriesBuild) {
  testing::TempRoot root;
  EngineRegistry engines(root.env());
  SharedConfig cfg;
  cfg.update([](Config& c) { c.proxyEngine = "clash"; });
  EXPECT_EQ(NewKernel(engines, &cfg), nullptr);

  ASSERT_TRUE(engines.plug(
      "xray", {.newKernel = [](SharedConfig* c) { return std::make_shared<XrayManager>(c, XrayEngineDeps{}); }}));
  auto k = NewKernel(engines, &cfg);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->Name(), "xray");

  auto unknown = engines.plug("v2ray", {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "不支持的代理内核: v2ray");
}

// The mihomo adapter on a router without mihomo (and without a package
// manager that could bring it): the start fails with the missing binary and
// nothing claims to run.
TEST(MihomoAdapter, WithoutItsBinaryFailsHonestly) {
  SharedConfig cfg;
  cfg.update([](Config& c) {
    c.proxyEngine = "clash";
    c.clash.externalController = "";  // no controller: traffic asks nobody
  });
  testing::TempRoot root;
  auto k = NewKernel(*testing::realEngines(root.env()), &cfg);
  ASSERT_NE(k, nullptr);
  k->Stop();  // never started: returns at once
  EXPECT_FALSE(k->IsRunning());
  k->SetHTTPProxy(HttpProxy{});
  ProxyNode node;
  node.outboundTag = "proxy-1";
  auto st = k->StartWithRetry({node}, nullptr, {}, {}, {}, CallContext::withTimeout(std::chrono::seconds(30)));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "mihomo 二进制不存在: /usr/bin/mihomo");
  EXPECT_FALSE(k->IsRunning());
  EXPECT_FALSE(k->SupportsUpgrade());
  auto up = k->Upgrade(nullptr);
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().message(), "mihomo 当前不支持在线升级");
  EXPECT_EQ(k->GetTrafficStats({node}), (std::vector<NodeTraffic>{{"proxy-1", 0, 0, 0}}));
  EXPECT_EQ(k->TestNode(node, {node}).result, "fail");  // no link: no engine started
  EXPECT_FALSE(k->UpdateGeoData());
  EXPECT_EQ(k->Version(), "");

  auto* exits = kernelAbility<ExitReasonReporter>(k);
  ASSERT_NE(exits, nullptr);
  EXPECT_EQ(exits->LastExitReason(), "");
  EXPECT_NE(kernelAbility<NodeConnectionTester>(k), nullptr);
  EXPECT_NE(kernelAbility<RuntimeHealthChecker>(k), nullptr);
}

TEST(RuntimeHealthResult, Reasons) {
  struct Case {
    RuntimeHealthResult r;
    bool healthy;
    std::string reason;
  };
  std::vector<Case> cases = {
      {{true, true, false}, true, "代理HTTPS连接异常"},
      {{true, false, true}, false, "代理HTTPS连接异常"},
      {{false, true, false}, false, "DNS解析异常"},
      {{false, false, false}, false, "DNS解析及代理HTTPS连接异常"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.healthy(), c.healthy);
    EXPECT_EQ(c.r.reason(), c.reason);
  }
}

// An adapter that notes when it is destroyed.
class CountingKernel : public XrayManager {
 public:
  CountingKernel(std::atomic<int>* alive) : XrayManager(nullptr, XrayEngineDeps{}), alive_(alive) { ++*alive_; }
  ~CountingKernel() override { --*alive_; }

 private:
  std::atomic<int>* alive_;
};

TEST(KernelSlot, AnAdapterInUseOutlivesItsReplacement) {
  std::atomic<int> alive{0};
  KernelSlot slot(std::make_shared<CountingKernel>(&alive));
  std::shared_ptr<Kernel> held = slot.get();
  slot.set(std::make_shared<CountingKernel>(&alive));
  EXPECT_EQ(alive.load(), 2);  // the old one is still in use
  EXPECT_EQ(held->Name(), "xray");
  held.reset();
  EXPECT_EQ(alive.load(), 1);

  // Readers on other threads while the adapter is replaced over and over.
  std::atomic<bool> stop{false};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto k = slot.get();
        ASSERT_TRUE(k);
        EXPECT_FALSE(k->IsRunning());
      }
    });
  }
  for (int i = 0; i < 2000; ++i) slot.set(std::make_shared<CountingKernel>(&alive));
  stop = true;
  readers.clear();
  EXPECT_EQ(alive.load(), 1);
}

}  // namespace
}  // namespace korb
