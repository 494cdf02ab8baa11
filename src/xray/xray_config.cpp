#include "xray/xray_config.h"

#include <string>
#include <unordered_map>

#include "base/files.h"
#include "base/json_text.h"
#include "base/strf.h"
#include "core/engine/engine_config_file.h"
#include "core/engine/internal_proxy.h"
#include "core/policy/chain_proxy.h"
#include "core/policy/dns_policy.h"
#include "core/policy/used_nodes.h"
#include "core/system/logger.h"
#include "core/system/system_dns.h"
#include "xray/dns_port.h"
#include "xray/xray_balancers.h"
#include "xray/xray_dns.h"
#include "xray/xray_exits.h"
#include "xray/xray_outbound_check.h"
#include "xray/xray_outbounds.h"
#include "xray/xray_routing.h"

namespace korb {

namespace {

using nlohmann::json;

// The firewall lets packets with this mark pass instead of sending them back
// into the engine.
constexpr int kBypassMark = 255;

json sniffing(bool withQUIC) {
  json protocols = {"http", "tls"};
  if (withQUIC) protocols.push_back("quic");
  return {{"enabled", true}, {"destOverride", std::move(protocols)}, {"routeOnly", true}};
}

json fixedInbounds(const Config& cfg) {
  const int32_t tproxy = cfg.xray.tproxyPort;
  return json::array({
      {{"tag", "tproxy-in"},
       {"port", tproxy},
       {"protocol", "dokodemo-door"},
       {"settings", {{"network", "tcp"}, {"followRedirect", true}}},
       {"sniffing", sniffing(true)},
       {"streamSettings", {{"sockopt", {{"tproxy", "redirect"}}}}}},
      {{"tag", "tproxy-in-udp"},
       {"port", tproxy + 1},
       {"protocol", "dokodemo-door"},
       {"settings", {{"network", "udp"}, {"followRedirect", true}}},
       {"sniffing", sniffing(true)},
       {"streamSettings", {{"sockopt", {{"tproxy", "tproxy"}}}}}},
      {{"tag", "dns-in"},
       {"port", cfg.xray.dnsPort},
       {"protocol", "dokodemo-door"},
       {"settings", {{"address", "8.8.8.8"}, {"port", 53}, {"network", "tcp,udp"}}}},
      {{"tag", "api-in"},
       {"port", kXrayStatsPort},
       {"listen", "127.0.0.1"},
       {"protocol", "dokodemo-door"},
       {"settings", {{"address", "127.0.0.1"}}}},
  });
}

json httpInbound(const std::string& tag, const std::string& listen, int32_t port) {
  return {{"tag", tag},
          {"port", port},
          {"listen", listen},
          {"protocol", "http"},
          {"settings", {{"allowTransparent", false}}},
          {"sniffing", sniffing(false)}};
}

bool muxProtocol(const json& protocol) {
  if (!protocol.is_string()) return false;
  const auto& p = protocol.get_ref<const std::string&>();
  return p == "socks" || p == "vless" || p == "vmess" || p == "trojan" || p == "shadowsocks";
}

// The outbounds of the nodes, chain targets before the nodes that use them,
// under their engine tags; which nodes have one is recorded in written.
json nodeOutbounds(const std::vector<ProxyNode>& used, XrayNodeOutbounds& written) {
  auto ordered = orderedNodesWithChain(used);
  std::unordered_map<int32_t, const ProxyNode*> firstByID;
  firstByID.reserve(ordered.size());
  for (const auto& n : ordered) firstByID.emplace(n.id, &n);

  // Every link first, so that a node whose hop comes later (a stored cycle)
  // still knows whether the hop has an outbound.
  std::vector<std::optional<json>> parsed;
  parsed.reserve(ordered.size());
  for (const auto& node : ordered) {
    auto ob = usableOutbound(node);
    if (ob) {
      written.written(node.outboundTag);
      parsed.emplace_back(std::move(*ob));
    } else {
      written.refused(node.outboundTag, ob.error().message());
      parsed.emplace_back(std::nullopt);
    }
  }

  json out = json::array();
  for (size_t i = 0; i < ordered.size(); ++i) {
    const ProxyNode& node = ordered[i];
    if (!parsed[i]) continue;
    json& ob = *parsed[i];
    ob["tag"] = xrayEngineTag(node.outboundTag);
    if (node.chainProxyId != 0) {
      auto it = firstByID.find(node.chainProxyId);
      if (it != firstByID.end() && it->second->enabled && !it->second->outboundTag.empty()) {
        const std::string& hop = it->second->outboundTag;
        // Without its hop the node would dial its server directly: the
        // chain the user set up is a condition of using it.
        if (!written.has(hop)) {
          std::string reason = strf("前置节点 %s 不可用", hop);
          KLOG("[Xray] 节点 %s (%s) 无法使用: %s", node.name, node.outboundTag, reason);
          written.withdrawn(node.outboundTag, std::move(reason));
          continue;
        }
        ob["proxySettings"] = {{"tag", xrayEngineTag(hop)}, {"transportLayer", true}};
      }
    }
    json& stream = ob["streamSettings"];
    if (!stream.is_object()) stream = json::object();
    json& sockopt = stream["sockopt"];
    if (!sockopt.is_object()) sockopt = json::object();
    sockopt["mark"] = kBypassMark;
    sockopt["domainStrategy"] = "UseIPv4";
    sockopt["tcpFastOpen"] = true;
    if (muxProtocol(ob["protocol"])) {
      ob["mux"] = {{"enabled", true}, {"concurrency", -1}, {"xudpConcurrency", 8}, {"xudpProxyUDP443", "skip"}};
    }
    out.push_back(std::move(ob));
  }
  return out;
}

// Where the LAN HTTP proxy listens, and which HTTP inbounds its rule covers.
struct LanProxyPlan {
  std::string listen;
  int32_t port = 0;
  bool sharesInternal = false;  // the loopback inbound itself becomes the LAN one
  std::vector<std::string> inboundTags;
};

// A listener on these addresses also answers on 127.0.0.1, where the
// readiness check and the downloads expect the internal proxy.
bool coversLoopback(const std::string& listen) {
  return listen == "0.0.0.0" || listen == "127.0.0.1" || listen == "::" || listen == "[::]";
}

std::optional<LanProxyPlan> planLanProxy(const std::optional<HttpProxy>& proxy) {
  if (!proxy || !proxy->enabled || proxy->port <= 0) return std::nullopt;
  LanProxyPlan plan;
  plan.listen = proxy->listenAddr.empty() ? "0.0.0.0" : proxy->listenAddr;
  plan.port = proxy->port;
  plan.sharesInternal = proxy->port == kInternalProxyPort && coversLoopback(plan.listen);
  plan.inboundTags = plan.sharesInternal ? std::vector<std::string>{"http-proxy-in"}
                                         : std::vector<std::string>{"http-proxy-in", "http-proxy-internal"};
  return plan;
}

}  // namespace

XrayDocument buildConfig(const Env& env, const Config& cfg, const XrayConfigInputs& in) {
  auto used = filterUsedNodesForConfig(in.nodes, in.groups, in.nodeGroups, in.httpProxy);
  auto serverDomains = extractServerDomainsFromNodes(used);
  auto scope = dnsPolicyScope(in.globalPolicy, in.groups, in.policies);

  auto systemDNS = getSystemDNS(env);
  json dns = buildDnsSection(scope, serverDomains, systemDNS);

  json inbounds = fixedInbounds(cfg);

  XrayNodeOutbounds written;
  json outbounds = nodeOutbounds(used, written);
  json direct = {{"tag", "direct"},
                 {"protocol", "freedom"},
                 {"settings", {{"domainStrategy", "UseIPv4"}}},
                 {"streamSettings", {{"sockopt", {{"mark", kBypassMark}}}}}};
  json block = {{"tag", "block"}, {"protocol", "blackhole"}, {"settings", json::object()}};
  // The engine sends what no rule matches through the first outbound. With
  // no node outbound that would be "direct", and traffic the policies mean
  // for the proxy would leave unproxied: refuse it instead.
  if (outbounds.empty() && scope.unmatched) {
    outbounds.push_back(std::move(block));
    outbounds.push_back(std::move(direct));
  } else {
    outbounds.push_back(std::move(direct));
    outbounds.push_back(std::move(block));
  }
  json dnsOut = {{"tag", "dns-out"}, {"protocol", "dns"}, {"streamSettings", {{"sockopt", {{"mark", kBypassMark}}}}}};
  if (scope.unmatched) dnsOut["settings"] = {{"nonIPQuery", "reject"}};
  outbounds.push_back(std::move(dnsOut));

  LostExits lost("[Xray]");
  const DefaultExit defaultExit = chooseDefaultExit(used, written, lost);
  const NodeGroupExits nodeGroupExits(in.nodeGroups, in.nodes, written);
  const XrayExitResolver exits{
      .nodeGroups = nodeGroupExits, .outbounds = written, .defaultExit = defaultExit, .lost = &lost};
  auto lan = planLanProxy(in.httpProxy);
  std::optional<json> lanRule;
  if (lan) lanRule = httpProxyRule(in.httpProxy ? &*in.httpProxy : nullptr, lan->inboundTags, exits);

  auto balancers = buildBalancers(in.nodeGroups, in.nodes, written);
  json routing = buildRoutingSection(
      XrayRoutingInputs{
          .groups = in.groups,
          .policies = in.policies,
          .globalPolicy = in.globalPolicy,
          .exits = exits,
          .serverDomains = serverDomains,
          .scope = scope,
          .systemDNS = systemDNS,
          .httpProxyRule = lanRule,
      },
      std::move(balancers.balancers));

  json doc = {
      {"api", {{"services", {"StatsService"}}, {"tag", "api"}}},
      {"dns", std::move(dns)},
      {"inbounds", std::move(inbounds)},
      {"outbounds", std::move(outbounds)},
      {"policy", {{"system", {{"statsOutboundDownlink", true}, {"statsOutboundUplink", true}}}}},
      {"routing", std::move(routing)},
      {"stats", json::object()},
  };
  if (balancers.observatory) doc["observatory"] = std::move(*balancers.observatory);

  json& httpInbounds = doc["inbounds"];
  httpInbounds.push_back(httpInbound("http-proxy-internal", "127.0.0.1", kInternalProxyPort));
  KLOG("[Xray] 内部 HTTP 代理: 127.0.0.1:%d（系统下载用）", kInternalProxyPort);

  if (lan) {
    if (lan->sharesInternal) {
      for (auto& inbound : httpInbounds) {
        if (inbound["tag"] == "http-proxy-internal") {
          inbound["listen"] = lan->listen;
          inbound["tag"] = "http-proxy-in";
          break;
        }
      }
    } else {
      httpInbounds.push_back(httpInbound("http-proxy-in", lan->listen, lan->port));
    }
    const auto& tag = in.httpProxy->outboundTag;
    if (!tag.empty() && tag != "auto") {
      KLOG("[Xray] 内网 HTTP 代理: %s:%d → %s", lan->listen, lan->port, tag);
    } else {
      KLOG("[Xray] 内网 HTTP 代理: %s:%d (共用全局出口)", lan->listen, lan->port);
    }
  }
  return XrayDocument{std::move(doc), static_cast<int>(used.size()), lost.entries()};
}

Status GenerateConfig(const Env& env, Config& cfg, const XrayConfigInputs& in, std::vector<std::string>* lostExitsOut) {
  resolveDNSPort(cfg);
  auto written = writeEngineConfig(
      buildConfig(env, cfg, in), [](const json& tree) { return jsonf::dump(tree); }, env.fixed(cfg.xray.configPath),
      "写入配置失败");
  if (!written) return fail(written.error());
  auto& [usedNodes, lostExits] = *written;
  std::string summary =
      strf("[Xray] 配置已生成: %s (使用 %d/%d 节点, %d规则, %d设备组)", cfg.xray.configPath, usedNodes,
           static_cast<int>(in.nodes.size()), in.globalPolicy ? static_cast<int>(in.globalPolicy->rules.size()) : 0,
           static_cast<int>(in.groups.size()));
  // Whoever reads only this line must still learn that traffic does not go
  // where it was sent.
  if (!lostExits.empty()) summary += "，" + lostExitsText(lostExits);
  KLOG("%s", summary);
  if (lostExitsOut) *lostExitsOut = std::move(lostExits);
  return {};
}

}  // namespace korb
