#include "mihomo/config_document.h"

#include <functional>
#include <map>

#include "base/strf.h"
#include "base/strings.h"
#include "core/engine/socket_marks.h"
#include "core/policy/dns_policy.h"
#include "core/policy/used_nodes.h"
#include "core/system/logger.h"
#include "core/system/own_addresses.h"
#include "core/system/system_dns.h"
#include "mihomo/dns_section.h"
#include "mihomo/proxy_links.h"
#include "mihomo/proxy_list.h"
#include "mihomo/rules.h"
#include "mihomo/yaml_writer.h"

namespace korb::mihomo {

namespace {

using nlohmann::json;

// The firewall lets packets with this mark pass instead of sending them
// back into the engine.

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
  json out = json::array();
  MihomoProxyList(used, allNodePlaces(used), names).forEachEntry([&](const ProxyEntry& e) { out.push_back(e); });
  return out;
}

namespace {

std::string lanListenAddress(const std::optional<HttpProxy>& httpProxy) {
  std::string listen = httpProxy && httpProxy->enabled ? std::string(trimSpace(httpProxy->listenAddr)) : "";
  return listen.empty() ? std::string("0.0.0.0") : listen;
}

std::optional<std::string> lanListenerName(const Config& cfg, const std::optional<HttpProxy>& httpProxy) {
  if (!httpProxy || !httpProxy->enabled || httpProxy->port < 1) return std::nullopt;
  return httpProxy->port == cfg.clash.mixedPort ? "lan-mixed" : "lan-http";
}

std::vector<std::string> relayGuardedListeners(const Config& cfg, const std::optional<HttpProxy>& httpProxy) {
  auto name = lanListenerName(cfg, httpProxy);
  if (!name || listensOnLoopbackOnly(lanListenAddress(httpProxy))) return {};
  return {*name};
}

// The name of the guarded listeners' direct exit: one no proxy of the file
// carries (a node's tag could be any text).
std::string lanDirectName(const ProxyNames& names) {
  std::string name = kLanDirectName;
  for (int i = 2; names.has(name); ++i) name = strf("%s-%d", kLanDirectName, i);
  return name;
}

}  // namespace

json buildListeners(const Config& cfg, const std::optional<HttpProxy>& httpProxy, const std::string& lanTarget) {
  const int32_t mixedPort = cfg.clash.mixedPort;
  json listeners = json::array();
  const bool lanOn = httpProxy && httpProxy->enabled;
  const std::string lanListen = lanListenAddress(httpProxy);
  // A listener's own exit would skip the rules that keep its clients off
  // the router: those rules send its traffic to the exit instead.
  const bool ownExit = !lanTarget.empty() && relayGuardedListeners(cfg, httpProxy).empty();
  if (lanOn && httpProxy->port == mixedPort) {
    json lan = mixedListener("lan-mixed", lanListen, mixedPort);
    if (ownExit) lan["proxy"] = lanTarget;
    listeners.push_back(std::move(lan));
    // The LAN listener took the port on another address only: the service's
    // own requests still need the proxy on loopback.
    if (!coversLoopback(lanListen)) listeners.push_back(mixedListener("internal-mixed", "127.0.0.1", mixedPort));
  } else {
    listeners.push_back(mixedListener("internal-mixed", "127.0.0.1", mixedPort));
  }
  if (lanOn && httpProxy->port >= 1 && httpProxy->port != mixedPort) {
    json lan = {{"name", "lan-http"}, {"type", "http"}, {"listen", lanListen}, {"port", httpProxy->port}};
    if (ownExit) lan["proxy"] = lanTarget;
    listeners.push_back(std::move(lan));
  }
  return listeners;
}

EngineDocument writeConfigDocument(const Env& env, const Config& cfg, const MihomoInputs& in,
                                   const DocumentSink& sink) {
  const NodePlaces used = usedNodePlaces(in.nodes, in.groups, in.nodeGroups, in.httpProxy);
  ProxyNames names(in.nodes, used);
  const MihomoProxyList proxies(in.nodes, used, names, kHeldEntriesBudget, in.leftOut);
  const ServerDomains& serverDomains = proxies.serverDomains();
  LostExits lost("[Mihomo]");
  const ExitTargets targets(in.nodeGroups, in.nodes, used, names, lost);

  const auto scope = dnsPolicyScope(in.globalPolicy, in.groups, in.policies);
  const auto systemDNS = getSystemDNS(env);
  const DnsSectionParts dns = buildDnsSectionParts(DnsSectionInputs{.scope = scope,
                                                                    .serverDomains = serverDomains,
                                                                    .systemDNS = systemDNS,
                                                                    .proxyTarget = targets.forDNS(scope.groups),
                                                                    .dnsPort = cfg.clash.dnsPort,
                                                                    .cnClientSubnet = cfg.clash.cnDnsEcs});
  // The listeners come before the rules in the file, but what they note
  // about their exit comes after the rules' notes.
  LostExits lanNotes = LostExits::heldBack();
  const HttpProxy* lan = in.httpProxy && in.httpProxy->enabled && in.httpProxy->port >= 1 ? &*in.httpProxy : nullptr;
  const std::string lanTarget = lan ? targets.forLanProxy(lan, &lanNotes) : "";
  const std::vector<std::string> guardedListeners = relayGuardedListeners(cfg, in.httpProxy);
  // Where a guarded listener's client goes direct, it goes through an entry
  // of its own whose mark the firewall refuses toward the router itself:
  // DIRECT carries the engine's bypass mark, which reaches the router.
  std::optional<std::string> lanDirect;
  if (!guardedListeners.empty() && lanTarget == "DIRECT") lanDirect = lanDirectName(names);
  std::optional<std::vector<std::string>> refusedOwn;
  if (!guardedListeners.empty()) refusedOwn = in.ownAddresses ? *in.ownAddresses : listOwnAddresses();
  const NodeEntryTags entryTags(in.nodes, used, names);
  bool anyGroup = false;
  for (const auto& g : in.nodeGroups) anyGroup = anyGroup || proxyGroupEntry(g, entryTags).has_value();

  const int32_t udpPort = (cfg.ActiveEngine() == "clash" ? cfg.clash.tproxyPort : cfg.xray.tproxyPort) + 1;
  const json small = {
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
      {"listeners", buildListeners(cfg, in.httpProxy, lanTarget)},
  };

  YamlStream out{{}, sink};
  std::map<std::string, std::function<void()>> large;
  large["dns"] = [&] { writeDnsSection(out, dns, serverDomains); };
  large["proxies"] = [&] {
    if (proxies.empty() && !lanDirect) {
      out.text += "[]\n";
      return;
    }
    out.text += '\n';
    proxies.writeEntries(out);
    if (lanDirect) {
      writeYAMLListItem(out.text, json{{"name", *lanDirect}, {"type", "direct"}, {"routing-mark", kLanRelayMark}}, 1);
    }
  };
  if (anyGroup) {
    large["proxy-groups"] = [&] {
      out.text += '\n';
      for (const auto& g : in.nodeGroups) {
        if (auto entry = proxyGroupEntry(g, entryTags)) writeYAMLListItem(out.text, *entry, 1);
        out.drainIfFull();
      }
    };
  }
  SkippedValues skipped;
  large["rules"] = [&] {
    out.text += '\n';
    writeRules(
        RuleInputs{.globalPolicy = in.globalPolicy,
                   .groups = in.groups,
                   .policies = in.policies,
                   .targets = targets,
                   .serverDomains = serverDomains,
                   .relayGuardedListeners = guardedListeners,
                   .relayRefusedRanges = refusedOwn ? relayRefusedRanges(*refusedOwn) : std::vector<std::string>{},
                   .guardedListenerTarget = lanDirect ? *lanDirect : lanTarget},
        skipped, [&](const std::string& rule) {
          writeYAMLTextItem(out.text, rule, 1);
          out.drainIfFull();
        });
  };
  writeYAMLMapEntries(out, 0, small, large);
  out.drain();
  lanNotes.passOn(lost);
  // The nodes the file carries: a node left out was named in the log.
  return EngineDocument{
      {}, static_cast<int>(proxies.size()), lost.entries(), std::move(refusedOwn), proxies.entryPlaces()};
}

EngineDocument buildConfig(const Env& env, const Config& cfg, const MihomoInputs& in) {
  std::string text;
  EngineDocument doc = writeConfigDocument(env, cfg, in, [&](std::string_view piece) { text.append(piece); });
  doc.text = std::move(text);
  return doc;
}

}  // namespace korb::mihomo
