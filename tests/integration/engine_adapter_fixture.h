// An engine adapter on a sandbox router, with Debian's v2ray behind the
// engine's stand-in; skipped where v2ray is missing. Engine describes one
// adapter's sandbox (XrayEngine, MihomoEngine below), so a typed test can
// hold both adapters to the same behaviour.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "mihomo/clash_manager.h"
#include "mihomo_test_env.h"
#include "xray/xray_manager.h"
#include "xray_test_env.h"

namespace korb::testing {

// A run of an engine as its stand-in records it: "PID ARGS MODE".
struct EngineRun {
  pid_t pid = 0;
  std::string args;
  std::string mode;  // the configuration file's permission bits
};

inline std::vector<EngineRun> engineRuns(const TempRoot& root) {
  std::vector<EngineRun> out;
  std::istringstream in(root.read("/spawns"));
  for (std::string line; std::getline(in, line);) {
    EngineRun r;
    r.pid = static_cast<pid_t>(std::atoi(line.c_str()));
    const size_t first = line.find(' '), last = line.rfind(' ');
    if (first != std::string::npos && last > first) r.args = line.substr(first + 1, last - first - 1);
    if (last != std::string::npos) r.mode = line.substr(last + 1);
    out.push_back(r);
  }
  return out;
}

// Node-test configuration files left in the root's /tmp.
inline std::vector<std::string> leftoverTestFiles(const TempRoot& root) {
  std::vector<std::string> out;
  DIR* d = ::opendir(root.at("/tmp").c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (std::string(e->d_name).starts_with("tandu-proxy-test-")) out.push_back(e->d_name);
  }
  ::closedir(d);
  return out;
}

struct XrayEngine {
  using Router = XrayRouter;
  using Adapter = XrayManager;
  using Deps = XrayEngineDeps;
  static constexpr const char* kLogTag = "[Xray]";
  static Deps& deps(Router& r) { return r.xray; }
  // The engine's HTTP inbound for the router's own traffic.
  static HttpClient viaEngine(const Router&) {
    return HttpClient(HttpClientOptions{.timeout = std::chrono::seconds(10), .proxy = "http://127.0.0.1:10810"});
  }
  // Links this adapter cannot turn into a proxy.
  static std::vector<std::string> unusableLinks() { return {"vmess://not-json", "tuic://uuid:pw@127.0.0.1:443"}; }
};

struct MihomoEngine {
  using Router = MihomoRouter;
  using Adapter = ClashManager;
  using Deps = ClashEngineDeps;
  static constexpr const char* kLogTag = "[Mihomo]";
  static Deps& deps(Router& r) { return r.deps; }
  static HttpClient viaEngine(const Router& r) { return r.viaEngine(); }
  static std::vector<std::string> unusableLinks() { return {"vmess://not-json"}; }
};

template <class Engine>
class EngineAdapterTest : public ::testing::Test {
 protected:
  using Router = typename Engine::Router;
  using Adapter = typename Engine::Adapter;

  void SetUp() override {
    if (!haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
    router_ = std::make_unique<Router>();
    adapter_ = std::make_unique<Adapter>(&router_->cfg, Engine::deps(*router_));
  }
  void TearDown() override {
    if (adapter_) adapter_->Stop();
    adapter_.reset();
    router_.reset();
  }

  // Builds the adapter again after a change to the router's settings.
  void rebuild() { adapter_ = std::make_unique<Adapter>(&router_->cfg, Engine::deps(*router_)); }

  // One group of all devices, sent to the first node.
  Status start(const std::vector<ProxyNode>& nodes, const Policy* policy = nullptr, const PolicyMap& policies = {}) {
    DeviceGroup all;
    all.id = 1;
    all.name = "所有设备";
    all.enabled = true;
    all.allDevices = true;
    all.outboundTag = nodes.empty() ? "" : nodes.front().outboundTag;
    return adapter_->StartWithRetry(nodes, policy, {all}, policies, {}, startContext());
  }

  std::vector<EngineRun> runs() const { return engineRuns(router_->root); }
  // Every engine started so far has ended and no node-test file is left.
  void expectNothingLeft() const {
    for (const auto& r : runs()) EXPECT_TRUE(waitProcessGone(r.pid)) << "engine " << r.pid << " still runs";
    EXPECT_EQ(leftoverTestFiles(router_->root), std::vector<std::string>{});
  }

  std::unique_ptr<Router> router_;
  std::unique_ptr<Adapter> adapter_;
};

// Xray's adapter whose node tests ask exit_ (answering its address after
// ipDelay) for the exit's address. The environment variable envSetByTests,
// which the tests may set for the engine, is cleared after each.
class XrayExitTest : public EngineAdapterTest<XrayEngine> {
 protected:
  XrayExitTest(std::chrono::milliseconds ipDelay, const char* envSetByTests) : exit_(ipDelay), env_(envSetByTests) {}
  void SetUp() override {
    EngineAdapterTest::SetUp();
    if (IsSkipped()) return;
    router_->xray.exitIPEndpoints = {exit_.url("/ip")};
    rebuild();
  }
  void TearDown() override {
    EngineAdapterTest::TearDown();
    ::unsetenv(env_);
  }

  ExitServer exit_;

 private:
  const char* env_;
};

}  // namespace korb::testing
