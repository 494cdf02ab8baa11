#include "xray/xray_routing.h"

#include <algorithm>

#include "base/strf.h"
#include "base/strings.h"
#include "core/links/link_helpers.h"
#include "core/policy/member_values.h"
#include "core/policy/rule_values.h"
#include "core/system/logger.h"
#include "core/system/own_addresses.h"
#include "xray/xray_dns.h"
#include "xray/xray_rules.h"

namespace korb {

namespace {

using nlohmann::json;

json rule(json conditions, const RuleTarget& target) {
  conditions["type"] = "field";
  conditions[target.key] = target.value;
  return conditions;
}

json toDirect(json conditions) { return rule(std::move(conditions), {"outboundTag", "direct"}); }

}  // namespace

std::optional<RuleTarget> XrayExitResolver::ownExit(const DeviceGroup& group) const {
  if (auto exit = nodeGroups.exitFor(group.nodeGroupId)) return exit;
  if (auto tag = outbounds.ruleTag(std::string(trimSpace(group.outboundTag)))) {
    return RuleTarget{"outboundTag", std::move(*tag)};
  }
  return std::nullopt;
}

RuleTarget XrayExitResolver::forGroup(const DeviceGroup& group) const {
  if (auto exit = nodeGroups.exitFor(group.nodeGroupId)) return *exit;
  RuleTarget target = defaultExit.target;
  std::string shown = defaultExit.shown;
  bool ownLost = false;
  if (!group.outboundTag.empty()) {
    if (auto tag = outbounds.ruleTag(group.outboundTag)) {
      target = {"outboundTag", std::move(*tag)};
      shown = group.outboundTag;
    } else {
      ownLost = true;
    }
  }
  if (lost && nodeGroups.lostAllMembers(group.nodeGroupId)) {
    lost->note(strf("设备组 %s 的节点组", group.name), strf("group-%d", group.nodeGroupId), "没有可用节点", shown);
  }
  if (lost && ownLost) {
    lost->note(strf("设备组 %s 的出口", group.name), group.outboundTag, outbounds.whyMissing(group.outboundTag), shown);
  }
  return target;
}

std::optional<RuleTarget> XrayExitResolver::forLanProxy(const HttpProxy& proxy) const {
  if (proxy.nodeGroupId >= 1) {
    if (lost && nodeGroups.lostAllMembers(proxy.nodeGroupId)) {
      lost->note("内网 HTTP 代理的节点组", strf("group-%d", proxy.nodeGroupId), "没有可用节点", "共用全局出口");
    }
    return nodeGroups.exitFor(proxy.nodeGroupId);
  }
  if (auto tag = outbounds.ruleTag(proxy.outboundTag)) return RuleTarget{"outboundTag", std::move(*tag)};
  if (lost) {
    lost->note("内网 HTTP 代理的出口", proxy.outboundTag, outbounds.whyMissing(proxy.outboundTag), defaultExit.shown);
  }
  return defaultExit.target;
}

std::string exactDomain(std::string_view name) { return "full:" + std::string(name); }

std::optional<json> guardedDirectTwin(const json& r, const std::vector<std::string>& guarded) {
  if (guarded.empty()) return std::nullopt;
  auto target = r.find("outboundTag");
  if (target == r.end() || *target != "direct") return std::nullopt;
  json twin = r;
  twin["outboundTag"] = kLanDirectTag;
  auto inbounds = r.find("inboundTag");
  if (inbounds == r.end()) {
    twin["inboundTag"] = guarded;
    return twin;
  }
  std::vector<std::string> shared;
  for (const auto& tag : *inbounds) {
    if (tag.is_string() && std::ranges::find(guarded, tag.get<std::string>()) != guarded.end()) {
      shared.push_back(tag.get<std::string>());
    }
  }
  if (shared.empty()) return std::nullopt;
  twin["inboundTag"] = std::move(shared);
  return twin;
}

std::optional<json> httpProxyRule(const HttpProxy* proxy, const std::vector<std::string>& inboundTags,
                                  const XrayExitResolver& exits) {
  if (!proxy || !proxy->enabled || proxy->port <= 0) return std::nullopt;
  if (proxy->outboundTag.empty() || proxy->outboundTag == "auto") return std::nullopt;
  auto target = exits.forLanProxy(*proxy);
  if (!target) return std::nullopt;
  return rule({{"inboundTag", inboundTags}}, *target);
}

std::vector<json> deviceGroupRules(const DeviceGroup& group, const Policy* policy, const XrayExitResolver& exits) {
  std::vector<json> out;
  if (!group.enabled) return out;
  std::vector<std::string> sources;
  if (!group.allDevices) {
    // Xray sees addresses only; a member known by its MAC alone is matched
    // by the firewall but not here.
    for (const auto& m : group.members) {
      if (m.ip.empty()) continue;
      if (isMemberIP(m.ip)) {
        sources.push_back(m.ip);
      } else {
        KLOG("[Xray] 设备组「%s」的成员 IP 无效，已忽略: %q", group.name, m.ip);
      }
    }
    if (sources.empty()) return out;
  }
  const RuleTarget exit = exits.forGroup(group);

  auto withSources = [&](json conditions) {
    if (!sources.empty()) conditions["source"] = sources;
    return conditions;
  };
  if (policy && !policy->rules.empty()) {
    for (const auto& pr : policy->rules) {
      if (!isValidRulePort(pr.port) || !isValidRuleNetwork(pr.network)) continue;
      json conditions = withSources(json::object());
      if (pr.ruleType == "match") {
        conditions["network"] = "tcp,udp";
      } else {
        auto match = splitMatchValues(pr.ruleType, pr.matchValue);
        if (match.key.empty() || match.values.empty()) continue;
        conditions[match.key] = std::move(match.values);
      }
      if (!pr.network.empty()) conditions["network"] = pr.network;
      if (!pr.port.empty()) conditions["port"] = pr.port;
      RuleTarget target = pr.action == "block"    ? RuleTarget{"outboundTag", "block"}
                          : pr.action == "direct" ? RuleTarget{"outboundTag", "direct"}
                                                  : exit;
      out.push_back(rule(std::move(conditions), target));
    }
  } else {
    out.push_back(toDirect(withSources({{"domain", {"geosite:cn"}}})));
    out.push_back(toDirect(withSources({{"ip", {"geoip:cn"}}})));
  }
  out.push_back(rule(withSources({{"network", "tcp,udp"}}), exit));
  return out;
}

// Says once per policy in use which of its rule values the file leaves out.
void reportUnusableRuleValues(const XrayRoutingInputs& in) {
  std::vector<const Policy*> seen;
  auto report = [&](const Policy* p) {
    if (!p || std::find(seen.begin(), seen.end(), p) != seen.end()) return;
    seen.push_back(p);
    for (const auto& r : p->rules) {
      if (auto problem = ruleValueProblem(r.ruleType, r.matchValue, r.port, r.network)) {
        KLOG("[Xray] ⚠ 策略 %s 的规则已跳过无法使用的值: %s", p->name, *problem);
      }
    }
  };
  report(in.globalPolicy);
  for (const auto& group : in.groups) {
    if (group.enabled) report(policyForGroup(group, in.globalPolicy, in.policies));
  }
}

void writeRoutingSection(jsonf::TextWriter& w, const XrayRoutingInputs& in,
                         const std::function<void(jsonf::TextWriter&)>& writeBalancers) {
  reportUnusableRuleValues(in);
  w.beginObject();
  if (writeBalancers) {
    w.key("balancers");
    writeBalancers(w);
  }
  const bool guarded = !in.relayGuardedInbounds.empty();
  // A guarded inbound's client never leaves through the plain "direct",
  // whose mark the firewall lets reach the router: each rule that goes
  // there is preceded by its twin for those inbounds, up to the LAN HTTP
  // proxy's own rule, which takes all that is left of their traffic.
  bool twinning = guarded;
  auto writeRule = [&](const json& r) {
    if (twinning) {
      if (auto twin = guardedDirectTwin(r, in.relayGuardedInbounds)) w.value(*twin);
    }
    w.value(r);
  };
  w.key("domainStrategy");
  // A name is otherwise resolved only by the outbound, after routing, and a
  // name that leads to the router would pass the guard below. On demand,
  // the guard's ranges are matched against what the name resolves to; a
  // connection the firewall redirected keeps its own address and is never
  // resolved.
  w.string(guarded ? "IPOnDemand" : "IPIfNonMatch");
  w.key("rules");
  w.beginArray();
  if (guarded) {
    w.value(rule({{"inboundTag", in.relayGuardedInbounds}, {"domain", {std::string("domain:") + kLoopbackNameSuffix}}},
                 {"outboundTag", "block"}));
    w.value(rule({{"inboundTag", in.relayGuardedInbounds}, {"ip", in.relayRefusedRanges}}, {"outboundTag", "block"}));
  }
  w.value(rule({{"inboundTag", {"api-in"}}}, {"outboundTag", "api"}));
  w.value(rule({{"inboundTag", {"tproxy-in", "tproxy-in-udp"}}, {"port", 53}}, {"outboundTag", "dns-out"}));
  w.value(rule({{"inboundTag", {"dns-in"}}}, {"outboundTag", "dns-out"}));
  for (const auto& resolver : in.systemDNS) {
    writeRule(toDirect({{"ip", {resolver}}, {"port", 53}}));
  }

  RuleTarget doh = resolveXrayDNSProxyTarget(in.scope.groups, in.exits);
  // With unmatched traffic proxied, a direct query to the DNS-over-HTTPS
  // servers would leak the names the proxy should resolve: refuse it.
  if (in.scope.unmatched && (doh.value.empty() || equalFoldASCII(doh.value, "direct"))) {
    doh = {"outboundTag", "block"};
  }
  writeRule(rule({{"ip", {"8.8.8.8", "1.1.1.1"}}, {"port", 443}}, doh));

  // The nodes' own servers, one name per node in use. Each is an exact
  // match: a plain entry would be a substring matcher, so a server named
  // "a.co" would send "banana.com" direct for every device.
  auto writeServerDomains = [&](const char* target, bool guardedOnly) {
    w.beginObject();
    w.key("domain");
    w.beginArray();
    for (std::string_view name : in.serverDomains) w.string(exactDomain(name));
    w.endArray();
    if (guardedOnly) {
      w.key("inboundTag");
      w.value(json(in.relayGuardedInbounds));
    }
    w.key("outboundTag");
    w.string(target);
    w.key("type");
    w.string("field");
    w.endObject();
  };
  if (!in.serverDomains.empty()) {
    if (twinning) writeServerDomains(kLanDirectTag, true);
    writeServerDomains("direct", false);
  }
  writeRule(toDirect({{"ip", {"geoip:private"}}}));
  writeRule(toDirect({{"domain", {"geosite:private"}}}));

  // Before the device groups: a group's catch-all (an all-devices group
  // catches every source) would otherwise take what came in through the LAN
  // HTTP proxy and its exit would never be used.
  if (in.httpProxyRule) {
    writeRule(*in.httpProxyRule);
    twinning = false;
  }

  for (const auto& group : in.groups) {
    for (const auto& r : deviceGroupRules(group, policyForGroup(group, in.globalPolicy, in.policies), in.exits)) {
      writeRule(r);
    }
  }
  if (in.globalPolicy) {
    for (const auto& pr : in.globalPolicy->rules) {
      if (auto r = policyRuleToXray(pr, in.exits.defaultExit.target.value)) writeRule(*r);
    }
  }
  writeRule(toDirect({{"domain", {"geosite:cn"}}}));
  writeRule(toDirect({{"ip", {"geoip:cn"}}}));
  if (twinning && in.unmatchedLeavesDirect) {
    w.value(rule({{"inboundTag", in.relayGuardedInbounds}, {"network", "tcp,udp"}}, {"outboundTag", kLanDirectTag}));
  }
  w.endArray();
  w.endObject();
}

json buildRoutingSection(const XrayRoutingInputs& in, std::vector<json> balancers) {
  jsonf::TextWriter w;
  std::function<void(jsonf::TextWriter&)> writeBalancers;
  if (!balancers.empty()) {
    writeBalancers = [&](jsonf::TextWriter& out) {
      out.beginArray();
      for (const auto& b : balancers) out.value(b);
      out.endArray();
    };
  }
  writeRoutingSection(w, in, writeBalancers);
  return json::parse(w.take());
}

}  // namespace korb
