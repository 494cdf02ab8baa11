// A self-hosted account through the web API of the real service: the test
// sshd listens in the service's network namespace, with stand-ins for the
// server's Xray and systemctl. The server is added over HTTP, seeded with
// the file a deploy leaves and taken as ready by the server test; an
// account made through the API becomes a node with the same link the
// servers list shows, is renamed without a restart, and deleting its node
// removes the account from the server, the link and the node.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strf.h"
#include "integration/server_standins.h"
#include "integration/service_harness.h"
#include "integration/sshd_server.h"
#include "self_hosted/self_hosted_xray_config.h"

namespace korb {
namespace {

using testing::ServiceHarness;
using testing::TestSshd;

constexpr const char* kConfig = "/usr/local/etc/xray/config.json";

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

// Adds the sshd's server over HTTP, seeds the file a deploy leaves and has
// the server test take it as ready; the server's ID.
int readyServer(ServiceHarness& svc, TestSshd& sshd) {
  testing::installServerStandIns(sshd);
  nlohmann::json add = {{"name", "vps"},
                        {"host", "127.0.0.1"},
                        {"ssh_port", sshd.port()},
                        {"ssh_user", TestSshd::kUser},
                        {"ssh_password", TestSshd::kPassword},
                        {"xray_port", 443},
                        {"sni", "www.example.com"}};
  auto added = svc.call("POST", "/api/self-hosted/servers", add.dump());
  EXPECT_EQ(added.status, 200) << added.body;
  if (added.status != 200) return 0;
  const int id = ServiceHarness::json(added)["id"];

  // The file a deploy leaves, with the server's keys, and Xray running.
  SelfHostedServer deployed;
  deployed.host = "127.0.0.1";
  deployed.xrayPort = 443;
  deployed.sni = "www.example.com";
  deployed.realityPrivateKey = "8AmR3vrDozfAEO5KhlMoL2ceh0qnlsEp04AINUDpgEs";
  deployed.realityPublicKey = "0MsdEl33xKpNRea9mIzXF7IwYGuX6jDcOY64_I7bG3s";
  deployed.shortId = "a1b2c3d4";
  EXPECT_TRUE(makeDirs(sshd.serverPath("/usr/local/etc/xray")));
  EXPECT_TRUE(writeFile(sshd.serverPath(kConfig), *buildSelfHostedXrayConfig(deployed), 0600));
  EXPECT_TRUE(writeFile(sshd.serverPath("/usr/local/standin/xray-active"), "", 0644));
  auto tested = svc.call("POST", strf("/api/self-hosted/test?id=%d", id));
  EXPECT_EQ(tested.status, 200) << tested.body;
  return tested.status == 200 ? id : 0;
}

TEST(APISelfHostedLinks, AnAccountIsMadeRenamedAndDeletedThroughTheAPI) {
  ServiceHarness svc(testing::runningRouter());
  START_OR_SKIP(svc);
  TestSshd sshd({.serverTree = true, .netns = &svc.ns()});
  if (!sshd.error().empty()) GTEST_SKIP() << sshd.error();
  const int id = readyServer(svc, sshd);
  ASSERT_GT(id, 0);

  // An account and its node.
  nlohmann::json gen = {{"id", id}, {"name", "香港 vmess"}, {"protocol", "vmess"}};
  auto made = svc.call("POST", "/api/self-hosted/generate", gen.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  const nlohmann::json account = ServiceHarness::json(made);
  const int nodeId = account["node_id"];
  const std::string link = account["link"];
  ASSERT_TRUE(link.starts_with("vmess://")) << link;
  nlohmann::json node = nodeOf(svc, nodeId);
  ASSERT_FALSE(node.is_null()) << svc.call("GET", "/api/nodes").body;
  EXPECT_EQ(node["link"], link);
  EXPECT_EQ(node["name"], "香港 vmess");
  const nlohmann::json server = ServiceHarness::json(svc.call("GET", "/api/self-hosted/servers"))["servers"][0];
  EXPECT_EQ(server["status"], "ready");
  ASSERT_EQ(server["links"].size(), 1u) << server.dump();
  const nlohmann::json shown = server["links"][0];
  EXPECT_EQ(shown["link"], link);
  EXPECT_EQ(shown["node_id"], nodeId);
  const std::string before = readFile(sshd.serverPath(kConfig)).value_or("");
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
  EXPECT_NE(readFile(sshd.serverPath(kConfig)).value_or("").find("改名"), std::string::npos);

  // Deleting the node takes the account off the server, then the link and
  // the node; a node that is no account is left to the node list.
  auto deleted = svc.call("DELETE", strf("/api/nodes?id=%d", nodeId));
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(ServiceHarness::json(deleted)["message"], "自建节点及远端账号已删除");
  EXPECT_TRUE(nodeOf(svc, nodeId).is_null());
  EXPECT_EQ(ServiceHarness::json(svc.call("GET", "/api/self-hosted/servers"))["servers"][0]["links"].size(), 0u);
  const std::string after = readFile(sshd.serverPath(kConfig)).value_or("");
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
  auto made = svc.call("POST", "/api/self-hosted/generate",
                       nlohmann::json{{"id", id}, {"name", "甲"}, {"protocol", "vmess"}}.dump());
  ASSERT_EQ(made.status, 200) << made.body;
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

}  // namespace
}  // namespace korb
