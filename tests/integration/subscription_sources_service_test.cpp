// The subscription sources of the real service over HTTP, with a provider's
// server, a vmess server and an exit-address service in its namespace:
// adding by URL and by pasted text with their checks, renaming and
// re-timing, copies into the owner's nodes, a refresh that follows the
// provider's changed list and keeps copy marks, a failed refresh that keeps
// the list, a bound group whose traffic leaves through the source's node and
// is re-applied after a refresh or a test (not after a refresh that changes
// nothing the engine uses: a LAN client then loses no request), node tests,
// deletion; the
// schedule's first pass; and a shut-down that ends a slow download.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <memory>

#include "base/strf.h"
#include "base/time_text.h"
#include "hostile_peers.h"
#include "service_harness.h"
#include "subscription_server.h"
#include "support/netns_runner.h"
#include "support/wait_until.h"
#include "xray_test_env.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::ServiceHarness;

nlohmann::json error(const std::string& text) { return {{"error", text}}; }

// Starts of the running engine (test engines not counted).
size_t engineStarts(const ServiceHarness& svc) {
  std::istringstream in(svc.root().read("/spawns"));
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find("/etc/tandu-proxy/xray.json") != std::string::npos;
  return n;
}

// A vmess node at host:port (nothing serves it unless the test says so).
std::string vmessAt(const std::string& name, const std::string& host, int port) {
  nlohmann::json v = {{"v", "2"},
                      {"ps", name},
                      {"add", host},
                      {"port", std::to_string(port)},
                      {"aid", "0"},
                      {"net", "tcp"},
                      {"id", "b831381d-6324-4d53-ad4f-8cda48b30811"}};
  return "vmess://" + testing::base64(v.dump());
}

// The provider's peers in the service's namespace.
struct Peers {
  std::unique_ptr<testing::VmessServer> vmess;
  std::unique_ptr<testing::ExitServer> exit;
  std::unique_ptr<testing::SubscriptionServer> subs;
  std::string live;  // the vmess node that carries traffic

  ServiceHarness start(std::function<void(const testing::TempRoot&)> seed = {},
                       std::map<std::string, std::string> extraEnv = {}) {
    testing::ServiceOptions o = testing::runningRouter();
    o.env = std::move(extraEnv);
    o.beforeStart = [this, seed](const testing::NetNamespace& ns, const testing::TempRoot& root,
                                 std::map<std::string, std::string>& env) {
      vmess = std::make_unique<testing::VmessServer>(&ns);
      exit = std::make_unique<testing::ExitServer>(0ms, &ns);
      subs = std::make_unique<testing::SubscriptionServer>(&ns);
      live = vmess->link("东京");
      env["TANDU_EXIT_IP_SERVICES"] = exit->url("/ip");
      if (seed) seed(root);
    };
    return ServiceHarness(o);
  }
  // Through the LAN HTTP listener the engine keeps inside the namespace.
  std::string fetchThroughEngine(const ServiceHarness& svc) const {
    return testing::runIn(svc.ns().name(),
                          {"curl", "-s", "-m", "10", "-x", "http://127.0.0.1:10810", exit->url("/bytes?n=20000")});
  }
};

#define REQUIRE_SERVICE(svc)                                                                \
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)"; \
  START_OR_SKIP(svc)

TEST(SubscriptionSourcesService, AddEditPasteAndTheirChecks) {
  Peers peers;
  ServiceHarness svc = peers.start();
  REQUIRE_SERVICE(svc);
  // Three nodes: the live one and one on loopback answer ping, the third
  // has no route.
  peers.subs->content(testing::base64(peers.live + "\ntrojan://pw@127.0.0.1:1#本地\nvless://id@10.9.9.9:443#远方\n"));

  const std::string hostPort = peers.subs->url("").substr(std::string("http://").size());
  const std::string kUnrefreshable = "订阅URL无效：需要可解析的 http 或 https 地址";
  const std::string hundred = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "订";
    return s;
  }();
  struct Refusal {
    std::string method, path, body;
    int status;
    std::string error;
  } refusals[] = {
      {"POST", "/api/sub-sources", "", 400, "请输入订阅URL"},
      {"POST", "/api/sub-sources", R"({"url":""})", 400, "请输入订阅URL"},
      {"POST", "/api/sub-sources", R"({"url":5})", 400, "请输入订阅URL"},
      {"POST", "/api/sub-sources", R"({"url":")" + peers.subs->url("/sub") + R"(","refresh_interval_minutes":14})", 400,
       "刷新间隔必须为0（每天00:00）或15分钟至7天"},
      {"POST", "/api/sub-sources", R"({"url":")" + peers.subs->url("/status") + R"("})", 400, "获取失败: HTTP 500"},
      // A name is held to the bound a rename has, before anything is
      // downloaded or read.
      {"POST", "/api/sub-sources", R"({"url":")" + peers.subs->url("/sub") + R"(","name":")" + hundred + "x" + R"("})",
       400, "订阅名称不能超过100个字符"},
      {"POST", "/api/sub-sources/paste", R"({"content":"trojan://pw@127.0.0.1:1","name":")" + hundred + " " + R"("})",
       400, "订阅名称不能超过100个字符"},
      // curl would fetch up to the NUL while the whole text was stored.
      {"POST", "/api/sub-sources", R"({"url":")" + peers.subs->url("/sub") + R"(\u0000.shown"})", 400, "请输入订阅URL"},
      {"POST", "/api/sub-sources", R"({"url":")" + peers.subs->url("/sub") + R"(\u001b[2J"})", 400, "请输入订阅URL"},
      // Fetched fine, but the service's own parser refuses them, so the
      // schedule could never refresh them.
      {"POST", "/api/sub-sources", R"({"url":")" + peers.subs->url("/f/%zz") + R"("})", 400, kUnrefreshable},
      {"POST", "/api/sub-sources", R"({"url":"http://us\u2028er@)" + hostPort + R"(/sub"})", 400, kUnrefreshable},
      {"POST", "/api/sub-sources", R"({"url":"ftp://)" + hostPort + R"(/sub"})", 400, kUnrefreshable},
      {"POST", "/api/sub-sources", R"({"url":")" + peers.subs->url("/sub") + R"(","name":"a\u0000b"})", 400,
       "参数错误"},
      {"POST", "/api/sub-sources/paste", R"({"content":"trojan://pw@127.0.0.1:1","name":"a\u0000b"})", 400, "参数错误"},
      {"PUT", "/api/sub-sources", R"({"id":1,"name":"a\u0000b"})", 400, "参数错误"},
      {"POST", "/api/sub-sources/paste", R"({"name":"x"})", 400, "请粘贴订阅内容"},
      {"POST", "/api/sub-sources/paste", R"({"content":"no links here"})", 400, "未解析到任何节点"},
      {"PUT", "/api/sub-sources", R"({"id":1,"name":"x"})", 404, "订阅不存在"},
      {"DELETE", "/api/sub-sources", "", 404, "订阅不存在"},
      {"POST", "/api/sub-sources/refresh", R"({"id":"1"})", 400, "参数错误"},
      {"POST", "/api/sub-sources/refresh", R"({"id":9})", 404, "订阅不存在"},
  };
  for (const auto& r : refusals) {
    auto a = svc.call(r.method, r.path, r.body);
    EXPECT_EQ(a.status, r.status) << r.method << " " << r.path << " " << r.body;
    EXPECT_EQ(ServiceHarness::json(a), error(r.error)) << r.method << " " << r.path << " " << r.body;
  }
  EXPECT_EQ(peers.subs->hits(), 1) << "only the 500 was downloaded: a bad interval or URL is refused first";
  EXPECT_TRUE(svc.data().value("sub_sources", nlohmann::json()).empty());

  auto added = svc.call("POST", "/api/sub-sources", R"({"url":")" + peers.subs->url("/sub?token=s3cret") + R"("})");
  ASSERT_EQ(added.status, 200) << added.body << svc.log();
  EXPECT_EQ(ServiceHarness::json(added),
            nlohmann::json({{"id", 1}, {"total", 3}, {"ok_count", 2}, {"message", "解析到 3 个节点，2 个 Ping 可达"}}));
  EXPECT_EQ(peers.subs->lastToken(), "s3cret");
  auto pasted = svc.call("POST", "/api/sub-sources/paste", R"({"content":"trojan://pw@127.0.0.1:1#p1"})");
  EXPECT_EQ(ServiceHarness::json(pasted)["id"], 2) << pasted.body;
  auto named =
      svc.call("POST", "/api/sub-sources",
               R"({"url":")" + peers.subs->url("/sub") + R"(","name":"  机场  ","refresh_interval_minutes":60})");
  EXPECT_EQ(ServiceHarness::json(named)["id"], 3) << named.body;

  auto list = ServiceHarness::json(svc.call("GET", "/api/sub-sources"))["sources"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], hostPort) << "named after the host and its port";
  EXPECT_EQ(list[0]["refresh_interval_minutes"], 0);
  EXPECT_EQ(list[0]["last_attempt_at"], list[0]["updated_at"]);
  EXPECT_EQ(list[0]["nodes"][0]["name"], "东京");
  EXPECT_EQ(list[0]["nodes"][0]["ping_ok"], true);
  EXPECT_EQ(list[0]["nodes"][0]["test_result"], "untested");
  EXPECT_EQ(list[0]["nodes"][2]["ping_ok"], false);
  EXPECT_EQ(list[1]["name"], "粘贴订阅");
  EXPECT_EQ(list[1]["url"], "(粘贴)");
  EXPECT_EQ(list[1]["last_attempt_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(list[2]["name"], "  机场  ") << "a name is stored as sent";
  EXPECT_EQ(list[2]["refresh_interval_minutes"], 60);
  EXPECT_EQ(svc.log().find("s3cret"), std::string::npos) << "the URL's token never reaches the log";

  struct Edit {
    std::string body;
    int status;
    nlohmann::json answer;
  } edits[] = {
      {"", 400, error("参数错误")},
      {R"({"id":1})", 400, error("参数错误")},
      {R"({"id":0,"name":"x"})", 400, error("参数错误")},
      {R"({"id":1,"name":7})", 400, error("参数错误")},
      {R"({"id":1,"name":"   "})", 400, error("订阅名称不能为空")},
      {R"({"id":1,"name":")" + hundred + "订" + R"("})", 400, error("订阅名称不能超过100个字符")},
      {R"({"id":1,"refresh_interval_minutes":10081})", 400, error("刷新间隔必须为0（每天00:00）或15分钟至7天")},
      {R"({"id":3,"refresh_interval_minutes":0})",
       200,
       {{"message", "订阅设置已更新"}, {"refresh_interval_minutes", 0}}},
      {R"({"id":1,"name":" )" + hundred + R"( ","refresh_interval_minutes":15})",
       200,
       {{"message", "订阅设置已更新"}, {"name", hundred}, {"refresh_interval_minutes", 15}}},
  };
  for (const auto& e : edits) {
    auto a = svc.call("PUT", "/api/sub-sources", e.body);
    EXPECT_EQ(a.status, e.status) << e.body.substr(0, 40);
    EXPECT_EQ(ServiceHarness::json(a), e.answer) << e.body.substr(0, 40);
  }
  auto stored = svc.data()["sub_sources"];
  EXPECT_EQ(stored[0]["name"], hundred);
  EXPECT_EQ(stored[0]["refresh_interval_minutes"], 15);
  EXPECT_EQ(stored[2]["refresh_interval_minutes"], 0);

  EXPECT_EQ(ServiceHarness::json(svc.call("POST", "/api/sub-sources/refresh", R"({"id":2})")),
            error("粘贴内容不支持定时刷新"));
  for (const auto& [method, path] :
       {std::pair{"PATCH", "/api/sub-sources"}, std::pair{"GET", "/api/sub-sources/refresh"},
        std::pair{"GET", "/api/sub-sources/paste"}, std::pair{"GET", "/api/sub-sources/test-node"},
        std::pair{"GET", "/api/sub-sources/test-all"}, std::pair{"GET", "/api/sub-sources/add-node"},
        std::pair{"PUT", "/api/sub-sources/add-all"}}) {
    auto a = svc.call(method, path);
    EXPECT_EQ(a.status, 405) << method << " " << path;
    EXPECT_EQ(a.body, "") << method << " " << path;
  }
  EXPECT_EQ(ServiceHarness::json(svc.call("DELETE", "/api/sub-sources?id=2")),
            nlohmann::json({{"message", "订阅已删除"}}));
  EXPECT_EQ(ServiceHarness::json(svc.call("DELETE", "/api/sub-sources?id=2")), error("订阅不存在"));
  EXPECT_EQ(svc.data()["sub_sources"].size(), 2u);

  auto atBound = svc.call("POST", "/api/sub-sources/paste",
                          R"({"content":"trojan://pw@127.0.0.1:1#p1","name":")" + hundred + R"("})");
  EXPECT_EQ(atBound.status, 200) << "100 characters are allowed: " << atBound.body;
}

TEST(SubscriptionSourcesService, CopiesRefreshesTestsAndABoundGroup) {
  Peers peers;
  ServiceHarness svc = peers.start();
  REQUIRE_SERVICE(svc);
  // Only the live node answers ping: the others have no route, so a group
  // bound to the source has exactly one usable node.
  const std::string local = vmessAt("本地", "10.9.9.1", 1), far = vmessAt("远方", "10.9.9.9", 443),
                    fresh = vmessAt("新", "10.9.9.2", 2);
  peers.subs->content(testing::base64(peers.live + "\n" + local + "\n" + far + "\n"));
  ASSERT_EQ(svc.call("POST", "/api/sub-sources", R"({"url":")" + peers.subs->url("/sub") + R"("})").status, 200);

  // ---- copies ----
  const std::string copyOne = R"({"source_id":1,"node_index":1,"link":"ignored"})";
  EXPECT_EQ(ServiceHarness::json(svc.call("POST", "/api/sub-sources/add-node", copyOne)),
            nlohmann::json({{"id", 2}, {"message", "节点已添加"}}));
  EXPECT_EQ(ServiceHarness::json(svc.call("POST", "/api/sub-sources/add-node", copyOne))["id"], 3)
      << "copied twice, two nodes";
  EXPECT_EQ(ServiceHarness::json(svc.call("POST", "/api/sub-sources/add-node", R"({"source_id":1,"node_index":3})")),
            error("节点索引无效"));
  EXPECT_EQ(ServiceHarness::json(svc.call("POST", "/api/sub-sources/add-node", R"({"source_id":7,"node_index":0})")),
            error("订阅不存在"));
  // The live node is usable and not copied yet; of the other two one is
  // copied and neither answers.
  EXPECT_EQ(ServiceHarness::json(svc.call("POST", "/api/sub-sources/add-all", R"({"source_id":1})")),
            nlohmann::json({{"added", 1}, {"message", "已添加 1 个有效节点"}}));
  EXPECT_EQ(ServiceHarness::json(svc.call("POST", "/api/sub-sources/add-all", R"({"source_id":1})"))["added"], 0);
  auto nodes = ServiceHarness::json(svc.call("GET", "/api/nodes"))["nodes"];
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(nodes[1]["outbound_tag"], "proxy-2");
  EXPECT_EQ(nodes[1]["name"], "本地");
  EXPECT_EQ(nodes[1]["node_type"], "user");
  EXPECT_EQ(nodes[3]["link"], peers.live);

  // ---- the provider's list changes: copy marks stay with their links ----
  peers.subs->content(testing::base64(peers.live + "\n" + local + "\n" + fresh + "\n"));
  auto refreshed = svc.call("POST", "/api/sub-sources/refresh", R"({"id":1})");
  EXPECT_EQ(ServiceHarness::json(refreshed),
            nlohmann::json({{"total", 3}, {"ok_count", 1}, {"message", "刷新完成: 3 个节点，1 个 Ping 可达"}}))
      << refreshed.body;
  auto source = svc.data()["sub_sources"][0];
  EXPECT_EQ(source["nodes"][0]["added"], true);
  EXPECT_EQ(source["nodes"][1]["added"], true);
  EXPECT_EQ(source["nodes"][2]["added"], false);
  EXPECT_EQ(source["nodes"][2]["name"], "新");
  EXPECT_FALSE(source.contains("last_error")) << "cleared by the success";

  // A failed download keeps the list and says why.
  peers.subs->content("");
  EXPECT_EQ(ServiceHarness::json(svc.call("POST", "/api/sub-sources/refresh", R"({"id":1})")),
            error("获取失败: HTTP 200"));
  auto failed = svc.data()["sub_sources"][0];
  EXPECT_EQ(failed["nodes"], source["nodes"]);
  EXPECT_EQ(failed["last_error"], "获取失败: HTTP 200");
  EXPECT_GT(failed["last_attempt_at"].get<std::string>(), source["last_attempt_at"].get<std::string>());

  // ---- a group bound to the source leaves through its usable nodes ----
  EXPECT_EQ(peers.fetchThroughEngine(svc), "") << "the owner's own node goes nowhere";
  ASSERT_EQ(svc.call("PUT", "/api/groups", R"({"id":1,"sub_source_id":1})").status, 200);
  ASSERT_EQ(svc.call("POST", "/api/reload").status, 200) << svc.log();
  EXPECT_EQ(peers.fetchThroughEngine(svc).size(), 20000u) << svc.log();

  // A refresh that leaves the usable nodes as they were (the dropped node
  // never answered) leaves the engine running; a node test re-applies. The
  // exit address comes from the namespace's exit service.
  size_t starts = engineStarts(svc);
  peers.subs->content(testing::base64(peers.live + "\n" + local + "\n"));
  auto again = svc.call("POST", "/api/sub-sources/refresh", R"({"id":1})");
  EXPECT_EQ(ServiceHarness::json(again)["total"], 2) << again.body;
  EXPECT_FALSE(ServiceHarness::json(again).contains("reload_error")) << again.body;
  EXPECT_EQ(engineStarts(svc), starts);
  auto tested = svc.call("POST", "/api/sub-sources/test-node", R"({"source_id":1,"node_index":0})");
  EXPECT_EQ(ServiceHarness::json(tested),
            nlohmann::json({{"result", "ok"},
                            {"ip", "127.0.0.1"},
                            {"exit_ip", "127.0.0.1"},
                            {"ping_latency", ServiceHarness::json(tested)["ping_latency"]},
                            {"connect_latency", ServiceHarness::json(tested)["connect_latency"]},
                            {"latency", ServiceHarness::json(tested)["connect_latency"]}}))
      << tested.body;
  EXPECT_GT(ServiceHarness::json(tested)["connect_latency"].get<int>(), 0);
  EXPECT_GE(ServiceHarness::json(tested)["ping_latency"].get<int>(), 1);
  EXPECT_EQ(engineStarts(svc), starts + 1);
  EXPECT_EQ(ServiceHarness::json(svc.call("POST", "/api/sub-sources/test-node", R"({"source_id":1,"node_index":2})")),
            error("节点索引无效"));
  auto all = svc.call("POST", "/api/sub-sources/test-all", R"({"source_id":1})");
  EXPECT_EQ(ServiceHarness::json(all),
            nlohmann::json({{"total", 2}, {"ok_count", 1}, {"message", "真连接检测完成: 2 个节点，1 个可用"}}))
      << all.body;
  EXPECT_EQ(ServiceHarness::json(svc.call("POST", "/api/sub-sources/test-all", R"({"source_id":0})")),
            error("参数错误"));
  source = svc.data()["sub_sources"][0];
  EXPECT_EQ(source["nodes"][0]["test_result"], "ok");
  EXPECT_EQ(source["nodes"][1]["test_result"], "fail");
  EXPECT_EQ(source["nodes"][1]["added"], true) << "a test keeps the copy mark";
  // Only the node that passed carries the group now, and still does.
  EXPECT_EQ(peers.fetchThroughEngine(svc).size(), 20000u);

  // ---- a source in use stays ----
  EXPECT_EQ(ServiceHarness::json(svc.call("DELETE", "/api/sub-sources?id=1")), error("订阅正在被设备组使用: 所有设备"));
  ASSERT_EQ(svc.call("PUT", "/api/groups", R"({"id":1,"outbound_tag":"proxy-1"})").status, 200);
  EXPECT_EQ(ServiceHarness::json(svc.call("DELETE", "/api/sub-sources?id=1")),
            nlohmann::json({{"message", "订阅已删除"}}));
  EXPECT_EQ(svc.call("GET", "/api/sub-sources").body, "{\"sources\":[]}\n");
}

// A LAN client behind the router, fetching from a host beyond its WAN side
// through the transparent proxy and the source's node, loses no request
// across a refresh that gives the engine nothing new: the engine is not
// restarted. A refresh that does change the nodes restarts it.
TEST(SubscriptionSourcesService, AnUnchangedRefreshCutsNoLanConnection) {
  Peers peers;
  ServiceHarness svc = peers.start();
  REQUIRE_SERVICE(svc);
  testing::SidedRouter sides(svc.ns(), 1, 0);
  ASSERT_TRUE(sides.ok()) << sides.problem();
  // The destination sits beyond the WAN side at an address the rules do
  // not pass by as reserved.
  const std::string far = "198.51.100.2";
  ASSERT_TRUE(sides.wan().ip({"addr", "add", far + "/32", "dev", "up0"}));
  // Only that host lies beyond: what the service tries to reach elsewhere
  // (probes of the internet) fails at once instead of waiting out its
  // time-out in a namespace that drops it.
  ASSERT_TRUE(svc.ns().ip({"route", "del", "default"}));
  ASSERT_TRUE(svc.ns().ip({"route", "add", far + "/32", "via", "100.64.0.1"}));
  ASSERT_TRUE(sides.lan().ip({"route", "add", "default", "via", testing::SidedRouter::kLANAddress}));
  httplib::Server dest;
  dest.Get("/bytes", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(20000, 'x'), "application/octet-stream");
  });
  const int destPort = sides.wan().onThread([&] { return dest.bind_to_any_port(far); });
  ASSERT_GT(destPort, 0);
  std::thread serving = sides.wan().onThread([&] { return std::thread([&] { dest.listen_after_bind(); }); });
  struct Stop {
    httplib::Server& s;
    std::thread& t;
    ~Stop() {
      s.stop();
      if (t.joinable()) t.join();
    }
  } stopDest{dest, serving};
  const std::string url = strf("http://%s:%d/bytes", far, static_cast<int64_t>(destPort));
  auto fetch = [&] {
    return testing::runIn(sides.lan().name(), {"curl", "-s", "-m", "5", "-o", "/dev/null", "-w", "%{http_code}", url});
  };

  // The owner's node goes nowhere: what arrives came through the source.
  peers.subs->content(testing::base64(peers.live + "\n"));
  ASSERT_EQ(svc.call("POST", "/api/sub-sources", R"({"url":")" + peers.subs->url("/sub") + R"("})").status, 200);
  ASSERT_EQ(svc.call("PUT", "/api/groups", R"({"id":1,"sub_source_id":1})").status, 200);
  ASSERT_EQ(svc.call("POST", "/api/reload").status, 200) << svc.log();
  ASSERT_TRUE(testing::waitUntil([&] { return fetch() == "200"; }, 20s)) << svc.log();

  std::atomic<bool> done{false};
  std::atomic<int> ok{0}, failed{0};
  std::thread client([&] {
    while (!done) (fetch() == "200" ? ok : failed)++;
  });
  ASSERT_TRUE(testing::waitUntil([&] { return ok.load() >= 5; }, 30s));
  const size_t starts = engineStarts(svc);
  auto refreshed = svc.call("POST", "/api/sub-sources/refresh", R"({"id":1})");
  // Long enough for an engine restart to have shown.
  const int after = ok.load();
  testing::waitUntil([&] { return ok.load() >= after + 20; }, 60s);
  done = true;
  client.join();
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_FALSE(ServiceHarness::json(refreshed).contains("reload_error")) << refreshed.body;
  EXPECT_EQ(engineStarts(svc), starts);
  EXPECT_EQ(failed.load(), 0) << ok.load() << " requests went through";
  EXPECT_GE(ok.load(), after + 20);

  peers.subs->content(testing::base64(peers.live + "\n" + vmessAt("新", "127.0.0.1", 9) + "\n"));
  ASSERT_EQ(svc.call("POST", "/api/sub-sources/refresh", R"({"id":1})").status, 200);
  EXPECT_EQ(engineStarts(svc), starts + 1) << "a node more is a change";
  EXPECT_TRUE(testing::waitUntil([&] { return fetch() == "200"; }, 20s));
}

// A POSIX zone in which the wall clock reads hh:mm:ss now. "Today" is
// the service's local day, so a test that stores "now" as done today gives
// the service a zone of its own where the day has hours to run, whatever
// the hour the test runs.
std::string zoneWhereClockReads(int hh, int mm, int ss) {
  constexpr int64_t kDay = 24 * 3600;
  const int64_t utc =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t east = (hh * 3600 + mm * 60 + ss - utc % kDay) % kDay;
  if (east > kDay / 2) east -= kDay;
  if (east <= -kDay / 2) east += kDay;
  // POSIX counts the offset west of Greenwich.
  const int64_t west = -east;
  const int64_t a = west < 0 ? -west : west;
  return strf("TST%s%02d:%02d:%02d", west < 0 ? "-" : "+", a / 3600, a / 60 % 60, a % 60);
}

// The loop's first pass, at start: a source whose interval has passed is
// refreshed; one refreshed today (daily) and a pasted one are not. The
// service lives at noon, so "today" outlasts the test at any hour.
TEST(SubscriptionSourcesService, TheScheduleRefreshesDueSourcesAtStart) {
  Peers peers;
  ServiceHarness svc = peers.start(
      [&](const testing::TempRoot& root) {
        peers.subs->content("trojan://pw@127.0.0.1:1#一\ntrojan://pw@127.0.0.1:2#二\n");
        const std::string today = formatRFC3339(Time::now());
        nlohmann::json old = {{"name", "old"}, {"link", "trojan://pw@127.0.0.1:9#old"}};
        auto data = nlohmann::json::parse(root.read("/etc/tandu-proxy/data.json"));
        data["sub_sources"] = {
            {{"id", 1},
             {"name", "到期"},
             {"url", peers.subs->url("/sub")},
             {"refresh_interval_minutes", 15},
             {"updated_at", "2020-01-01T00:00:00Z"},
             {"nodes", {old}}},
            {{"id", 2}, {"name", "今天"}, {"url", peers.subs->url("/sub")}, {"updated_at", today}, {"nodes", {old}}},
            {{"id", 3}, {"name", "粘贴"}, {"url", "(粘贴)"}, {"nodes", {old}}},
        };
        data["next_sub_source_id"] = 4;
        root.write("/etc/tandu-proxy/data.json", data.dump(2), 0600);
      },
      {{"TZ", zoneWhereClockReads(12, 0, 0)}});
  REQUIRE_SERVICE(svc);
  ASSERT_TRUE(testing::waitUntil(
      [&] { return svc.log().find("[订阅定时刷新] 到期 刷新完成: 2 个节点，2 个 Ping 可达") != std::string::npos; },
      15s))
      << svc.log();
  EXPECT_EQ(svc.logCount("[订阅定时刷新] 开始刷新"), 1u);
  EXPECT_EQ(peers.subs->hits(), 1);
  auto sources = svc.data()["sub_sources"];
  EXPECT_EQ(sources[0]["nodes"].size(), 2u);
  EXPECT_EQ(sources[1]["nodes"][0]["name"], "old");
  EXPECT_EQ(sources[2]["nodes"][0]["name"], "old");
}

// SIGTERM while an addition waits for a slow provider: the request ends at
// once, not when the provider answers (30 s), and nothing is added.
TEST(SubscriptionSourcesService, AShutDownEndsASlowDownload) {
  Peers peers;
  ServiceHarness svc = peers.start();
  REQUIRE_SERVICE(svc);
  auto pending = std::async(std::launch::async, [&] {
    return svc.call("POST", "/api/sub-sources", R"({"url":")" + peers.subs->url("/slow") + R"("})");
  });
  ASSERT_TRUE(testing::waitUntil([&] { return peers.subs->hits() == 1; }, 10s));
  const auto signalled = std::chrono::steady_clock::now();
  svc.process().signal(SIGTERM);
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  const auto answered = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(answered, 15s);
  auto status = svc.process().wait(15s);
  ASSERT_TRUE(status.has_value()) << svc.log();
  EXPECT_EQ(testing::exitCode(status), 0) << svc.log();
  EXPECT_TRUE(svc.data().value("sub_sources", nlohmann::json()).empty());
}

}  // namespace
}  // namespace korb
