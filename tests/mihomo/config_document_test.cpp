#include "mihomo/config_document.h"

#include <gtest/gtest.h>

#include "core/policy/builtin_policies.h"
#include "support/captured_log.h"
#include "support/collected_pieces.h"
#include "support/mihomo_check.h"
#include "support/scenario_records.h"
#include "support/test_support.h"

namespace korb::mihomo {
namespace {

using nlohmann::json;
using namespace testing::scenario_parts;

json listener(const char* name, const char* type, const char* listen, int port, const char* proxy = "") {
  json l = {{"name", name}, {"type", type}, {"listen", listen}, {"port", port}};
  if (*proxy) l["proxy"] = proxy;
  return l;
}

TEST(MihomoConfigDocument, Listeners) {
  const json internal = listener("internal-mixed", "mixed", "127.0.0.1", 10810);
  HttpProxy off = lanProxy("", 8080, "");
  off.enabled = false;
  struct Case {
    const char* name;
    std::optional<HttpProxy> lan;
    json want;
  } cases[] = {
      {"no LAN proxy", std::nullopt, {internal}},
      {"LAN proxy off", off, {internal}},
      {"LAN proxy on port 0", lanProxy("", 0, ""), {internal}},
      // A listener other hosts reach leaves its exit to the rules, which
      // first keep its clients off the router.
      {"mixed port, every address", lanProxy("", 10810, ""), {listener("lan-mixed", "mixed", "0.0.0.0", 10810)}},
      {"mixed port, loopback",
       lanProxy("127.0.0.1", 10810, ""),
       {listener("lan-mixed", "mixed", "127.0.0.1", 10810, "T")}},
      // The LAN address alone would leave the service's own requests without
      // a proxy on loopback.
      {"mixed port, one LAN address",
       lanProxy(" 192.168.1.1 ", 10810, ""),
       {listener("lan-mixed", "mixed", "192.168.1.1", 10810), internal}},
      {"own port", lanProxy(" 192.168.1.1 ", 8080, ""), {internal, listener("lan-http", "http", "192.168.1.1", 8080)}},
      {"own port, loopback",
       lanProxy("127.0.0.1", 8080, ""),
       {internal, listener("lan-http", "http", "127.0.0.1", 8080, "T")}},
  };
  Config cfg;
  for (const auto& c : cases) EXPECT_EQ(buildListeners(cfg, c.lan, "T"), c.want) << c.name;
  EXPECT_EQ(buildListeners(cfg, lanProxy("", 8080, ""), ""),
            json({internal, listener("lan-http", "http", "0.0.0.0", 8080)}));
}

std::vector<std::string> namesIn(const json& proxies) {
  std::vector<std::string> out;
  for (const auto& p : proxies)
    out.push_back(p["name"].get<std::string>() +
                  (p.contains("dialer-proxy") ? "<" + p["dialer-proxy"].get<std::string>() : ""));
  return out;
}

TEST(MihomoConfigDocument, ProxiesInChainOrder) {
  using Names = std::vector<std::string>;
  ProxyNode dupe = node(6, kSS);
  dupe.outboundTag = "proxy-5";
  ProxyNode untagged = node(7, kSS);
  untagged.outboundTag = "";
  struct Case {
    const char* name;
    std::vector<ProxyNode> used;
    Names want;    // name<hop
    Names unused;  // tags the file must not define
  } cases[] = {
      {"hop first", {node(1, kVMess, true, 2), node(2, kTrojan)}, {"proxy-2", "proxy-1<proxy-2"}, {}},
      {"disabled hop: no dialer-proxy",
       {node(1, kVMess, true, 2), node(2, kTrojan, false, 0, false)},
       {"proxy-1", "proxy-2"},
       {}},
      {"hop not in use: no dialer-proxy", {node(1, kVMess, true, 9)}, {"proxy-1"}, {}},
      {"two hops",
       {node(1, kVMess, true, 2), node(2, kTrojan, false, 3), node(3, kSS)},
       {"proxy-3", "proxy-2<proxy-3", "proxy-1<proxy-2"},
       {}},
      // Without its hop the node would reach its server directly.
      {"hop without entry",
       {node(1, kVMess, true, 2), node(2, kBroken), node(3, kSS, false, 1)},
       {},
       {"proxy-1", "proxy-2", "proxy-3"}},
      {"stored cycle",
       {node(1, kVMess, true, 2), node(2, kTrojan, false, 1), node(3, kSS)},
       {"proxy-3"},
       {"proxy-1", "proxy-2"}},
      {"tag twice", {node(5, kVMess), dupe, untagged}, {"proxy-5"}, {}},
  };
  for (const auto& c : cases) {
    testing::CapturedLog log;
    ProxyNames names;
    EXPECT_EQ(namesIn(buildProxyList(c.used, names)), c.want) << c.name;
    for (const auto& tag : c.unused) EXPECT_FALSE(names.has(tag)) << c.name << " " << tag;
  }
  testing::CapturedLog log;
  ProxyNames names;
  buildProxyList({node(1, kVMess, true, 2), node(2, kBroken)}, names);
  EXPECT_TRUE(log.contains("[Mihomo] 节点 node-1 (proxy-1) 无法使用: 前置节点 proxy-2 不可用"));
  EXPECT_EQ(names.whyMissing("proxy-1"), "前置节点 proxy-2 不可用");
  EXPECT_EQ(names.whyMissing("proxy-2"), "链接无法解析");
}

// The top-level lines of a document: key to what follows "key: ".
std::vector<std::pair<std::string, std::string>> topLevel(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (!line.empty() && line[0] != ' ') {
      const size_t colon = line.find(": ");
      out.emplace_back(line.substr(0, colon), colon == std::string::npos ? "" : line.substr(colon + 2));
    }
    at = end + 1;
  }
  return out;
}

// A large document goes to its file as it is built, in pieces of about a
// chunk; every link is read twice and its notices are logged once.
TEST(MihomoConfigDocument, WrittenInPiecesAndLoggedOnce) {
  testing::TempRoot root;
  testing::CapturedLog log;
  std::vector<ProxyNode> nodes;
  std::vector<int32_t> ids;
  for (int32_t i = 1; i <= 3000; ++i) {
    ProxyNode n = node(i, kVLESS);
    n.link = "vless://b831381d-6324-4d53-ad4f-8cda48b30811@n" + std::to_string(i) + ".example.com:443?type=tcp";
    // Five nodes repeat an earlier tag: skipped, and said once each.
    if (i % 600 == 0) n.outboundTag = "proxy-1";
    nodes.push_back(std::move(n));
    ids.push_back(i);
  }
  std::vector<NodeGroup> nodeGroups;
  for (int32_t g = 0; g < 10; ++g) {
    nodeGroups.push_back(
        nodeGroup(g + 1, "leastLoad", std::vector<int32_t>(ids.begin() + g * 300, ids.begin() + g * 300 + 300)));
  }
  const std::vector<DeviceGroup> groups = {allDevices(1, "", 0, 1)};
  const PolicyMap policies;
  const std::optional<HttpProxy> noLan;
  Config cfg;
  testing::CollectedPieces got;
  auto doc = writeConfigDocument(*root.env(), cfg, {nodes, nullptr, groups, policies, nodeGroups, noLan}, got.sink());
  const std::string& text = got.text;
  EXPECT_EQ(doc.usedNodes, 2995);  // the five whose tag repeats are not in the file
  EXPECT_GT(text.size(), size_t{800} * 1024);
  EXPECT_GT(got.pieces, 10u);
  EXPECT_LT(got.largest, size_t{72} * 1024);
  EXPECT_NE(text.find("\n  - name: proxy-2999\n"), std::string::npos);
  EXPECT_EQ(text.find("\n  - name: proxy-3000\n"), std::string::npos);
  EXPECT_NE(text.find("\n    n3000.example.com: \n"), std::string::npos);
  EXPECT_NE(text.find("\n  - \"DOMAIN,n3000.example.com,DIRECT\"\n"), std::string::npos);
  EXPECT_EQ(log.matching("与其他节点标签重复").size(), 5u);
}

TEST(MihomoConfigDocument, TopLevel) {
  testing::TempRoot root;
  Config cfg;
  cfg.proxyEngine = "clash";
  cfg.clash.tproxyPort = 12400;
  cfg.xray.tproxyPort = 13000;
  const std::vector<ProxyNode> nodes;
  const Policy global = *BuiltInPolicy(1);
  const std::vector<DeviceGroup> groups;
  const PolicyMap policies;
  const std::vector<NodeGroup> nodeGroups;
  const std::optional<HttpProxy> httpProxy;
  MihomoInputs in{nodes, &global, groups, policies, nodeGroups, httpProxy};
  const std::string text = buildConfig(*root.env(), cfg, in).text;

  std::vector<std::string> keys;
  std::map<std::string, std::string> values;
  for (const auto& [k, v] : topLevel(text)) {
    keys.push_back(k);
    values[k] = v;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"allow-lan",
                                            "bind-address",
                                            "disable-keep-alive",
                                            "dns",
                                            "external-controller",
                                            "find-process-mode",
                                            "geo-auto-update",
                                            "geo-update-interval",
                                            "geodata-loader",
                                            "geodata-mode",
                                            "geosite-matcher",
                                            "geox-url",
                                            "ipv6",
                                            "keep-alive-idle",
                                            "keep-alive-interval",
                                            "listeners",
                                            "log-level",
                                            "mode",
                                            "proxies",
                                            "redir-port",
                                            "routing-mark",
                                            "rules",
                                            "secret",
                                            "sniffer",
                                            "tcp-concurrent",
                                            "tproxy-port",
                                            "unified-delay"}));
  EXPECT_EQ(values["redir-port"], "12400");
  EXPECT_EQ(values["tproxy-port"], "12401");
  EXPECT_EQ(values["secret"], "\"\"");
  EXPECT_EQ(values["proxies"], "[]");
  EXPECT_NE(text.find("  - \"MATCH,REJECT\"\nsecret: "), std::string::npos) << text;

  // The UDP port follows the engine the firewall is set up for.
  cfg.proxyEngine = "xray";
  EXPECT_TRUE(buildConfig(*root.env(), cfg, in).text.find("\ntproxy-port: 13001\n") != std::string::npos);
}

// What the refusals of a listener other hosts reach name is what the
// address watch compares with the router's addresses; a listener on
// loopback refuses nothing.
TEST(MihomoConfigDocument, ReportsTheOwnAddressesItRefuses) {
  testing::TempRoot root;
  Config cfg;
  const std::vector<ProxyNode> nodes;
  const std::vector<DeviceGroup> groups;
  const PolicyMap policies;
  const std::vector<NodeGroup> nodeGroups;
  const std::optional<HttpProxy> every = lanProxy("", 8080, "DIRECT");
  const std::optional<HttpProxy> loopback = lanProxy("127.0.0.1", 8080, "DIRECT");
  const std::optional<HttpProxy> none;
  const std::vector<std::string> own = {"192.0.2.2", "fd00::2"};
  auto refused = [&](const std::optional<HttpProxy>& lan) {
    return buildConfig(*root.env(), cfg,
                       {.nodes = nodes,
                        .globalPolicy = nullptr,
                        .groups = groups,
                        .policies = policies,
                        .nodeGroups = nodeGroups,
                        .httpProxy = lan,
                        .ownAddresses = &own})
        .refusedOwnAddresses;
  };
  EXPECT_EQ(refused(every), own);
  EXPECT_EQ(refused(loopback), std::nullopt);
  EXPECT_EQ(refused(none), std::nullopt);
}

// A listener other hosts reach goes direct through an entry of its own,
// marked for the firewall, never through DIRECT (the engine's bypass mark,
// which reaches the router). The file stays one the engine takes.
TEST(MihomoConfigDocument, GuardedListenerGoesDirectThroughTheMarkedEntry) {
  struct Case {
    const char* name;
    HttpProxy lan;
    std::vector<std::string> nodeTags;
    std::string entry;         // the marked entry's name; empty: none
    std::string listenerRule;  // the listener's exit rule; empty: none
  } cases[] = {
      {"every address, direct",
       lanProxy("", 10910, "direct"),
       {"proxy-1"},
       "lan-direct",
       "IN-NAME,lan-http,lan-direct"},
      {"mixed port, direct",
       lanProxy("0.0.0.0", 10810, "DIRECT"),
       {"proxy-1"},
       "lan-direct",
       "IN-NAME,lan-mixed,lan-direct"},
      {"a node carries the name",
       lanProxy("", 10910, "direct"),
       {"lan-direct", "proxy-2"},
       "lan-direct-2",
       "IN-NAME,lan-http,lan-direct-2"},
      {"a node's exit", lanProxy("", 10910, "proxy-1"), {"proxy-1"}, "", "IN-NAME,lan-http,proxy-1"},
      {"loopback only: its own exit, as before", lanProxy("127.0.0.1", 8080, "direct"), {"proxy-1"}, "", ""},
  };
  testing::TempRoot root;
  Config cfg;
  const std::vector<DeviceGroup> groups;
  const PolicyMap policies;
  const std::vector<NodeGroup> nodeGroups;
  std::vector<std::string> texts;
  for (const auto& c : cases) {
    std::vector<ProxyNode> nodes;
    for (size_t i = 0; i < c.nodeTags.size(); ++i) {
      ProxyNode n = node(static_cast<int32_t>(i + 1), kVMess, i == 0);
      n.outboundTag = c.nodeTags[i];
      nodes.push_back(std::move(n));
    }
    const std::optional<HttpProxy> lan = c.lan;
    const std::string text = buildConfig(*root.env(), cfg, {nodes, nullptr, groups, policies, nodeGroups, lan}).text;
    texts.push_back(text);
    auto loaded = testing::loadYAMLTwice(text);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    const json& doc = loaded->yaml12;
    std::vector<json> direct;
    for (const auto& p : doc["proxies"]) {
      if (p["type"] == "direct") direct.push_back(p);
    }
    if (c.entry.empty()) {
      EXPECT_TRUE(direct.empty()) << c.name;
    } else {
      EXPECT_EQ(direct, std::vector<json>{json({{"name", c.entry}, {"type", "direct"}, {"routing-mark", 254}})})
          << c.name;
    }
    std::vector<std::string> listenerRules;
    for (const auto& r : doc["rules"]) {
      const std::string rule = r.get<std::string>();
      if (rule.starts_with("IN-NAME,")) listenerRules.push_back(rule);
    }
    EXPECT_EQ(listenerRules,
              c.listenerRule.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.listenerRule})
        << c.name;
  }
  auto problems = testing::mihomoDocumentProblems(texts);
  ASSERT_TRUE(problems.has_value()) << problems.error().message();
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_TRUE((*problems)[i].empty()) << cases[i].name << ": " << (*problems)[i].front();
  }
}

}  // namespace
}  // namespace korb::mihomo
