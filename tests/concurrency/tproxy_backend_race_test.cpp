// The status query reads the firewall backend without the lifecycle lock
// while an apply falls back from nftables to iptables.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/captured_log.h"
#include "support/scripted_runner.h"
#include "support/test_support.h"
#include "tproxy/transparent_proxy.h"

namespace korb {
namespace {

TEST(TProxyBackendRace, StatusReadsTheBackendWhileAnApplyFallsBack) {
  testing::CapturedLog log;
  testing::TempRoot root;
  root.write("/tmp/.keep", "");
  auto runner = std::make_shared<testing::ScriptedRunner>();
  runner->on("sh", 0, "");
  runner->on("ip", 0, "");
  // Every load fails, after a moment, so the reads overlap the fallback.
  runner->on("nft", [](const Command&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    CommandResult r;
    r.exitCode = 1;
    r.err = "Error: Operation not supported\n";
    return r;
  });
  runner->on("iptables", 0, "Chain TD_TCP\n");
  runner->on("ip6tables", 0, "");
  SharedConfig cfg;
  TransparentProxy proxy(cfg, std::make_shared<Env>(runner, nullptr, root.path()),
                         [] { return std::vector<std::string>{"br-lan"}; });
  proxy.setEngine("nft");

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread status([&] {
    while (!done.load()) {
      std::string e = proxy.engine();
      EXPECT_TRUE(e == "nft" || e == "ipt") << e;
      (void)proxy.IsEnabled();
      reads.fetch_add(1);
    }
  });
  while (reads.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(proxy.Enable({}));
  EXPECT_TRUE(proxy.Enable({}));
  done.store(true);
  status.join();
  EXPECT_EQ(proxy.engine(), "ipt");
}

}  // namespace
}  // namespace korb
