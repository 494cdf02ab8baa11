// Accounts made by link generation on the test sshd, used as nodes: the
// server's configuration as generation left it is served by Debian's v2ray
// (the REALITY inbound left out: v2ray knows no REALITY), and each node the
// generation stored goes through the Xray adapter's node test (the xray
// stand-in) to a local exit-IP service and back. The self-signed
// certificate the server made for its TLS accounts is made a trusted root
// for the engine, since v2ray checks no certificate pin.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <memory>

#include "base/files.h"
#include "base/json_fields.h"
#include "base/strf.h"
#include "core/store/store.h"
#include "integration/server_standins.h"
#include "integration/sshd_server.h"
#include "self_hosted/self_hosted_servers.h"
#include "self_hosted/self_hosted_tls.h"
#include "self_hosted/self_hosted_xray_config.h"
#include "support/local_http.h"
#include "support/release_server.h"
#include "support/store_edits.h"
#include "support/test_ca.h"
#include "support/test_support.h"
#include "support/wait_until.h"
#include "xray/xray_manager.h"
#include "xray_test_env.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::TestSshd;

using testing::kServerXrayConfig;

// A path of the server's sessions on this side, following the symbolic
// links the server's scripts leave on the way (they point into the
// server's tree).
std::string serverFile(const TestSshd& sshd, const std::string& path) {
  std::string done;
  std::vector<std::string> rest;
  for (size_t at = 1; at <= path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    rest.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  for (size_t i = 0, hops = 0; i < rest.size(); ++i) {
    const std::string next = done + "/" + rest[i];
    char target[PATH_MAX];
    const ssize_t n = ::readlink(sshd.serverPath(next).c_str(), target, sizeof target - 1);
    if (n <= 0 || ++hops > 16) {
      done = next;
      continue;
    }
    const std::string to(target, static_cast<size_t>(n));
    std::string resolved = to.front() == '/' ? to : done + "/" + to;
    for (size_t j = i + 1; j < rest.size(); ++j) resolved += "/" + rest[j];
    return serverFile(sshd, resolved);
  }
  return sshd.serverPath(done);
}

class GeneratedNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshd_.error().empty()) GTEST_SKIP() << sshd_.error();
    if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
    testing::installServerStandIns(sshd_);
    store_ = NewStore(root_.at("/etc/tandu-proxy/data.json"));
    // A server another run deployed: its keys in the record, its file on
    // the server, Xray running; the server test takes it as ready.
    id_ = testing::addDeployedServer(sshd_, *store_, ports_[0]);
    SelfHostedServiceOptions o;
    o.store = store_.get();
    o.env = root_.env();
    service_ = std::make_unique<SelfHostedServers>(o);
    auto t = service_->test(id_);
    ASSERT_EQ(t.status, 200) << t.body.dump();
    ASSERT_EQ(store_->GetSelfHostedServer(id_)->status, "ready");

    nodes_ = std::make_unique<testing::XrayNodeTester>();
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    nodes_.reset();
  }

  // The server's curl trusts the test authority, for the installer a
  // deploy fetches.
  TestSshd sshd_{{.serverTree = true, .caBundle = testing::testCA().caFile()}};
  testing::TempRoot root_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<SelfHostedServers> service_;
  // The server's main port, then one for each account.
  const std::vector<int> ports_ = testing::freePorts(5);
  int32_t id_ = 0;
  std::unique_ptr<testing::XrayNodeTester> nodes_;
};

TEST_F(GeneratedNodes, EveryAccountV2RaySpeaksCarriesTraffic) {
  std::vector<ProxyNode> nodes;
  size_t next = 1;
  for (const char* protocol : {"vmess", "vless-tls", "trojan", "ss"}) {
    nlohmann::json req = {
        {"id", id_}, {"name", std::string("账号 ") + protocol}, {"protocol", protocol}, {"port", ports_[next++]}};
    auto a = service_->generate(&req);
    ASSERT_EQ(a.status, 200) << protocol << ": " << a.body.dump();
    auto node = store_->GetNode(a.body["node_id"]);
    ASSERT_TRUE(node) << protocol;
    EXPECT_EQ(node->link, a.body["link"]) << protocol;
    nodes.push_back(*node);
  }

  // The server's certificate for its TLS accounts where this side can
  // read it.
  testing::TempDir dir;
  const std::string cert = readFile(serverFile(sshd_, std::string(kSelfHostedCertFile))).value_or("");
  ASSERT_FALSE(cert.empty()) << "the server made no certificate for its TLS accounts";
  ASSERT_TRUE(writeFile(dir.file("cert.pem"), cert, 0644));
  ASSERT_TRUE(
      writeFile(dir.file("key.pem"), readFile(serverFile(sshd_, std::string(kSelfHostedKeyFile))).value_or(""), 0600));
  ::setenv("SSL_CERT_FILE", dir.file("cert.pem").c_str(), 1);

  // v2ray serving the server's file as it is now; the ports it listens on.
  std::vector<int> ports;
  auto serve = [&](testing::ChildProcess& v2ray) {
    nlohmann::json config = *jsonf::parse(readFile(sshd_.serverPath(kServerXrayConfig)).value_or(""));
    nlohmann::json inbounds = nlohmann::json::array();
    for (auto& in : config["inbounds"]) {
      if (in.value("/streamSettings/security"_json_pointer, "") != "reality") inbounds.push_back(in);
    }
    config["inbounds"] = inbounds;
    std::string served = config.dump(2);
    for (auto [from, to] : {std::pair{std::string(kSelfHostedCertFile), dir.file("cert.pem")},
                            std::pair{std::string(kSelfHostedKeyFile), dir.file("key.pem")}}) {
      for (size_t at; (at = served.find(from)) != std::string::npos;) served.replace(at, from.size(), to);
    }
    ASSERT_TRUE(writeFile(dir.file("server.json"), served, 0600));
    v2ray.start({"/usr/bin/v2ray", "-config", dir.file("server.json")}, {}, dir.path());
    ports.clear();
    for (const auto& in : inbounds) {
      ports.push_back(in["port"].get<int>());
      ASSERT_TRUE(testing::waitListening(ports.back(), 10s)) << v2ray.stdoutText();
    }
  };

  testing::CapturedLog log;
  {
    testing::ChildProcess server;
    serve(server);
    ASSERT_EQ(ports.size(), nodes.size()) << readFile(dir.file("server.json")).value_or("");
    for (const ProxyNode& node : nodes) {
      SCOPED_TRACE(node.name);
      NodeTestResult r = nodes_->xray.TestNode(node, {node});
      EXPECT_EQ(r.result, "ok") << node.link << "\n" << server.stdoutText();
      EXPECT_EQ(r.exitIP, "127.0.0.1");
    }
    EXPECT_EQ(nodes_->exit.ipRequests(), static_cast<int>(nodes.size()));
  }

  // Once its node is deleted the account is gone from the server: the node
  // no longer gets through, the others still do.
  auto gone = service_->removeLinkByNodeID(nodes.front().id);
  ASSERT_TRUE(gone.handled);
  ASSERT_FALSE(gone.error) << gone.error->message();
  testing::ChildProcess server;
  serve(server);
  EXPECT_EQ(ports.size(), nodes.size() - 1);
  EXPECT_EQ(nodes_->xray.TestNode(nodes.front(), {nodes.front()}).result, "fail");
  EXPECT_EQ(nodes_->xray.TestNode(nodes.back(), {nodes.back()}).result, "ok");
}

// A server with no /usr/local/etc/xray at all: the pinned installer
// leaves "{}" there, the deploy ends ready, and an account generated on it
// carries traffic.
TEST_F(GeneratedNodes, ADeployOnAFreshServerCarriesTraffic) {
  testing::removeTree(sshd_.serverPath("/usr/local/etc/xray"));
  testing::setStandInFlag(sshd_, "xray-active", false);
  sshd_.installTool("apt-get", testing::kAptGetStandIn);
  testing::edit(*store_, &StoreEdit::UpdateSelfHostedServer, id_, [](SelfHostedServer& s) {
    s.realityPrivateKey.clear();
    s.realityPublicKey.clear();
    s.shortId.clear();
    s.links.clear();
    s.remoteDetected = false;
  });
  testing::LocalHttpsServer https;
  https.server().Get("/install-release.sh", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(testing::kInstallerFixture, "text/plain");
  });
  https.start();
  SelfHostedServiceOptions o;
  o.store = store_.get();
  o.env = root_.env();
  o.installer = {https.url("/install-release.sh"), testing::sha256Hex(testing::kInstallerFixture)};
  service_ = std::make_unique<SelfHostedServers>(o);

  ASSERT_EQ(service_->deploy(id_).status, 200);
  ASSERT_TRUE(testing::waitUntil([&] { return service_->runningDeploys() == 0; }, 60s));
  const SelfHostedServer s = *store_->GetSelfHostedServer(id_);
  ASSERT_EQ(s.status, "ready") << s.lastError << "\n" << s.deployLog;

  nlohmann::json req = {{"id", id_}, {"name", "新账号"}, {"protocol", "vmess"}, {"port", ports_[1]}};
  auto made = service_->generate(&req);
  ASSERT_EQ(made.status, 200) << made.body.dump();
  const ProxyNode node = *store_->GetNode(made.body["node_id"]);

  // The server's file as Xray would run it, without the REALITY inbound
  // that v2ray does not know.
  nlohmann::json config = *jsonf::parse(readFile(sshd_.serverPath(kServerXrayConfig)).value_or(""));
  nlohmann::json inbounds = nlohmann::json::array();
  for (auto& in : config["inbounds"]) {
    if (in.value("/streamSettings/security"_json_pointer, "") != "reality") inbounds.push_back(in);
  }
  ASSERT_EQ(inbounds.size(), 1u) << config.dump(2);
  config["inbounds"] = inbounds;
  testing::TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("server.json"), config.dump(2), 0600));
  testing::ChildProcess server;
  server.start({"/usr/bin/v2ray", "-config", dir.file("server.json")}, {}, dir.path());
  ASSERT_TRUE(testing::waitListening(ports_[1], 10s)) << server.stdoutText();
  NodeTestResult r = nodes_->xray.TestNode(node, {node});
  EXPECT_EQ(r.result, "ok") << node.link << "\n" << server.stdoutText();
  EXPECT_EQ(r.exitIP, "127.0.0.1");
}

}  // namespace
}  // namespace korb
