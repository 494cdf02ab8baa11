#include "xray/xray_config.h"

#include <string>

#include "base/files.h"
#include "base/json_text.h"
#include "base/strf.h"
#include "core/engine/engine_config_file.h"
#include "core/engine/internal_proxy.h"
#include "core/engine/socket_marks.h"
#include "core/policy/dns_policy.h"
#include "core/policy/used_nodes.h"
#include "core/system/logger.h"
#include "core/system/own_addresses.h"
#include "core/system/system_dns.h"
#include "xray/dns_port.h"
#include "xray/xray_balancers.h"
#include "xray/xray_dns.h"
#include "xray/xray_exits.h"
#include "xray/xray_node_outbounds.h"
#include "xray/xray_routing.h"

namespace korb {

namespace {

using nlohmann::json;

// The firewall lets packets with this mark pass instead of sending them back
// into the engine.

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

// The inbound other hosts reach does not sniff. Sniffing for routing only
// hands the rules the name the client wrote inside its connection (the last
// Host line, a TLS server name) while freedom still dials the address the
// client asked the proxy for: a client would ask for the router, write
// another host's name, and the refusals of the router's addresses would
// judge that name instead. A proxy's client names its destination anyway,
// so the rules lose nothing they need.
json guardedHttpInbound(json inbound) {
  inbound.erase("sniffing");
  return inbound;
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

EngineDocument writeConfigDocument(const Env& env, const Config& cfg, const XrayConfigInputs& in,
                                   const DocumentSink& sink) {
  const NodePlaces used = usedNodePlaces(in.nodes, in.groups, in.nodeGroups, in.httpProxy);
  const auto scope = dnsPolicyScope(in.globalPolicy, in.groups, in.policies);
  const auto systemDNS = getSystemDNS(env);
  const XrayNodeOutboundList nodeOutbounds(in.nodes, used, kHeldEntriesBudget, in.leftOut);
  const XrayNodeOutbounds& written = nodeOutbounds.outbounds();

  LostExits lost("[Xray]");
  const DefaultExit defaultExit = chooseDefaultExit(in.nodes, used, written, lost);
  const NodeGroupExits nodeGroupExits(in.nodeGroups, in.nodes, written);
  const XrayExitResolver exits{
      .nodeGroups = nodeGroupExits, .outbounds = written, .defaultExit = defaultExit, .lost = &lost};
  auto lan = planLanProxy(in.httpProxy);
  std::optional<json> lanRule;
  if (lan) lanRule = httpProxyRule(in.httpProxy ? &*in.httpProxy : nullptr, lan->inboundTags, exits);
  const XrayBalancerSet balancers(in.nodeGroups, in.nodes, written);
  // The LAN's inbound takes clients from other hosts unless it listens on
  // loopback only, where it is the router's own proxy.
  const bool guarded = lan && !listensOnLoopbackOnly(lan->listen);
  std::vector<std::string> relayGuarded;
  std::optional<std::vector<std::string>> refusedOwn;
  if (guarded) {
    relayGuarded.push_back("http-proxy-in");
    refusedOwn = in.ownAddresses ? *in.ownAddresses : listOwnAddresses();
  }

  jsonf::TextWriter w;
  w.drainTo(sink);
  w.beginObject();
  w.key("api");
  w.value(json{{"services", {"StatsService"}}, {"tag", "api"}});
  w.key("dns");
  writeDnsSection(w, scope, nodeOutbounds.serverDomains(), systemDNS);

  w.key("inbounds");
  w.beginArray();
  for (const auto& inbound : fixedInbounds(cfg)) w.value(inbound);
  json internal = httpInbound("http-proxy-internal", "127.0.0.1", kInternalProxyPort);
  if (lan && lan->sharesInternal) {
    internal["listen"] = lan->listen;
    internal["tag"] = "http-proxy-in";
    if (guarded) internal = guardedHttpInbound(std::move(internal));
  }
  w.value(internal);
  if (lan && !lan->sharesInternal) {
    json inbound = httpInbound("http-proxy-in", lan->listen, lan->port);
    w.value(guarded ? guardedHttpInbound(std::move(inbound)) : inbound);
  }
  w.endArray();

  if (balancers.observed()) {
    w.key("observatory");
    balancers.writeObservatory(w);
  }

  json direct = {{"tag", "direct"},
                 {"protocol", "freedom"},
                 {"settings", {{"domainStrategy", "UseIPv4"}}},
                 {"streamSettings", {{"sockopt", {{"mark", kBypassMark}}}}}};
  json block = {{"tag", "block"}, {"protocol", "blackhole"}, {"settings", json::object()}};
  json dnsOut = {{"tag", "dns-out"}, {"protocol", "dns"}, {"streamSettings", {{"sockopt", {{"mark", kBypassMark}}}}}};
  if (scope.unmatched) dnsOut["settings"] = {{"nonIPQuery", "reject"}};
  w.key("outbounds");
  w.beginArray();
  // The engine sends what no rule matches through the first outbound. With
  // no node outbound that would be "direct", and traffic the policies mean
  // for the proxy would leave unproxied: refuse it instead.
  if (nodeOutbounds.empty() && scope.unmatched) {
    w.value(block);
    w.value(direct);
  } else {
    nodeOutbounds.write(w);
    w.value(direct);
    w.value(block);
  }
  w.value(dnsOut);
  // The LAN HTTP proxy's direct exit: its mark is refused toward the
  // router itself by the firewall.
  if (guarded) {
    w.value(json{{"tag", kLanDirectTag},
                 {"protocol", "freedom"},
                 {"settings", {{"domainStrategy", "UseIPv4"}}},
                 {"streamSettings", {{"sockopt", {{"mark", kLanRelayMark}}}}}});
  }
  w.endArray();

  w.key("policy");
  w.value(json{{"system", {{"statsOutboundDownlink", true}, {"statsOutboundUplink", true}}}});
  w.key("routing");
  std::function<void(jsonf::TextWriter&)> writeBalancers;
  if (!balancers.empty()) writeBalancers = [&](jsonf::TextWriter& out) { balancers.writeBalancers(out); };
  writeRoutingSection(
      w,
      XrayRoutingInputs{
          .groups = in.groups,
          .policies = in.policies,
          .globalPolicy = in.globalPolicy,
          .exits = exits,
          .serverDomains = nodeOutbounds.serverDomains(),
          .scope = scope,
          .systemDNS = systemDNS,
          .httpProxyRule = lanRule,
          .relayGuardedInbounds = relayGuarded,
          .relayRefusedRanges = refusedOwn ? relayRefusedRanges(*refusedOwn) : std::vector<std::string>{},
          .unmatchedLeavesDirect = nodeOutbounds.empty() && !scope.unmatched,
      },
      writeBalancers);
  w.key("stats");
  w.value(json::object());
  w.endObject();
  w.flush();

  KLOG("[Xray] 内部 HTTP 代理: 127.0.0.1:%d（系统下载用）", kInternalProxyPort);
  if (lan) {
    const auto& tag = in.httpProxy->outboundTag;
    if (!tag.empty() && tag != "auto") {
      KLOG("[Xray] 内网 HTTP 代理: %s:%d → %s", lan->listen, lan->port, tag);
    } else {
      KLOG("[Xray] 内网 HTTP 代理: %s:%d (共用全局出口)", lan->listen, lan->port);
    }
  }
  // The nodes the file carries: a node left out was named in the log.
  return EngineDocument{{}, static_cast<int>(nodeOutbounds.size()), lost.entries(), std::move(refusedOwn)};
}

EngineDocument buildConfig(const Env& env, const Config& cfg, const XrayConfigInputs& in) {
  std::string text;
  EngineDocument doc = writeConfigDocument(env, cfg, in, [&](std::string_view piece) { text.append(piece); });
  doc.text = std::move(text);
  return doc;
}

Status GenerateConfig(const Env& env, SharedConfig& settings, const XrayConfigInputs& in,
                      std::vector<std::string>* lostExitsOut) {
  resolveDNSPort(settings);
  const std::shared_ptr<const Config> snapshot = settings.get();
  const Config& cfg = *snapshot;
  auto written = writeEngineConfig(env.fixed(cfg.xray.configPath), "写入配置失败",
                                   [&](const DocumentSink& sink) { return writeConfigDocument(env, cfg, in, sink); });
  if (!written) return fail(written.error());
  refusedOwnAddresses().set(written->refusedOwnAddresses);
  const int usedNodes = written->usedNodes;
  std::vector<std::string>& lostExits = written->lostExits;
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
