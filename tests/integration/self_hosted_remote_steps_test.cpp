// The remote steps of self-hosted operations against a real OpenSSH server
// whose /usr/local and /etc/systemd/system are the test's: the firewall
// ports (stand-ins of firewall-cmd and ufw log what they were asked) and the
// certificate step (the real certificate script with a certbot stand-in).
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "integration/server_standins.h"
#include "integration/sshd_server.h"
#include "self_hosted/fixture_servers.h"
#include "self_hosted/self_hosted_firewall.h"
#include "self_hosted/self_hosted_tls_remote.h"
#include "self_hosted/ssh_transport.h"
#include "support/test_ca.h"

namespace korb {
namespace {

using testing::TestSshd;
namespace fs = std::filesystem;

// Passes every command to the real client and keeps what was sent.
class RecordingRunner : public RemoteRunner {
 public:
  explicit RecordingRunner(RemoteRunner& inner) : inner_(inner) {}
  Result<RemoteResult> run(const RemoteCommand& cmd) override {
    sent.push_back(cmd);
    return inner_.run(cmd);
  }
  std::vector<RemoteCommand> sent;

 private:
  RemoteRunner& inner_;
};

class RemoteSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshd_.error().empty()) GTEST_SKIP() << sshd_.error();
    if (!fs::is_directory("/etc/systemd/system")) GTEST_SKIP() << "no /etc/systemd/system to cover";
    testing::installServerStandIns(sshd_, true, true);
    record_ = testing::loginRecord(sshd_);
    record_.id = 7;
    record_.xrayPort = 443;
    auto d = dialSelfHostedSSH(record_);
    ASSERT_TRUE(d.client) << (d.error ? d.error->message() : "");
    client_ = std::move(d.client);
  }

  std::string calls() const { return testing::standInCalls(sshd_); }
  void clearCalls() const { ::unlink(sshd_.serverPath("/usr/local/standin/calls.log").c_str()); }
  std::string openError(const SelfHostedServer& s) {
    auto st = openSelfHostedPorts(*client_, s);
    return st ? std::string() : st.error().message();
  }

  TestSshd sshd_{{.serverTree = true}};
  SelfHostedServer record_;
  std::unique_ptr<RemoteRunner> client_;
};

TEST_F(RemoteSteps, FirewallPortsGoToFirewalldElseUfwInOrder) {
  SelfHostedServer s = record_;
  s.links = {testing::fixtureLink(1, "vless", 0, "a"), testing::fixtureLink(2, "ss", 8388, "b"),
             testing::fixtureLink(3, "hysteria2", 8443, "c")};

  // firewalld runs: it alone gets the ports, one reload after each.
  testing::setStandInFlag(sshd_, "firewalld-running", true);
  ASSERT_EQ(openError(s), "");
  std::string want;
  for (const char* e : {"443/tcp", "8388/tcp", "8388/udp", "8443/udp"}) {
    want += "firewall-cmd [--state]\nfirewall-cmd [--permanent] [--add-port=" + std::string(e) +
            "]\nfirewall-cmd [--reload]\n";
  }
  EXPECT_EQ(calls(), want);

  // firewalld installed but stopped: ufw takes them.
  clearCalls();
  testing::setStandInFlag(sshd_, "firewalld-running", false);
  ASSERT_EQ(openError(s), "");
  want.clear();
  for (const char* e : {"443/tcp", "8388/tcp", "8388/udp", "8443/udp"}) {
    want += "firewall-cmd [--state]\nufw [allow] [" + std::string(e) + "]\n";
  }
  EXPECT_EQ(calls(), want);

  // The first refusal ends the run; the ports before it stay open.
  clearCalls();
  testing::setStandInFlag(sshd_, "firewalld-running", true);
  testing::setStandInFlag(sshd_, "firewall-fail", true);
  EXPECT_EQ(openError(s), "放行节点端口失败: Error: INVALID_PORT: 443/tcp");
  EXPECT_EQ(calls(), "firewall-cmd [--state]\nfirewall-cmd [--permanent] [--add-port=443/tcp]\n");

  // Neither tool: nothing to do, and no failure.
  for (const char* tool : {"firewall-cmd", "ufw"})
    ::unlink(sshd_.serverPath("/usr/local/bin/" + std::string(tool)).c_str());
  EXPECT_EQ(openError(s), "");
}

TEST_F(RemoteSteps, CertificatesArePreparedOverTheConnection) {
  // No TLS link and no upload: no command at all.
  RecordingRunner recorder(*client_);
  SelfHostedServer plain = record_;
  ASSERT_TRUE(prepareSelfHostedTLS(recorder, plain));
  EXPECT_TRUE(recorder.sent.empty());

  // Self-signed for the server's address, made once and then reused.
  SelfHostedServer s = record_;
  s.links = {testing::fixtureLink(1, "trojan", 2443, "t")};
  auto st = prepareSelfHostedTLS(*client_, s);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(s.tlsFingerprint.size(), 64u);
  const std::string pinned = s.tlsFingerprint;
  st = prepareSelfHostedTLS(*client_, s);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(s.tlsFingerprint, pinned);
  // A pin the server's certificate does not have: the script's own words.
  SelfHostedServer otherPin = s;
  otherPin.tlsFingerprint = std::string(64, 'a');
  st = prepareSelfHostedTLS(*client_, otherPin);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "TLS 证书处理失败: Self-signed certificate fingerprint changed; restore the original certificate");

  // ACME: the e-mail reaches certbot as it is, and renewals are scheduled.
  SelfHostedServer acme = s;
  acme.tlsMode = "acme";
  acme.tlsName = "vpn.example";
  acme.tlsEmail = "o'brien+$(id)@mail.example";
  st = prepareSelfHostedTLS(*client_, acme);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(acme.tlsFingerprint, pinned) << "only the self-signed mode records a fingerprint";
  EXPECT_NE(calls().find("[--email=o'brien+$(id)@mail.example]"), std::string::npos) << calls();
  EXPECT_NE(calls().find("systemctl [enable] [--now] [korb-acme-renew.timer]"), std::string::npos) << calls();
  EXPECT_TRUE(fileExists(sshd_.serverPath("/etc/systemd/system/korb-acme-renew.timer")));
  EXPECT_EQ(calls().find("[disable]"), std::string::npos);

  // An uploaded pair travels on standard input only, and turns the ACME
  // renewals off.
  const auto& ca = testing::testCA();
  SelfHostedServer up = record_;
  up.links = s.links;
  up.tlsMode = "existing";
  up.tlsSource = "local";
  up.tlsName = "localhost";
  up.tlsCertPem = *readFile(ca.certFile());
  up.tlsKeyPem = *readFile(ca.keyFile());
  st = prepareSelfHostedTLS(recorder, up);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(recorder.sent.size(), 1u);
  const RemoteCommand& sent = recorder.sent[0];
  const std::string keyLine = up.tlsKeyPem.substr(up.tlsKeyPem.find('\n') + 1, 40);
  EXPECT_EQ(sent.script.find(keyLine), std::string::npos);
  for (const auto& a : sent.args) EXPECT_EQ(a.find("PRIVATE KEY"), std::string::npos) << a;
  ASSERT_TRUE(sent.input);
  EXPECT_FALSE(sent.input->empty());
  const std::string current = fs::read_symlink(sshd_.serverPath("/usr/local/etc/xray/korb-tls/current")).string();
  EXPECT_EQ(readFile(sshd_.serverPath(current + "/key.pem")).value_or(""), up.tlsKeyPem);
  EXPECT_NE(calls().find("systemctl [disable] [--now] [korb-acme-renew.timer]"), std::string::npos) << calls();

  // A link protocol without TLS on a record without an upload needs none.
  SelfHostedServer vmess = record_;
  recorder.sent.clear();
  ASSERT_TRUE(prepareSelfHostedLinkTLS(recorder, vmess, "vmess"));
  EXPECT_TRUE(recorder.sent.empty());
}

}  // namespace
}  // namespace korb
