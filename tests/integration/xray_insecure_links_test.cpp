// Paid subscriptions hand out trojan links with "allowInsecure=1" and
// hysteria2 links with "insecure=1". Xray has removed the option: it
// refuses a whole file that holds "allowInsecure" (the scripted xray says so
// in Xray's words). Such links, beside a good node and all in use, must cost
// no engine start: the node is written without the option, so its server's
// certificate is checked, one log line names the nodes, the engine starts
// once and the good node carries traffic. A node test of such a link then
// says whether its server's certificate passes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "engine_adapter_fixture.h"
#include "refusing_engine.h"
#include "service_harness.h"
#include "support/test_certificates.h"
#include "xray_test_env.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::ServiceHarness;

struct InsecureLink {
  const char* name;
  const char* link;
};

// Servers nothing answers on: the engine need only load their outbounds.
constexpr InsecureLink kInsecureLinks[] = {
    {"机场 trojan 1", "trojan://pw1@127.0.0.1:9441?allowInsecure=1&sni=t1.example#t1"},
    {"机场 trojan 2", "trojan://pw2@127.0.0.1:9442?security=tls&allowInsecure=1&type=tcp#t2"},
    {"机场 hy2 1", "hysteria2://auth1@127.0.0.1:9443?insecure=1&sni=h1.example#h1"},
    {"机场 hy2 2", "hy2://auth2@127.0.0.1:9444?sni=h2.example&insecure=1#h2"},
};

TEST(XrayInsecureLinks, CostNoStartAndLeaveTheGoodNodeCarrying) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  // Refuses only what every current Xray refuses.
  ServiceHarness svc(testing::refusingEngineRouter("xray"));
  START_OR_SKIP(svc);
  const testing::GoodNode good(svc);
  ASSERT_TRUE(good.launchAndAdd(svc));
  // Each subscription link the exit of a device group of its own.
  int device = 50;
  for (const InsecureLink& l : kInsecureLinks) {
    auto added = svc.call("POST", "/api/nodes", nlohmann::json{{"name", l.name}, {"link", l.link}}.dump());
    ASSERT_EQ(added.status, 200) << added.body;
    const std::string tag = "proxy-" + std::to_string(ServiceHarness::json(added).value("id", 0));
    auto group = svc.call("POST", "/api/groups",
                          nlohmann::json{{"name", std::string(l.name) + " 组"},
                                         {"outbound_tag", tag},
                                         {"enabled", true},
                                         {"members", {{{"ip", "192.168.1." + std::to_string(device++)}, {"mac", ""}}}}}
                              .dump());
    ASSERT_EQ(group.status, 200) << group.body;
  }
  const size_t startsBefore = svc.enginePIDs().size();

  auto reloaded = svc.call("POST", "/api/reload");
  ASSERT_EQ(reloaded.status, 200) << reloaded.body << svc.log();
  EXPECT_EQ(svc.enginePIDs().size(), startsBefore + 1) << svc.root().read("/spawns") << svc.log();
  EXPECT_EQ(svc.logCount("被内核拒绝"), 0u) << svc.log();

  const std::string document = svc.root().read("/etc/tandu-proxy/xray.json");
  EXPECT_EQ(document.find("allowInsecure"), std::string::npos) << document;
  const auto doc = nlohmann::json::parse(document, nullptr, false);
  size_t written = 0;
  for (const auto& ob : doc.value("outbounds", nlohmann::json::array())) {
    const std::string protocol = ob.value("protocol", "");
    if (protocol != "trojan" && protocol != "hysteria") continue;
    ++written;
    EXPECT_EQ(ob["streamSettings"].value("security", ""), "tls") << ob.dump();
  }
  EXPECT_EQ(written, std::size(kInsecureLinks)) << document;

  // One line names every such node.
  const std::string line = "的链接要求跳过证书验证，Xray 已不支持，仍验证服务器证书";
  EXPECT_EQ(svc.logCount(line), 1u) << svc.log();
  for (const InsecureLink& l : kInsecureLinks) EXPECT_NE(svc.log().find(l.name), std::string::npos) << l.name;

  auto status = ServiceHarness::json(svc.call("GET", "/api/status"));
  EXPECT_EQ(status.value("engine_status", ""), "running") << status.dump();
  auto carried = svc.curl({"-s", "-m", "10", "-x", "http://127.0.0.1:10810"}, good.dest.url("/bytes?n=5000"));
  EXPECT_EQ(carried.body.size(), 5000u) << carried.status << " " << svc.log();
}

// A trojan server on 127.0.0.1 behind a self-signed certificate for
// t.example, sending everything out direct.
class TrojanTlsServer {
 public:
  TrojanTlsServer() : port_(testing::freePort()) {
    const auto pair = testing::makeCertificate({.subjectAltNames = "DNS:t.example", .commonName = "t.example"});
    std::ofstream(certFile()) << pair.certPem;
    std::ofstream(dir_.file("key.pem")) << pair.keyPem;
    nlohmann::json cfg = {
        {"log", {{"loglevel", "warning"}}},
        {"inbounds",
         {{{"listen", "127.0.0.1"},
           {"port", port_},
           {"protocol", "trojan"},
           {"settings", {{"clients", {{{"password", "pw"}}}}}},
           {"streamSettings",
            {{"security", "tls"},
             {"tlsSettings",
              {{"certificates", {{{"certificateFile", certFile()}, {"keyFile", dir_.file("key.pem")}}}}}}}}}}},
        {"outbounds", {{{"protocol", "freedom"}}}}};
    std::ofstream(dir_.file("server.json")) << cfg.dump(2);
    proc_.start({"/usr/bin/v2ray", "-config", dir_.file("server.json")}, {}, dir_.path());
    if (!testing::waitListening(port_, 10s)) ADD_FAILURE() << "trojan server did not listen: " << proc_.stdoutText();
  }
  std::string link() const { return "trojan://pw@127.0.0.1:" + std::to_string(port_) + "?sni=t.example"; }
  std::string certFile() const { return dir_.file("cert.pem"); }

 private:
  testing::TempDir dir_;
  testing::ChildProcess proc_;
  int port_ = 0;
};

class XrayInsecureNodeTest : public testing::XrayExitTest {
 protected:
  XrayInsecureNodeTest() : XrayExitTest(0ms, "SSL_CERT_FILE") {}
};

// The engine's client (Go's TLS) takes its trusted roots from
// SSL_CERT_FILE: the server's own certificate makes it trusted, another
// one leaves it untrusted, and the link's "allowInsecure" changes neither.
TEST_F(XrayInsecureNodeTest, ShowsWhetherTheServersCertificatePasses) {
  TrojanTlsServer server;
  testing::TempDir other;
  const auto stranger = testing::makeCertificate({.subjectAltNames = "DNS:t.example", .commonName = "t.example"});
  std::ofstream(other.file("cert.pem")) << stranger.certPem;

  ProxyNode node;
  node.id = 1;
  node.name = "机场 trojan";
  node.outboundTag = "proxy-1";
  node.link = server.link() + "&allowInsecure=1";
  node.protocol = "trojan";
  node.enabled = true;

  ::setenv("SSL_CERT_FILE", other.file("cert.pem").c_str(), 1);
  EXPECT_EQ(adapter_->TestNode(node, {node}).result, "fail");
  ::setenv("SSL_CERT_FILE", server.certFile().c_str(), 1);
  EXPECT_EQ(adapter_->TestNode(node, {node}).result, "ok");
}

}  // namespace
}  // namespace korb
