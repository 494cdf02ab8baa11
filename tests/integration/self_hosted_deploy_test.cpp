// The deploy and the server test against a real OpenSSH server whose
// /usr/local holds stand-ins for the package manager, systemctl and Xray,
// with the upstream installer served from a loopback HTTPS fixture that the
// server's curl trusts: the whole run and its log, a redeploy, a wrong
// installer digest, a login that is not root, an edit while a deploy runs,
// and shut-down in the middle of one.
#include "self_hosted/self_hosted_deploy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "base/files.h"
#include "base/sha256.h"
#include "core/store/store.h"
#include "integration/server_standins.h"
#include "integration/sshd_server.h"
#include "network_sharing/network_sharing.h"
#include "self_hosted/self_hosted_scripts.h"
#include "self_hosted/self_hosted_servers.h"
#include "self_hosted/self_hosted_xray_config.h"
#include "support/local_http.h"
#include "support/release_server.h"
#include "support/scripted_runner.h"
#include "support/share_standin.h"
#include "support/store_edits.h"
#include "support/test_support.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::TestSshd;

using testing::kServerXrayConfig;

class Deploy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshd_.error().empty()) GTEST_SKIP() << sshd_.error();
    testing::installServerStandIns(sshd_);
    sshd_.installTool("apt-get", testing::kAptGetStandIn);
    https_.server().Get("/install-release.sh", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(testing::kInstallerFixture, "text/plain");
    });
    https_.start();
    store_ = NewStore(root_.at("/etc/tandu-proxy/data.json"));
    SelfHostedServer s = testing::loginRecord(sshd_);
    s.name = "vps";
    s.xrayPort = 443;
    s.sni = "www.example.com";
    s.status = "pending";
    id_ = testing::edit(*store_, &StoreEdit::AddSelfHostedServer, s);
    makeService(testing::sha256Hex(testing::kInstallerFixture));
  }

  void makeService(const std::string& digest) {
    service_.reset();
    SelfHostedServiceOptions o;
    o.store = store_.get();
    o.env = root_.env();
    o.installer = {https_.url("/install-release.sh"), digest};
    service_ = std::make_unique<SelfHostedServers>(o);
  }

  // Starts a deploy and waits for its end; the record as it ended.
  SelfHostedServer deployAndWait() {
    auto started = service_->deploy(id_);
    EXPECT_EQ(started.status, 200) << started.body.dump();
    EXPECT_TRUE(testing::waitUntil([&] { return service_->runningDeploys() == 0; }, 60s));
    return *store_->GetSelfHostedServer(id_);
  }

  // The log's lines, each without the time an entry starts with.
  static std::vector<std::string> entries(const SelfHostedServer& s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < s.deployLog.size()) {
      size_t end = s.deployLog.find('\n', at);
      std::string line = s.deployLog.substr(at, end - at);
      if (line.size() > 9 && line[2] == ':' && line[5] == ':' && line[8] == ' ') line.erase(0, 9);
      out.push_back(std::move(line));
      at = end + 1;
    }
    return out;
  }
  std::string calls() const { return testing::standInCalls(sshd_); }
  void setStandInFlag(const std::string& name, bool on = true) { testing::setStandInFlag(sshd_, name, on); }
  bool installerRan() const { return fileExists(sshd_.serverPath("/usr/local/standin/installer-ran")); }

  testing::LocalHttpsServer https_;
  TestSshd sshd_{{.serverTree = true, .caBundle = testing::testCA().caFile()}};
  testing::TempRoot root_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<SelfHostedServers> service_;
  int32_t id_ = 0;
};

TEST_F(Deploy, AFreshServerEndsReadyAndARedeployKeepsItsKeys) {
  SelfHostedServer s = deployAndWait();
  EXPECT_EQ(s.status, "ready") << s.lastError << "\n" << s.deployLog;
  EXPECT_EQ(entries(s),
            (std::vector<std::string>{"连接 SSH 127.0.0.1:" + std::to_string(sshd_.port()), "[1/5] 安装系统依赖",
                                      "[2/5] 安装 Xray-core", "info: Xray v26.3.27 is installed.",
                                      "Xray 26.3.27 (stand-in)", "[3/5] 生成 Reality 密钥",
                                      "[4/5] 写入并校验 Xray 配置", "[5/5] 放行服务端口", "部署完成，Xray 节点已就绪"}))
      << s.deployLog;
  EXPECT_EQ(s.realityPublicKey, "0MsdEl33xKpNRea9mIzXF7IwYGuX6jDcOY64_I7bG3s");
  EXPECT_EQ(s.shortId.size(), 8u);
  ASSERT_TRUE(s.deployedAt && s.lastCheckAt);
  EXPECT_EQ(s.deployedAt->sec, s.lastCheckAt->sec);
  EXPECT_FALSE(s.hostKeyFingerprint.empty());
  EXPECT_NE(calls().find("apt-get [install] [-y] [bash]"), std::string::npos) << calls();
  EXPECT_TRUE(installerRan());
  // The installer left "{}": the built inbounds came in with the outbounds
  // they route to and the log settings.
  const std::string first = readFile(sshd_.serverPath(kServerXrayConfig)).value_or("");
  const nlohmann::json deployed = nlohmann::json::parse(first, nullptr, false);
  ASSERT_TRUE(deployed.is_object()) << first;
  EXPECT_EQ(deployed.value("/inbounds/0/tag"_json_pointer, ""), "tandu-vless-reality") << first;
  EXPECT_EQ(deployed.value("/outbounds/0/tag"_json_pointer, ""), "direct") << first;
  EXPECT_EQ(deployed.value("/log/loglevel"_json_pointer, ""), "warning") << first;

  // A redeploy takes the keys from the server and keeps its inbounds; its
  // log counts the four steps it takes.
  s = deployAndWait();
  EXPECT_EQ(s.status, "ready") << s.lastError;
  auto e = entries(s);
  std::vector<std::string> labels;
  for (const auto& line : e) {
    if (line.starts_with("[")) labels.push_back(line);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"[1/4] 安装系统依赖", "[2/4] 安装 Xray-core",
                                              "[3/4] 写入并校验 Xray 配置", "[4/4] 放行服务端口"}))
      << s.deployLog;
  EXPECT_EQ(s.realityPublicKey, "0MsdEl33xKpNRea9mIzXF7IwYGuX6jDcOY64_I7bG3s");
  EXPECT_EQ(readFile(sshd_.serverPath(kServerXrayConfig)).value_or(""), first);
}

// A request that answers failure has changed nothing on the server, and a
// retry adds one account, not two: a firewall that refuses the port stops
// generation before the account goes live; a session cut after the new
// file is in place is a success once the file is read again.
TEST_F(Deploy, GenerationAnswersWhatWentLive) {
  testing::installServerStandIns(sshd_, true);
  setStandInFlag("firewalld-running");
  ASSERT_EQ(deployAndWait().status, "ready");
  const auto vmessAccounts = [&] {
    const std::string c = readFile(sshd_.serverPath(kServerXrayConfig)).value_or("");
    size_t n = 0;
    for (size_t at = c.find("tandu-vmess-"); at != std::string::npos; at = c.find("tandu-vmess-", at + 1)) ++n;
    return n;
  };
  nlohmann::json req = {{"id", id_}, {"name", "账号"}, {"protocol", "vmess"}, {"port", 10086}};

  setStandInFlag("firewall-fail");
  auto refused = service_->generate(&req);
  EXPECT_EQ(refused.status, 500) << refused.body.dump();
  EXPECT_EQ(refused.body["error"].get<std::string>().rfind("放行节点端口失败: ", 0), 0u) << refused.body.dump();
  EXPECT_EQ(vmessAccounts(), 0u);
  EXPECT_TRUE(store_->GetSelfHostedServer(id_)->links.empty());
  EXPECT_TRUE(store_->GetNodes().empty());
  setStandInFlag("firewall-fail", false);

  setStandInFlag("cut-session");
  auto made = service_->generate(&req);
  ASSERT_EQ(made.status, 200) << made.body.dump();
  EXPECT_FALSE(fileExists(sshd_.serverPath("/usr/local/standin/cut-session"))) << "the session was not cut";
  EXPECT_EQ(vmessAccounts(), 1u);
  const SelfHostedServer s = *store_->GetSelfHostedServer(id_);
  ASSERT_EQ(s.links.size(), 1u);
  EXPECT_EQ(s.links[0].nodeId, made.body["node_id"]);
  EXPECT_EQ(store_->GetNodes().size(), 1u);
}

// A delete cut off after its apply (the service killed) leaves the link
// and its node in data.json while the account is gone from the server: the
// next reconciliation drops both.
TEST_F(Deploy, ALinkGoneFromTheServerTakesItsNode) {
  ASSERT_EQ(deployAndWait().status, "ready");
  int32_t nodes[2] = {};
  for (int i = 0; i < 2; ++i) {
    nlohmann::json req = {{"id", id_}, {"name", strf("账号 %d", i)}, {"protocol", "vmess"}, {"port", 10086 + i}};
    auto made = service_->generate(&req);
    ASSERT_EQ(made.status, 200) << made.body.dump();
    nodes[i] = made.body["node_id"];
  }
  // The second account as the cut-off delete left the server's file.
  nlohmann::json config = nlohmann::json::parse(readFile(sshd_.serverPath(kServerXrayConfig)).value_or(""));
  auto& inbounds = config["inbounds"];
  inbounds.erase(std::remove_if(inbounds.begin(), inbounds.end(),
                                [](const nlohmann::json& in) { return in.value("port", 0) == 10087; }),
                 inbounds.end());
  ASSERT_TRUE(writeFile(sshd_.serverPath(kServerXrayConfig), config.dump(2), 0600));

  auto t = service_->test(id_);
  ASSERT_EQ(t.status, 200) << t.body.dump();
  EXPECT_EQ(store_->GetSelfHostedServer(id_)->links.size(), 1u);
  EXPECT_TRUE(store_->GetNode(nodes[0]));
  EXPECT_FALSE(store_->GetNode(nodes[1])) << "the node kept the dead account's credentials";
}

TEST_F(Deploy, RefusalsBeforeAnythingRuns) {
  // An installer whose digest is not the pinned one never runs.
  makeService(std::string(64, 'a'));
  SelfHostedServer s = deployAndWait();
  EXPECT_EQ(s.status, "failed");
  EXPECT_EQ(s.lastError.rfind("Xray 安装失败: ", 0), 0u) << s.lastError;
  EXPECT_NE(s.lastError.find("digest mismatch"), std::string::npos) << s.lastError;
  EXPECT_FALSE(installerRan());

  // A login that is not root stops before any package.
  sshd_.installTool("id", testing::kNonRootIdStandIn);
  ::unlink(sshd_.serverPath("/usr/local/standin/calls.log").c_str());
  makeService(testing::sha256Hex(testing::kInstallerFixture));
  s = deployAndWait();
  EXPECT_EQ(s.status, "failed");
  EXPECT_EQ(s.lastError, "需要使用 systemd 的 Linux 服务器，且 SSH 账号必须具有 root 权限");
  EXPECT_EQ(calls().find("apt-get"), std::string::npos);

  // A second deploy while one runs, and an edit or delete meanwhile, are
  // answered at once: while that deploy still waits on its packages.
  ::unlink(sshd_.serverPath("/usr/local/bin/id").c_str());
  ASSERT_TRUE(writeFile(sshd_.serverPath("/usr/local/standin/slow-packages"), "15", 0644));
  ASSERT_EQ(service_->deploy(id_).status, 200);
  EXPECT_EQ(service_->deploy(id_).body["error"], "服务器正在部署中");
  nlohmann::json edit = {
      {"id", id_}, {"name", "renamed"}, {"host", "127.0.0.1"}, {"ssh_user", "root"}, {"ssh_port", sshd_.port()}};
  auto put = service_->update(&edit);
  EXPECT_EQ(put.status, 409);
  EXPECT_EQ(put.body["error"], "部署进行中，暂时不能修改");
  EXPECT_EQ(service_->remove(id_, "true").body["error"], "部署进行中，暂时不能删除");
  EXPECT_EQ(service_->test(id_).status, 409);
  EXPECT_EQ(service_->runningDeploys(), 1u) << "the answers waited for the deploy";
  ASSERT_TRUE(testing::waitUntil([&] { return service_->runningDeploys() == 0; }, 90s));
  EXPECT_EQ(store_->GetSelfHostedServer(id_)->status, "ready");
}

TEST_F(Deploy, ShutDownEndsItBetweenStepsAndTheServerKeepsItsFile) {
  ASSERT_TRUE(writeFile(sshd_.serverPath("/usr/local/standin/slow-packages"), "60", 0644));
  ASSERT_EQ(service_->deploy(id_).status, 200);
  ASSERT_TRUE(testing::waitUntil([&] { return calls().find("apt-get") != std::string::npos; }, 10s)) << calls();
  const auto t0 = std::chrono::steady_clock::now();
  service_->shutdown();
  // Not the 60 s the packages would take; the margin is for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  const SelfHostedServer s = *store_->GetSelfHostedServer(id_);
  EXPECT_EQ(s.status, "failed");
  EXPECT_EQ(s.lastError, "部署被服务重启中断，请重新部署");
  EXPECT_FALSE(fileExists(sshd_.serverPath(kServerXrayConfig)));

  // A record left "deploying" by a service that died is marked on load.
  testing::edit(*store_, &StoreEdit::UpdateSelfHostedServer, id_, [](SelfHostedServer& r) { r.status = "deploying"; });
  ASSERT_TRUE(store_->Save());
  auto reloaded = NewStore(root_.at("/etc/tandu-proxy/data.json"));
  ASSERT_TRUE(reloaded->Load());
  EXPECT_EQ(reloaded->GetSelfHostedServer(id_)->lastError, "部署被服务重启中断，请重新部署");
}

TEST_F(Deploy, TheTestTakesAnotherRoutersAccountsAndADeleteRemovesThem) {
  // Another router deployed the server and made two accounts.
  SelfHostedServer other = *store_->GetSelfHostedServer(id_);
  other.realityPrivateKey = "8AmR3vrDozfAEO5KhlMoL2ceh0qnlsEp04AINUDpgEs";
  other.realityPublicKey = "0MsdEl33xKpNRea9mIzXF7IwYGuX6jDcOY64_I7bG3s";
  other.shortId = "a1b2c3d4";
  for (int i = 1; i <= 2; ++i) {
    SelfHostedLink l;
    l.id = i;
    l.name = "账号 " + std::to_string(i);
    l.protocol = i == 1 ? "vless" : "vmess";
    l.port = i == 1 ? 0 : 10086;
    l.uuid = strf("0b1e3c5d-7f90-4a2b-8c4d-6e8f0a1b2c3%d", i);
    other.links.push_back(l);
  }
  ASSERT_TRUE(makeDirs(sshd_.serverPath("/usr/local/etc/xray")));
  ASSERT_TRUE(writeFile(sshd_.serverPath(kServerXrayConfig), *buildSelfHostedXrayConfig(other), 0600));
  ASSERT_TRUE(writeFile(sshd_.serverPath("/usr/local/standin/xray-active"), "", 0644));

  auto t = service_->test(id_);
  ASSERT_EQ(t.status, 200) << t.body.dump();
  EXPECT_EQ(t.body["message"], "已识别部署，读取到 2 个链接");
  EXPECT_EQ(t.body["root"], true);
  EXPECT_EQ(t.body["xray_active"], true);
  EXPECT_EQ(t.body["fingerprint"], sshd_.hostKeyFingerprint());
  EXPECT_EQ(t.body["server"]["host_key_fingerprint"], sshd_.hostKeyFingerprint());
  SelfHostedServer s = *store_->GetSelfHostedServer(id_);
  EXPECT_EQ(s.status, "ready");
  ASSERT_EQ(s.links.size(), 2u);
  EXPECT_EQ(s.links[1].name, "账号 2");

  // A delete without the confirmation changes nothing; with it the
  // accounts leave the server first, then the record goes.
  auto refused = service_->remove(id_, "");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body["link_count"], 2);
  auto done = service_->remove(id_, "true");
  ASSERT_EQ(done.status, 200) << done.body.dump();
  EXPECT_FALSE(store_->GetSelfHostedServer(id_));
  const std::string left = readFile(sshd_.serverPath(kServerXrayConfig)).value_or("");
  EXPECT_EQ(left.find(other.links[0].uuid), std::string::npos);
  EXPECT_EQ(left.find(other.links[1].uuid), std::string::npos);
  EXPECT_NE(left.find("realitySettings"), std::string::npos) << "the inbound with the server's keys stays";
}

TEST_F(Deploy, AFailedTestIsRecorded) {
  testing::edit(*store_, &StoreEdit::UpdateSelfHostedServer, id_, [](SelfHostedServer& s) { s.sshPassword = "wrong"; });
  auto t = service_->test(id_);
  EXPECT_EQ(t.status, 400);
  const std::string error = t.body["error"];
  EXPECT_EQ(error.rfind("SSH 连接失败: ", 0), 0u) << error;
  const SelfHostedServer s = *store_->GetSelfHostedServer(id_);
  EXPECT_EQ(s.lastError, error);
  EXPECT_EQ(s.status, "pending");
  EXPECT_TRUE(s.lastCheckAt.has_value());
}

TEST_F(Deploy, AccountsOfEveryProtocolAreMadeRenamedAndDeleted) {
  testing::installServerStandIns(sshd_, true);
  ASSERT_TRUE(writeFile(sshd_.serverPath("/usr/local/standin/firewalld-running"), "", 0644));
  ASSERT_EQ(deployAndWait().status, "ready");
  std::map<std::string, int32_t> nodes;
  for (const char* protocol : {"vless", "vless-tls", "vmess", "vmess-tls", "trojan", "ss", "socks5", "http", "https",
                               "hysteria2", "wireguard"}) {
    nlohmann::json req = {{"id", id_}, {"name", std::string("账号 ") + protocol}, {"protocol", protocol}};
    auto a = service_->generate(&req);
    ASSERT_EQ(a.status, 200) << protocol << ": " << a.body.dump();
    const int32_t nodeId = a.body["node_id"];
    nodes[protocol] = nodeId;
    auto node = store_->GetNode(nodeId);
    ASSERT_TRUE(node) << protocol;
    EXPECT_EQ(node->link, a.body["link"]) << protocol;
    EXPECT_EQ(node->protocol, a.body["protocol"]) << protocol;
  }
  const SelfHostedServer s = *store_->GetSelfHostedServer(id_);
  ASSERT_EQ(s.links.size(), 11u);
  const std::string config = readFile(sshd_.serverPath(kServerXrayConfig)).value_or("");
  const std::string fw = calls();
  for (const SelfHostedLink& l : s.links) {
    EXPECT_NE(config.find(l.protocol == "wireguard" ? l.clientPublicKey : l.uuid), std::string::npos) << l.protocol;
    EXPECT_EQ(store_->GetNode(l.nodeId)->name, l.name);
    if (l.port != s.xrayPort) {
      EXPECT_NE(fw.find(strf("--add-port=%d/", l.port)), std::string::npos) << l.protocol;
    }
  }
  EXPECT_EQ(nodes["https"] > 0 && store_->GetNode(nodes["https"])->protocol == "http", true);

  // A rename changes the file but does not restart Xray.
  const SelfHostedLink vmess =
      *std::find_if(s.links.begin(), s.links.end(), [](auto& l) { return l.protocol == "vmess"; });
  const auto restarts = [&] {
    const std::string c = calls();
    size_t n = 0;
    for (size_t at = c.find("systemctl [restart]"); at != std::string::npos; at = c.find("systemctl [restart]", at + 1))
      ++n;
    return n;
  };
  const size_t before = restarts();
  nlohmann::json rename = {{"id", id_}, {"link_id", vmess.id}, {"name", "改名"}};
  auto renamed = service_->links("PUT", &rename);
  ASSERT_EQ(renamed.status, 200) << renamed.body.dump();
  EXPECT_EQ(restarts(), before);
  EXPECT_EQ(store_->GetNode(vmess.nodeId)->name, "改名");
  EXPECT_NE(readFile(sshd_.serverPath(kServerXrayConfig)).value_or("").find("改名"), std::string::npos);
  nlohmann::json toggle = {{"id", id_}, {"link_id", vmess.id}, {"enabled", false}};
  EXPECT_EQ(service_->links("PUT", &toggle).body["error"], "此链接未使用共享出口");

  // Deleting the node deletes the account, the link and the node.
  auto hook = service_->removeLinkByNodeID(vmess.nodeId);
  EXPECT_TRUE(hook.handled);
  EXPECT_FALSE(hook.error) << hook.error->message();
  EXPECT_FALSE(store_->GetNode(vmess.nodeId));
  EXPECT_EQ(store_->GetSelfHostedServer(id_)->links.size(), 10u);
  EXPECT_EQ(readFile(sshd_.serverPath(kServerXrayConfig)).value_or("").find(vmess.uuid), std::string::npos);
  EXPECT_FALSE(service_->removeLinkByNodeID(0).handled);
}

TEST_F(Deploy, ASharingChannelIsOpenedThroughTheForward) {
  ASSERT_EQ(deployAndWait().status, "ready");
  // Sharing on, with the stand-in korb-share and a scripted default route:
  // the server is reached through a control forward.
  testing::TempDir runs;
  ::setenv("KORB_SHARE_STANDIN_DIR", runs.path().c_str(), 1);
  ASSERT_TRUE(testing::installShareStandIn(root_));
  auto runner = std::make_shared<testing::ScriptedRunner>();
  runner->on("ip", [](const Command& c) {
    CommandResult r;
    r.exitCode = 0;
    if (c.argv.at(1) == "-4") r.out = "default via 192.0.2.1 dev eth9\n";
    return r;
  });
  SystemInfo info;
  info.name = "客厅路由器";
  info.mac = "02:00:00:00:00:05";
  NetworkSharingOptions so{root_.envWith(runner), info, store_};
  so.interfaces = [] { return std::vector<SystemInterface>{{"eth9", true, {"192.0.2.5/24"}}}; };
  NetworkSharingManager sharing(so);
  ASSERT_TRUE(sharing.update(true, false, ""));
  SelfHostedServiceOptions o;
  o.store = store_.get();
  o.env = root_.env();
  o.sharing = &sharing;
  SelfHostedServers servers(o);

  // A server whose Xray is too old is left alone.
  sshd_.installTool(
      "xray",
      std::string(testing::kXrayStandIn).replace(std::string(testing::kXrayStandIn).find("26.3.27"), 7, "26.3.26"));
  const std::string before = readFile(sshd_.serverPath(kServerXrayConfig)).value_or("");
  auto old = servers.setSharingChannel(id_, true);
  EXPECT_EQ(old.status, 409);
  EXPECT_EQ(old.body["error"], "节点共享需要 Xray 26.3.27 或更新版本，请先重新部署更新内核");
  EXPECT_EQ(readFile(sshd_.serverPath(kServerXrayConfig)).value_or(""), before);

  sshd_.installTool("xray", testing::kXrayStandIn);
  auto opened = servers.setSharingChannel(id_, true);
  ASSERT_EQ(opened.status, 200) << opened.body.dump();
  EXPECT_EQ(opened.body["servers"], nlohmann::json({id_}));
  const SelfHostedServer s = *store_->GetSelfHostedServer(id_);
  ASSERT_EQ(s.networkShares.size(), 1u);
  EXPECT_EQ(s.networkShares[0].deviceId, sharing.deviceId());
  EXPECT_EQ(s.networkShares[0].deviceName, "客厅路由器");
  EXPECT_NE(readFile(sshd_.serverPath(kServerXrayConfig)).value_or("").find(s.networkShares[0].uuid),
            std::string::npos);
  size_t forwards = 0;
  for (const auto& e : std::filesystem::directory_iterator(runs.path())) forwards += e.path().extension() == ".json";
  EXPECT_GE(forwards, 2u) << "both requests went through a control forward";
  EXPECT_EQ(sharing.workerCount(), 0u) << "every forward ended with its connection";

  // Closing lists it no more; the share stays on the server.
  auto closed = servers.setSharingChannel(id_, false);
  EXPECT_EQ(closed.status, 200);
  EXPECT_EQ(closed.body["servers"], nlohmann::json::array());
  EXPECT_EQ(store_->GetSelfHostedServer(id_)->networkShares.size(), 1u);
  sharing.Close();
  ::unsetenv("KORB_SHARE_STANDIN_DIR");
}

TEST(DeployScripts, NoPackageManagerIsNamed) {
  testing::TempDir emptyPath;
  Command c{{"/bin/sh", "-c", std::string(selfHostedScript(SelfHostedScript::DeployPackages)), "sh"}};
  c.env = std::vector<std::string>{"PATH=" + emptyPath.path()};
  c.timeout = 10s;
  auto r = SystemCommandRunner().run(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 20);
  EXPECT_EQ(r->out, "unsupported-package-manager\n");
}

// "xray x25519" as Xray versions print it: the labels changed, the rule
// that reads them did not.
TEST(DeployScripts, KeyOutputsOfOldAndNewXray) {
  const struct {
    const char* labels;
    const char* output;
  } outputs[] = {
      {"older releases", "Private key: AAA\nPublic key: BBB\n"},
      {"the public key as password", "PrivateKey: AAA\nPassword: BBB\nHash32: CCC\n"},
      {"password named public", "PrivateKey: AAA\nPassword (PublicKey): BBB\nHash32: CCC\n"},
      {"encoding named", "Private key (base64): AAA\r\nPublic key (base64): BBB\r\n"},
      {"indented, capitals", "  PRIVATEKEY : AAA\n  PASSWORD:BBB\n"},
  };
  for (const auto& o : outputs) {
    const SelfHostedX25519 k = parseSelfHostedX25519(o.output);
    EXPECT_EQ(k.privateKey, "AAA") << o.labels;
    EXPECT_EQ(k.publicKey, "BBB") << o.labels;
  }
  // A label that names neither key, and one where "password" is not first,
  // give nothing; a later line wins.
  const SelfHostedX25519 k = parseSelfHostedX25519("Hash32: CCC\nOld password: DDD\nPassword: X\nPassword: Y\n");
  EXPECT_EQ(k.privateKey, "");
  EXPECT_EQ(k.publicKey, "Y");
  EXPECT_TRUE(parseSelfHostedX25519("PrivateKey: AAA\n").publicKey.empty());
}

}  // namespace
}  // namespace korb
