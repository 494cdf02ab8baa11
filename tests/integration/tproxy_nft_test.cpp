// The nftables backend against the real nft in a network namespace of the
// test's own: the tables and chains it loads, the policy routing, a clean
// Disable, selections nft must accept, and a re-apply that never leaves the
// table missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "base/files.h"
#include "support/child_process.h"
#include "tproxy_test_env.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::deviceGroup;
using testing::FirewallRouter;
using ::testing::HasSubstr;
using ::testing::Not;

// GTEST_SKIP returns from the function it expands in, so this has to be a macro. Inside a helper
// it would leave only the helper, and the test would go on to dereference a null proxy.
#define SKIP_WITHOUT_NAMESPACE(r) \
  if (!(r).ready()) GTEST_SKIP() << "cannot create a network namespace here: " << (r).ns.error()

// "family table chain" for every chain nft lists.
std::set<std::string> chainsOf(const std::string& json) {
  // Unreadable JSON gives an empty set rather than an exception: parse is told not to throw, and
  // its discarded value is not an object. A failed nft run therefore shows up as a set that
  // differs from the expected one.
  std::set<std::string> out;
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (!doc.is_object()) return out;
  // Each element of the array is an object with a single key naming its kind, such as table, chain
  // or rule, so everything but chains is passed over here.
  for (const auto& item : doc["nftables"]) {
    if (item.contains("chain")) {
      const auto& c = item["chain"];
      out.insert(c["family"].get<std::string>() + " " + c["table"].get<std::string>() + " " +
                 c["name"].get<std::string>());
    }
  }
  return out;
}

// Compared for equality with the whole ruleset of the namespace, so a chain too many fails as
// surely as one too few. The IPv6 table has three chains to the IPv4 table's four: it has no
// output_mangle.
const std::set<std::string> kAllChains = {
    "ip razizizeru prerouting_dns",      "ip razizizeru prerouting_nat",   "ip razizizeru prerouting_mangle",
    "ip razizizeru output_mangle",       "ip6 razizizeru6 prerouting_dns", "ip6 razizizeru6 prerouting_nat",
    "ip6 razizizeru6 prerouting_mangle",
};

TEST(TProxyNft, EnableTwiceThenDisableLeavesNothing) {
  FirewallRouter r;
  SKIP_WITHOUT_NAMESPACE(r);
  ASSERT_EQ(r.proxy->detectEngine(), "nft");
  r.proxy->setEngine("nft");
  // There is no Disable between the two selections, so the per-group rules also have to replace
  // the global ones already loaded.
  const std::vector<std::vector<DeviceGroup>> selections = {
      {},                                                                                               // global
      {deviceGroup("书房", {{"192.168.1.20", "aa:bb:cc:dd:ee:01", "pc"}, {"2001:db8::5", "", "tv"}})},  // per group
  };
  for (const auto& groups : selections) {
    ASSERT_TRUE(r.proxy->Enable(groups));
    ASSERT_TRUE(r.proxy->Enable(groups));  // a re-apply replaces, never adds
    EXPECT_EQ(chainsOf(r.run({"nft", "-j", "list", "ruleset"})), kAllChains) << r.ruleset();
    EXPECT_TRUE(r.proxy->IsEnabled());
    // Chain names in a set cannot show a doubled policy rule, but this count can: by the second
    // selection Enable has run four times and there must still be one rule per family.
    EXPECT_EQ(r.markRules(false), 1);
    EXPECT_EQ(r.markRules(true), 1);
    EXPECT_THAT(r.localRoutes(false), HasSubstr("local default dev lo"));
    EXPECT_THAT(r.localRoutes(true), HasSubstr("local default dev lo"));
    EXPECT_THAT(r.ruleset(), HasSubstr("iifname != \"br-lan\" return"));
    EXPECT_FALSE(r.log.contains("IPv6 透明代理规则加载失败")) << r.ruleset();
  }
  // Enable has to remove the rule files it used under the sandbox root. They are looked for before
  // Disable runs, so Disable cannot be what removed them.
  EXPECT_FALSE(fileExists(r.root.at("/tmp/razizizeru.nft")));
  EXPECT_FALSE(fileExists(r.root.at("/tmp/razizizeru6.nft")));

  r.proxy->Disable();
  // An empty listing means the tables themselves are gone. Tables that were merely flushed would
  // still be listed.
  EXPECT_EQ(r.ruleset(), "");
  EXPECT_EQ(r.markRules(false), 0);
  EXPECT_EQ(r.markRules(true), 0);
  EXPECT_EQ(r.localRoutes(false), "");
  EXPECT_EQ(r.localRoutes(true), "");
  EXPECT_FALSE(r.proxy->IsEnabled());
  r.proxy->Disable();  // on a clean system too
  // One line for each of the two Disable calls, so the second one, with nothing left to remove,
  // runs through to its end as well.
  EXPECT_EQ(r.log.matching("[Proxy] 透明代理规则已清除").size(), 2u);
}

TEST(TProxyNft, SelectionsTheRealNftLoads) {
  struct Case {
    const char* name;
    std::vector<DeviceGroup> groups;
    std::vector<std::string> v4;     // in the IPv4 table as nft lists it
    std::vector<std::string> v6;     // in the IPv6 table
    std::vector<std::string> notV4;  // never in the IPv4 table
  };
  // Has both an address and a MAC. The first case expects the rules to match it by MAC alone, with
  // its address nowhere in prerouting.
  const DeviceGroupMember pc{"192.168.1.20", "aa:bb:cc:dd:ee:01", "pc"};
  Case cases[] = {
      {"MAC group",
       {deviceGroup("g", {pc, {"", "aa:bb:cc:dd:ee:02", ""}})},
       {"ether saddr { aa:bb:cc:dd:ee:01, aa:bb:cc:dd:ee:02 } meta l4proto tcp redirect to :12345"},
       {"ether saddr { aa:bb:cc:dd:ee:01, aa:bb:cc:dd:ee:02 } meta l4proto tcp counter"},
       {"192.168.1.20"}},
      {"IP group of both families",
       {deviceGroup("g", {{"192.168.1.20", "", ""}, {"2001:db8::20", "", ""}})},
       {"ip saddr 192.168.1.20 meta l4proto tcp redirect to :12345"},
       {"ip6 saddr 2001:db8::20 meta l4proto tcp counter"},
       {}},
      {"mixed groups",
       {deviceGroup("macs", {pc}), deviceGroup("ips", {{"192.168.1.30", "", ""}})},
       {"ether saddr aa:bb:cc:dd:ee:01 udp dport 53 redirect to :5353",
        "ip saddr 192.168.1.30 meta l4proto udp meta mark set 0x00000001 tproxy to :12346 accept"},
       {},
       {}},
      {"malformed values left out",
       {deviceGroup("g",
                    {{"1.2.3.4;nft flush ruleset", "", ""}, {"192.168.1.40/33", "", ""}, {"192.168.1.41", "", ""}})},
       {"ip saddr 192.168.1.41 meta l4proto tcp"},
       {},
       {"1.2.3.4", "192.168.1.40"}},
      {"only malformed values: nothing is redirected",
       {deviceGroup("g", {{"300.1.1.1", "zz:zz:zz:zz:zz:zz", ""}})},
       {"meta mark 0x000000ff return"},
       {},
       {"redirect", "tproxy"}},
      {"all devices",
       {deviceGroup("g", {pc}), deviceGroup("all", {}, true, true)},
       {"\t\tmeta l4proto tcp redirect to :12345"},
       {"\t\tmeta l4proto tcp counter"},
       {"ether saddr"}},
      {"disabled group",
       {deviceGroup("off", {pc}, false), deviceGroup("on", {{"192.168.1.30", "", ""}})},
       {"ip saddr 192.168.1.30"},
       {},
       {"aa:bb:cc:dd:ee:01"}},
      {"overlapping CIDRs",
       {deviceGroup("g", {{"192.168.1.0/24", "", ""},
                          {"192.168.1.5", "", ""},
                          {"192.168.0.0/16", "", ""},
                          {"2001:db8::/32", "", ""},
                          {"2001:db8:1::/48", "", ""}})},
       {"ip saddr { 192.168.0.0/16 } meta l4proto tcp"},
       {"ip6 saddr 2001:db8:1::/48 meta l4proto tcp"},
       {}},
      {"duplicate MACs",
       {deviceGroup("g", {pc, pc, {"", "AA:BB:CC:DD:EE:01", ""}})},
       {"ether saddr { aa:bb:cc:dd:ee:01 } meta l4proto tcp"},
       {},
       {}},
  };
  // One router serves every case, and each Enable replaces the rules of the case before. The
  // strings in notV4 depend on that, as a leftover rule would trip them.
  FirewallRouter r;
  SKIP_WITHOUT_NAMESPACE(r);
  r.proxy->setEngine("nft");
  for (const auto& c : cases) {
    ASSERT_TRUE(r.proxy->Enable(c.groups)) << c.name;
    std::string v4 = r.run({"nft", "list", "table", "ip", "razizizeru"});
    std::string v6 = r.run({"nft", "list", "table", "ip6", "razizizeru6"});
    for (const auto& want : c.v4) EXPECT_THAT(v4, HasSubstr(want)) << c.name;
    for (const auto& want : c.v6) EXPECT_THAT(v6, HasSubstr(want)) << c.name;
    // The forbidden strings are looked for only in what nft lists ahead of output_mangle. Were
    // that chain absent, find would return npos and substr would keep the whole listing.
    std::string prerouting = v4.substr(0, v4.find("chain output_mangle"));
    for (const auto& never : c.notV4) EXPECT_THAT(prerouting, Not(HasSubstr(never))) << c.name;
    EXPECT_FALSE(r.log.contains("IPv6 透明代理规则加载失败")) << c.name << "\n" << v6;
  }
  r.proxy->Disable();
}

// A second process looks at the table in a tight loop while the rules are
// re-applied again and again: it never finds the table missing.
TEST(TProxyNft, ReapplyNeverLeavesTheTableMissing) {
  FirewallRouter r;
  SKIP_WITHOUT_NAMESPACE(r);
  r.proxy->setEngine("nft");
  auto groups = std::vector<DeviceGroup>{deviceGroup("g", {{"192.168.1.20", "aa:bb:cc:dd:ee:01", ""}})};
  // The rules must be in place before the watcher starts, or its first looks would rightly report
  // a missing table.
  ASSERT_TRUE(r.proxy->Enable(groups));

  testing::TempDir out;
  const std::string stop = out.file("stop");
  testing::ChildProcess watcher;
  // After the script, "watch" becomes $0 and the stop path $1. Each round looks twice: the first
  // look tells whether the table exists, the second whether prerouting_nat holds its redirect,
  // which catches a table that is present but not yet filled. The cap of 100000 rounds ends the
  // loop even if the stop file never appears.
  watcher.start({*SystemCommandRunner().lookPath("ip"), "netns", "exec", r.ns.name(), "sh", "-c",
                 "n=0; while [ ! -e \"$1\" ] && [ $n -lt 100000 ]; do n=$((n+1)); "
                 "nft list table ip razizizeru >/dev/null 2>&1 || echo missing; "
                 "nft list chain ip razizizeru prerouting_nat 2>/dev/null | grep -q 'redirect to' || echo empty; "
                 "done; echo looked $n",
                 "watch", stop},
                {}, out.path());
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(r.proxy->Enable(groups));
  // Only the existence of the file counts, since the script tests it with -e.
  ASSERT_TRUE(writeFile(stop, "", 0644));
  ASSERT_TRUE(watcher.wait(20s));
  std::string seen = watcher.stdoutText();
  // The two negative checks below would also pass on empty output. This line is printed after the
  // loop, so it proves the script ran to its end.
  EXPECT_THAT(seen, HasSubstr("looked "));
  EXPECT_THAT(seen, Not(HasSubstr("missing")));
  EXPECT_THAT(seen, Not(HasSubstr("empty")));
  r.proxy->Disable();
}

}  // namespace
}  // namespace korb
