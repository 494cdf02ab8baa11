// Accounts of a self-hosted server as nodes of this service: Debian's v2ray
// serves the inbounds the server configuration holds, and each account's
// share link goes through the Xray adapter's node test (the xray stand-in)
// to a local exit-IP service and back. v2ray speaks vmess, vless without
// flow, trojan, shadowsocks, socks and http; REALITY with Vision, hysteria2
// and WireGuard accounts are checked by their link round trips and the
// mihomo schema instead. TLS accounts use a self-signed certificate made
// here: v2ray knows no certificate pin, so the certificate is made a trusted
// root for the engine, while the pin in each link must equal openssl's
// fingerprint of it.
#include <gtest/gtest.h>

#include <fstream>

#include "base/command.h"
#include "base/files.h"
#include "base/json_fields.h"
#include "base/strings.h"
#include "core/links/tls_link.h"
#include "mihomo/proxy_links.h"
#include "mihomo/yaml_writer.h"
#include "self_hosted/fixture_servers.h"
#include "self_hosted/self_hosted_links.h"
#include "self_hosted/self_hosted_protocols.h"
#include "self_hosted/self_hosted_tls.h"
#include "self_hosted/self_hosted_xray_config.h"
#include "support/mihomo_check.h"
#include "xray/xray_manager.h"
#include "xray_test_env.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;

std::string run(std::vector<std::string> argv) {
  auto r = SystemCommandRunner().run(Command{std::move(argv), std::nullopt, std::nullopt, 30s});
  if (!r || !r->ok()) ADD_FAILURE() << (r ? r->combined() : r.error().message());
  return r ? r->out : std::string();
}

// A self-signed certificate for 127.0.0.1 and openssl's fingerprint of it.
std::string makeCertificate(const testing::TempDir& dir) {
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-sha256", "-days", "2",
       "-nodes", "-subj", "/CN=Korb", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", dir.file("key.pem"), "-out",
       dir.file("cert.pem")});
  const std::string out = run({"openssl", "x509", "-in", dir.file("cert.pem"), "-noout", "-fingerprint", "-sha256"});
  std::string hex;
  for (char c : out.substr(out.find('=') + 1)) {
    if (isHexDigit(c)) hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return hex;
}

class SelfHostedNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
    if (!SystemCommandRunner().lookPath("openssl")) GTEST_SKIP() << "openssl is not installed";
    nodes_ = std::make_unique<testing::XrayNodeTester>();
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    nodes_.reset();
  }

  std::unique_ptr<testing::XrayNodeTester> nodes_;
};

TEST_F(SelfHostedNodes, EveryAccountV2RaySpeaksCarriesTraffic) {
  testing::TempDir dir;
  SelfHostedServer s = testing::fixtureServer();
  s.host = "127.0.0.1";
  const std::vector<int> ports = testing::freePorts(9);
  s.xrayPort = ports[0];
  s.tlsFingerprint = makeCertificate(dir);
  ASSERT_EQ(s.tlsFingerprint.size(), 64u);
  int32_t id = 1;
  for (const char* protocol : {"vmess", "vmess-tls", "vless-tls", "trojan", "ss", "socks5", "http", "https"}) {
    s.links.push_back(testing::fixtureLink(id, protocol, ports[static_cast<size_t>(id)],
                                           strf("%08d-0000-4000-8000-00000000000%d", id, id % 10)));
    ++id;
  }
  auto text = buildSelfHostedXrayConfig(s);
  ASSERT_TRUE(text) << text.error().message();
  nlohmann::json config = *jsonf::parse(*text);
  // v2ray knows no REALITY: the main inbound stays out, the rest as built,
  // with the certificate where the server keeps its published pair.
  config["inbounds"].erase(config["inbounds"].begin());
  std::string served = config.dump(2);
  for (auto [from, to] : {std::pair{std::string(kSelfHostedCertFile), dir.file("cert.pem")},
                          std::pair{std::string(kSelfHostedKeyFile), dir.file("key.pem")}}) {
    for (size_t at; (at = served.find(from)) != std::string::npos;) served.replace(at, from.size(), to);
  }
  ASSERT_TRUE(writeFile(dir.file("server.json"), served, 0600));
  testing::ChildProcess server;
  server.start({"/usr/bin/v2ray", "-config", dir.file("server.json")}, {}, dir.path());
  for (const auto& l : s.links) {
    ASSERT_TRUE(testing::waitListening(l.port, 10s)) << l.protocol << ": " << server.stdoutText();
  }

  ::setenv("SSL_CERT_FILE", dir.file("cert.pem").c_str(), 1);
  CapturedLog log;
  for (const auto& l : s.links) {
    SCOPED_TRACE(l.protocol);
    ProxyNode node = testing::vmessNode(l.id, buildSelfHostedLink(s, l));
    node.protocol = selfHostedNodeProtocol(l.protocol);
    if (selfHostedProtocolOrTCP(l.protocol).tls) {
      EXPECT_EQ(certificatePinFromLink(node.link).value_or(""), s.tlsFingerprint) << node.link;
    }
    NodeTestResult r = nodes_->xray.TestNode(node, {node});
    EXPECT_EQ(r.result, "ok") << node.link;
    EXPECT_EQ(r.exitIP, "127.0.0.1");
  }
  EXPECT_EQ(nodes_->exit.ipRequests(), static_cast<int>(s.links.size()));

  // A wrong password is refused by the server: the test is worth something.
  SelfHostedServer wrong = s;
  wrong.links = {s.links[0]};
  wrong.links[0].uuid = "00000000-0000-4000-8000-999999999999";
  ProxyNode bad = testing::vmessNode(99, buildSelfHostedLink(wrong, wrong.links[0]));
  EXPECT_EQ(nodes_->xray.TestNode(bad, {bad}).result, "fail");
}

// What v2ray cannot serve is checked as mihomo would load it.
TEST(SelfHostedMihomoProxies, EveryAccountIsAValidMihomoProxy) {
  CapturedLog quiet;
  const SelfHostedServer s = testing::fixtureServerWithEveryProtocol();
  nlohmann::json proxies = nlohmann::json::array();
  for (const auto& l : s.links) {
    ProxyNode node;
    node.link = buildSelfHostedLink(s, l);
    node.protocol = selfHostedNodeProtocol(normalizeSelfHostedProtocol(l.protocol));
    node.outboundTag = "proxy-" + std::to_string(l.nodeId);
    auto proxy = mihomo::parseLinkToProxy(node);
    ASSERT_TRUE(proxy) << node.link;
    proxies.push_back(*proxy);
  }
  auto problems = testing::mihomoDocumentProblems({mihomo::renderYAML(testing::minimalDocumentWithProxies(proxies))});
  if (!problems) GTEST_SKIP() << problems.error().message();
  ASSERT_EQ(problems->size(), 1u);
  EXPECT_EQ(problems->front(), std::vector<std::string>{});
}

}  // namespace
}  // namespace korb
