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
#include "self_hosted/ssh_transport.h"

namespace korb {
namespace {

using testing::TestSshd;
namespace fs = std::filesystem;

class RemoteSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshd_.error().empty()) GTEST_SKIP() << sshd_.error();
    if (!fs::is_directory("/etc/systemd/system")) GTEST_SKIP() << "no /etc/systemd/system to cover";
    testing::installServerStandIns(sshd_, true, true);
    record_.id = 7;
    record_.host = "127.0.0.1";
    record_.sshPort = sshd_.port();
    record_.sshUser = TestSshd::kUser;
    record_.sshPassword = TestSshd::kPassword;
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

}  // namespace
}  // namespace korb
