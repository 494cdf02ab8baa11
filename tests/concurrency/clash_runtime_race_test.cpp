// The mihomo adapter is asked from several tasks at once: the traffic loop
// samples, the health check reloads, status requests ask the version while
// the apply pipeline stops the engine. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mihomo/clash_manager.h"
#include "mihomo/controller_fakes.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

TEST(ClashRuntimeRace, SamplesReloadsStopsAndStatusTogether) {
  testing::TempRoot root;
  testing::FakeEndpoint controller;
  controller.answer("GET", "/connections",
                    {200, R"({"connections":[{"id":"c1","chains":["proxy-1"],"upload":5,"download":7}]})"});
  controller.answer("PUT", "/configs", {204});
  controller.answer("DELETE", "/connections", {204});
  controller.oneWorker();
  controller.start();
  root.write("/etc/tandu-proxy/mihomo.yaml", "mode: rule\n");
  root.write("/usr/bin/mihomo", "#!/bin/sh\necho 'Mihomo Meta v1.19.2 linux'\n", 0755);
  SharedConfig cfg;
  cfg.update([&](Config& c) { c.clash.externalController = strf("127.0.0.1:%d", int64_t{controller.port()}); });
  ClashManager clash(&cfg, ClashEngineDeps::forEnv(root.env()));
  ProxyNode n;
  n.outboundTag = "proxy-1";

  std::atomic<bool> stop{false};
  std::thread sampler([&] {
    while (!stop) {
      auto t = clash.GetTrafficStats({n});
      ASSERT_EQ(t.size(), 1u);
      ASSERT_GE(t[0].upload, 0);
    }
  });
  std::thread reloader([&] {
    while (!stop) ASSERT_TRUE(clash.ReloadRuntime(CallContext::withTimeout(5s)).has_value());
  });
  std::thread status([&] {
    while (!stop) {
      EXPECT_EQ(clash.Version(), "1.19.2");
      (void)clash.IsRunning();
      (void)clash.LastExitReason();
    }
  });
  for (int i = 0; i < 200; ++i) {
    clash.Stop();
    std::this_thread::sleep_for(1ms);
  }
  stop = true;
  sampler.join();
  reloader.join();
  status.join();
  controller.release();
}

}  // namespace
}  // namespace korb
