// On a 128 MB router the kernel's OOM killer ends engines with SIGKILL,
// the running one and the ones that start after it. Such a death says
// nothing of the engine's file: crash recovery goes on within its budget
// and back-off, and once the killing stops the engine runs again, while
// the status never claims the configuration was refused. Here every run
// is killed before it listens (each run waits a second first, as on a slow
// router) until the first restart has failed, under both engines.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "refusing_engine.h"
#include "service_harness.h"
#include "support/wait_until.h"

namespace korb::killed_runs {
namespace {

using namespace std::chrono_literals;
using testing::ServiceHarness;

// The back-off after the first failed restart (30 s) and the run that
// follows, with room for a busy machine.
constexpr auto kBackWithin = 60s;

// Whether pid leads a process group of its own, as every engine run does:
// a PID in the stand-in's record that is anything else is no engine of
// this test's any more.
bool leadsItsGroup(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return false;
  std::istringstream rest(stat.substr(end + 2));
  std::string state;
  long ppid = 0, pgrp = 0;
  rest >> state >> ppid >> pgrp;
  return pgrp == pid;
}

// Kills, as the OOM killer would, the engine running now and every engine
// run the service starts from now on, until stopped.
class EngineKiller {
 public:
  explicit EngineKiller(const ServiceHarness& svc) : svc_(svc) {
    std::vector<pid_t> pids = svc_.enginePIDs();
    // Earlier runs are long gone: their PIDs may be anyone's by now.
    seen_.insert(pids.begin(), pids.end());
    if (!pids.empty()) kill(pids.back());
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        for (pid_t pid : svc_.enginePIDs()) {
          if (pid > 0 && seen_.insert(pid).second) kill(pid);
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~EngineKiller() { stop(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  int killed() const { return killed_.load(); }

 private:
  void kill(pid_t pid) {
    if (!leadsItsGroup(pid)) return;
    ::kill(-pid, SIGKILL);
    ++killed_;
  }

  const ServiceHarness& svc_;
  std::set<pid_t> seen_;
  std::atomic<bool> stop_{false};
  std::atomic<int> killed_{0};
  std::thread thread_;
};

class KilledEngineRuns : public ::testing::TestWithParam<std::string> {};

TEST_P(KilledEngineRuns, TheEngineRunsAgainOnceTheKillingStops) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  ServiceHarness svc(testing::refusingEngineRouter(GetParam(), "", 1));
  START_OR_SKIP(svc);
  const testing::GoodNode good(svc);
  ASSERT_TRUE(good.launchAndAdd(svc, true));

  constexpr const char* kRefusedText = "内核拒绝了当前配置";
  // The status as the pages poll it, from the first kill on.
  std::atomic<bool> engineRunning{true};
  std::string refusedSaid;  // read once the watch has ended
  std::jthread statusWatch([&](std::stop_token stopping) {
    while (!stopping.stop_requested()) {
      auto status = ServiceHarness::json(svc.call("GET", "/api/status"));
      const std::string error = status.value("engine_error", "");
      if (error.find(kRefusedText) != std::string::npos) refusedSaid = error;
      // A start in progress has a live engine too: running is when the
      // apply says so.
      engineRunning.store(status.value("engine_running", false) && status.value("engine_status", "") == "running");
      std::this_thread::sleep_for(300ms);
    }
  });

  EngineKiller killer(svc);
  // Until the first restart (the new file, then the one that ran before)
  // has been killed too.
  ASSERT_TRUE(testing::waitUntil([&] { return svc.logCount("[Recovery] 重启失败") >= 1; }, 120s)) << svc.log();
  killer.stop();
  EXPECT_GE(killer.killed(), 3);
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::waitUntil([&] { return !engineRunning.load(); }, 5s));

  const bool back = testing::waitUntil([&] { return engineRunning.load(); }, kBackWithin);
  statusWatch.request_stop();
  statusWatch.join();
  ASSERT_TRUE(back) << svc.log();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, kBackWithin);
  auto carried = svc.curl({"-s", "-m", "10", "-x", "http://127.0.0.1:10810"}, good.dest.url("/bytes?n=5000"));
  EXPECT_EQ(carried.body.size(), 5000u) << carried.status << " " << svc.log();
  EXPECT_EQ(refusedSaid, "");
  EXPECT_EQ(svc.logCount(kRefusedText), 0u) << svc.log();
  EXPECT_EQ(svc.logCount("[Recovery] 内核已恢复"), 1u) << svc.log();
}

INSTANTIATE_TEST_SUITE_P(BothEngines, KilledEngineRuns, ::testing::Values("xray", "clash"),
                         [](const auto& info) { return info.param == "xray" ? "Xray" : "Mihomo"; });

}  // namespace
}  // namespace korb::killed_runs
