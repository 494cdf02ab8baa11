// Self-hosted accounts through the web API of the real service: the test
// sshd listens in the service's network namespace, with stand-ins for the
// server's Xray and systemctl. A server seeded with the file a deploy leaves
// and taken as ready by the server test gets an account that becomes a node
// with the same link the servers list shows, is renamed without a restart,
// and deleting its node removes the account from the server, the link and
// the node. An account can send its traffic out through this router once
// the server's sharing channel is online; switching the account off and on
// moves its route. A deploy started over the API runs the installer pinned
// in config.json and leaves a server that takes accounts.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/sha256.h"
#include "base/strf.h"
#include "integration/server_standins.h"
#include "integration/service_harness.h"
#include "integration/sharing_net.h"
#include "integration/sshd_server.h"
#include "self_hosted/self_hosted_snapshot.h"
#include "self_hosted/self_hosted_xray_config.h"
#include "support/local_http.h"
#include "support/peak_memory.h"
#include "support/release_server.h"
#include "support/share_standin.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::ServiceHarness;
using testing::TestSshd;

using testing::kServerXrayConfig;

// The node of the service's node list with this ID; null when none.
nlohmann::json nodeOf(const ServiceHarness& svc, int id) {
  for (const auto& n : ServiceHarness::json(svc.call("GET", "/api/nodes")).value("nodes", nlohmann::json::array())) {
    if (n.value("id", 0) == id) return n;
  }
  return nullptr;
}

// The client IDs of the vmess inbounds of a server's file.
std::vector<std::string> vmessAccounts(const std::string& config) {
  std::vector<std::string> out;
  const nlohmann::json c = nlohmann::json::parse(config, nullptr, false);
  if (!c.is_object()) return {"unreadable"};
  for (const auto& in : c.value("inbounds", nlohmann::json::array())) {
    if (in.value("protocol", "") != "vmess") continue;
    for (const auto& client : in["settings"].value("clients", nlohmann::json::array())) {
      out.push_back(client.value("id", ""));
    }
  }
  return out;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The servers list's only server.
nlohmann::json serverView(const ServiceHarness& svc) {
  return ServiceHarness::json(svc.call("GET", "/api/self-hosted/servers"))["servers"][0];
}

// Adds the test sshd as a server over the API; its ID, 0 when refused.
int addServer(const ServiceHarness& svc, const TestSshd& sshd) {
  nlohmann::json add = {{"name", "vps"},
                        {"host", "127.0.0.1"},
                        {"ssh_port", sshd.port()},
                        {"ssh_user", TestSshd::kUser},
                        {"ssh_password", TestSshd::kPassword},
                        {"xray_port", 443},
                        {"sni", "www.example.com"}};
  auto added = svc.call("POST", "/api/self-hosted/servers", add.dump());
  EXPECT_EQ(added.status, 200) << added.body;
  return ServiceHarness::json(added).value("id", 0);
}

// The file a deploy leaves, with the server's keys, and Xray running; the
// server test then takes the server as ready.
void seedDeployedServer(const ServiceHarness& svc, const TestSshd& sshd, int id) {
  SelfHostedServer deployed;
  deployed.host = "127.0.0.1";
  deployed.xrayPort = 443;
  deployed.sni = "www.example.com";
  deployed.realityPrivateKey = "8AmR3vrDozfAEO5KhlMoL2ceh0qnlsEp04AINUDpgEs";
  deployed.realityPublicKey = "0MsdEl33xKpNRea9mIzXF7IwYGuX6jDcOY64_I7bG3s";
  deployed.shortId = "a1b2c3d4";
  EXPECT_TRUE(makeDirs(sshd.serverPath("/usr/local/etc/xray")));
  EXPECT_TRUE(writeFile(sshd.serverPath(kServerXrayConfig), *buildSelfHostedXrayConfig(deployed), 0600));
  EXPECT_TRUE(writeFile(sshd.serverPath("/usr/local/standin/xray-active"), "", 0644));
  auto tested = svc.call("POST", strf("/api/self-hosted/test?id=%d", id));
  ASSERT_EQ(tested.status, 200) << tested.body;
}

nlohmann::json serverFile(const TestSshd& sshd) {
  return nlohmann::json::parse(readFile(sshd.serverPath(kServerXrayConfig)).value_or(""), nullptr, false);
}

// The routing rule of the server's file for an account; null when none.
nlohmann::json routeOf(const nlohmann::json& config, const std::string& uuid) {
  if (!config.is_object() || !config.contains("routing")) return nullptr;
  for (const auto& rule : config["routing"].value("rules", nlohmann::json::array())) {
    if (rule.value("ruleTag", "") == "korb-sharing-link-" + uuid) return rule;
  }
  return nullptr;
}

// A link of the only server as the service saved it (with its UUID).
nlohmann::json storedLink(const ServiceHarness& svc, int linkId) {
  for (const auto& l : svc.data()["self_hosted_servers"][0].value("links", nlohmann::json::array())) {
    if (l.value("id", 0) == linkId) return l;
  }
  return nullptr;
}

// Adds the sshd's server over HTTP, seeds the file a deploy leaves and has
// the server test take it as ready; the server's ID, 0 when that failed.
int readyServer(ServiceHarness& svc, TestSshd& sshd) {
  testing::installServerStandIns(sshd);
  const int id = addServer(svc, sshd);
  if (id <= 0) return 0;
  seedDeployedServer(svc, sshd, id);
  return ::testing::Test::HasFailure() ? 0 : id;
}

// Makes an account over HTTP; the answer (its node and link), null when
// the route refused it.
nlohmann::json generate(const ServiceHarness& svc, const nlohmann::json& request) {
  auto made = svc.call("POST", "/api/self-hosted/generate", request.dump());
  EXPECT_EQ(made.status, 200) << made.body;
  return made.status == 200 ? ServiceHarness::json(made) : nlohmann::json();
}

// The options of a router whose server can lend it as an exit: the worker's
// stand-in is in place.
testing::ServiceOptions sharingRouter() {
  testing::ServiceOptions o = testing::runningRouter();
  o.prepare = [](const testing::TempRoot& root) { ASSERT_TRUE(testing::installShareStandIn(root)); };
  return o;
}

TEST(APISelfHostedLinks, AnAccountIsMadeRenamedAndDeletedThroughTheAPI) {
  ServiceHarness svc(testing::runningRouter());
  START_OR_SKIP(svc);
  TestSshd sshd({.serverTree = true, .netns = &svc.ns()});
  if (!sshd.error().empty()) GTEST_SKIP() << sshd.error();
  const int id = readyServer(svc, sshd);
  ASSERT_GT(id, 0);

  // An account and its node.
  const nlohmann::json account = generate(svc, {{"id", id}, {"name", "香港 vmess"}, {"protocol", "vmess"}});
  ASSERT_FALSE(account.is_null());
  const int nodeId = account["node_id"];
  const std::string link = account["link"];
  ASSERT_TRUE(link.starts_with("vmess://")) << link;
  nlohmann::json node = nodeOf(svc, nodeId);
  ASSERT_FALSE(node.is_null()) << svc.call("GET", "/api/nodes").body;
  EXPECT_EQ(node["link"], link);
  EXPECT_EQ(node["name"], "香港 vmess");
  const nlohmann::json server = serverView(svc);
  EXPECT_EQ(server["status"], "ready");
  ASSERT_EQ(server["links"].size(), 1u) << server.dump();
  const nlohmann::json shown = server["links"][0];
  EXPECT_EQ(shown["link"], link);
  EXPECT_EQ(shown["node_id"], nodeId);
  const std::string before = readFile(sshd.serverPath(kServerXrayConfig)).value_or("");
  EXPECT_NE(before.find("香港 vmess"), std::string::npos) << before;
  const std::vector<std::string> uuids = vmessAccounts(before);
  ASSERT_EQ(uuids.size(), 1u) << before;

  // A rename reaches the server's file and the node, without a restart.
  const size_t restarts = count(testing::standInCalls(sshd), "systemctl [restart]");
  nlohmann::json rename = {{"id", id}, {"link_id", shown["id"]}, {"name", "改名"}};
  auto renamed = svc.call("PUT", "/api/self-hosted/links", rename.dump());
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(count(testing::standInCalls(sshd), "systemctl [restart]"), restarts);
  EXPECT_EQ(nodeOf(svc, nodeId)["name"], "改名");
  EXPECT_NE(readFile(sshd.serverPath(kServerXrayConfig)).value_or("").find("改名"), std::string::npos);

  // Deleting the node takes the account off the server, then the link and
  // the node; a node that is no account is left to the node list.
  auto deleted = svc.call("DELETE", strf("/api/nodes?id=%d", nodeId));
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(ServiceHarness::json(deleted)["message"], "自建节点及远端账号已删除");
  EXPECT_TRUE(nodeOf(svc, nodeId).is_null());
  EXPECT_EQ(serverView(svc)["links"].size(), 0u);
  const std::string after = readFile(sshd.serverPath(kServerXrayConfig)).value_or("");
  EXPECT_EQ(after.find("改名"), std::string::npos) << after;
  EXPECT_NE(after.find("realitySettings"), std::string::npos) << "the server's main inbound stays";
  EXPECT_EQ(vmessAccounts(after), std::vector<std::string>{}) << after;
  const std::string stored = readFile(svc.root().at("/etc/tandu-proxy/data.json")).value_or("");
  EXPECT_EQ(stored.find(link), std::string::npos) << "the saved store still holds the link";
}

// With data.json unwritable, each route that reached the server answers 500
// and leaves the node list and the server's links as they were.
TEST(APISelfHostedLinks, AFailedSaveAnswers500AndKeepsTheStore) {
  ServiceHarness svc(testing::runningRouter());
  START_OR_SKIP(svc);
  TestSshd sshd({.serverTree = true, .netns = &svc.ns()});
  if (!sshd.error().empty()) GTEST_SKIP() << sshd.error();
  const int id = readyServer(svc, sshd);
  ASSERT_GT(id, 0);
  ASSERT_FALSE(generate(svc, {{"id", id}, {"name", "甲"}, {"protocol", "vmess"}}).is_null());
  auto links = [&] {
    return ServiceHarness::json(svc.call("GET", "/api/self-hosted/servers"))["servers"][0]["links"].dump();
  };
  const int linkId = ServiceHarness::json(svc.call("GET", "/api/self-hosted/servers"))["servers"][0]["links"][0]["id"];

  // The data directory becomes a file: data.json cannot be written.
  testing::removeTree(svc.root().at("/etc/tandu-proxy"));
  svc.root().write("/etc/tandu-proxy", "");
  constexpr const char* kLocal = "远端操作已完成，本地保存失败，请检测连接: ";
  struct Case {
    const char* method;
    std::string path;
    nlohmann::json body;
    const char* errorPrefix;
  } cases[] = {
      {"POST", "/api/self-hosted/test?id=" + std::to_string(id), nullptr, "保存失败: "},
      {"POST", "/api/self-hosted/generate", {{"id", id}, {"name", "乙"}, {"protocol", "vmess"}}, "保存失败: "},
      {"PUT", "/api/self-hosted/links", {{"id", id}, {"link_id", linkId}, {"name", "改名"}}, kLocal},
      {"DELETE", "/api/self-hosted/links", {{"id", id}, {"link_id", linkId}}, kLocal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + (" " + c.path));
    const std::string nodesBefore = svc.call("GET", "/api/nodes").body;
    const std::string linksBefore = links();
    auto r = svc.call(c.method, c.path, c.body.is_null() ? "" : c.body.dump());
    EXPECT_EQ(r.status, 500) << r.body;
    const std::string error = ServiceHarness::json(r).value("error", "");
    EXPECT_TRUE(error.starts_with(c.errorPrefix)) << r.body;
    EXPECT_EQ(svc.call("GET", "/api/nodes").body, nodesBefore);
    EXPECT_EQ(links(), linksBefore);
  }
}

TEST(APISelfHostedLinks, AnAccountLendsThisRouterAsItsExitAndIsSwitchedOffAndOn) {
  ServiceHarness svc(sharingRouter());
  START_OR_SKIP(svc);
  // A WAN link for sharing's egress, given after the start: with a route
  // out, the start-up's downloads would wait for name lookups that never
  // answer.
  ASSERT_EQ(testing::routeOutThroughEth1(svc.ns()), "");
  TestSshd sshd({.serverTree = true, .netns = &svc.ns()});
  if (!sshd.error().empty()) GTEST_SKIP() << sshd.error();
  const int id = readyServer(svc, sshd);
  ASSERT_GT(id, 0);

  // Sharing on, and the server's channel open and online.
  auto on = svc.call("PUT", "/api/network-sharing", R"({"enabled": true})");
  ASSERT_EQ(on.status, 200) << on.body;
  const std::string device = ServiceHarness::json(on)["device_id"];
  const std::string deviceName = ServiceHarness::json(on)["device_name"];
  auto opened = svc.call("PUT", "/api/network-sharing/node", nlohmann::json{{"id", id}, {"enabled", true}}.dump());
  ASSERT_EQ(opened.status, 200) << opened.body;
  const auto state = [&] {
    return ServiceHarness::json(svc.call("GET", "/api/network-sharing"))["nodes"][std::to_string(id)].value("state",
                                                                                                            "");
  };
  ASSERT_TRUE(testing::waitUntil([&] { return state() == "online"; }, 30s))
      << state() << "\n"
      << svc.call("GET", "/api/network-sharing").body;

  // A vmess account has an inbound of its own, which its route names; a
  // vless one joins the main inbound and its route names the account.
  for (const char* protocol : {"vmess", "vless"}) {
    SCOPED_TRACE(protocol);
    const nlohmann::json account = generate(
        svc,
        {{"id", id}, {"name", std::string("出口 ") + protocol}, {"protocol", protocol}, {"egress_device_id", device}});
    ASSERT_FALSE(account.is_null());
    const int nodeId = account["node_id"];
    const nlohmann::json shown = serverView(svc)["links"].back();
    EXPECT_EQ(shown["egress_device_id"], device);
    EXPECT_EQ(shown["egress_device_name"], deviceName);
    EXPECT_EQ(shown["enabled"], true);
    EXPECT_EQ(shown["node_id"], nodeId);
    const std::string uuid = storedLink(svc, shown["id"]).value("uuid", "");
    ASSERT_FALSE(uuid.empty());
    nlohmann::json route = routeOf(serverFile(sshd), uuid);
    ASSERT_FALSE(route.is_null()) << readFile(sshd.serverPath(kServerXrayConfig)).value_or("");
    EXPECT_EQ(route["outboundTag"], "korb-share-out-" + device);
    EXPECT_EQ(route.contains("user"), std::string(protocol) == "vless") << route.dump();
    EXPECT_EQ(route.contains("inboundTag"), std::string(protocol) == "vmess") << route.dump();

    // Off: the route leads nowhere and Xray runs without it; on: back.
    for (bool enabled : {false, true}) {
      const size_t restarts = count(testing::standInCalls(sshd), "systemctl [restart]");
      nlohmann::json toggle = {{"id", id}, {"link_id", shown["id"]}, {"enabled", enabled}};
      auto switched = svc.call("PUT", "/api/self-hosted/links", toggle.dump());
      ASSERT_EQ(switched.status, 200) << switched.body;
      EXPECT_EQ(ServiceHarness::json(switched)["server"]["links"].back()["enabled"], enabled);
      EXPECT_EQ(serverView(svc)["links"].back()["enabled"], enabled);
      EXPECT_EQ(count(testing::standInCalls(sshd), "systemctl [restart]"), restarts + 1);
      route = routeOf(serverFile(sshd), uuid);
      ASSERT_FALSE(route.is_null());
      EXPECT_EQ(route["outboundTag"], enabled ? "korb-share-out-" + device : "korb-sharing-block") << enabled;
    }

    // Deleting its node takes the account and its route off the server.
    auto deleted = svc.call("DELETE", strf("/api/nodes?id=%d", nodeId));
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(ServiceHarness::json(deleted)["message"], "自建节点及远端账号已删除");
    EXPECT_TRUE(nodeOf(svc, nodeId).is_null());
    EXPECT_EQ(serverView(svc)["links"].size(), 0u);
    const std::string after = readFile(sshd.serverPath(kServerXrayConfig)).value_or("");
    EXPECT_EQ(after.find(uuid), std::string::npos) << after;
    EXPECT_NE(after.find("realitySettings"), std::string::npos) << "the server's main inbound stays";
  }
}

TEST(APISelfHostedLinks, ADeployStartedOverTheAPIRunsThePinnedInstaller) {
  // The installer is served in the service's namespace, where the server's
  // curl looks for it; its address goes into config.json before the start.
  testing::ServiceOptions o = testing::runningRouter();
  o.start = false;
  ServiceHarness svc(o);
  if (!svc.ns().ok()) GTEST_SKIP() << svc.problem();
  testing::LocalHttpsServer https;
  https.server().Get("/install-release.sh", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(testing::kInstallerFixture, "text/plain");
  });
  svc.ns().onThread([&] { https.start(); });
  nlohmann::json config = o.config;
  config["self_hosted"] = {{"install_script_url", https.url("/install-release.sh")},
                           {"install_script_sha256", testing::sha256Hex(testing::kInstallerFixture)}};
  svc.writeConfig(config);
  svc.launch();
  ASSERT_TRUE(svc.waitReady()) << svc.problem();
  TestSshd sshd({.serverTree = true, .caBundle = testing::testCA().caFile(), .netns = &svc.ns()});
  if (!sshd.error().empty()) GTEST_SKIP() << sshd.error();
  testing::installServerStandIns(sshd);
  sshd.installTool("apt-get", testing::kAptGetStandIn);
  const int id = addServer(svc, sshd);
  ASSERT_GT(id, 0);

  auto started = svc.call("POST", strf("/api/self-hosted/deploy?id=%d", id));
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(ServiceHarness::json(started), (nlohmann::json{{"message", "已开始部署 Xray"}, {"status", "deploying"}}));
  nlohmann::json log;
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        log = ServiceHarness::json(svc.call("GET", strf("/api/self-hosted/log?id=%d", id)));
        return log.value("status", "") != "deploying";
      },
      60s))
      << log.dump();
  EXPECT_EQ(log["status"], "ready") << log.dump();
  EXPECT_EQ(log["last_error"], "");
  const std::string text = log.value("deploy_log", "");
  EXPECT_NE(text.find("info: Xray v26.3.27 is installed."), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" 部署完成，Xray 节点已就绪\n")) << text;
  EXPECT_TRUE(fileExists(sshd.serverPath("/usr/local/standin/installer-ran")));
  const nlohmann::json server = serverView(svc);
  EXPECT_EQ(server["status"], "ready");
  EXPECT_FALSE(server["deployed_at"].is_null());

  // The deployed server takes an account, which becomes a node.
  const nlohmann::json account = generate(svc, {{"id", id}, {"name", "新账号"}, {"protocol", "vless"}});
  ASSERT_FALSE(account.is_null());
  const std::string link = account["link"];
  EXPECT_TRUE(link.starts_with("vless://")) << link;
  nlohmann::json node = nodeOf(svc, account["node_id"]);
  ASSERT_FALSE(node.is_null());
  EXPECT_EQ(node["link"], link);
  const std::string uuid = storedLink(svc, serverView(svc)["links"][0]["id"]).value("uuid", "");
  ASSERT_FALSE(uuid.empty());
  EXPECT_NE(link.find(uuid), std::string::npos) << link;
  EXPECT_NE(readFile(sshd.serverPath(kServerXrayConfig)).value_or("").find(uuid), std::string::npos);
}

// A deploy holds its server for minutes (here: a package step that never
// ends). Every request for that server is answered at once instead of
// waiting for it on one of the HTTP front's handler threads, so as many
// requests as there are threads leave the rest of the API answering.
TEST(APISelfHostedLinks, RequestsForABusyServerAreAnsweredAtOnce) {
  ServiceHarness svc(testing::runningRouter());
  START_OR_SKIP(svc);
  TestSshd sshd({.serverTree = true, .netns = &svc.ns()});
  if (!sshd.error().empty()) GTEST_SKIP() << sshd.error();
  const int id = readyServer(svc, sshd);
  ASSERT_GT(id, 0);
  const nlohmann::json account = generate(svc, {{"id", id}, {"name", "甲"}, {"protocol", "vmess"}});
  ASSERT_FALSE(account.is_null());
  const int nodeId = account["node_id"];
  const int linkId = serverView(svc)["links"][0]["id"];

  sshd.installTool("apt-get", testing::kAptGetStandIn);
  ASSERT_TRUE(writeFile(sshd.serverPath("/usr/local/standin/slow-packages"), "600", 0644));
  ASSERT_EQ(svc.call("POST", strf("/api/self-hosted/deploy?id=%d", id)).status, 200);
  ASSERT_TRUE(
      testing::waitUntil([&] { return testing::standInCalls(sshd).find("apt-get") != std::string::npos; }, 30s));

  struct Request {
    const char* method;
    std::string path;
    std::string body;
  };
  const Request kinds[] = {
      {"POST", "/api/self-hosted/generate", nlohmann::json{{"id", id}, {"name", "乙"}, {"protocol", "vmess"}}.dump()},
      {"PUT", "/api/self-hosted/links", nlohmann::json{{"id", id}, {"link_id", linkId}, {"name", "改名"}}.dump()},
      {"DELETE", strf("/api/nodes?id=%d", nodeId), ""},
      {"PUT", "/api/network-sharing/node", nlohmann::json{{"id", id}, {"enabled", true}}.dump()},
  };
  // A wide bound: the deploy would hold them for ten minutes.
  constexpr auto kAtOnce = 60s;
  struct Answer {
    testing::CurlAnswer reply;
    std::chrono::steady_clock::duration took{};
  };
  std::vector<Answer> answers(16);
  Answer status;
  {
    std::vector<std::jthread> clients;
    for (size_t i = 0; i < answers.size(); ++i) {
      clients.emplace_back([&, i] {
        const Request& r = kinds[i % 4];
        const auto t0 = std::chrono::steady_clock::now();
        answers[i].reply = svc.call(r.method, r.path, r.body);
        answers[i].took = std::chrono::steady_clock::now() - t0;
      });
    }
    std::this_thread::sleep_for(100ms);
    // From another address of the router's own: the sixteen above are all a
    // single client may hold at once.
    std::vector<std::string> args = svc.luciHeaders();
    args.insert(args.end(), {"--interface", "127.0.0.2"});
    const auto t0 = std::chrono::steady_clock::now();
    status.reply = svc.curl(args, svc.url("/api/status"));
    status.took = std::chrono::steady_clock::now() - t0;
  }
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(kinds[i % 4].method + (" " + kinds[i % 4].path));
    EXPECT_EQ(answers[i].reply.status, 409) << answers[i].reply.body;
    EXPECT_LT(answers[i].took, kAtOnce);
  }
  EXPECT_EQ(status.reply.status, 200);
  EXPECT_LT(status.took, kAtOnce);
  auto slowest = status.took;
  for (const Answer& a : answers) slowest = std::max(slowest, a.took);
  RecordProperty("slowest_answer_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
  EXPECT_EQ(ServiceHarness::json(answers[2].reply)["error"], "服务器正在部署中");
  EXPECT_FALSE(nodeOf(svc, nodeId).is_null()) << "the node stays while its server is busy";
}

// A sharing router whose memory figures are flat under a sanitizer.
testing::ServiceOptions measuredSharingRouter() {
  testing::ServiceOptions o = sharingRouter();
  o.env["ASAN_OPTIONS"] = testing::kFlatAsanOptions;
  return o;
}

// The server's file as it is, compact, with one more top-level member.
std::string withMember(const TestSshd& sshd, const std::string& key, const std::string& value) {
  std::string text = serverFile(sshd).dump();
  text.pop_back();
  return text + ",\"" + key + "\":" + value + "}";
}

// Someone with root on the server (another router sharing it, say) leaves a
// file that is valid JSON under the 2 MiB cap, beside an inbound that works,
// but nested 900,000 deep: a copy or a dump of such a tree recurses once per
// level. Every flow that reads the server refuses it as unreadable, leaves
// the file alone and the service running.
TEST(APISelfHostedLinks, ADeeplyNestedServerFileIsRefusedByEveryFlow) {
  ServiceHarness svc(measuredSharingRouter());
  START_OR_SKIP(svc);
  ASSERT_EQ(testing::routeOutThroughEth1(svc.ns()), "");
  TestSshd sshd({.serverTree = true, .netns = &svc.ns()});
  if (!sshd.error().empty()) GTEST_SKIP() << sshd.error();
  const int id = readyServer(svc, sshd);
  ASSERT_GT(id, 0);
  ASSERT_FALSE(generate(svc, {{"id", id}, {"name", "甲"}, {"protocol", "vmess"}}).is_null());
  const int linkId = serverView(svc)["links"][0]["id"];
  ASSERT_EQ(svc.call("PUT", "/api/network-sharing", R"({"enabled": true})").status, 200);

  constexpr size_t kLevels = 900000;
  const std::string hostile = withMember(sshd, "nested", std::string(kLevels, '[') + std::string(kLevels, ']'));
  ASSERT_LT(hostile.size(), size_t{2} << 20);
  ASSERT_TRUE(writeFile(sshd.serverPath(kServerXrayConfig), hostile, 0600));

  constexpr const char* kUnreadable = "无法完整读取远端部署配置，请重新检测连接";
  struct Case {
    const char* method;
    std::string path;
    nlohmann::json body;
  } cases[] = {
      {"POST", strf("/api/self-hosted/test?id=%d", id), nullptr},
      {"PUT", "/api/self-hosted/links", {{"id", id}, {"link_id", linkId}, {"name", "改名"}}},
      {"POST", "/api/self-hosted/generate", {{"id", id}, {"name", "乙"}, {"protocol", "vless"}}},
      {"PUT", "/api/network-sharing/node", {{"id", id}, {"enabled", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + (" " + c.path));
    auto r = svc.call(c.method, c.path, c.body.is_null() ? "" : c.body.dump());
    EXPECT_NE(r.body.find(kUnreadable), std::string::npos) << r.status << " " << r.body;
    ASSERT_TRUE(svc.running()) << svc.log().substr(svc.log().size() > 4000 ? svc.log().size() - 4000 : 0);
  }

  auto started = svc.call("POST", strf("/api/self-hosted/deploy?id=%d", id));
  ASSERT_EQ(started.status, 200) << started.body;
  nlohmann::json log;
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        log = ServiceHarness::json(svc.call("GET", strf("/api/self-hosted/log?id=%d", id)));
        return log.value("status", "deploying") != "deploying";
      },
      60s))
      << log.dump();
  EXPECT_EQ(log["last_error"], kUnreadable) << log.dump();
  ASSERT_TRUE(svc.running());

  EXPECT_EQ(readFile(sshd.serverPath(kServerXrayConfig)).value_or(""), hostile) << "the server's file was written over";
  EXPECT_EQ(serverView(svc)["links"][0]["name"], "甲");
}

// 18,000 accounts in one inbound, 1.6 MB of file: the first thousand become
// links and the rest are counted as unsupported, so neither the store nor
// the answers about the server grow with what the server holds.
TEST(APISelfHostedLinks, AServerOfThousandsOfAccountsGivesAtMostTheBound) {
  ServiceHarness svc(measuredSharingRouter());
  START_OR_SKIP(svc);
  TestSshd sshd({.serverTree = true, .netns = &svc.ns()});
  if (!sshd.error().empty()) GTEST_SKIP() << sshd.error();
  const int id = readyServer(svc, sshd);
  ASSERT_GT(id, 0);

  constexpr int kAccounts = 18000;
  nlohmann::json clients = nlohmann::json::array();
  for (int i = 0; i < kAccounts; ++i) {
    clients.push_back({{"id", strf("%08x-1c2d-4e5f-8a9b-0123456789ab", static_cast<int64_t>(i))},
                       {"email", strf("user-%d@example.com", static_cast<int64_t>(i))},
                       {"alterId", 0}});
  }
  nlohmann::json config = serverFile(sshd);
  config["inbounds"].push_back(
      {{"tag", "many"}, {"port", 8443}, {"protocol", "vmess"}, {"settings", {{"clients", std::move(clients)}}}});
  const std::string text = config.dump();
  ASSERT_GT(text.size(), size_t{1500000});
  ASSERT_TRUE(writeFile(sshd.serverPath(kServerXrayConfig), text, 0600));

  const pid_t pid = svc.process().pid();
  const int64_t rss = testing::procStatusKiB(pid, "VmRSS");
  testing::resetPeak(pid);
  auto tested = svc.call("POST", strf("/api/self-hosted/test?id=%d", id));
  ASSERT_EQ(tested.status, 200) << tested.body;
  const int64_t rise = testing::peakRise(pid, rss);

  nlohmann::json server = serverView(svc);
  EXPECT_EQ(server["links"].size(), kSelfHostedMaxAccounts);
  EXPECT_EQ(server["unsupported_inbounds"], kAccounts - static_cast<int>(kSelfHostedMaxAccounts));
  EXPECT_EQ(server["links"].back()["name"],
            strf("user-%d@example.com", static_cast<int64_t>(kSelfHostedMaxAccounts - 1)));
  EXPECT_EQ(
      svc.logCount(strf("服务器上的账号超过 %d 个，其余 %d 个未导入", static_cast<int64_t>(kSelfHostedMaxAccounts),
                        static_cast<int64_t>(kAccounts - kSelfHostedMaxAccounts))),
      1u)
      << svc.log();
  const std::string data = readFile(svc.root().at("/etc/tandu-proxy/data.json")).value_or("");
  EXPECT_LT(data.size(), size_t{1} << 20);
  // The file's tree is held while it is read, about ten times the file.
  EXPECT_LE(rise, testing::riseBound(32 * testing::kMiB)) << rise / 1024 << " KiB";
}

// The same kind of file with this router's own accounts after the
// thousands, and one of its accounts deleted by someone else: the one left
// stays the same link with its node, and the deleted one takes its node
// along. Without the thousands the file gives the link as it was, not as a
// new one, and a rename of it still reaches its node. (With the thousands a
// rename is refused: the file written back would pass the size cap.)
TEST(APISelfHostedLinks, TheRoutersOwnAccountsOutlastThousandsAheadOfThem) {
  ServiceHarness svc(testing::runningRouter());
  START_OR_SKIP(svc);
  TestSshd sshd({.serverTree = true, .netns = &svc.ns()});
  if (!sshd.error().empty()) GTEST_SKIP() << sshd.error();
  const int id = readyServer(svc, sshd);
  ASSERT_GT(id, 0);
  const nlohmann::json kept = generate(svc, {{"id", id}, {"name", "acc1"}, {"protocol", "vmess"}});
  const nlohmann::json gone = generate(svc, {{"id", id}, {"name", "acc2"}, {"protocol", "vmess"}});
  ASSERT_FALSE(kept.is_null() || gone.is_null());
  const nlohmann::json own = serverView(svc)["links"];
  ASSERT_EQ(own.size(), 2u) << own.dump();
  const int keptId = own[0]["id"];
  const std::string goneUUID = storedLink(svc, own[1]["id"]).value("uuid", "");
  ASSERT_FALSE(goneUUID.empty());

  constexpr int kAccounts = 18000;
  nlohmann::json clients = nlohmann::json::array();
  for (int i = 0; i < kAccounts; ++i) {
    clients.push_back({{"id", strf("%08x-1c2d-4e5f-8a9b-0123456789ab", static_cast<int64_t>(i))}, {"alterId", 0}});
  }
  nlohmann::json config = serverFile(sshd);
  nlohmann::json inbounds = nlohmann::json::array();
  for (nlohmann::json in : config["inbounds"]) {
    if (!in.contains("settings") || !in["settings"].contains("clients")) {
      inbounds.push_back(in);
      continue;
    }
    auto& list = in["settings"]["clients"];
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const nlohmann::json& c) { return c.value("id", "") == goneUUID; }),
               list.end());
    if (!list.empty() || in.value("protocol", "") == "vless") inbounds.push_back(in);
  }
  const nlohmann::json without = inbounds;
  inbounds.insert(
      inbounds.begin() + 1,
      nlohmann::json{{"tag", "many"}, {"port", 47913}, {"protocol", "vmess"}, {"settings", {{"clients", clients}}}});
  config["inbounds"] = inbounds;
  ASSERT_TRUE(writeFile(sshd.serverPath(kServerXrayConfig), config.dump(), 0600));

  auto tested = svc.call("POST", strf("/api/self-hosted/test?id=%d", id));
  ASSERT_EQ(tested.status, 200) << tested.body;
  nlohmann::json links = serverView(svc)["links"];
  EXPECT_EQ(links.size(), kSelfHostedMaxAccounts);
  nlohmann::json found;
  for (const auto& l : links) {
    if (l["name"] == "acc1") found = l;
    EXPECT_NE(l["id"], own[1]["id"]) << "the deleted account is back";
  }
  ASSERT_FALSE(found.is_null()) << "the router's own account was dropped";
  EXPECT_EQ(found["id"], keptId);
  EXPECT_EQ(found["node_id"], kept["node_id"]);
  EXPECT_FALSE(nodeOf(svc, kept["node_id"]).is_null());
  EXPECT_TRUE(nodeOf(svc, gone["node_id"]).is_null()) << "the deleted account's node stayed";
  const int64_t beyond = kAccounts - static_cast<int64_t>(kSelfHostedMaxAccounts - 1);
  EXPECT_EQ(svc.logCount(strf("服务器上的账号超过 %d 个，其余 %d 个未导入",
                              static_cast<int64_t>(kSelfHostedMaxAccounts), beyond)),
            1u)
      << svc.log();

  // The thousands gone again.
  config = serverFile(sshd);
  config["inbounds"] = without;
  ASSERT_TRUE(writeFile(sshd.serverPath(kServerXrayConfig), config.dump(), 0600));
  tested = svc.call("POST", strf("/api/self-hosted/test?id=%d", id));
  ASSERT_EQ(tested.status, 200) << tested.body;
  links = serverView(svc)["links"];
  ASSERT_EQ(links.size(), 1u) << links.dump();
  EXPECT_EQ(links[0]["id"], keptId);
  EXPECT_EQ(links[0]["node_id"], kept["node_id"]);
  auto renamed = svc.call("PUT", "/api/self-hosted/links",
                          nlohmann::json{{"id", id}, {"link_id", keptId}, {"name", "改名"}}.dump());
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(nodeOf(svc, kept["node_id"])["name"], "改名");
}

}  // namespace
}  // namespace korb
