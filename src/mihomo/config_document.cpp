#include "mihomo/config_document.h"

#include <unordered_map>

#include "base/strf.h"
#include "base/strings.h"
#include "core/policy/chain_proxy.h"
#include "core/policy/dns_policy.h"
#include "core/policy/used_nodes.h"
#include "core/system/logger.h"
#include "core/system/system_dns.h"
#include "mihomo/dns_section.h"
#include "mihomo/proxy_links.h"
#include "mihomo/rules.h"

namespace korb::mihomo {

namespace {

using nlohmann::json;

// The firewall lets packets with this mark pass instead of sending them
// back into the engine.
constexpr int kBypassMark = 255;

json sniffer() {
  return {{"enable", true},
          {"force-dns-mapping", true},
          {"parse-pure-ip", true},
          {"override-destination", true},
          {"sniff",
           {{"HTTP", {{"ports", json::array({80, "8080-8880"})}, {"override-destination", true}}},
            {"TLS", {{"ports", json::array({443, 8443})}}},
            {"QUIC", {{"ports", json::array({443, 8443})}}}}}};
}

// A listener on these addresses also answers on 127.0.0.1, where health
// probes, downloads and node tests expect the internal proxy.
bool coversLoopback(const std::string& listen) {
  return listen == "0.0.0.0" || listen == "127.0.0.1" || listen == "::" || listen == "[::]";
}

json mixedListener(const char* name, const std::string& listen, int32_t port) {
  return {{"name", name}, {"type", "mixed"}, {"listen", listen}, {"port", port}};
}

}  // namespace

json buildProxyList(const std::vector<ProxyNode>& used, ProxyNames& names) {
  auto ordered = orderedNodesWithChain(used);
  std::unordered_map<int32_t, const ProxyNode*> byID;
  byID.reserve(ordered.size());
  for (const auto& n : ordered) byID.emplace(n.id, &n);

  json out = json::array();
  for (const auto& node : ordered) {
    // A node without a tag has no name the file could give it.
    if (node.outboundTag.empty()) continue;
    if (names.has(node.outboundTag)) {
      KLOG("[Mihomo] 节点 %s (%s) 与其他节点标签重复，已跳过", node.name, node.outboundTag);
      continue;
    }
    auto entry = parseLinkToProxy(node);
    if (!entry) {
      names.refused(node.outboundTag, "链接无法解析");
      continue;
    }
    if (node.chainProxyId != 0) {
      auto it = byID.find(node.chainProxyId);
      if (it != byID.end() && it->second->enabled && !it->second->outboundTag.empty()) {
        const std::string& hop = it->second->outboundTag;
        // Hops come first, so an entry missing here is one the file will
        // never hold (no usable link, or a stored chain that loops).
        if (!names.has(hop)) {
          std::string reason = strf("前置节点 %s 不可用", hop);
          KLOG("[Mihomo] 节点 %s (%s) 无法使用: %s", node.name, node.outboundTag, reason);
          names.withdrawn(node.outboundTag, std::move(reason));
          continue;
        }
        (*entry)["dialer-proxy"] = hop;
      }
    }
    names.written(node.outboundTag);
    out.push_back(std::move(*entry));
  }
  return out;
}

json buildListeners(const Config& cfg, const std::optional<HttpProxy>& httpProxy, const std::string& lanTarget) {
  const int32_t mixedPort = cfg.clash.mixedPort;
  json listeners = json::array();
  const bool lanOn = httpProxy && httpProxy->enabled;
  const std::string lanListen = [&] {
    std::string listen = lanOn ? std::string(trimSpace(httpProxy->listenAddr)) : "";
    return listen.empty() ? std::string("0.0.0.0") : listen;
  }();
  if (lanOn && httpProxy->port == mixedPort) {
    json lan = mixedListener("lan-mixed", lanListen, mixedPort);
    if (!lanTarget.empty()) lan["proxy"] = lanTarget;
    listeners.push_back(std::move(lan));
    // The LAN listener took the port on another address only: the service's
    // own requests still need the proxy on loopback.
    if (!coversLoopback(lanListen)) listeners.push_back(mixedListener("internal-mixed", "127.0.0.1", mixedPort));
  } else {
    listeners.push_back(mixedListener("internal-mixed", "127.0.0.1", mixedPort));
  }
  if (lanOn && httpProxy->port >= 1 && httpProxy->port != mixedPort) {
    json lan = {{"name", "lan-http"}, {"type", "http"}, {"listen", lanListen}, {"port", httpProxy->port}};
    if (!lanTarget.empty()) lan["proxy"] = lanTarget;
    listeners.push_back(std::move(lan));
  }
  return listeners;
}

MihomoDocument buildConfig(const Env& env, const Config& cfg, const MihomoInputs& in) {
  auto used = filterUsedNodesForConfig(in.nodes, in.groups, in.nodeGroups, in.httpProxy);
  auto serverDomains = extractServerDomainsFromNodes(used);

  ProxyNames names;
  json proxies = buildProxyList(used, names);
  LostExits lost("[Mihomo]");
  const ExitTargets targets(in.nodeGroups, used, names, lost);

  const auto scope = dnsPolicyScope(in.globalPolicy, in.groups, in.policies);
  const auto systemDNS = getSystemDNS(env);
  json dns = buildDnsSection(DnsSectionInputs{.scope = scope,
                                              .serverDomains = serverDomains,
                                              .systemDNS = systemDNS,
                                              .proxyTarget = targets.forDNS(scope.groups),
                                              .dnsPort = cfg.clash.dnsPort,
                                              .cnClientSubnet = cfg.clash.cnDnsEcs});

  json groups = buildProxyGroups(in.nodeGroups, nodeTagMap(used, names));
  SkippedValues skipped;
  auto rules = buildRules(RuleInputs{.globalPolicy = in.globalPolicy,
                                     .groups = in.groups,
                                     .policies = in.policies,
                                     .targets = targets,
                                     .serverDomains = serverDomains},
                          skipped);

  const int32_t udpPort = (cfg.ActiveEngine() == "clash" ? cfg.clash.tproxyPort : cfg.xray.tproxyPort) + 1;
  json doc = {
      {"redir-port", cfg.clash.tproxyPort},
      {"tproxy-port", udpPort},
      {"allow-lan", true},
      {"bind-address", "*"},
      {"mode", "rule"},
      {"log-level", "warning"},
      {"ipv6", true},
      {"routing-mark", kBypassMark},
      {"tcp-concurrent", true},
      {"unified-delay", true},
      {"find-process-mode", "off"},
      {"keep-alive-interval", 15},
      {"keep-alive-idle", 600},
      {"disable-keep-alive", false},
      {"external-controller", cfg.clash.externalController},
      {"secret", cfg.clash.secret},
      {"geodata-mode", true},
      {"geo-auto-update", false},
      {"geodata-loader", "memconservative"},
      {"geosite-matcher", "succinct"},
      {"geo-update-interval", 720},
      {"geox-url", {{"geoip", kGeoIPURL}, {"geosite", kGeoSiteURL}, {"mmdb", kMMDBURL}}},
      {"sniffer", sniffer()},
      {"dns", std::move(dns)},
      {"proxies", std::move(proxies)},
      {"rules", std::move(rules)},
  };
  if (!groups.empty()) doc["proxy-groups"] = std::move(groups);
  const HttpProxy* lan = in.httpProxy && in.httpProxy->enabled && in.httpProxy->port >= 1 ? &*in.httpProxy : nullptr;
  doc["listeners"] = buildListeners(cfg, in.httpProxy, lan ? targets.forLanProxy(lan) : "");
  return MihomoDocument{std::move(doc), static_cast<int>(used.size()), lost.entries()};
}

}  // namespace korb::mihomo
