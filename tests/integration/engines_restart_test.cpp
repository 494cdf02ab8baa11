// What keeps the devices online after the engine refused nodes outlives the
// service: a router whose engine refuses a hundred nodes beside a good one,
// each run taking about 2 s as on a slow router, falls back on the file that
// ran before; the service is then killed and started again. Its first apply
// leaves out at once the nodes refused before, searches on for its bound and
// then runs the kept file again, so the good node carries traffic within
// one search of the new start, under both engines.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "base/files.h"
#include "base/strf.h"
#include "refusing_engine.h"
#include "service_harness.h"

namespace korb::engine_restart {
namespace {

using namespace std::chrono_literals;
using testing::ServiceHarness;

constexpr const char* kMarked = "refused.example";
constexpr int kRefused = 100;

// One search (90 s), the run in flight when it ends and the run of the kept
// file, with room for a busy machine.
constexpr auto kBackWithin = 150s;

class EngineAfterRestart : public ::testing::TestWithParam<std::string> {};

TEST_P(EngineAfterRestart, AHundredRefusedNodesLeaveTheGoodNodeCarryingAfterARestart) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  ServiceHarness svc(testing::refusingEngineRouter(GetParam(), kMarked, 2));
  START_OR_SKIP(svc);
  const testing::GoodNode good(svc);
  ASSERT_TRUE(good.launchAndAdd(svc, true));

  // A hundred nodes the engine refuses, all in use through one node group
  // that a device is given.
  nlohmann::json ids = nlohmann::json::array();
  for (int i = 0; i < kRefused; ++i) {
    auto added = svc.call("POST", "/api/nodes",
                          nlohmann::json{{"name", strf("坏节点%d", static_cast<int64_t>(i))},
                                         {"link", testing::vmessTo(kMarked, 1000 + i)}}
                              .dump());
    ASSERT_EQ(added.status, 200) << added.body;
    ids.push_back(i + 2);
  }
  auto nodeGroup = svc.call("POST", "/api/node-groups",
                            nlohmann::json{{"name", "坏组"}, {"strategy", "roundRobin"}, {"node_ids", ids}}.dump());
  ASSERT_EQ(nodeGroup.status, 200) << nodeGroup.body;
  const int64_t nodeGroupId = ServiceHarness::json(nodeGroup).value("id", int64_t{0});
  ASSERT_GT(nodeGroupId, 0) << nodeGroup.body;
  auto group = svc.call("POST", "/api/groups",
                        nlohmann::json{{"name", "平板组"},
                                       {"node_group_id", nodeGroupId},
                                       {"enabled", true},
                                       {"members", {{{"ip", "192.168.1.50"}, {"mac", ""}}}}}
                            .dump());
  ASSERT_EQ(group.status, 200) << group.body;

  // More refusals than one search finds: the file that ran before runs.
  auto reloaded = svc.call("POST", "/api/reload");
  ASSERT_EQ(reloaded.status, 200) << reloaded.body << svc.log();
  ASSERT_TRUE(ServiceHarness::json(reloaded)
                  .value("notice", "")
                  .starts_with("新配置未能启动，内核仍按上次成功启动的配置运行: 内核拒绝的节点过多"))
      << reloaded.body;
  const size_t foundBefore = svc.logCount("被内核拒绝，本次启动不使用该节点");
  ASSERT_GT(foundBefore, 0u) << svc.log();
  ASSERT_LT(foundBefore, static_cast<size_t>(kRefused)) << "the search was meant to run out";

  // A crash of the service; its engine dies with it.
  svc.process().signal(SIGKILL);
  ASSERT_TRUE(svc.process().wait(testing::kExitWait));
  const auto restarted = std::chrono::steady_clock::now();
  testing::ChildProcess& again = svc.launch();
  ASSERT_TRUE(again.waitForStderr("========== 启动完成 ==========", kBackWithin)) << svc.log();
  EXPECT_LT(std::chrono::steady_clock::now() - restarted, kBackWithin);

  auto status = ServiceHarness::json(svc.call("GET", "/api/status"));
  EXPECT_TRUE(status.value("engine_running", false)) << status.dump() << svc.log();
  EXPECT_EQ(status.value("engine_status", ""), "running") << status.dump();
  EXPECT_TRUE(status.value("engine_error", "").starts_with("新配置未能启动，内核仍按上次成功启动的配置运行: "))
      << status.dump();
  auto carried = svc.curl({"-s", "-m", "10", "-x", "http://127.0.0.1:10810"}, good.dest.url("/bytes?n=5000"));
  EXPECT_EQ(carried.body.size(), 5000u) << carried.status << " " << svc.log();
  // The refusals found before the restart cost no run this time.
  EXPECT_EQ(svc.logCount("此前被内核拒绝且链接未变，本次启动不使用该节点"), foundBefore) << svc.log();
}

INSTANTIATE_TEST_SUITE_P(BothEngines, EngineAfterRestart, ::testing::Values("xray", "clash"),
                         [](const auto& info) { return info.param == "xray" ? "Xray" : "Mihomo"; });

}  // namespace
}  // namespace korb::engine_restart
