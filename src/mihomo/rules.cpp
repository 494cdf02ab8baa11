#include "mihomo/rules.h"

#include "base/net_addr.h"
#include "base/strf.h"
#include "base/strings.h"
#include "core/policy/member_values.h"
#include "core/policy/rule_values.h"
#include "core/system/own_addresses.h"

namespace korb::mihomo {

namespace {

// Private, loopback, link-local and shared address space never go through
// the engine's exits, nor do the nodes' own servers.
constexpr const char* kLeadingRules[] = {
    "GEOSITE,private,DIRECT",
    "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve",
    "IP-CIDR,172.16.0.0/12,DIRECT,no-resolve",
    "IP-CIDR,192.168.0.0/16,DIRECT,no-resolve",
    "IP-CIDR,127.0.0.0/8,DIRECT,no-resolve",
    "IP-CIDR,169.254.0.0/16,DIRECT,no-resolve",
    "IP-CIDR,100.64.0.0/10,DIRECT,no-resolve",
    "IP-CIDR6,::1/128,DIRECT,no-resolve",
    "IP-CIDR6,fc00::/7,DIRECT,no-resolve",
    "IP-CIDR6,fe80::/10,DIRECT,no-resolve",
};

std::string groupOwner(const DeviceGroup& group) { return strf("设备组「%s」", group.name); }
std::string policyOwner(const Policy& policy) { return strf("策略「%s」", policy.name); }

bool contains(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

std::string ruleAction(const std::string& action, const std::string& target) {
  if (action == "block") return "REJECT";
  if (action == "direct") return "DIRECT";
  return target;
}

// The conditions of one comma list, each usable item as prefix + item; an
// empty list gives the one empty condition, a list with no usable item
// gives none (the rule must not widen to every port or network).
std::vector<std::string> listConditions(const std::vector<std::string_view>& items, std::string_view prefix,
                                        bool (*usable)(std::string_view), std::string_view owner, std::string_view what,
                                        SkippedValues& skipped) {
  if (items.empty()) return {""};
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (usable(item)) {
      out.push_back(std::string(prefix) + std::string(item));
    } else {
      skipped.note(owner, what, item);
    }
  }
  return out;
}

}  // namespace

std::string clashIPExpr(std::string_view value) {
  const bool v6 = contains(value, ':');
  const bool network = contains(value, '/');
  std::string out = v6 ? "IP-CIDR6," : "IP-CIDR,";
  out += value;
  if (!network) out += v6 ? "/128" : "/32";
  return out;
}

std::optional<std::string> clashDomainExpr(std::string_view value) {
  value = trimSpace(value);
  struct Prefix {
    std::string_view prefix;
    std::string_view type;
  };
  static constexpr Prefix kPrefixes[] = {
      {"domain:", "DOMAIN-SUFFIX,"}, {"full:", "DOMAIN,"},     {"keyword:", "DOMAIN-KEYWORD,"},
      {"regexp:", "DOMAIN-REGEX,"},  {"*.", "DOMAIN-SUFFIX,"},
  };
  std::string_view type = "DOMAIN-SUFFIX,";
  for (const auto& p : kPrefixes) {
    if (value.starts_with(p.prefix)) {
      value.remove_prefix(p.prefix.size());
      type = p.type;
      break;
    }
  }
  if (!isRuleDomain(value)) return std::nullopt;
  return std::string(type) + std::string(value);
}

std::vector<std::string> clashMatchExpressions(std::string_view ruleType, std::string_view matchValue,
                                               std::string_view owner, SkippedValues& skipped) {
  const bool ip = ruleType == "ip", geoip = ruleType == "geoip", domain = ruleType == "domain";
  const bool geosite = ruleType == "geosite", process = ruleType == "process";
  if (!ip && !geoip && !domain && !geosite && !process) return {};
  std::vector<std::string> out;
  for (std::string_view v : splitCSV(matchValue)) {
    if (!isValidRuleValue(ruleType, v)) {
      skipped.note(owner, "规则值", v);
    } else if (ip || (geoip && isIPOrCIDR(v))) {
      out.push_back(clashIPExpr(v));
    } else if (geoip) {
      out.push_back("GEOIP," + std::string(v));
    } else if (domain) {
      if (auto expr = clashDomainExpr(v)) {
        out.push_back(std::move(*expr));
      } else {
        skipped.note(owner, "规则值", v);
      }
    } else if (geosite) {
      out.push_back("GEOSITE," + std::string(v));
    } else {
      out.push_back("PROCESS-NAME," + std::string(v));
    }
  }
  return out;
}

std::string buildClashLogicalRule(const std::vector<std::string>& conditions, const std::string& target) {
  std::vector<const std::string*> kept;
  for (const auto& c : conditions) {
    if (!c.empty()) kept.push_back(&c);
  }
  if (kept.empty()) return "MATCH," + target;
  if (kept.size() == 1) return *kept.front() + "," + target;
  std::string out = "AND,(";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += ',';
    out += '(';
    out += *kept[i];
    out += ')';
  }
  out += "),";
  out += target;
  return out;
}

std::vector<std::string> buildClashRulesForPolicy(const PolicyRule& rule, const std::string& target,
                                                  const std::vector<std::string>& sources, std::string_view owner,
                                                  SkippedValues& skipped) {
  const std::string action = ruleAction(rule.action, target);
  std::vector<std::string> out;
  if (rule.ruleType == "match") {
    if (sources.empty()) return {"MATCH," + action};
    for (const auto& s : sources) out.push_back("SRC-IP-CIDR," + s + "," + action);
    return out;
  }
  auto matches = clashMatchExpressions(rule.ruleType, rule.matchValue, owner, skipped);
  if (matches.empty()) return out;
  auto ports = listConditions(splitCSV(rule.port), "DST-PORT,", isRulePort, owner, "端口", skipped);
  const std::string network = asciiLower(trimSpace(rule.network));
  std::vector<std::string_view> networkItems;
  if (!network.empty() && network != "tcp,udp") networkItems = splitCSV(network);
  auto networks = listConditions(networkItems, "NETWORK,", isRuleNetworkItem, owner, "网络类型", skipped);
  std::vector<std::string> sourceConds;
  for (const auto& s : sources) sourceConds.push_back("SRC-IP-CIDR," + s);
  if (sourceConds.empty()) sourceConds.emplace_back();

  out.reserve(matches.size() * ports.size() * networks.size() * sourceConds.size());
  for (const auto& m : matches) {
    for (const auto& p : ports) {
      for (const auto& n : networks) {
        for (const auto& s : sourceConds) out.push_back(buildClashLogicalRule({m, s, n, p}, action));
      }
    }
  }
  return out;
}

void appendMihomoDomesticFallbackRules(std::vector<std::string>& rules, const std::vector<std::string>& sources) {
  if (sources.empty()) {
    rules.emplace_back("GEOSITE,cn,DIRECT");
    rules.emplace_back("GEOIP,cn,DIRECT");
    return;
  }
  for (const auto& s : sources) {
    rules.push_back("AND,((SRC-IP-CIDR," + s + "),(GEOSITE,cn)),DIRECT");
    rules.push_back("AND,((SRC-IP-CIDR," + s + "),(GEOIP,cn)),DIRECT");
  }
}

std::vector<std::string> clashSourceCIDRs(const DeviceGroup& group, SkippedValues& skipped) {
  std::vector<std::string> out;
  if (group.allDevices) return out;
  for (const auto& m : group.members) {
    std::string_view ip = trimSpace(m.ip);
    if (ip.empty()) continue;
    if (!isMemberIP(ip)) {
      skipped.note(groupOwner(group), "成员 IP", m.ip);
      continue;
    }
    std::string cidr(ip);
    if (!contains(ip, '/')) cidr += contains(ip, ':') ? "/128" : "/32";
    out.push_back(std::move(cidr));
  }
  return out;
}

void writeRules(const RuleInputs& in, SkippedValues& skipped, const std::function<void(const std::string&)>& emit) {
  bool lastIsMatch = false;
  auto add = [&](const std::string& rule) {
    lastIsMatch = rule.starts_with("MATCH,");
    emit(rule);
  };
  auto addAll = [&](const std::vector<std::string>& rules) {
    for (const auto& r : rules) add(r);
  };
  // Ahead of every other rule: the private ranges below go direct, and a
  // listener open to other hosts would relay its clients to the router. The
  // IP rules resolve a name first, so a name that leads there is refused
  // too.
  for (const auto& listener : in.relayGuardedListeners) {
    const std::string inbound = "(IN-NAME," + listener + ")";
    // A client of the listener names a host or an address, never both. Both
    // means the engine found the name itself: the sniffer read it from what
    // the client sent inside the connection (a Host line, a TLS server
    // name) and the connection is dialled to that name, while the IP rules
    // below judge the address the client asked for and resolve nothing. A
    // client would ask for any outside address and write a name that leads
    // to the router. These come before any rule that resolves a name, which
    // would give every name an address.
    for (const char* any : {"IP-CIDR,0.0.0.0/0", "IP-CIDR6,::/0"}) {
      add("AND,(" + inbound + ",(DOMAIN-REGEX,.),(" + any + ",no-resolve)),REJECT");
    }
    add("AND,(" + inbound + ",(DOMAIN-SUFFIX," + kLoopbackNameSuffix + ")),REJECT");
    for (const auto& range : in.relayRefusedRanges) add("AND,(" + inbound + ",(" + clashIPExpr(range) + ")),REJECT");
    if (!in.guardedListenerTarget.empty()) add("IN-NAME," + listener + "," + in.guardedListenerTarget);
  }
  for (const char* r : kLeadingRules) add(r);
  for (std::string_view host : in.serverDomains) {
    if (isRuleDomain(host)) {
      add("DOMAIN," + std::string(host) + ",DIRECT");
    } else {
      skipped.note("节点", "服务器域名", host);
    }
  }

  const std::string& defaultTarget = in.targets.defaultTarget().target;
  bool coversAll = false;
  for (const auto& group : in.groups) {
    if (!group.enabled || (!group.allDevices && group.members.empty())) continue;
    const std::string target = in.targets.forGroup(group);
    const auto sources = clashSourceCIDRs(group, skipped);
    // Members without a usable address: another group or the global policy
    // decides for these devices.
    if (!group.allDevices && sources.empty()) continue;
    const Policy* policy = policyForGroup(group, in.globalPolicy, in.policies);
    if (policy && !policy->rules.empty()) {
      const std::string owner = policyOwner(*policy);
      for (const auto& rule : policy->rules) addAll(buildClashRulesForPolicy(rule, target, sources, owner, skipped));
    } else {
      std::vector<std::string> fallback;
      appendMihomoDomesticFallbackRules(fallback, sources);
      addAll(fallback);
    }
    for (const auto& s : sources) add("SRC-IP-CIDR," + s + "," + target);
    if (group.allDevices) {
      add("MATCH," + target);
      coversAll = true;
    }
  }

  if (!coversAll && in.globalPolicy) {
    const std::string owner = policyOwner(*in.globalPolicy);
    for (const auto& rule : in.globalPolicy->rules) {
      addAll(buildClashRulesForPolicy(rule, defaultTarget, {}, owner, skipped));
    }
  }
  if (!lastIsMatch) {
    std::vector<std::string> fallback;
    appendMihomoDomesticFallbackRules(fallback, {});
    addAll(fallback);
    add("MATCH," + defaultTarget);
  }
}

std::vector<std::string> buildRules(const RuleInputs& in, SkippedValues& skipped) {
  std::vector<std::string> rules;
  writeRules(in, skipped, [&](const std::string& rule) { rules.push_back(rule); });
  return rules;
}

}  // namespace korb::mihomo
