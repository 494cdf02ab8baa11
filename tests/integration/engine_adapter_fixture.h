// An engine adapter on a sandbox router, with Debian's v2ray behind the
// engine's stand-in; skipped where v2ray is missing. Deps names the router's
// member the adapter is built with.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "xray_test_env.h"

namespace korb::testing {

template <class Router, class Adapter, auto Deps>
class EngineAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
    router_ = std::make_unique<Router>();
    adapter_ = std::make_unique<Adapter>(&router_->cfg, (*router_).*Deps);
  }
  void TearDown() override {
    if (adapter_) adapter_->Stop();
    adapter_.reset();
    router_.reset();
  }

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

  std::unique_ptr<Router> router_;
  std::unique_ptr<Adapter> adapter_;
};

}  // namespace korb::testing
