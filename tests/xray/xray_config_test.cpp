// GenerateConfig around the document: the file, its mode and its failures,
// the DNS port it writes, the LAN HTTP proxy switches.
#include "xray/xray_config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "core/system/port_probe.h"
#include "support/collected_pieces.h"
#include "support/test_support.h"
#include "xray/dns_port.h"
#include "xray/xray_config_scenarios.h"
#include "xray/xray_log_capture.h"

namespace korb {
namespace {

using nlohmann::json;
using testing::TempRoot;
using testing::XrayLogCapture;
namespace sp = testing::scenario_parts;

struct Fixture {
  std::vector<ProxyNode> nodes = {sp::node(1, sp::kVMess, true), sp::node(2, sp::kTrojan)};
  std::vector<DeviceGroup> groups = {sp::allDevices(1, "proxy-1")};
  PolicyMap policies;
  std::vector<NodeGroup> nodeGroups;
  std::optional<HttpProxy> httpProxy;
  // Loopback ones included, as the kernel lists them.
  std::vector<std::string> ownAddresses = {"127.0.0.1", "192.0.2.2", "::1", "fd00::2"};

  XrayConfigInputs inputs() const {
    return {.nodes = nodes,
            .globalPolicy = nullptr,
            .groups = groups,
            .policies = policies,
            .nodeGroups = nodeGroups,
            .httpProxy = httpProxy,
            .ownAddresses = &ownAddresses};
  }
};

std::vector<std::pair<std::string, std::string>> httpInbounds(const json& doc) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& in : doc["inbounds"]) {
    if (in["protocol"] == "http")
      out.emplace_back(in["tag"], in["listen"].get<std::string>() + ":" + in["port"].dump());
  }
  return out;
}

TEST(XrayConfigLanProxy, Switches) {
  using Inbounds = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::optional<HttpProxy> proxy;
    Inbounds want;
    std::string lanLog;  // empty: neither LAN line is logged
  };
  HttpProxy off = sp::lanProxy("0.0.0.0", 8080, "proxy-2");
  off.enabled = false;
  const Case cases[] = {
      {"none", std::nullopt, {{"http-proxy-internal", "127.0.0.1:10810"}}, ""},
      {"disabled", off, {{"http-proxy-internal", "127.0.0.1:10810"}}, ""},
      {"port 0", sp::lanProxy("0.0.0.0", 0, "proxy-2"), {{"http-proxy-internal", "127.0.0.1:10810"}}, ""},
      {"negative port", sp::lanProxy("0.0.0.0", -1, "proxy-2"), {{"http-proxy-internal", "127.0.0.1:10810"}}, ""},
      {"loopback address on the internal port",
       sp::lanProxy("127.0.0.1", 10810, ""),
       {{"http-proxy-in", "127.0.0.1:10810"}},
       "[Xray] 内网 HTTP 代理: 127.0.0.1:10810 (共用全局出口)"},
      // An IPv6 wildcard answers on 127.0.0.1 too; a second listener on the
      // loopback address would clash with it.
      {"IPv6 wildcard on the internal port",
       sp::lanProxy("::", 10810, "proxy-2"),
       {{"http-proxy-in", ":::10810"}},
       "[Xray] 内网 HTTP 代理: :::10810 → proxy-2"},
      {"LAN address on the internal port keeps the loopback listener",
       sp::lanProxy("10.0.0.1", 10810, "proxy-2"),
       {{"http-proxy-internal", "127.0.0.1:10810"}, {"http-proxy-in", "10.0.0.1:10810"}},
       "[Xray] 内网 HTTP 代理: 10.0.0.1:10810 → proxy-2"},
  };
  for (const auto& c : cases) {
    TempRoot root;
    XrayLogCapture log;
    Fixture f;
    f.httpProxy = c.proxy;
    Config cfg;
    auto doc = json::parse(buildConfig(*root.env(), cfg, f.inputs()).text);
    EXPECT_EQ(httpInbounds(doc), c.want) << c.name;
    EXPECT_EQ(doc["inbounds"].size(), 4 + c.want.size()) << c.name;
    if (c.lanLog.empty()) {
      EXPECT_FALSE(log.contains("内网 HTTP 代理")) << c.name;
    } else {
      EXPECT_TRUE(log.contains(c.lanLog)) << c.name;
    }
  }
}

// The LAN HTTP proxy's rule must win over an all-devices group's catch-all
// and over the global policy: it comes before every group rule.
TEST(XrayConfigLanProxy, RuleComesBeforeDeviceGroups) {
  TempRoot root;
  Fixture f;
  f.httpProxy = sp::lanProxy("", 8080, "proxy-2");
  Config cfg;
  auto rules = json::parse(buildConfig(*root.env(), cfg, f.inputs()).text)["routing"]["rules"];
  int lanRule = -1, firstCatchAll = -1;
  for (int i = 0; i < static_cast<int>(rules.size()); ++i) {
    if (rules[i].contains("inboundTag") && rules[i]["inboundTag"][0] == "http-proxy-in" &&
        rules[i].value("outboundTag", "") != "block" && rules[i].value("outboundTag", "") != "lan-direct" &&
        lanRule < 0) {
      lanRule = i;
    }
    if (rules[i].value("network", "") == "tcp,udp" && firstCatchAll < 0) firstCatchAll = i;
  }
  ASSERT_GE(lanRule, 0);
  ASSERT_GE(firstCatchAll, 0);
  EXPECT_LT(lanRule, firstCatchAll);
  EXPECT_EQ(rules[lanRule], json({{"type", "field"},
                                  {"inboundTag", {"http-proxy-in", "http-proxy-internal"}},
                                  {"outboundTag", "[proxy-2]"}}));
}

// A client of the LAN proxy names its own destination: it must never reach
// the router itself, not even through a name that resolves there or one it
// writes inside the connection. Only an inbound that listens on loopback
// alone (the router's own) is left as is.
TEST(XrayConfigLanProxy, NeverRelaysAClientToTheRouter) {
  const std::vector<std::string> wantRanges = {"0.0.0.0/8", "127.0.0.0/8",  "::/128",     "::1/128",
                                               "fe80::/10", "192.0.2.2/32", "fd00::2/128"};
  const json guards = {
      {{"type", "field"},
       {"inboundTag", {"http-proxy-in"}},
       {"domain", {"domain:localhost"}},
       {"outboundTag", "block"}},
      {{"type", "field"}, {"inboundTag", {"http-proxy-in"}}, {"ip", wantRanges}, {"outboundTag", "block"}},
  };
  struct Case {
    const char* name;
    std::optional<HttpProxy> proxy;
    bool guarded;
  } cases[] = {
      {"no LAN proxy", std::nullopt, false},
      {"every address, own port", sp::lanProxy("", 10910, ""), true},
      {"one LAN address, own exit", sp::lanProxy("10.0.0.1", 8080, "proxy-2"), true},
      {"IPv6 wildcard sharing the internal port", sp::lanProxy("::", 10810, "proxy-2"), true},
      {"loopback only", sp::lanProxy("127.0.0.1", 8080, "proxy-2"), false},
      {"IPv6 loopback only", sp::lanProxy("[::1]", 8080, ""), false},
  };
  const json sniffHttp = {{"enabled", true}, {"destOverride", {"http", "tls"}}, {"routeOnly", true}};
  const json sniffAll = {{"enabled", true}, {"destOverride", {"http", "tls", "quic"}}, {"routeOnly", true}};
  for (const auto& c : cases) {
    TempRoot root;
    Fixture f;
    f.httpProxy = c.proxy;
    Config cfg;
    const EngineDocument built = buildConfig(*root.env(), cfg, f.inputs());
    const json doc = json::parse(built.text);
    const auto& routing = doc["routing"];
    const auto& rules = routing["rules"];
    ASSERT_GE(rules.size(), 2u) << c.name;
    if (c.guarded) {
      EXPECT_EQ(routing["domainStrategy"], "IPOnDemand") << c.name;
      EXPECT_EQ(json({rules[0], rules[1]}), guards) << c.name;
      // What the refusals name is what the address watch compares.
      EXPECT_EQ(built.refusedOwnAddresses, f.ownAddresses) << c.name;
    } else {
      EXPECT_EQ(routing["domainStrategy"], "IPIfNonMatch") << c.name;
      for (const auto& r : rules) EXPECT_NE(r.value("outboundTag", ""), "block") << c.name << " " << r;
      EXPECT_EQ(built.refusedOwnAddresses, std::nullopt) << c.name;
    }
    // The guarded inbound routes on what the client asked for, never on a
    // name written inside its connection; every other inbound sniffs as
    // before.
    for (const auto& inbound : doc["inbounds"]) {
      const std::string tag = inbound["tag"];
      if (tag == "http-proxy-in" && c.guarded) {
        EXPECT_FALSE(inbound.contains("sniffing")) << c.name << " " << inbound;
      } else if (tag.starts_with("http-proxy")) {
        EXPECT_EQ(inbound.value("sniffing", json()), sniffHttp) << c.name << " " << tag;
      } else if (tag.starts_with("tproxy-in")) {
        EXPECT_EQ(inbound.value("sniffing", json()), sniffAll) << c.name << " " << tag;
      }
    }
  }
}

// Wherever the guarded inbound's client would leave direct, it leaves
// through the exit whose mark the firewall refuses toward the router: each
// rule that could send it to "direct" comes after its twin for that
// inbound, and what no rule takes follows it there when the file's first
// outbound is "direct". Every other inbound keeps the plain exit.
TEST(XrayConfigLanProxy, GuardedClientsLeaveDirectOnlyThroughTheMarkedExit) {
  const Policy directRules =
      sp::policy(7, "直连", {sp::rule("domain", "intranet.example", "direct", "cn"), sp::rule("match", "", "direct")});
  struct Case {
    const char* name;
    HttpProxy proxy;
    bool nodes;  // the fixture's nodes, or none
    bool guarded;
  } cases[] = {
      {"direct exit", sp::lanProxy("", 10910, "direct"), true, true},
      {"the rules decide", sp::lanProxy("0.0.0.0", 10910, "auto"), true, true},
      {"no node: what no rule takes leaves direct", sp::lanProxy("", 10910, ""), false, true},
      {"sharing the internal port", sp::lanProxy("0.0.0.0", 10810, "direct"), true, true},
      {"loopback only", sp::lanProxy("127.0.0.1", 8080, "direct"), true, false},
  };
  const json marked = {{"tag", "lan-direct"},
                       {"protocol", "freedom"},
                       {"settings", {{"domainStrategy", "UseIPv4"}}},
                       {"streamSettings", {{"sockopt", {{"mark", 254}}}}}};
  for (const auto& c : cases) {
    TempRoot root;
    Fixture f;
    f.httpProxy = c.proxy;
    if (!c.nodes) {
      f.nodes.clear();
      f.groups.clear();
    }
    XrayConfigInputs in = f.inputs();
    in.globalPolicy = &directRules;
    Config cfg;
    const json doc = json::parse(buildConfig(*root.env(), cfg, in).text);
    const auto& outbounds = doc["outbounds"];
    const auto& rules = doc["routing"]["rules"];
    int exits = 0;
    for (const auto& o : outbounds) exits += o["tag"] == "lan-direct";
    if (!c.guarded) {
      EXPECT_EQ(exits, 0) << c.name;
      for (const auto& r : rules) EXPECT_NE(r.value("outboundTag", ""), "lan-direct") << c.name << " " << r;
      continue;
    }
    EXPECT_EQ(exits, 1) << c.name;
    EXPECT_EQ(outbounds.back(), marked) << c.name;
    // Walked as Xray walks them for a client of that inbound, up to a rule
    // that takes all of its traffic.
    int twins = 0;
    bool settled = false;
    for (size_t i = 0; i < rules.size() && !settled; ++i) {
      const json& r = rules[i];
      const bool reaches = !r.contains("inboundTag") ||
                           std::ranges::find(r["inboundTag"], json("http-proxy-in")) != r["inboundTag"].end();
      if (!reaches) continue;
      settled = r.size() == 3 && r.contains("inboundTag");  // "type", "inboundTag" and the target
      if (r.value("outboundTag", "") != "direct") continue;
      json twin = r;
      twin["inboundTag"] = {"http-proxy-in"};
      twin["outboundTag"] = "lan-direct";
      ASSERT_GT(i, 0u) << c.name;
      EXPECT_EQ(rules[i - 1], twin) << c.name << " before " << r;
      ++twins;
    }
    EXPECT_GE(twins, 3) << c.name;  // the private ranges and names, and more
    const json catchAll = {
        {"type", "field"}, {"inboundTag", {"http-proxy-in"}}, {"network", "tcp,udp"}, {"outboundTag", "lan-direct"}};
    EXPECT_EQ(rules.back() == catchAll, !settled && outbounds[0]["tag"] == "direct") << c.name << " " << rules.back();
  }
}

TEST(XrayConfigFile, WrittenWithMode0600EvenOverAReadableFile) {
  TempRoot root;
  root.write("/etc/tandu-proxy/xray.json", "{}", 0644);
  Fixture f;
  SharedConfig cfg;
  ASSERT_TRUE(GenerateConfig(*root.env(), cfg, f.inputs()));
  struct stat st {};
  ASSERT_EQ(::stat(root.at("/etc/tandu-proxy/xray.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto text = readFile(root.at("/etc/tandu-proxy/xray.json"));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"[proxy-1]\""), std::string::npos);
  EXPECT_NE(text->back(), '\n');
}

TEST(XrayConfigFile, CreatesMissingDirectoriesOfTheConfiguredPath) {
  TempRoot root;
  Fixture f;
  SharedConfig cfg;
  cfg.update([&](Config& w) { w.xray.configPath = "/opt/tandu/conf/xray.json"; });
  XrayLogCapture log;
  ASSERT_TRUE(GenerateConfig(*root.env(), cfg, f.inputs()));
  EXPECT_TRUE(fileExists(root.at("/opt/tandu/conf/xray.json")));
  EXPECT_TRUE(log.contains("[Xray] 配置已生成: /opt/tandu/conf/xray.json (使用 1/2 节点, 0规则, 1设备组)"));
}

TEST(XrayConfigFile, Failures) {
  {  // A file where the directory should be.
    TempRoot root;
    root.write("/etc/tandu-proxy", "not a directory");
    Fixture f;
    SharedConfig cfg;
    auto st = GenerateConfig(*root.env(), cfg, f.inputs());
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("/etc/tandu-proxy"), std::string::npos) << st.error().message();
  }
  {  // A directory where the file should be: the write fails.
    TempRoot root;
    (void)makeDirs(root.at("/etc/tandu-proxy/xray.json"));
    Fixture f;
    SharedConfig cfg;
    XrayLogCapture log;
    auto st = GenerateConfig(*root.env(), cfg, f.inputs());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("写入配置失败: ")) << st.error().message();
    EXPECT_FALSE(log.contains("配置已生成"));
  }
}

TEST(XrayConfigFile, DnsInboundUsesTheMovedPort) {
  // A held port whose next neighbour is free: ports are handed out at
  // random, and on a busy machine the neighbour may be taken.
  int fd = -1, held = 0;
  for (int attempt = 0; attempt < 20 && fd < 0; ++attempt) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    held = ntohs(a.sin_port);
    if (held >= 65535 || !udpPortFree(held + 1)) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) GTEST_SKIP() << "no held port with a free neighbour found";
  TempRoot root;
  Fixture f;
  SharedConfig cfg;
  cfg.update([&](Config& w) { w.xray.dnsPort = held; });
  ASSERT_TRUE(GenerateConfig(*root.env(), cfg, f.inputs()));
  ::close(fd);
  EXPECT_EQ(cfg.get()->xray.dnsPort, held + 1);
  auto doc = json::parse(*readFile(root.at("/etc/tandu-proxy/xray.json")));
  EXPECT_EQ(doc["inbounds"][2]["tag"], "dns-in");
  EXPECT_EQ(doc["inbounds"][2]["port"], held + 1);
}

// A large document goes to its file as it is built: the sink never gets
// much more than a chunk at a time. Every link is read twice (what the
// file's head needs, then its outbound), and its notices are logged once.
TEST(XrayConfigDocument, WrittenInPiecesAndLoggedOnce) {
  TempRoot root;
  XrayLogCapture log;
  std::vector<ProxyNode> nodes;
  std::vector<int32_t> ids;
  for (int32_t i = 1; i <= 3000; ++i) {
    ProxyNode n = sp::node(i, sp::kVLESS);
    n.link = i % 600 == 0
                 ? "socks5://u:p@s" + std::to_string(i) + ".example.com:1080"
                 : "vless://b831381d-6324-4d53-ad4f-8cda48b30811@n" + std::to_string(i) + ".example.com:443?type=tcp";
    nodes.push_back(std::move(n));
    ids.push_back(i);
  }
  const std::vector<NodeGroup> nodeGroups = {sp::nodeGroup(1, "leastLoad", ids)};
  const std::vector<DeviceGroup> groups = {sp::allDevices(1, "", 0, 1)};
  const PolicyMap policies;
  const std::optional<HttpProxy> noLan;
  Config cfg;
  testing::CollectedPieces got;
  auto doc = writeConfigDocument(*root.env(), cfg, {nodes, nullptr, groups, policies, nodeGroups, noLan}, got.sink());
  const std::string& text = got.text;
  EXPECT_EQ(doc.usedNodes, 3000);
  EXPECT_GT(text.size(), size_t{1} << 20);
  EXPECT_GT(got.pieces, 10u);
  EXPECT_LT(got.largest, size_t{68} * 1024);
  const json parsed = json::parse(text);
  EXPECT_EQ(parsed["outbounds"].size(), 3003u);
  size_t serverNames = 0;
  for (const auto& r : parsed["routing"]["rules"]) {
    if (r.contains("domain")) serverNames = std::max(serverNames, r["domain"].size());
  }
  EXPECT_EQ(serverNames, 3000u);
  EXPECT_EQ(parsed["observatory"]["subjectSelector"].size(), 3000u);
  EXPECT_EQ(log.matching("[Xray] SOCKS5 节点").size(), 5u);
}

}  // namespace
}  // namespace korb
