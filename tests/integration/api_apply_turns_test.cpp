// The owner's LAN proxy switch meets the address watch's restart of the
// engine, under both engines' stand-ins: a WAN address appears while the
// LAN proxy runs, and the owner stops it (or moves it to another port)
// while the restart for the address is under way. The engine's start is
// held while a file exists, so the two overlap for sure. Whatever the
// answer, a few seconds later the stored setting and the listening port
// agree. And the LAN proxy's answers carry the notice of a node the engine
// refused, as the reload's does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/strf.h"
#include "lan_proxy_rig.h"
#include "refusing_engine.h"
#include "service_harness.h"
#include "support/wait_until.h"
#include "xray_test_env.h"

namespace korb::apply_turns {
namespace {

using namespace std::chrono_literals;
using testing::ServiceHarness;

constexpr int kFirstPort = 10910;  // the start route's default
constexpr int kOtherPort = 10920;
constexpr const char* kRenewed = "100.64.0.9";

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Puts a gate in front of the engine's executable: while /hold exists under
// the root, a start waits (20 s at most) and says so by creating /held.
void gateEngineStarts(const testing::TempRoot& root, const std::string& engine) {
  testing::wrapEngine(root, engine, "' version '* | ' -v '*", testing::waitWhileHeld(root));
}

// A router whose devices all go direct, with a WAN link whose addresses
// the LAN proxy refuses; the engine's starts can be held.
testing::ServiceOptions gatedRouter(const std::string& engine, Status& built) {
  testing::ServiceOptions o = testing::directRouter(engine);
  o.prepare = [engine](const testing::TempRoot& root) {
    gateEngineStarts(root, engine == "clash" ? "mihomo" : "xray");
  };
  o.beforeStart = [&built](const testing::NetNamespace& router, const testing::TempRoot&,
                           std::map<std::string, std::string>&) {
    for (const auto& step :
         std::vector<std::vector<std::string>>{{"link", "add", "wan", "type", "veth", "peer", "name", "wanpeer"},
                                               {"addr", "add", "100.64.0.2/24", "dev", "wan"},
                                               {"link", "set", "wanpeer", "up"},
                                               {"link", "set", "wan", "up"}}) {
      if (built = router.ip(step); !built) return;
    }
  };
  return o;
}

bool listening(const ServiceHarness& svc, int port) { return testing::waitListening(port, 300ms, &svc.ns()); }

// The stored setting, as the status route shows it, and the ports the
// engine listens on say the same: the LAN proxy's port listens exactly when
// the setting is on, and the other one does not.
std::string disagreement(const ServiceHarness& svc) {
  const nlohmann::json st = ServiceHarness::json(svc.call("GET", "/api/http-proxy/status"));
  const bool on = st.value("enabled", false);
  const int port = st.value("port", 0);
  for (int p : {kFirstPort, kOtherPort}) {
    const bool wanted = on && p == port;
    if (listening(svc, p) != wanted) return strf("status %s, port %d %s", st.dump(), p, wanted ? "closed" : "open");
  }
  return "";
}

struct TurnCase {
  std::string engine;  // "xray" or "clash"
  std::string path;    // the owner's action
  std::string body;
};

void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.engine << " " << c.path; }

class LanProxyDuringTheWatchsRestart : public ::testing::TestWithParam<TurnCase> {};

TEST_P(LanProxyDuringTheWatchsRestart, StatusAndPortAgreeAfterTheAnswer) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  const TurnCase& c = GetParam();
  Status built;
  ServiceHarness svc(gatedRouter(c.engine, built));
  START_OR_SKIP(svc);
  ASSERT_TRUE(built) << built.error().message();

  auto started = svc.call("POST", "/api/http-proxy/start", R"({"outbound_tag":"direct"})");
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_TRUE(testing::waitListening(kFirstPort, 30s, &svc.ns())) << svc.log();

  // The address comes, and the watch's restart for it is held at the
  // engine's start: the document it wrote still has the LAN proxy.
  svc.root().write("/hold", "");
  ASSERT_TRUE(svc.ns().ip({"addr", "add", std::string(kRenewed) + "/24", "dev", "wan"}));
  ASSERT_TRUE(testing::waitUntil([&] { return exists(svc.root().at("/held")); }, 20s)) << svc.log();
  ASSERT_EQ(svc.logCount("路由器地址变化，重新生成内网 HTTP 代理的拒绝规则并重启内核"), 1u) << svc.log();

  // The owner acts now; the restart goes on a moment later.
  testing::CurlAnswer answer;
  std::atomic<bool> answered{false};
  std::thread owner([&] {
    answer = svc.call("POST", c.path, c.body);
    answered = true;
  });
  testing::waitUntil([&] { return answered.load(); }, 1500ms);
  ::unlink(svc.root().at("/hold").c_str());
  owner.join();
  std::cout << "[ answer  ] " << c.engine << " " << c.path << ": " << answer.status << " " << answer.body;
  ASSERT_NE(answer.status, 0) << "no answer: " << svc.log();

  // Once no start is under way, the setting and the ports agree, and stay
  // so.
  auto settled = [&] {
    return ServiceHarness::json(svc.call("GET", "/api/status")).value("engine_status", "") == "running";
  };
  ASSERT_TRUE(testing::waitUntil(settled, 20s)) << svc.log();
  std::string last;
  EXPECT_TRUE(testing::waitUntil([&] { return (last = disagreement(svc)).empty(); }, 5s)) << last << "\n" << svc.log();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(disagreement(svc), "") << answer.body << "\n" << svc.log();
  // The owner's change was made and applied, or the answer says it was not.
  if (answer.status == 200) {
    const nlohmann::json st = ServiceHarness::json(svc.call("GET", "/api/http-proxy/status"));
    EXPECT_EQ(st.value("enabled", true), c.path.ends_with("/start")) << st.dump();
  } else {
    EXPECT_EQ(answer.status, 409) << answer.body;
    EXPECT_NE(answer.body.find("本次更改未保存"), std::string::npos) << answer.body;
  }
}

INSTANTIATE_TEST_SUITE_P(
    BothEngines, LanProxyDuringTheWatchsRestart,
    ::testing::Values(TurnCase{"xray", "/api/http-proxy/stop", ""},
                      TurnCase{"xray", "/api/http-proxy/start", R"({"outbound_tag":"direct","port":10920})"},
                      TurnCase{"clash", "/api/http-proxy/stop", ""},
                      TurnCase{"clash", "/api/http-proxy/start", R"({"outbound_tag":"direct","port":10920})"}),
    [](const auto& info) {
      return std::string(info.param.engine == "xray" ? "Xray" : "Mihomo") +
             (info.param.path.ends_with("/stop") ? "Stop" : "Start");
    });

// The server of the node the engine cannot take.
constexpr const char* kMarked = "refused.example";

class LanProxyAnswers : public ::testing::TestWithParam<std::string> {};

// A node in use that the engine refuses is left out of the start the LAN
// proxy's switch makes: its answers say so, as the reload's does.
TEST_P(LanProxyAnswers, CarryTheNoticeOfANodeLeftOut) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  const std::string engine = GetParam();
  ServiceHarness svc(testing::refusingEngineRouter(engine, kMarked));
  START_OR_SKIP(svc);
  testing::VmessServer server(&svc.ns());
  ASSERT_TRUE(testing::launchOnLan(svc));

  ASSERT_EQ(
      svc.call("POST", "/api/nodes", nlohmann::json{{"name", "香港"}, {"link", server.link("香港")}}.dump()).status,
      200);
  ASSERT_EQ(
      svc.call("POST", "/api/nodes", nlohmann::json{{"name", "坏节点"}, {"link", testing::vmessTo(kMarked)}}.dump())
          .status,
      200);
  ASSERT_EQ(svc.call("POST", "/api/groups",
                     R"({"name":"平板组","outbound_tag":"proxy-2","enabled":true,)"
                     R"("members":[{"ip":"192.168.1.50","mac":""}]})")
                .status,
            200);

  for (const auto& [path, message] : std::vector<std::pair<std::string, std::string>>{
           {"/api/http-proxy/start", "内网代理已开启"}, {"/api/http-proxy/stop", "内网代理已关闭"}}) {
    auto a = svc.call("POST", path, R"({"outbound_tag":"direct"})");
    ASSERT_EQ(a.status, 200) << path << ": " << a.body << svc.log();
    const nlohmann::json answer = ServiceHarness::json(a);
    EXPECT_EQ(answer.value("message", ""), message) << path;
    const std::string notice = answer.value("notice", "");
    EXPECT_NE(notice.find("内核拒绝的节点未使用: 坏节点 (proxy-2): "), std::string::npos) << path << ": " << a.body;
    EXPECT_EQ(ServiceHarness::json(svc.call("GET", "/api/status")).value("engine_error", ""), notice) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(BothEngines, LanProxyAnswers, ::testing::Values("xray", "clash"),
                         [](const auto& info) { return info.param == "xray" ? "Xray" : "Mihomo"; });

}  // namespace
}  // namespace korb::apply_turns
