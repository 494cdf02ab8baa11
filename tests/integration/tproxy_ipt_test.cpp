// The iptables backend against the real iptables-legacy and iptables-nft in
// a network namespace of the test's own, with nft hidden from the firewall:
// the chains load and go, a kernel without TPROXY keeps TCP, and a failing
// `nft -f` hands the process over to iptables for good.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strf.h"
#include "tproxy_test_env.h"

namespace korb {
namespace {

using testing::deviceGroup;
using testing::FirewallRouter;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ToolDir;

class TProxyIpt : public ::testing::TestWithParam<std::string> {
 protected:
  // "iptables-legacy" or "iptables-nft", and the ip6tables of the same kind.
  std::string tool(bool v6 = false) const { return (v6 ? "ip6tables-" : "iptables-") + GetParam(); }
  std::string real(bool v6 = false) const { return "/usr/sbin/" + tool(v6); }

  // Only iptables and ip6tables of the chosen kind; no nft.
  void linkIptables(const ToolDir& tools) const {
    tools.link("iptables", real());
    tools.link("ip6tables", real(true));
  }
  // The chains as the kernel has them, in iptables-save form.
  std::string chains(const FirewallRouter& r, bool v6, const char* table) const {
    return r.run({tool(v6), "-t", table, "-S"});
  }
  static int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  void TearDown() override {}
};

#define SKIP_UNLESS_READY(r)                                                                      \
  if (!(r).ready()) GTEST_SKIP() << "cannot create a network namespace here: " << (r).ns.error(); \
  if (::access(real().c_str(), X_OK) != 0) GTEST_SKIP() << real() << " is not installed"

TEST_P(TProxyIpt, RuleSetsLoadAndDisableRemovesThem) {
  ToolDir tools;
  linkIptables(tools);
  FirewallRouter r(tools.path());
  SKIP_UNLESS_READY(r);
  ASSERT_EQ(r.proxy->detectEngine(), "ipt");
  r.proxy->setEngine("ipt");

  ASSERT_TRUE(r.proxy->Enable({}));
  std::string nat = chains(r, false, "nat"), mangle = chains(r, false, "mangle");
  EXPECT_EQ(count(nat, "-A TD_TCP -d "), 10) << nat;
  EXPECT_THAT(nat, HasSubstr("-A TD_TCP -p tcp -j REDIRECT --to-ports 12345"));
  EXPECT_THAT(nat, HasSubstr("-A TD_DNS -p udp -m udp --dport 53 -j REDIRECT --to-ports 5353"));
  EXPECT_THAT(nat, HasSubstr("-A PREROUTING -i br-lan -j TD_TCP"));
  EXPECT_THAT(mangle, HasSubstr("-A TD_UDP -p udp -j TPROXY --on-port 12346 --on-ip 0.0.0.0 --tproxy-mark 0x1/0x1"));
  EXPECT_THAT(chains(r, true, "mangle"), HasSubstr("-A TD_UDP6 -p udp -j TPROXY --on-port 12346"));
  EXPECT_TRUE(r.log.contains("[IPT] IPv6 TCP/UDP/DNS 透明代理规则已加载"));
  EXPECT_TRUE(r.proxy->IsEnabled());

  // Per group, re-applied over the global rules: one rule per MAC.
  auto groups = std::vector<DeviceGroup>{
      deviceGroup("macs", {{"", "aa:bb:cc:dd:ee:01", ""}, {"", "aa:bb:cc:dd:ee:02", ""}}),
      deviceGroup("ips", {{"192.168.1.30", "", ""}, {"2001:db8::30", "", ""}, {"1.2.3.4;iptables -F", "", ""}})};
  ASSERT_TRUE(r.proxy->Enable(groups));
  nat = chains(r, false, "nat");
  EXPECT_EQ(count(nat, "-A TD_TCP -p tcp -j REDIRECT"), 0) << nat;
  EXPECT_EQ(count(nat, "--mac-source"), 6) << nat;  // per MAC: DNS over UDP and TCP, TCP
  EXPECT_THAT(nat, HasSubstr("-A TD_TCP -s 192.168.1.30/32 -p tcp -j REDIRECT --to-ports 12345"));
  EXPECT_EQ(count(nat, "-A PREROUTING -i br-lan -j TD_TCP"), 1);
  EXPECT_THAT(chains(r, true, "nat"), HasSubstr("-A TD_TCP6 -s 2001:db8::30/128 -p tcp -j REDIRECT"));
  EXPECT_EQ(r.markRules(false), 1);
  EXPECT_EQ(r.markRules(true), 1);

  r.proxy->Disable();
  for (bool v6 : {false, true}) {
    for (const char* table : {"nat", "mangle"}) EXPECT_THAT(chains(r, v6, table), Not(HasSubstr("TD_")));
  }
  EXPECT_EQ(r.markRules(false), 0);
  EXPECT_FALSE(r.proxy->IsEnabled());
}

TEST_P(TProxyIpt, AKernelWithoutTProxyKeepsTCP) {
  ToolDir tools;
  // iptables as on a kernel that lacks the TPROXY target.
  for (bool v6 : {false, true}) {
    tools.script(v6 ? "ip6tables" : "iptables",
                 strf("for a; do [ \"$a\" = TPROXY ] && { echo \"%s: No chain/target/match by that name.\" >&2; "
                      "exit 1; }; done\nexec %s \"$@\"\n",
                      tool(v6), real(v6)));
  }
  FirewallRouter r(tools.path());
  SKIP_UNLESS_READY(r);
  r.proxy->setEngine("ipt");
  ASSERT_TRUE(r.proxy->Enable({}));
  EXPECT_THAT(chains(r, false, "nat"), HasSubstr("-A TD_TCP -p tcp -j REDIRECT --to-ports 12345"));
  EXPECT_THAT(chains(r, false, "mangle"), Not(HasSubstr("TPROXY")));
  EXPECT_EQ(r.log.matching("[IPT] TPROXY 规则失败（UDP 代理不可用，TCP 正常）").size(), 1u);
  // For IPv6 the first failure drops every IPv6 chain.
  EXPECT_THAT(chains(r, true, "nat"), Not(HasSubstr("TD_")));
  EXPECT_TRUE(
      r.log.contains("[IPT] IPv6 透明代理规则加载失败，保留 IPv4: ip6tables -t mangle -A TD_UDP6 -p udp -j "
                     "TPROXY --on-port 12346 --tproxy-mark 0x1/0x1: exit status 1"));
  EXPECT_TRUE(r.proxy->IsEnabled());
  r.proxy->Disable();
}

TEST_P(TProxyIpt, FailingNftLoadSwitchesToIptablesForGood) {
  ToolDir tools;
  linkIptables(tools);
  const std::string loads = tools.path() + "/nft-loads";
  // nft lists tables but cannot load a rule file.
  tools.script("nft", strf("if [ \"$1\" = -f ]; then echo x >>%s; echo 'Error: Could not process rule: Operation not "
                           "supported' >&2; exit 1; fi\nexec /usr/sbin/nft \"$@\"\n",
                           loads));
  FirewallRouter r(tools.path());
  SKIP_UNLESS_READY(r);
  ASSERT_EQ(r.proxy->detectEngine(), "nft");
  r.proxy->setEngine("nft");

  ASSERT_TRUE(r.proxy->Enable({}));
  EXPECT_EQ(r.proxy->engine(), "ipt");
  EXPECT_TRUE(r.log.contains("[Proxy] nftables 规则加载失败，回退 iptables: 加载 nft 规则失败: exit status 1"));
  EXPECT_TRUE(r.log.contains("[Proxy] IPv4/IPv6 透明代理规则已启用（ipt）"));
  EXPECT_THAT(chains(r, false, "nat"), HasSubstr("-A TD_TCP -p tcp -j REDIRECT"));
  EXPECT_TRUE(r.proxy->IsEnabled());

  ASSERT_TRUE(r.proxy->Enable({}));
  EXPECT_EQ(*readFile(loads), "x\n");  // the second apply never tried nft
  EXPECT_EQ(r.markRules(false), 1);
  r.proxy->Disable();
  EXPECT_FALSE(r.proxy->IsEnabled());
}

// Chains an iptables run left behind go when nftables rebuilds the rules.
TEST_P(TProxyIpt, NftablesRebuildRemovesIptablesLeftovers) {
  ToolDir tools;
  linkIptables(tools);
  tools.link("nft", "/usr/sbin/nft");
  FirewallRouter r(tools.path());
  SKIP_UNLESS_READY(r);
  r.proxy->setEngine("ipt");
  ASSERT_TRUE(r.proxy->Enable({}));
  ASSERT_THAT(chains(r, false, "nat"), HasSubstr("TD_TCP"));
  r.proxy->setEngine("nft");
  ASSERT_TRUE(r.proxy->Enable({}));
  for (bool v6 : {false, true}) {
    for (const char* table : {"nat", "mangle"}) EXPECT_THAT(chains(r, v6, table), Not(HasSubstr("TD_")));
  }
  EXPECT_TRUE(r.proxy->IsEnabled());
  EXPECT_EQ(r.markRules(false), 1);
  r.proxy->Disable();
}

INSTANTIATE_TEST_SUITE_P(Kinds, TProxyIpt, ::testing::Values("legacy", "nft"));

}  // namespace
}  // namespace korb
