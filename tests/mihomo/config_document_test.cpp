#include "mihomo/config_document.h"

#include <gtest/gtest.h>

#include "core/policy/builtin_policies.h"
#include "support/captured_log.h"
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
      {"mixed port, every address", lanProxy("", 10810, ""), {listener("lan-mixed", "mixed", "0.0.0.0", 10810, "T")}},
      {"mixed port, loopback",
       lanProxy("127.0.0.1", 10810, ""),
       {listener("lan-mixed", "mixed", "127.0.0.1", 10810, "T")}},
      // The LAN address alone would leave the service's own requests without
      // a proxy on loopback.
      {"mixed port, one LAN address",
       lanProxy(" 192.168.1.1 ", 10810, ""),
       {listener("lan-mixed", "mixed", "192.168.1.1", 10810, "T"), internal}},
      {"own port",
       lanProxy(" 192.168.1.1 ", 8080, ""),
       {internal, listener("lan-http", "http", "192.168.1.1", 8080, "T")}},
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
  json doc = buildConfig(*root.env(), cfg, in).tree;

  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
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
  EXPECT_EQ(doc["redir-port"], 12400);
  EXPECT_EQ(doc["tproxy-port"], 12401);
  EXPECT_EQ(doc["secret"], "");
  EXPECT_EQ(doc["proxies"], json::array());
  EXPECT_EQ(doc["rules"].back(), "MATCH,REJECT");

  // The UDP port follows the engine the firewall is set up for.
  cfg.proxyEngine = "xray";
  EXPECT_EQ(buildConfig(*root.env(), cfg, in).tree["tproxy-port"], 13001);
}

}  // namespace
}  // namespace korb::mihomo
