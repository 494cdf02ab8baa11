// The LAN HTTP proxy ran open to other hosts on a guarded router, so the
// file the engine keeps of its last start that ran holds it. Then the
// kernel refuses the guard's table (nft without the fib module) and the
// first engine run of the next start is killed, at the service's next
// start (after a reboot) or at the recovery of an engine killed by -9. The
// start must not fall back on that kept file: sampled every 0.2 s, the
// proxy's port never listens beyond loopback while the guard's table is
// absent, and the engine comes to run for the devices all the same, under
// both engines. Nor does an engine that runs keep the proxy open once the
// guard is gone for good.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/strf.h"
#include "lan_proxy_rig.h"
#include "refusing_engine.h"
#include "service_harness.h"
#include "support/netns_runner.h"
#include "support/wait_until.h"
#include "xray_test_env.h"

// A namespace of its own: the test binary compiles its files in batches.
namespace korb::lan_proxy_guard_absent {
namespace {

using namespace std::chrono_literals;
using testing::kLanProxyPort;
using testing::NetNamespace;
using testing::ServiceHarness;

bool guardStands(const NetNamespace& ns) {
  return testing::runIn(ns.name(), {"nft", "list", "table", "inet", "razizizeru_guard"})
      .starts_with("table inet razizizeru_guard");
}

// The addresses (as /proc/net writes them) port listens on in ns beyond
// loopback.
std::vector<std::string> openListeners(const NetNamespace& ns, int port) {
  return ns.onThread([port] {
    std::vector<std::string> out;
    for (const char* table : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);  // the heading
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const size_t colon = local.rfind(':');
        if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
        if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
        const std::string addr = local.substr(0, colon);
        // 127.0.0.0/8 (the last byte in the kernel's order), ::1, and
        // 127.0.0.0/8 mapped into IPv6.
        const bool loopback = (addr.size() == 8 && addr.ends_with("7F")) ||
                              addr == "00000000000000000000000001000000" ||
                              (addr.starts_with("0000000000000000FFFF0000") && addr.ends_with("7F"));
        if (!loopback) out.push_back(addr);
      }
    }
    return out;
  });
}

// Samples the router every 0.2 s while it lives: any moment the LAN
// proxy's port listens beyond loopback while the guard's table is absent.
class UnguardedWatch {
 public:
  explicit UnguardedWatch(const NetNamespace& ns)
      : thread_([this, &ns](std::stop_token stopping) {
          while (!stopping.stop_requested()) {
            const std::vector<std::string> open = openListeners(ns, kLanProxyPort);
            if (!open.empty() && !guardStands(ns)) {
              std::lock_guard lk(mu_);
              seen_.push_back(open.front());
            }
            std::this_thread::sleep_for(200ms);
          }
        }) {}
  // What was seen listening unguarded, one entry a sample.
  std::vector<std::string> stop() {
    thread_.request_stop();
    thread_.join();
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::jthread thread_;
};

// Whether the engine runs for the devices within limit, asked as the pages
// poll the status.
bool runsForTheDevices(const ServiceHarness& svc, std::chrono::steady_clock::time_point end) {
  while (std::chrono::steady_clock::now() < end) {
    const nlohmann::json st = ServiceHarness::json(svc.call("GET", "/api/status"));
    if (st.value("engine_running", false) && st.value("engine_status", "") == "running") return true;
    std::this_thread::sleep_for(500ms);
  }
  return false;
}

class LanProxyGuardAbsent : public testing::GuardedRouterTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // The router on the param's engine, whose nft refuses the guard's table
  // while /firewall/no-fib exists, and whose engine run is killed before
  // it listens while /kill-next exists (which the run removes, leaving
  // /killed).
  testing::ServiceOptions options() {
    testing::ServiceOptions o = guardedRouter(GetParam(), "nft-no-fib");
    o.prepare = [engine = GetParam() == "clash" ? "mihomo" : "xray"](const testing::TempRoot& root) {
      testing::wrapEngine(root, engine, "*' version '* | *' -v '* | *' -t '* | *' -test '*",
                          strf("  if [ -e '%s' ]; then rm -f '%s'; : >'%s'; kill -KILL $$; fi\n", root.at("/kill-next"),
                               root.at("/kill-next"), root.at("/killed")));
    };
    return o;
  }

  // The LAN proxy on every address, guarded: the file that runs, and so
  // the kept one, holds it.
  void openGuarded(const ServiceHarness& svc) {
    auto started = svc.call("POST", "/api/http-proxy/start", R"({"outbound_tag":"direct"})");
    ASSERT_EQ(started.status, 200) << started.body;
    ASSERT_TRUE(testing::waitUntil([&] { return !openListeners(svc.ns(), kLanProxyPort).empty(); }, 30s)) << svc.log();
    ASSERT_TRUE(guardStands(svc.ns()));
  }

  // The guard's table cannot be loaded from now on, and the next engine
  // run is killed.
  static void breakNextStart(const ServiceHarness& svc) {
    svc.root().write("/firewall/no-fib", "");
    svc.root().write("/kill-next", "");
  }

  // The end of either case: the killed run happened, nothing listened
  // unguarded meanwhile, and the status says the proxy does not listen.
  static void expectNothingOpenedUnguarded(const ServiceHarness& svc, const std::vector<std::string>& seen) {
    EXPECT_TRUE(fileExists(svc.root().at("/killed"))) << "no engine run was killed";
    EXPECT_TRUE(seen.empty()) << seen.size() << " samples saw the LAN proxy listen unguarded on " << seen.front()
                              << "\n"
                              << svc.log();
    EXPECT_FALSE(guardStands(svc.ns()));
    EXPECT_GE(svc.logCount("上次成功启动的配置开启了内网 HTTP 代理 0.0.0.0:10910，而禁止其连接路由器本机的防火墙"
                           "规则未能加载，不予采用"),
              1u)
        << svc.log();
    const nlohmann::json st = ServiceHarness::json(svc.call("GET", "/api/http-proxy/status"));
    EXPECT_EQ(st.value("engine_listen", "absent"), "") << st.dump();
  }
};

TEST_P(LanProxyGuardAbsent, TheNextStartOfTheServiceRunsTheEngineWithoutIt) {
  ServiceHarness svc(options());
  START_OR_SKIP(svc);
  ASSERT_TRUE(built) << built.error().message();
  ASSERT_NO_FATAL_FAILURE(openGuarded(svc));

  // Stopped, as at a reboot: the guard goes with the service.
  svc.process().signal(SIGTERM);
  ASSERT_TRUE(svc.process().wait(testing::kExitWait).has_value()) << svc.log();
  ASSERT_FALSE(guardStands(svc.ns()));
  breakNextStart(svc);

  UnguardedWatch watch(svc.ns());
  const auto launched = std::chrono::steady_clock::now();
  svc.launch();
  ASSERT_TRUE(testing::waitUntil([&] { return fileExists(svc.root().at("/killed")); }, 60s)) << svc.log();
  const bool runs = runsForTheDevices(svc, launched + 90s);
  expectNothingOpenedUnguarded(svc, watch.stop());
  EXPECT_TRUE(runs) << svc.log();
}

TEST_P(LanProxyGuardAbsent, RecoveryFromAKilledEngineRunsItWithoutIt) {
  ServiceHarness svc(options());
  START_OR_SKIP(svc);
  ASSERT_TRUE(built) << built.error().message();
  ASSERT_NO_FATAL_FAILURE(openGuarded(svc));
  const std::vector<pid_t> engines = svc.enginePIDs();
  ASSERT_FALSE(engines.empty());

  // Something removed the guard's table, which cannot come back, and the
  // engine is killed.
  breakNextStart(svc);
  (void)testing::runIn(svc.ns().name(), {"nft", "delete", "table", "inet", "razizizeru_guard"});
  ASSERT_FALSE(guardStands(svc.ns()));
  ASSERT_EQ(::kill(-engines.back(), SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::waitUntil([&] { return openListeners(svc.ns(), kLanProxyPort).empty(); }, 10s));

  UnguardedWatch watch(svc.ns());
  ASSERT_TRUE(testing::waitUntil([&] { return fileExists(svc.root().at("/killed")); }, 60s)) << svc.log();
  const bool runs = runsForTheDevices(svc, killed + 75s);
  expectNothingOpenedUnguarded(svc, watch.stop());
  EXPECT_TRUE(runs) << svc.log();
}

// The engine runs with the LAN proxy open, guarded; then something removes
// the guard's table, which cannot come back. The proxy watch does not leave
// the proxy open unguarded: within its period the engine runs again
// without it, for the devices, and the status says why.
TEST_P(LanProxyGuardAbsent, TheWatchShutsItOnceTheGuardCannotComeBack) {
  ServiceHarness svc(options());
  START_OR_SKIP(svc);
  ASSERT_TRUE(built) << built.error().message();
  ASSERT_NO_FATAL_FAILURE(openGuarded(svc));

  svc.root().write("/firewall/no-fib", "");
  (void)testing::runIn(svc.ns().name(), {"nft", "delete", "table", "inet", "razizizeru_guard"});
  ASSERT_FALSE(guardStands(svc.ns()));
  const auto removed = std::chrono::steady_clock::now();
  // Two periods of the watch, and a start.
  EXPECT_TRUE(testing::waitUntil([&] { return openListeners(svc.ns(), kLanProxyPort).empty(); }, 30s)) << svc.log();
  EXPECT_TRUE(runsForTheDevices(svc, removed + 45s)) << svc.log();
  EXPECT_TRUE(openListeners(svc.ns(), kLanProxyPort).empty());
  const nlohmann::json st = ServiceHarness::json(svc.call("GET", "/api/status"));
  EXPECT_NE(st.value("engine_error", "").find("内网 HTTP 代理未开启"), std::string::npos) << st.dump();
  const nlohmann::json proxy = ServiceHarness::json(svc.call("GET", "/api/http-proxy/status"));
  EXPECT_EQ(proxy.value("engine_listen", "absent"), "") << proxy.dump();
}

INSTANTIATE_TEST_SUITE_P(BothEngines, LanProxyGuardAbsent, ::testing::Values("xray", "clash"),
                         [](const auto& info) { return info.param == "xray" ? "Xray" : "Mihomo"; });

}  // namespace
}  // namespace korb::lan_proxy_guard_absent
