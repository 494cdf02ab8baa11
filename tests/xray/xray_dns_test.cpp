/*
 * Checks how the engine's DNS settings are derived, from policy rules and device groups through to
 * the finished JSON section. Small builders make the rules and groups, and most tests compare the
 * result with a literal table, so the order of entries and any repeats count as much as their
 * content. The resolver and port tests also read the captured log, and therefore start the capture
 * before the call they check. The port tests work on real UDP sockets and a shared configuration,
 * where a changed port has to outlast the call that changed it.
 */
#include "xray/xray_dns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/system/port_probe.h"
#include "core/system/system_dns.h"
#include "support/test_support.h"
#include "xray/dns_port.h"
#include "xray/xray_log_capture.h"

namespace korb {
namespace {

using nlohmann::json;
using testing::TempRoot;
using testing::XrayLogCapture;

// The strings are stored exactly as given, which lets a test pass odd case or stray spaces, such
// as "Foreign" or "private, cn".
PolicyRule R(std::string type, std::string value, std::string action, std::string dnsMode) {
  PolicyRule r;
  r.ruleType = std::move(type);
  r.matchValue = std::move(value);
  r.action = std::move(action);
  r.dnsMode = std::move(dnsMode);
  return r;
}

// Rule types and DNS modes are matched by exact case, so "Foreign" and "Domain" contribute
// nothing, and neither does a geoip rule or a blank mode. Values are split at commas and trimmed,
// with empty parts dropped: "x.com,,x.com" gives two entries.
TEST(XrayDnsDomains, CollectsByMode) {
  Policy a;
  a.rules = {R("geosite", "private, cn", "direct", "cn"),
             R("domain", "*.corp.example", "direct", "cn"),
             R("geosite", "google", "proxy", "Foreign"),
             R("domain", "x.com,,x.com", "proxy", "foreign"),
             R("geoip", "cn", "direct", "cn"),
             R("Domain", "y.com", "proxy", "foreign"),
             R("domain", "z.com", "proxy", "")};
  Policy b;
  b.rules = {R("geosite", "netflix", "proxy", "foreign")};
  // The null policy is skipped, and listing a twice repeats its domains on both sides of b's: the
  // collector keeps the order of the policies and leaves duplicates in.
  auto got = collectDnsDomains({&a, nullptr, &b, &a});
  EXPECT_EQ(got.cn, (std::vector<std::string>{"geosite:private", "geosite:cn", "*.corp.example", "geosite:private",
                                              "geosite:cn", "*.corp.example"}));
  EXPECT_EQ(got.foreign, (std::vector<std::string>{"x.com", "x.com", "geosite:netflix", "x.com", "x.com"}));
}

// The member has a MAC but no address, which is enough for the group to count as not empty. A node
// group of 0 means the tag alone decides.
DeviceGroup G(int32_t id, bool enabled, bool allDevices, bool withMember, std::string tag, int32_t nodeGroup = 0) {
  DeviceGroup g;
  g.id = id;
  g.enabled = enabled;
  g.allDevices = allDevices;
  if (withMember) g.members.push_back({.mac = "aa:bb:cc:dd:ee:ff"});
  g.outboundTag = std::move(tag);
  g.nodeGroupId = nodeGroup;
  return g;
}

TEST(XrayDnsProxyTarget, Table) {
  ProxyNode n1, n2;
  n1.id = 1, n1.outboundTag = "proxy-1", n2.id = 2, n2.outboundTag = "proxy-2";
  NodeGroup on, off, thin;
  on.id = 5, on.enabled = true, on.nodeIds = {1, 2};
  off.id = 6, off.enabled = false, off.nodeIds = {1, 2};
  // No node has ID 99, so this group is left with one usable member and resolves to proxy-2 itself
  // instead of to a balancer.
  thin.id = 7, thin.enabled = true, thin.nodeIds = {2, 99};
  XrayNodeOutbounds written;
  for (const char* tag : {"a", "b", "c", "d", "fb", "proxy-1", "proxy-2"}) written.written(tag);
  // Tag x has an outbound that was refused, so a group naming it has to be passed over in favour
  // of the next candidate.
  written.refused("x", "端口无效: 0");
  NodeGroupExits nodeGroups({on, off, thin}, {n1, n2}, written);
  // The target holds the tag in brackets, the second field holds it bare; the expected values
  // below use the bracketed form.
  DefaultExit fallback{{"outboundTag", "[fb]"}, "fb"};
  XrayExitResolver exits{.nodeGroups = nodeGroups, .outbounds = written, .defaultExit = fallback};

  struct Case {
    const char* name;
    std::vector<DeviceGroup> groups;
    RuleTarget want;
  };
  // An all-devices group is tried before groups with members, whatever their order in the list.
  // Within one group a usable node group beats the tag, and the tag is trimmed before use: " b "
  // becomes [b]. A group that yields neither passes the choice on, and the default exit comes
  // last.
  const Case cases[] = {
      {"nothing: fallback", {}, {"outboundTag", "[fb]"}},
      {"disabled and empty groups never serve",
       {G(1, false, true, false, "a"), G(2, true, false, false, "b")},
       {"outboundTag", "[fb]"}},
      {"all-devices group wins over an earlier one",
       {G(1, true, false, true, "a"), G(2, true, true, false, " b ")},
       {"outboundTag", "[b]"}},
      {"blank tag is no candidate",
       {G(1, true, true, false, "  "), G(2, true, false, true, "c")},
       {"outboundTag", "[c]"}},
      {"tag without outbound is no candidate",
       {G(1, true, true, false, "x"), G(2, true, false, true, "c")},
       {"outboundTag", "[c]"}},
      {"enabled node group gives its balancer", {G(1, true, true, false, "a", 5)}, {"balancerTag", "group-5"}},
      {"disabled node group falls back to the tag", {G(1, true, true, false, "a", 6)}, {"outboundTag", "[a]"}},
      {"node group with one usable member routes to it",
       {G(1, true, true, false, "a", 7)},
       {"outboundTag", "[proxy-2]"}},
      {"missing node group and no tag: next group",
       {G(1, true, true, false, "", 9), G(2, true, false, true, "d")},
       {"outboundTag", "[d]"}},
  };
  for (const auto& c : cases) {
    // The resolver takes pointers, and these point into the case's own vector, which outlives the
    // call.
    std::vector<const DeviceGroup*> ptrs;
    for (const auto& g : c.groups) ptrs.push_back(&g);
    EXPECT_EQ(resolveXrayDNSProxyTarget(ptrs, exits), c.want) << c.name;
  }
}

TEST(XraySystemDns, ResolverFiles) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> want;
    std::string source;  // the file named in the log; empty for the fallback
  };
  // A file whose servers are all skipped counts as no source, and the next one is read. The
  // loopback check is a plain text search: 2001:db8::1 is dropped because it contains ::1, while
  // 2001:db8::53 stays. Repeated servers are kept, and a last line without a newline still counts.
  const Case cases[] = {
      {"loopback skipped, tab not taken",
       {{"/tmp/resolv.conf.d/resolv.conf.auto",
         "# wan\nnameserver 127.0.0.1\nnameserver\t9.9.9.9\n  nameserver 192.168.1.1  \nnameserver 10.0.0.1\n"}},
       {"192.168.1.1", "10.0.0.1"},
       "/tmp/resolv.conf.d/resolv.conf.auto"},
      {"address containing ::1 anywhere is not taken, next file read",
       {{"/tmp/resolv.conf.d/resolv.conf.auto", "nameserver ::1\nnameserver 2001:db8::1\n"},
        {"/tmp/resolv.conf.auto", "nameserver 2001:db8::53\nnameserver 223.6.6.6\nnameserver 223.6.6.6"}},
       {"2001:db8::53", "223.6.6.6", "223.6.6.6"},
       "/tmp/resolv.conf.auto"},
      {"only /etc/resolv.conf",
       {{"/etc/resolv.conf", "search lan\nnameserver 8.8.4.4\n"}},
       {"8.8.4.4"},
       "/etc/resolv.conf"},
      {"nothing usable", {{"/etc/resolv.conf", "nameserver 127.0.0.53\n"}}, {"119.29.29.29", "223.5.5.5"}, ""},
  };
  for (const auto& c : cases) {
    TempRoot root;
    XrayLogCapture log;
    for (const auto& [path, text] : c.files) root.write(path, text);
    EXPECT_EQ(getSystemDNS(*root.env()), c.want) << c.name;
    if (c.source.empty()) {
      EXPECT_TRUE(log.contains("[DNS] 未找到系统DNS，使用 119.29.29.29 和 223.5.5.5")) << c.name;
    } else {
      std::string list = "[";
      for (size_t i = 0; i < c.want.size(); ++i) list += (i ? " " : "") + c.want[i];
      EXPECT_TRUE(log.contains("[DNS] 从 " + c.source + " 读取到运营商DNS: " + list + "]")) << c.name;
    }
  }
}

// Holds a UDP port on the loopback address, as another program would.
class HeldPort {
 public:
  // The port is left at 0 in the address, so the system picks a free one and getsockname reports
  // which. If the bind fails, port_ stays 0, which the test using it asserts against.
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(XrayDnsPort, MovesOffATakenPortAndKeepsTheMove) {
  // Find a held port whose next neighbour is free (ports are handed out at
  // random; retry a few times rather than assume).
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Declared inside the loop so that a rejected port is released before the next attempt binds
    // another.
    HeldPort held;
    ASSERT_GT(held.port(), 0);
    // The range check comes first, so the probe is not asked about port 65536.
    if (held.port() >= 65535 || !udpPortFree(held.port() + 1)) continue;
    XrayLogCapture log;
    SharedConfig cfg;
    cfg.update([&](Config& w) { w.xray.dnsPort = held.port(); });
    resolveDNSPort(cfg);
    EXPECT_EQ(cfg.get()->xray.dnsPort, held.port() + 1);
    EXPECT_TRUE(log.contains(strf("[DNS] 端口 %d 被占用，自动切换到 %d", held.port(), held.port() + 1)));
    // The next start begins from the moved port, and a free port stays.
    resolveDNSPort(cfg);
    EXPECT_EQ(cfg.get()->xray.dnsPort, held.port() + 1);
    // Still one message after two calls: the second found its port free and moved nothing.
    EXPECT_EQ(log.matching("被占用").size(), 1u);
    return;
  }
  GTEST_SKIP() << "no held port with a free neighbour found";
}

// A port past the range counts as taken: it must not wrap around and probe
// some other port.
TEST(XrayDnsPort, AllTakenKeepsThePort) {
  XrayLogCapture log;
  SharedConfig cfg;
  // Cut to 16 bits, 70000 would become 4464, a valid port that may well be free. The ten
  // candidates 70000 to 70009 all lie past 65535, so none may be accepted and the setting stays as
  // it was.
  cfg.update([&](Config& w) { w.xray.dnsPort = 70000; });
  resolveDNSPort(cfg);
  EXPECT_EQ(cfg.get()->xray.dnsPort, 70000);
  EXPECT_TRUE(log.contains("[DNS] 警告：端口 70000-70009 均被占用，使用默认端口 70000"));
}

TEST(XrayDnsSection, Table) {
  Policy directCatchAll;
  directCatchAll.rules = {R("geosite", "cn,example-cn", "direct", "cn"), R("domain", "a.example", "direct", "cn"),
                          R("geosite", "geolocation-!cn", "proxy", "foreign"),
                          R("domain", "f.example", "proxy", "foreign"), R("match", "", "direct", "")};
  const std::vector<std::string> dns = {"192.168.1.1", "10.0.0.1"};
  const std::vector<std::string> servers = {"a.example", "srv.example"};

  // With unmatched traffic not proxied, the encrypted servers answer just for the foreign domains,
  // and the system servers follow as plain entries that take the remaining names.
  DnsPolicyScope notProxied{.policies = {&directCatchAll}, .groups = {}, .allPublic = false, .unmatched = false};
  json got = buildDnsSection(notProxied, servers, dns);
  // The mode sorts a domain, not its spelling: geolocation-!cn is here because its rule says
  // foreign.
  json proxyList = {"geosite:geolocation-!cn", "f.example"};
  json want = {
      {"queryStrategy", "UseIPv4"},
      {"enableParallelQuery", true},
      {"servers",
       {{{"address", "https://8.8.8.8/dns-query"}, {"domains", proxyList}},
        {{"address", "https://1.1.1.1/dns-query"}, {"domains", proxyList}, {"finalQuery", true}},
        {{"address", "192.168.1.1"},
         // A server a rule already names once; the other one as an exact name.
         {"domains", {"geosite:cn", "geosite:private", "geosite:example-cn", "a.example", "full:srv.example"}}},
        "192.168.1.1",
        "10.0.0.1"}},
  };
  EXPECT_EQ(got, want) << got.dump(2);

  // With allPublic set, the encrypted servers carry null instead of a domain list, and the rules'
  // direct domains are gone. Since no rule names a.example any more, it now appears as
  // full:a.example, next to srv.example.
  DnsPolicyScope allPublic{.policies = {&directCatchAll}, .groups = {}, .allPublic = true, .unmatched = true};
  got = buildDnsSection(allPublic, servers, dns);
  // Only the server list is replaced; the query strategy and the parallel setting are still
  // expected from the first case.
  want["servers"] = {
      {{"address", "https://8.8.8.8/dns-query"}, {"domains", nullptr}},
      {{"address", "https://1.1.1.1/dns-query"}, {"domains", nullptr}, {"finalQuery", true}},
      {{"address", "192.168.1.1"},
       {"domains", {"geosite:private", "full:a.example", "full:srv.example"}},
       {"skipFallback", true},
       {"finalQuery", true}},
  };
  EXPECT_EQ(got, want) << got.dump(2);

  // A null policy adds no domains, yet geosite:cn and geosite:private are still sent to the system
  // resolver. Of the two addresses passed in, just the first is used: skipFallback keeps it to its
  // own domains, and no plain entry follows.
  DnsPolicyScope unmatchedOnly{.policies = {nullptr}, .groups = {}, .allPublic = false, .unmatched = true};
  got = buildDnsSection(unmatchedOnly, {}, {"119.29.29.29", "223.5.5.5"});
  EXPECT_EQ(got["servers"].size(), 3u);
  EXPECT_EQ(got["servers"][2], json({{"address", "119.29.29.29"},
                                     {"domains", {"geosite:cn", "geosite:private"}},
                                     {"skipFallback", true},
                                     {"finalQuery", true}}));
}

}  // namespace
}  // namespace korb
