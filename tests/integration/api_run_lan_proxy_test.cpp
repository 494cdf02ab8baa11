// The LAN HTTP proxy of the real service: the port and address table, a
// start that puts the listener into Xray's file and opens it, a stop that
// takes it out again, and a failed apply that keeps the setting; then
// the LAN device list through the ubus stand-in.
#include <gtest/gtest.h>

#include "base/strf.h"
#include "service_harness.h"
#include "support/wait_until.h"
#include "xray_test_env.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::ServiceHarness;
using testing::ServiceOptions;

// Has to be expanded in the test body itself, since the skip works by returning from the enclosing
// function.
#define REQUIRE_SERVICE(svc)                                                                \
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)"; \
  START_OR_SKIP(svc)

// The HTTP inbound for the LAN in xray.json, or null.
nlohmann::json lanInbound(const ServiceHarness& svc) {
  auto doc = nlohmann::json::parse(svc.root().read("/etc/tandu-proxy/xray.json"), nullptr, false);
  // A file without "inbounds" yields an empty array and so null at the end, and an inbound without
  // a tag is passed over. The match is returned as a copy that does not depend on the parsed
  // document.
  for (const auto& in : doc.value("inbounds", nlohmann::json::array())) {
    if (in.value("tag", "") == "http-proxy-in") return in;
  }
  return nullptr;
}

// The check has to run inside the service's network namespace, because a port opened there is not
// visible from outside. It returns text, and no result at all counts as not listening. It waits up
// to 2 seconds for the port, so a negative answer takes that long.
bool listeningInside(const ServiceHarness& svc, int port) {
  auto r = svc.ns().inside([port] { return testing::waitListening(port, 2s) ? "yes" : "no"; });
  return r && *r == "yes";
}

TEST(APIRunLanProxy, PortTableStartStopAndAFailedApply) {
  ServiceOptions o = testing::runningRouter();
  o.env = {{"XRAY_SCRIPT_MODE", "exit-early"}};
  ServiceHarness svc(o);
  REQUIRE_SERVICE(svc);
  // Port 0 and the empty address mean that nothing has been chosen yet. The whole object is
  // compared, so an extra field in the answer fails as well.
  const nlohmann::json unset = {{"enabled", false},   {"listen_addr", ""},  {"port", 0},
                                {"outbound_tag", ""}, {"node_group_id", 0}, {"policy_id", 0}};
  EXPECT_EQ(ServiceHarness::json(svc.call("GET", "/api/http-proxy/status")), unset);
  const size_t starts = svc.enginePIDs().size();

  const std::string range = "端口范围 1024-65535";
  auto taken = [](int p) { return strf("端口 %d 已被系统占用", p); };
  struct Row {
    std::string body;
    std::string error;
  } rows[] = {
      {"", "参数错误"},
      {R"({"port":"10910"})", "参数错误"},
      {R"({"port":1023})", range},
      {R"({"port":65536})", range},
      {R"({"port":-1})", range},
      {R"({"port":19080})", taken(19080)},  // the API
      {R"({"port":19081})", taken(19081)},  // the phone page
      {R"({"port":12345})", taken(12345)},  // transparent proxy, TCP and UDP
      {R"({"port":12346})", taken(12346)},
      {R"({"port":5353})", taken(5353)},    // DNS
      {R"({"port":10085})", taken(10085)},  // Xray's statistics
      {R"({"port":10810})", taken(10810)},  // Xray's internal proxy, mihomo's mixed port
      {R"({"port":10090})", taken(10090)},  // mihomo's controller
      {R"({"listen_addr":"lan.example"})", "监听地址必须是 IP 地址: lan.example"},
      {R"({"listen_addr":"0.0.0.0 -d"})", "监听地址必须是 IP 地址: 0.0.0.0 -d"},
  };
  for (const auto& r : rows) {
    auto a = svc.call("POST", "/api/http-proxy/start", r.body);
    EXPECT_EQ(a.status, 400) << r.body;
    EXPECT_EQ(ServiceHarness::json(a), nlohmann::json({{"error", r.error}})) << r.body;
  }
  // Refusals store nothing and restart nothing.
  EXPECT_EQ(ServiceHarness::json(svc.call("GET", "/api/http-proxy/status")), unset);
  EXPECT_EQ(svc.enginePIDs().size(), starts);
  EXPECT_EQ(svc.call("GET", "/api/http-proxy/start").status, 405);
  EXPECT_EQ(svc.call("GET", "/api/http-proxy/stop").status, 405);

  auto started = svc.call("POST", "/api/http-proxy/start", "{}");
  EXPECT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, "{\"message\":\"内网代理已开启\"}\n");
  // The listener is part of Xray's configuration, so opening it costs exactly one engine restart.
  EXPECT_EQ(svc.enginePIDs().size(), starts + 1);
  auto in = lanInbound(svc);
  ASSERT_FALSE(in.is_null()) << svc.root().read("/etc/tandu-proxy/xray.json");
  EXPECT_EQ(in["listen"], "0.0.0.0");
  EXPECT_EQ(in["port"], 10910);
  EXPECT_EQ(in["protocol"], "http");
  EXPECT_TRUE(listeningInside(svc, 10910));
  EXPECT_NE(svc.log().find("[HTTP代理] 已开启: 0.0.0.0:10910"), std::string::npos);

  auto stopped = svc.call("POST", "/api/http-proxy/stop");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, "{\"message\":\"内网代理已关闭\"}\n");
  EXPECT_TRUE(lanInbound(svc).is_null());
  EXPECT_FALSE(listeningInside(svc, 10910));
  // Stopping clears only the enabled flag. The address and port filled in by the start remain,
  // both in the answer and in data.json.
  auto kept = unset;
  kept["listen_addr"] = "0.0.0.0";
  kept["port"] = 10910;
  EXPECT_EQ(ServiceHarness::json(svc.call("GET", "/api/http-proxy/status")), kept);
  auto data = nlohmann::json::parse(svc.root().read("/etc/tandu-proxy/data.json"));
  EXPECT_EQ(data["http_proxy"], kept);

  // An engine that will not start: the answer says so, the setting stays.
  testing::installXrayEngine(svc.root(), "tests/engines/xray-scripted.sh");
  auto failed = svc.call("POST", "/api/http-proxy/start",
                         R"({"listen_addr":"127.0.0.1","port":18080,"outbound_tag":"proxy-1","policy_id":2})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(ServiceHarness::json(failed).value("error", "").rfind("重载失败: 启动 Xray 失败: ", 0), 0u) << failed.body;
  // enabled is true although the engine did not start: the setting is stored and not rolled back
  // when applying it fails.
  const nlohmann::json wanted = {{"enabled", true},           {"listen_addr", "127.0.0.1"}, {"port", 18080},
                                 {"outbound_tag", "proxy-1"}, {"node_group_id", 0},         {"policy_id", 2}};
  EXPECT_EQ(ServiceHarness::json(svc.call("GET", "/api/http-proxy/status")), wanted);
  EXPECT_EQ(nlohmann::json::parse(svc.root().read("/etc/tandu-proxy/data.json"))["http_proxy"], wanted);

  // The engine back: the next apply opens the stored listener.
  testing::installXrayEngine(svc.root(), "tests/engines/xray-standin.sh");
  EXPECT_EQ(svc.call("POST", "/api/reload").status, 200);
  in = lanInbound(svc);
  ASSERT_FALSE(in.is_null());
  EXPECT_EQ(in["listen"], "127.0.0.1");
  EXPECT_EQ(in["port"], 18080);
}

TEST(APIRunLanProxy, MihomoActiveRefusesItsOwnPorts) {
  ServiceOptions o = testing::runningRouter();
  o.config["proxy_engine"] = "clash";
  o.mihomoInstalled = true;
  ServiceHarness svc(o);
  REQUIRE_SERVICE(svc);
  // Makes sure that Mihomo is active, since the expected text depends on it: 10810 gets the
  // generic refusal under Xray but a message of its own here.
  ASSERT_EQ(ServiceHarness::json(svc.call("GET", "/api/engine/status"))["current_engine"], "clash");
  struct Row {
    int port;
    std::string error;
  } rows[] = {
      {10810, "端口 10810 是 Mihomo 内部代理端口，请使用其他端口（建议 10910）"},
      {10090, "端口 10090 已被系统占用"},
      {10085, "端口 10085 已被系统占用"},  // Xray's, for a later switch back
      {12346, "端口 12346 已被系统占用"},
  };
  for (const auto& r : rows) {
    auto a = svc.call("POST", "/api/http-proxy/start", strf(R"({"port":%d})", r.port));
    EXPECT_EQ(a.status, 400) << r.port;
    EXPECT_EQ(ServiceHarness::json(a).value("error", ""), r.error) << r.port;
  }
  EXPECT_EQ(ServiceHarness::json(svc.call("GET", "/api/http-proxy/status"))["enabled"], false);
}

TEST(APIRunLanDevices, ListFromTheLeasesAndNeighboursInTheLANScope) {
  ServiceHarness svc(testing::runningRouter());
  REQUIRE_SERVICE(svc);
  auto none = svc.call("GET", "/api/lan-devices");
  EXPECT_EQ(none.status, 200);
  // Without a LAN bridge or a lease file the route still succeeds, with an empty array and not
  // null.
  EXPECT_EQ(none.body, "{\"devices\":[],\"total\":0}\n");

  // The order matters: the bridge must exist before lan0 can join it and before it can take an
  // address. Both veth ends are brought up because a veth has a carrier only when its peer is up
  // too. The permanent neighbour needs no ARP reply and does not expire.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "add", "br-lan", "type", "bridge"},
           {"link", "add", "lan0", "type", "veth", "peer", "name", "lan0p"},
           {"link", "set", "lan0", "master", "br-lan"},
           {"addr", "add", "192.168.7.1/24", "dev", "br-lan"},
           {"link", "set", "br-lan", "up"},
           {"link", "set", "lan0", "up"},
           {"link", "set", "lan0p", "up"},
           {"neigh", "add", "192.168.7.20", "lladdr", "02:00:00:00:00:20", "dev", "br-lan", "nud", "permanent"},
       }) {
    ASSERT_TRUE(svc.ns().ip(args)) << args[0] << " " << args[1] << " " << args[2];
  }
  // The first field of a lease line is its expiry in Unix seconds; one hour ahead keeps the lease
  // valid throughout.
  const int64_t later =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      3600;
  svc.root().write("/tmp/dhcp.leases", strf("%d 02:00:00:00:00:21 192.168.7.121 laptop *\n", later));
  auto a = svc.call("GET", "/api/lan-devices");
  EXPECT_EQ(a.status, 200);
  // Compared as raw text, so the order of keys and devices counts. Either source alone is enough:
  // .20 is known only as a neighbour and has an empty name, .121 only from its lease. Plain text
  // sorting would put .121 first.
  EXPECT_EQ(a.body,
            "{\"devices\":[{\"ip\":\"192.168.7.20\",\"mac\":\"02:00:00:00:00:20\",\"device_name\":\"\"},"
            "{\"ip\":\"192.168.7.121\",\"mac\":\"02:00:00:00:00:21\",\"device_name\":\"laptop\"}],\"total\":2}\n");
}

}  // namespace
}  // namespace korb
