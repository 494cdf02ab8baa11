/*
 * Splits name lookups in the engine's "dns" object between two public HTTPS resolvers and the
 * router's own, following the policy scope. The first router resolver also gets the nodes' server
 * names. The value form is parsed from the written text, so the two forms agree.
 */
#include "xray/xray_dns.h"

#include <unordered_set>

namespace korb {

RuleTarget resolveXrayDNSProxyTarget(const std::vector<const DeviceGroup*>& groups, const XrayExitResolver& exits) {
  // Two passes let an all-devices group win over an earlier, narrower one: with A for some devices
  // and then B for all, both having an exit, B's is returned.
  for (const DeviceGroup* group : groups) {
    if (!activeDeviceGroup(*group) || !group->allDevices) continue;
    if (auto exit = exits.ownExit(*group)) return *exit;
  }
  for (const DeviceGroup* group : groups) {
    if (!activeDeviceGroup(*group)) continue;
    if (auto exit = exits.ownExit(*group)) return *exit;
  }
  return exits.defaultExit.target;
}

void writeDnsSection(jsonf::TextWriter& w, const DnsPolicyScope& scope, const ServerDomains& serverDomains,
                     const std::vector<std::string>& systemDNS) {
  const DnsNameKeys keys = dnsNameKeys(scope);
  // Stays null under scope.allPublic, so the HTTPS servers carry no name list and are written only
  // if scope.unmatched holds.
  nlohmann::json proxied = nullptr;
  if (!scope.allPublic) proxied = keys.proxied;

  w.beginObject();
  w.key("enableParallelQuery");
  w.boolean(true);
  w.key("queryStrategy");
  w.string("UseIPv4");
  w.key("servers");
  w.beginArray();
  if (scope.unmatched || !proxied.is_null()) {
    w.value(nlohmann::json{{"address", "https://8.8.8.8/dns-query"}, {"domains", proxied}});
    w.value(nlohmann::json{{"address", "https://1.1.1.1/dns-query"}, {"domains", proxied}, {"finalQuery", true}});
  }
  // The resolver of the names that stay local, the nodes' servers among
  // them: one exact name per node in use, unless a rule value already
  // names it.
  w.beginObject();
  w.key("address");
  w.string(systemDNS.front());
  w.key("domains");
  w.beginArray();
  // Holds views into keys.direct, which must not change while this set is in use.
  const std::unordered_set<std::string_view> held(keys.direct.begin(), keys.direct.end());
  for (const auto& name : keys.direct) w.string(name);
  for (std::string_view name : serverDomains) {
    std::string exact = exactDomain(name);
    if (!held.contains(name) && !held.contains(exact)) w.string(exact);
  }
  w.endArray();
  if (scope.unmatched) {
    w.key("finalQuery");
    w.boolean(true);
    w.key("skipFallback");
    w.boolean(true);
  }
  w.endObject();
  // Without the HTTPS servers as catch-all, names on no list need these plain entries. Given R1
  // and R2, R1 appears twice: with its names, then without.
  if (!scope.unmatched) {
    for (const auto& s : systemDNS) w.string(s);
  }
  w.endArray();
  w.endObject();
}

nlohmann::json buildDnsSection(const DnsPolicyScope& scope, const ServerDomains& serverDomains,
                               const std::vector<std::string>& systemDNS) {
  jsonf::TextWriter w;
  writeDnsSection(w, scope, serverDomains, systemDNS);
  return nlohmann::json::parse(w.take());
}

}  // namespace korb
