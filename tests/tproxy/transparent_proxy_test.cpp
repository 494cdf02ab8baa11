// The controller's own decisions, with the firewall tools scripted: what
// runs in which order, the rule files, rp_filter, the fallback to iptables.
// The rules themselves meet the real tools in the integration tests.
#include "tproxy/transparent_proxy.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "base/files.h"
#include "base/strf.h"
#include "support/captured_log.h"
#include "support/scripted_runner.h"
#include "support/test_support.h"

namespace korb {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A scripted machine whose missing programs can be chosen: neither found
// nor run, as the system's runner tells it.
class Machine : public testing::ScriptedRunner {
 public:
  // Looked up on each call, so a test can take programs away or give them back after the proxy was
  // built.
  std::set<std::string> missing;
  std::optional<std::string> lookPath(const std::string& name) override {
    if (missing.count(name)) return std::nullopt;
    return ScriptedRunner::lookPath(name);
  }
  // Refuses a missing program before the base class sees the command, so its scripted answers are
  // not used. The failure is an error of the run itself, not an exit status, and its wording ends
  // up in the messages that the guard tests compare.
  Result<CommandResult> run(const Command& c) override {
    if (!c.argv.empty() && missing.count(c.argv[0])) {
      return fail(strf("exec: \"%s\": executable file not found in $PATH", c.argv[0]));
    }
    return ScriptedRunner::run(c);
  }
  // Reduces each call to its program name. A shell call becomes "sh:" plus its script, so {"sh",
  // "-c", "nft list"} gives "sh:nft list". Tests can then search the scripts and still compare
  // direct calls with a bare "nft".
  std::vector<std::string> programs() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.size() > 2 && c[0] == "sh" ? "sh:" + c[2] : c[0]);
    return out;
  }
};

CommandResult exitWith(int code, std::string out = "") {
  CommandResult r;
  r.exitCode = code;
  r.out = std::move(out);
  return r;
}

// An enabled group whose single member has an address but no MAC, so the rules must select it by
// address.
DeviceGroup ipGroup(std::string ip) {
  DeviceGroup g;
  g.name = "g";
  g.enabled = true;
  g.members = {{std::move(ip), "", ""}};
  return g;
}

// Builds a controller on a scripted machine and a sandbox root. The machine, the configuration and
// kernelHasIPv6 are declared before proxy because its initializer uses them.
struct ProxyRig {
  testing::TempRoot root;
  std::shared_ptr<Machine> machine = std::make_shared<Machine>();
  SharedConfig cfg;
  bool kernelHasIPv6 = true;
  // The IPv6 answer is read through the captured pointer each time it is asked for, so a test may
  // change kernelHasIPv6 later. For the same reason the rig must not be copied or moved.
  TransparentProxy proxy{cfg, std::make_shared<Env>(machine, nullptr, root.path()),
                         [] { return std::vector<std::string>{"br-lan"}; }, [this] { return kernelHasIPv6; }};
  testing::CapturedLog log;

  // These tools succeed and print nothing unless a test scripts them otherwise. nft is left out,
  // so tests that reach it script it themselves.
  ProxyRig() {
    machine->on("sh", 0, "");
    machine->on("ip", 0, "");
    machine->on("iptables", 0, "");
    machine->on("ip6tables", 0, "");
    // Writing a file creates /tmp under the root, where the rule files are put.
    root.write("/tmp/.keep", "");
  }
};

TEST(TransparentProxy, NoBackendRefusesAndTouchesNothing) {
  ProxyRig f;
  f.root.write("/proc/sys/net/ipv4/conf/all/rp_filter", "1\n");
  auto st = f.proxy.Enable({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "无可用防火墙引擎（需要 nftables 或 iptables）");
  // The refusal comes before the clean-up and before rp_filter is touched, so a failed attempt
  // leaves the machine as it was.
  EXPECT_THAT(f.machine->calls(), IsEmpty());
  EXPECT_EQ(f.root.read("/proc/sys/net/ipv4/conf/all/rp_filter"), "1\n");
  // Disable still removes whatever an earlier run left.
  f.proxy.Disable();
  EXPECT_EQ(f.machine->calls().size(), 1u);
  EXPECT_TRUE(f.log.contains("[Proxy] 透明代理规则已清除"));
}

TEST(TransparentProxy, InvalidPortRefusesBeforeAnyChange) {
  ProxyRig f;
  f.proxy.setEngine("nft");
  // UDP takes the port after the TCP one, as 12345 gives 12346 elsewhere. After 65535 comes 65536,
  // which is no port, and the message reports it as 0.
  f.cfg.update([](Config& w) { w.xray.tproxyPort = 65535; });  // leaves no port for UDP
  auto st = f.proxy.Enable({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "透明代理端口无效: 0");
  // The TCP port is made valid again so that the DNS port is the only reason left to refuse.
  f.cfg.update([&](Config& w) {
    w.xray.tproxyPort = 12345;
    w.xray.dnsPort = 70000;
  });
  EXPECT_EQ(f.proxy.Enable({}).error().message(), "透明代理端口无效: 70000");
  // Covers both attempts: the ports are checked before the first command runs.
  EXPECT_THAT(f.machine->calls(), IsEmpty());
}

TEST(TransparentProxy, RpFilterIsSwitchedOffWhereItIsOn) {
  ProxyRig f;
  f.proxy.setEngine("nft");
  f.machine->on("nft", 0, "");
  f.root.write("/proc/sys/net/ipv4/conf/all/rp_filter", "2\n");
  f.root.write("/proc/sys/net/ipv4/conf/lo/rp_filter", "0\n");
  // br-lan has no entry: skipped without a word.
  ASSERT_TRUE(f.proxy.Enable({}));
  EXPECT_EQ(f.root.read("/proc/sys/net/ipv4/conf/all/rp_filter"), "0");
  // The line break is still there, which shows that a value already at 0 is not written again. The
  // switched one above reads "0" without it.
  EXPECT_EQ(f.root.read("/proc/sys/net/ipv4/conf/lo/rp_filter"), "0\n");
  EXPECT_THAT(f.log.matching("rp_filter"), ElementsAre(EndsWith(": [Proxy] all rp_filter: 2 → 0\n")));
}

TEST(TransparentProxy, RuleFilesAreFreshOwnerOnlyAndGone) {
  ProxyRig f;
  f.proxy.setEngine("nft");
  // Something planted at the rule file's path: a link to a file of value.
  f.root.write("/victim", "keep me");
  // The link sits where the IPv4 rules will be written. Opening the path and writing through it
  // would overwrite the victim.
  ASSERT_EQ(::symlink(f.root.at("/victim").c_str(), f.root.at("/tmp/razizizeru.nft").c_str()), 0);
  std::vector<std::string> seen;
  // The rule files exist only around the nft call, so their type and mode have to be examined from
  // inside the scripted command.
  f.machine->on("nft", [&](const Command& c) {
    struct stat st {};
    // lstat does not follow links, so a link still in place would be reported as one and not as
    // the regular file behind it.
    EXPECT_EQ(::lstat(c.argv[2].c_str(), &st), 0);
    seen.push_back(fmt::format("{} {:o} {}", baseName(c.argv[2]), st.st_mode & 07777, S_ISREG(st.st_mode)));
    return exitWith(0);
  });
  ASSERT_TRUE(f.proxy.Enable({ipGroup("192.168.1.20")}));
  // Both files can be read and written by their owner alone while nft runs, and IPv4 is loaded
  // before IPv6.
  EXPECT_EQ(seen, (std::vector<std::string>{"razizizeru.nft 600 true", "razizizeru6.nft 600 true"}));
  EXPECT_EQ(f.root.read("/victim"), "keep me");
  EXPECT_FALSE(fileExists(f.root.at("/tmp/razizizeru.nft")));
  EXPECT_FALSE(fileExists(f.root.at("/tmp/razizizeru6.nft")));
}

TEST(TransparentProxy, OrderOfAnNftablesEnable) {
  ProxyRig f;
  f.proxy.setEngine("nft");
  f.machine->on("nft", 0, "");
  ASSERT_TRUE(f.proxy.Enable({}));
  auto p = f.machine->programs();
  // One clean-up script, two nft loads, then list, add and replace for each family: 1 + 2 + 6 = 9.
  // The assertion stops the test before the fixed indices below could run past the end.
  ASSERT_EQ(p.size(), 9u);
  // Clean-up (leaving the current tables to their load), rules, routing.
  EXPECT_THAT(p[0], HasSubstr("nft delete table inet razizizeru"));
  // The rule files delete and refill their tables in one transaction. Deleting the tables here as
  // well would leave a gap without rules.
  EXPECT_THAT(p[0], Not(HasSubstr("nft delete table ip razizizeru")));
  EXPECT_THAT(p[0], Not(HasSubstr("ip rule del")));
  EXPECT_THAT(p[0], HasSubstr("iptables -t nat -F TD_DNS 2>/dev/null"));
  EXPECT_THAT(p[0], HasSubstr("modprobe nft_tproxy 2>/dev/null || true"));
  EXPECT_EQ(p[1], "nft");
  EXPECT_EQ(p[2], "nft");
  const auto calls = f.machine->calls();
  using Argv = std::vector<std::string>;
  // The rule is listed before it is added, because ip accepts a second identical rule under
  // another priority and repeated runs would pile them up. The route needs no such look, since
  // replace can be repeated.
  EXPECT_EQ(calls[3], (Argv{"ip", "-4", "rule", "list", "fwmark", "1", "table", "100"}));
  EXPECT_EQ(calls[4], (Argv{"ip", "-4", "rule", "add", "fwmark", "1", "table", "100"}));
  EXPECT_EQ(calls[5], (Argv{"ip", "-4", "route", "replace", "local", "0.0.0.0/0", "dev", "lo", "table", "100"}));
  // IPv6 uses routing table 106, IPv4 table 100.
  EXPECT_EQ(calls[8], (Argv{"ip", "-6", "route", "replace", "local", "::/0", "dev", "lo", "table", "106"}));
  EXPECT_TRUE(f.log.contains("[Proxy] IPv4/IPv6 透明代理规则已启用（nft）"));
  EXPECT_TRUE(f.log.contains("[Proxy] 透明代理仅处理 LAN 入接口: br-lan"));
}

// Without the IPv4 rule or route no selected device reaches the engine, so
// the apply hears of it; a kernel without IPv6 costs IPv6 only. A rule
// already in place is not added twice.
TEST(TransparentProxy, PolicyRoutingFailures) {
  struct Case {
    const char* name;
    std::string failing;  // "family verb" of the ip call that fails
    bool ruleListed;
    std::string error;
    bool logsIPv6;
  } cases[] = {
      {"all added", "", false, "", false},
      {"IPv4 rule refused", "-4 add", false,
       "策略路由失败: ip -4 rule add fwmark 1 table 100: exit status 2 (RTNETLINK answers: Operation not permitted)",
       false},
      {"IPv4 route refused", "-4 replace", false,
       "策略路由失败: ip -4 route replace local 0.0.0.0/0 dev lo table 100: exit status 2 (RTNETLINK answers: "
       "Operation not "
       "permitted)",
       false},
      {"IPv6 refused", "-6 add", false, "", true},
      {"rule already there", "", true, "", false},
  };
  for (const auto& c : cases) {
    ProxyRig f;
    f.proxy.setEngine("nft");
    f.machine->on("nft", 0, "");
    // In these calls argv[1] is the family and argv[3] the verb, so "ip -4 rule add" is matched as
    // "-4 add". The listing is answered first and always succeeds, and an empty failing text
    // matches no call.
    f.machine->on("ip", [&](const Command& cmd) {
      if (cmd.argv[3] == "list") return exitWith(0, c.ruleListed ? "32765:\tfrom all fwmark 0x1 lookup 100\n" : "");
      CommandResult r = exitWith(c.failing == cmd.argv[1] + " " + cmd.argv[3] ? 2 : 0);
      if (r.exitCode) r.err = "RTNETLINK answers: Operation not permitted\n";
      return r;
    });
    auto st = f.proxy.Enable({ipGroup("192.168.1.20")});
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.name;
    EXPECT_EQ(f.log.contains("[Proxy] ⚠ IPv6 策略路由添加失败"), c.logsIPv6) << c.name;
    // The success line depends on IPv4 alone: it also appears in the case where IPv6 was refused.
    EXPECT_EQ(f.log.contains("[Proxy] IPv4/IPv6 透明代理规则已启用（nft）"), c.error.empty()) << c.name;
    int adds = 0;
    // The program name is tested first because nft and shell calls may have fewer than four words,
    // and the later indices would run past their end.
    for (const auto& call : f.machine->calls()) adds += call[0] == "ip" && call[3] == "add" && call[1] == "-4";
    // A refused rule was still tried once, so just the case with the rule already listed expects
    // no add.
    EXPECT_EQ(adds, c.ruleListed ? 0 : 1) << c.name;
  }
}

TEST(TransparentProxy, RejectedIPv6TableKeepsIPv4) {
  ProxyRig f;
  f.proxy.setEngine("nft");
  // The IPv6 file is told by the ending "6.nft": it is refused, while razizizeru.nft loads.
  f.machine->on(
      "nft", [](const Command& c) { return exitWith(c.argv[2].ends_with("6.nft") ? 1 : 0, "Error: syntax error\n"); });
  ASSERT_TRUE(f.proxy.Enable({}));
  EXPECT_TRUE(f.log.contains(
      "[NFT] IPv6 透明代理规则加载失败，保留 IPv4: 加载 IPv6 nft 规则失败: exit status 1 (Error: syntax error)"));
  // A rejected file changes nothing in the kernel, so an IPv6 table from an earlier run would
  // remain. It is removed by a command of its own.
  EXPECT_THAT(f.machine->programs(), Contains("sh:nft delete table ip6 razizizeru6 2>/dev/null\n"));
}

TEST(TransparentProxy, RejectedIPv4TableWithoutIptablesIsTheError) {
  ProxyRig f;
  f.proxy.setEngine("nft");
  // Without iptables there is nothing to fall back to, so the nft failure itself is returned.
  f.machine->missing = {"iptables"};
  f.machine->on("nft", 1, "Error: no such file\n");
  auto st = f.proxy.Enable({});
  ASSERT_FALSE(st);
  // The returned error carries the exit status alone. What the tool printed goes to the log.
  EXPECT_EQ(st.error().message(), "加载 nft 规则失败: exit status 1");
  // The tool's output follows on a line of its own, its own line breaks
  // escaped.
  EXPECT_TRUE(f.log.contains("[NFT] 加载规则失败: exit status 1\nError: no such file\\n"));
  // A failed load does not change the chosen engine.
  EXPECT_EQ(f.proxy.engine(), "nft");
  // No policy routing after a failed backend.
  for (const auto& p : f.machine->programs()) EXPECT_THAT(p, Not(HasSubstr("ip rule add")));
}

// Two commands are made to fail, and only one of them matters: without TPROXY just UDP is lost,
// which is logged, but without the jump from PREROUTING the TD_DNS chain would never be entered,
// so Enable gives up.
TEST(TransparentProxy, IptablesFailuresOtherThanTProxyStopTheRun) {
  ProxyRig f;
  f.proxy.setEngine("ipt");
  f.machine->on("iptables", [](const Command& c) {
    bool tproxy = std::find(c.argv.begin(), c.argv.end(), "TPROXY") != c.argv.end();
    // Word 4 is the chain in "iptables -t nat -A PREROUTING". The clean-up runs through the shell
    // and does not reach this handler.
    bool jump = c.argv[4] == "PREROUTING";
    CommandResult r = exitWith(tproxy || jump ? 1 : 0);
    r.err = "iptables: No chain/target/match by that name.\n";
    return r;
  });
  auto st = f.proxy.Enable({});
  ASSERT_FALSE(st);
  // The run got past the TPROXY failure and ended at the jump into TD_DNS, the first command whose
  // failure counts.
  EXPECT_EQ(st.error().message(),
            "iptables 规则失败: iptables -t nat -A PREROUTING -i br-lan -j TD_DNS: exit status 1");
  EXPECT_TRUE(
      f.log.contains("[IPT] 执行失败: iptables -t mangle -A TD_UDP -p udp -j TPROXY --on-port 12346 "
                     "--tproxy-mark 0x1/0x1 → exit status 1 (iptables: No chain/target/match by that name.)"));
  EXPECT_EQ(f.log.matching("[IPT] TPROXY 规则失败（UDP 代理不可用，TCP 正常）").size(), 1u);
}

// The guard's tables as a scripted kernel holds them: a listing shows the
// guard where it stands, a load puts it there unless that tool is the one
// to fail.
struct ScriptedGuard {
  // Says where the guard stands. nft needs one flag because an inet table covers both families,
  // while iptables and ip6tables each keep their own.
  bool nft = false, v4 = false, v6 = false;
  std::string failing;  // "nft", "iptables-restore" or "ip6tables-restore"
  // What each successful restore received on standard input, in order.
  std::vector<std::string> transactions;

  // Mimics the output of iptables -S for the filter table. The policies are there in either state,
  // so the presence of TD_GUARD makes the difference, and the two families differ in their reject
  // type.
  static std::string iptListing(bool standing, bool ipv6) {
    std::string out = "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n";
    if (!standing) return out;
    return out + "-N TD_GUARD\n-A OUTPUT -j TD_GUARD\n-A TD_GUARD -o lo -m mark --mark 0xfe -j REJECT --reject-with " +
           (ipv6 ? "icmp6-port-unreachable\n" : "icmp-port-unreachable\n");
  }

  // The handlers keep a pointer to this object and change its flags as commands run, so it has to
  // outlive the last command given to the machine.
  void script(Machine& m) {
    m.on("nft", [this](const Command& c) {
      // A missing table makes the listing fail, as nft does, so absence is told by the exit status
      // and not by an empty output.
      if (c.argv[1] == "list") {
        if (!nft) return exitWith(1, "Error: No such file or directory\n");
        return exitWith(0,
                        "table inet razizizeru_guard {\n\tchain output {\n\t\ttype filter hook output priority "
                        "filter; policy accept;\n\t\tmeta mark 0x000000fe fib daddr type local counter packets 3 "
                        "bytes 180 reject\n\t}\n}\n");
      }
      // Other rule files load without a word and do not make the guard stand.
      if (!c.argv[2].ends_with("razizizeru_guard.nft")) return exitWith(0);
      if (failing == "nft") return exitWith(1, "Error: Could not process rule: No such file or directory\n");
      nft = true;
      return exitWith(0);
    });
    for (bool ipv6 : {false, true}) {
      const std::string tool = ipv6 ? "ip6tables" : "iptables";
      // Each plain iptables call is answered with the listing whatever its arguments are, so the
      // guard can only be put in place through the restore tool.
      m.on(tool, [this, ipv6](const Command&) { return exitWith(0, iptListing(ipv6 ? v6 : v4, ipv6)); });
      m.on(tool + "-restore", [this, ipv6, tool](const Command& c) {
        // The flag is left alone on failure, so the next check finds the guard still missing and
        // tries again.
        if (failing == tool + "-restore") {
          CommandResult r = exitWith(1);
          r.err = tool + "-restore: line 3 failed\n";
          return r;
        }
        transactions.push_back(c.input.value_or(""));
        (ipv6 ? v6 : v4) = true;
        return exitWith(0);
      });
    }
  }
};

// A guard that stands costs one listing per family and not a word; one
// that went is put back and told once.
TEST(TransparentProxy, LanGuardStandingIsLeftAsItIs) {
  using Argv = std::vector<std::string>;
  struct Case {
    const char* engine;
    std::vector<Argv> check;   // what a check of a standing guard runs
    const char* otherRemoval;  // in the removal of the other backend's guard
  } cases[] = {
      {"nft", {{"nft", "list", "table", "inet", "razizizeru_guard"}}, "iptables -t filter -S TD_GUARD"},
      {"ipt",
       {{"iptables", "-w", "5", "-t", "filter", "-S"}, {"ip6tables", "-w", "5", "-t", "filter", "-S"}},
       "nft delete table inet razizizeru_guard"},
  };
  for (const auto& c : cases) {
    ProxyRig f;
    f.proxy.setEngine(c.engine);
    ScriptedGuard g;
    g.script(*f.machine);
    ASSERT_TRUE(f.proxy.EnsureLanGuard()) << c.engine;
    // The engine's name is part of the message, so the text differs between the two cases.
    const std::string installed = strf("[Proxy] 内网 HTTP 代理的直连出口已禁止连接路由器本机（%s）", c.engine);
    EXPECT_EQ(f.log.matching(installed).size(), 1u) << c.engine;
    // The other backend's guard goes once this one stands.
    EXPECT_THAT(f.machine->programs().back(), HasSubstr(c.otherRemoval)) << c.engine;
    if (std::string(c.engine) == "ipt") {
      // There is one transaction per family. Position 1 puts the jump ahead of whatever else
      // OUTPUT holds, so an earlier accept cannot bypass the guard.
      EXPECT_THAT(g.transactions, ElementsAre(HasSubstr("-I OUTPUT 1 -j TD_GUARD"), HasSubstr("-I OUTPUT 1")));
    }

    // Marks where the log and the calls stand after the installation, so that the three quiet
    // checks can be measured alone.
    const size_t logged = f.log.messages().size(), ran = f.machine->calls().size();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.proxy.EnsureLanGuard()) << c.engine;
    const auto calls = f.machine->calls();
    std::vector<Argv> checks(calls.begin() + static_cast<std::ptrdiff_t>(ran), calls.end());
    std::vector<Argv> want;
    // Three checks must run exactly three times the listed commands, with no load or removal
    // between them.
    for (int i = 0; i < 3; ++i) want.insert(want.end(), c.check.begin(), c.check.end());
    EXPECT_EQ(checks, want) << c.engine;
    EXPECT_EQ(f.log.messages().size(), logged) << f.log.text();

    // Removed by hand (under iptables one family is enough), then seen.
    g.nft = g.v6 = false;
    // The first call finds the guard gone and loads it, the second finds it standing. That is why
    // the message of its return is expected once.
    ASSERT_TRUE(f.proxy.EnsureLanGuard()) << c.engine;
    ASSERT_TRUE(f.proxy.EnsureLanGuard()) << c.engine;
    const std::string restored = strf("[Proxy] 内网 HTTP 代理防护规则缺失，已重新加载（%s）", c.engine);
    EXPECT_EQ(f.log.matching(restored).size(), 1u) << f.log.text();
    EXPECT_EQ(f.log.matching(installed).size(), 1u) << c.engine;
    // Only the flag of the engine in use can be set again, since both were cleared above.
    EXPECT_TRUE(g.nft || g.v6) << c.engine;
  }
}

// The proxy watch asks every few seconds: a failure is told once per spell
// and returned every time.
TEST(TransparentProxy, LanGuardFailureIsToldOncePerSpell) {
  // The third case has no engine at all and needs no failing tool.
  struct Case {
    const char* engine;
    const char* failing;
    std::string error;
  } cases[] = {
      {"nft", "nft", "加载 nft 防护规则失败: exit status 1 (Error: Could not process rule: No such file or directory)"},
      {"ipt", "iptables-restore",
       "iptables 防护规则失败: iptables-restore -w 5 --noflush: exit status 1 (iptables-restore: line 3 failed)"},
      {"", "", "无可用防火墙引擎，无法禁止内网 HTTP 代理连接路由器本机"},
  };
  const std::string warning = "[Proxy] ⚠ 内网 HTTP 代理防护规则加载失败: ";
  for (const auto& c : cases) {
    ProxyRig f;
    f.proxy.setEngine(c.engine);
    ScriptedGuard g;
    g.script(*f.machine);
    g.failing = c.failing;
    for (int i = 0; i < 3; ++i) {
      auto st = f.proxy.EnsureLanGuard();
      ASSERT_FALSE(st) << c.engine;
      // The caller gets the full error on each call, although the log takes it just once.
      EXPECT_EQ(st.error().message(), c.error) << c.engine;
    }
    EXPECT_THAT(f.log.matching(warning), ElementsAre(HasSubstr(warning + c.error))) << c.engine;
    // With no engine there is nothing a later load could repair, so the second half does not
    // apply.
    if (c.engine[0] == '\0') continue;

    // Loaded at last; lost, and failing again: a second spell, told again.
    g.failing.clear();
    ASSERT_TRUE(f.proxy.EnsureLanGuard()) << c.engine;
    // Clearing these two flags takes away the part that the failing tool would have to restore, in
    // either case.
    g.nft = g.v4 = false;
    g.failing = c.failing;
    EXPECT_FALSE(f.proxy.EnsureLanGuard()) << c.engine;
    EXPECT_FALSE(f.proxy.EnsureLanGuard()) << c.engine;
    // Two warnings in all: one for the first three failures, one for the two after the guard had
    // stood.
    EXPECT_EQ(f.log.matching(warning).size(), 2u) << f.log.text();
    g.failing.clear();
    ASSERT_TRUE(f.proxy.EnsureLanGuard()) << c.engine;
    // The first success was an installation, so only the second, after a loss, counts as a reload.
    EXPECT_EQ(f.log.matching("防护规则缺失，已重新加载").size(), 1u) << f.log.text();
  }
}

// The LAN proxy's exit dials IPv6 as readily as IPv4: under iptables the
// guard stands only with both halves. A missing IPv6 half fails every
// check (told once) and leaves the IPv4 half standing; once it can load,
// the guard stands. Only a kernel without IPv6 needs none.
TEST(TransparentProxy, LanGuardStandsOnlyInBothFamilies) {
  // The IPv6 half is missing in three ways: no listing tool, no restore tool, or a restore that is
  // refused. Each gives its own error text.
  struct Case {
    const char* name;
    std::set<std::string> missing;
    const char* failing;
    std::string error;
  } cases[] = {
      {"no ip6tables", {"ip6tables"}, "", "未找到 ip6tables，IPv6 下无法禁止内网 HTTP 代理连接路由器本机"},
      {"no ip6tables-restore",
       {"ip6tables-restore"},
       "",
       "ip6tables 防护规则失败: ip6tables-restore -w 5 --noflush: exec: \"ip6tables-restore\": executable file not "
       "found in $PATH"},
      {"IPv6 refused",
       {},
       "ip6tables-restore",
       "ip6tables 防护规则失败: ip6tables-restore -w 5 --noflush: exit status 1 (ip6tables-restore: line 3 failed)"},
  };
  const std::string warning = "[Proxy] ⚠ 内网 HTTP 代理防护规则加载失败: ";
  const std::string installed = "[Proxy] 内网 HTTP 代理的直连出口已禁止连接路由器本机（ipt）";
  for (const auto& c : cases) {
    ProxyRig f;
    f.proxy.setEngine("ipt");
    ScriptedGuard g;
    g.script(*f.machine);
    f.machine->missing = c.missing;
    g.failing = c.failing;
    for (int i = 0; i < 3; ++i) {
      auto st = f.proxy.EnsureLanGuard();
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
    // The IPv4 half is loaded even though the call as a whole reports failure, so partial
    // protection is kept.
    EXPECT_TRUE(g.v4) << c.name;
    EXPECT_FALSE(g.v6) << c.name;
    EXPECT_THAT(f.log.matching(warning), ElementsAre(HasSubstr(warning + c.error))) << c.name;
    // The installation is not announced while one half is missing. It is told below, once both
    // stand.
    EXPECT_FALSE(f.log.contains(installed)) << c.name;
    // Nothing takes the IPv4 half down, nor the other backend's guard.
    EXPECT_THAT(f.machine->calls(), Not(Contains(Contains(HasSubstr("-D OUTPUT -j TD_GUARD"))))) << c.name;
    EXPECT_THAT(f.machine->calls(), Not(Contains(Contains(HasSubstr("delete table"))))) << c.name;

    // With the obstacle gone, the next ordinary check completes the guard without a separate
    // repair step.
    f.machine->missing.clear();
    g.failing.clear();
    ASSERT_TRUE(f.proxy.EnsureLanGuard()) << c.name;
    EXPECT_TRUE(g.v6) << c.name;
    EXPECT_EQ(f.log.matching(installed).size(), 1u) << c.name << "\n" << f.log.text();
  }

  // A kernel without IPv6, where OpenWrt ships no ip6tables either.
  ProxyRig f;
  // The controller asks through its callback, so setting this after construction takes effect.
  f.kernelHasIPv6 = false;
  f.proxy.setEngine("ipt");
  ScriptedGuard g;
  g.script(*f.machine);
  f.machine->missing = {"ip6tables", "ip6tables-restore"};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.proxy.EnsureLanGuard());
  EXPECT_TRUE(g.v4);
  // The outer Contains goes over the calls and the inner one over their words, so a mention inside
  // a shell script would be found too.
  EXPECT_THAT(f.machine->calls(), Not(Contains(Contains(HasSubstr("ip6tables")))));
  // Three checks log this once: the lack of IPv6 is explained a single time and not taken for a
  // failure.
  EXPECT_EQ(f.log.matching("[IPT] 内核不支持 IPv6，内网 HTTP 代理防护规则只需 IPv4").size(), 1u) << f.log.text();
  EXPECT_EQ(f.log.matching(installed).size(), 1u) << f.log.text();
  EXPECT_FALSE(f.log.contains("加载失败")) << f.log.text();
}

// The proxy rules come and go without it; only the service's stop takes
// it, in both backends' forms.
TEST(TransparentProxy, LanGuardIsApartFromTheProxyRules) {
  ProxyRig f;
  f.proxy.setEngine("nft");
  std::vector<std::string> loaded;
  // The listing fails so that the guard counts as missing and gets loaded. Loads succeed, and
  // their file names are recorded in order.
  f.machine->on("nft", [&](const Command& c) {
    if (c.argv[1] == "-f") loaded.push_back(baseName(c.argv[2]));
    return exitWith(c.argv[1] == "list" ? 1 : 0);
  });
  ASSERT_TRUE(f.proxy.EnsureLanGuard());
  // Marks the end of the guard's own commands. From here to RemoveLanGuard no command may mention
  // it.
  const size_t guarded = f.machine->programs().size();
  ASSERT_TRUE(f.proxy.Enable({}));
  f.proxy.Disable();
  ASSERT_TRUE(f.proxy.Enable({}));
  // The guard's file is loaded once, before the rest, and each Enable loads the two proxy files
  // again.
  EXPECT_EQ(loaded, (std::vector<std::string>{"razizizeru_guard.nft", "razizizeru.nft", "razizizeru6.nft",
                                              "razizizeru.nft", "razizizeru6.nft"}));
  // The guard's rule file is as short-lived as the others: it is gone once nft has read it.
  EXPECT_FALSE(fileExists(f.root.at("/tmp/razizizeru_guard.nft")));
  const auto programs = f.machine->programs();
  for (size_t i = guarded; i < programs.size(); ++i) {
    EXPECT_THAT(programs[i], Not(HasSubstr("razizizeru_guard"))) << programs[i];
    EXPECT_THAT(programs[i], Not(HasSubstr("TD_GUARD"))) << programs[i];
  }
  // One script removes both backends' guards although nft is in use, since an earlier run may have
  // used iptables. Its loops repeat the delete until it fails, which also clears jumps that were
  // added more than once.
  f.proxy.RemoveLanGuard();
  EXPECT_THAT(f.machine->programs().back(), HasSubstr("nft delete table inet razizizeru_guard 2>/dev/null"));
  EXPECT_THAT(f.machine->programs().back(), HasSubstr("while iptables -t filter -D OUTPUT -j TD_GUARD"));
  EXPECT_THAT(f.machine->programs().back(), HasSubstr("while ip6tables -t filter -D OUTPUT -j TD_GUARD"));
}

TEST(TransparentProxy, IsEnabledProbesTheBackendInForce) {
  // For nft the exit status is not enough: a listing that succeeds but prints nothing counts as
  // not enabled. The last case has no engine set and is still found enabled through iptables.
  struct Case {
    const char* engine;
    int ipExit;
    std::string ipOut;
    int inetExit;
    bool want;
  } cases[] = {
      {"nft", 0, "table ip razizizeru {\n}\n", 1, true},
      {"nft", 1, "", 0, false},  // inet printed nothing
      {"nft", 0, "", 0, false},
      {"ipt", 0, "", 0, true},
      {"", 0, "", 0, true},
  };
  for (const auto& c : cases) {
    ProxyRig f;
    f.proxy.setEngine(c.engine);
    f.machine->on("nft", [&](const Command& cmd) {
      // Word 3 of "nft list table ip" is the family, so the ip and inet probes can be answered
      // separately.
      return cmd.argv[3] == "ip" ? exitWith(c.ipExit, c.ipOut) : exitWith(c.inetExit, "");
    });
    // iptables reports its chain in all cases. An nft case expected to be false would therefore
    // fail if the probe went on to iptables.
    f.machine->on("iptables", 0, "Chain TD_TCP (1 references)\n");
    EXPECT_EQ(f.proxy.IsEnabled(), c.want) << c.engine << " " << c.ipExit;
  }
}

}  // namespace
}  // namespace korb
