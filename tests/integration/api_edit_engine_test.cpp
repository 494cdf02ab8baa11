// The requests that reach an engine: the node test end to end (the xray
// stand-in over Debian's v2ray, a vmess node served by a second v2ray, the
// exit address from a local service, a real ICMP echo), and requests that
// meet an apply that is still starting its engine. Everything runs in the
// service's own network namespace, where the engine's fixed ports are free.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "api_edit_steps.h"
#include "support/wait_until.h"
#include "xray_test_env.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::run;
using testing::ServiceHarness;
using testing::unchanged;

// The namespace's ICMP counters: echo requests sent and replies received.
std::pair<long, long> icmpEchoCounters(const testing::NetNamespace& ns) {
  return ns.onThread([] {
    std::ifstream in("/proc/thread-self/net/snmp");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
      if (!names.starts_with("Icmp:")) continue;
      std::istringstream n(names), v(values);
      std::string name, value;
      long outEchos = -1, inEchoReps = -1;
      while (n >> name && v >> value) {
        if (name == "OutEchos") outEchos = std::stol(value);
        if (name == "InEchoReps") inEchoReps = std::stol(value);
      }
      return std::pair<long, long>{outEchos, inEchoReps};
    }
    return std::pair<long, long>{-1, -1};
  });
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(EditAPIEngine, NodeTestEndToEnd) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  std::unique_ptr<testing::VmessServer> vmess;
  std::unique_ptr<testing::ExitServer> exitIP;
  testing::ServiceOptions o;
  o.xrayEngine = "tests/engines/xray-standin.sh";
  o.beforeStart = [&](const testing::NetNamespace& ns, const testing::TempRoot&,
                      std::map<std::string, std::string>& env) {
    vmess = std::make_unique<testing::VmessServer>(&ns);
    exitIP = std::make_unique<testing::ExitServer>(0ms, &ns);
    env["TANDU_EXIT_IP_SERVICES"] = exitIP->url("/ip");
  };
  ServiceHarness svc(o);
  START_OR_SKIP(svc);
  ASSERT_EQ(svc.call("POST", "/api/nodes", json{{"name", "vm"}, {"link", vmess->link("vm")}}.dump()).status, 200);
  const size_t spawnsBefore = lines(svc.root().read("/spawns")).size();

  auto [echosBefore, repliesBefore] = icmpEchoCounters(svc.ns());
  json before = svc.data();
  auto tested = svc.call("GET", "/api/nodes/test?id=1");
  ASSERT_EQ(tested.status, 200) << tested.body;
  json a = ServiceHarness::json(tested);
  EXPECT_EQ(a["result"], "ok") << tested.body << svc.log();
  EXPECT_EQ(a["ip"], "127.0.0.1");
  EXPECT_EQ(a["exit_ip"], "127.0.0.1");
  EXPECT_EQ(a["latency"], a["connect_latency"]);
  EXPECT_GE(a["connect_latency"].get<int>(), 0);
  EXPECT_FALSE(a.contains("message"));
  testing::expectDataChange(
      before, svc.data(),
      [&](json& w) {
        json& n = testing::byID(w["nodes"], 1);
        n["test_result"] = "ok";
        n["test_ip"] = "127.0.0.1";
        n["ping_latency"] = a["ping_latency"];
        n["test_latency"] = a["connect_latency"];
      },
      "node test");
  EXPECT_EQ(lines(svc.root().read("/spawns")).size(), spawnsBefore + 1) << "one throw-away engine";
  auto [echosAfter, repliesAfter] = icmpEchoCounters(svc.ns());
  EXPECT_EQ(echosAfter - echosBefore, 1) << "one ICMP echo to the node's server";
  EXPECT_EQ(repliesAfter - repliesBefore, 1);
  EXPECT_GE(exitIP->ipRequests(), 1);

  // A protocol only mihomo speaks: no engine under Xray, the ping alone
  // (loopback answers within the millisecond, which counts as 1 ms, or a
  // few on a busy machine).
  ASSERT_EQ(svc.call("POST", "/api/nodes", R"({"name":"t","link":"tuic://uuid:pw@127.0.0.1:443?alpn=h3"})").status,
            200);
  before = svc.data();
  tested = svc.call("GET", "/api/nodes/test?id=2");
  ASSERT_EQ(tested.status, 200) << tested.body;
  a = ServiceHarness::json(tested);
  const int ping = a.value("ping_latency", 0);
  EXPECT_GE(ping, 1);
  EXPECT_LT(ping, 1000);
  a.erase("ping_latency");
  EXPECT_EQ(a, json::parse(R"({"connect_latency":0,"exit_ip":"","ip":"","latency":0,)"
                           R"("message":"tuic 协议仅支持 mihomo 内核","result":"fail"})"));
  testing::expectDataChange(
      before, svc.data(),
      [&](json& w) {
        testing::byID(w["nodes"], 2)["test_result"] = "fail";
        testing::byID(w["nodes"], 2)["ping_latency"] = ping;
      },
      "tuic node test");
  EXPECT_EQ(lines(svc.root().read("/spawns")).size(), spawnsBefore + 1) << "no engine for it";
  EXPECT_EQ(icmpEchoCounters(svc.ns()).first - echosAfter, 1) << "but its server was pinged";

  run(svc, {"GET", "/api/nodes/test?id=x", "", 400, R"({"error":"无效的ID"})", unchanged});
  run(svc, {"POST", "/api/nodes/test?id=99", "", 404, R"({"error":"节点不存在"})", unchanged});
}

// An apply that is starting an engine which never gets ready holds the
// reloading flag: a node test is refused, and the switches wait for their
// turn at the apply; one whose turn does not come changes nothing, and one
// whose client gives up leaves nothing waiting.
TEST(EditAPIEngine, RequestsThatMeetARunningApply) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  testing::ServiceOptions o;
  o.xrayEngine = "tests/engines/xray-standin.sh";
  o.env = {{"XRAY_SCRIPT_MODE", "never-listen"}};
  ServiceHarness svc(o);
  START_OR_SKIP(svc);
  ASSERT_EQ(svc.call("POST", "/api/nodes", R"({"name":"a","link":"vless://id@127.0.0.1:9?security=none"})").status,
            200);
  ASSERT_EQ(svc.call("POST", "/api/custom-policies", R"({"name":"mine"})").status, 200);
  testing::installXrayEngine(svc.root(), "tests/engines/xray-scripted.sh");

  testing::CurlAnswer slow;
  std::thread switcher([&] { slow = svc.call("POST", "/api/policy/switch", R"({"policy_id":2})"); });
  pid_t engine = 0;
  testing::waitUntil(
      [&] {
        for (const auto& l : lines(svc.root().read("/spawns"))) {
          if (l.find(" run ") != std::string::npos) engine = static_cast<pid_t>(std::stol(l));
        }
        return engine != 0;
      },
      15s);
  ASSERT_GT(engine, 0) << "the apply never started its engine: " << svc.log();

  run(svc, {"GET", "/api/nodes/test?id=1", "", 409, R"({"error":"正在重载配置，请稍后再测试"})", unchanged});
  // The switch waits its turn for as long as the service lets it, then
  // says it changed nothing.
  run(svc, {"POST", "/api/policy/switch", R"({"policy_id":3})", 409,
            R"({"error":"当前正在重载配置，本次更改未保存，请稍后再试"})", unchanged});
  // A client that gives up leaves nothing waiting for the turn.
  const json before = svc.data();
  auto left = svc.curl({"--max-time", "2", "-X", "POST", "-H", "X-LuCI-Request: 1", "-H", "Origin: " + svc.url(""),
                        "-H", "Content-Type: application/json", "-d", R"({"use_custom":true,"policy_id":1})"},
                       svc.url("/api/custom-policies/activate"));
  EXPECT_EQ(left.status, 0) << left.body;

  // The engine the apply waits for dies: the apply ends with its failure.
  ::kill(engine, SIGKILL);
  switcher.join();
  EXPECT_EQ(slow.status, 500) << slow.body;
  EXPECT_EQ(ServiceHarness::json(slow)["error"].get<std::string>().rfind("启动 Xray 失败: ", 0), 0u) << slow.body;
  // The activation nobody waits for did not take the turn after it.
  std::this_thread::sleep_for(2s);
  testing::expectDataChange(before, svc.data(), unchanged, "after the apply");
  EXPECT_EQ(svc.logCount("已激活自定义策略"), 0u) << svc.log();
}

}  // namespace
}  // namespace korb
