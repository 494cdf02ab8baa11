/*
 * Turns stored policy rules into Xray routing rules. policyRuleToXray chooses the outbound from
 * the action, then splitMatchValues maps the rule type to a key and filters and rewrites the
 * listed values one by one. Where no value survives, the rule is dropped rather than written
 * without its condition. Nothing here keeps state between calls.
 */
#include "xray/xray_rules.h"

#include "base/net_addr.h"
#include "base/strings.h"
#include "core/links/link_helpers.h"
#include "core/policy/rule_values.h"

namespace korb {

std::string normalizeXrayDomainValue(std::string_view value) {
  value = trimSpace(value);
  // Trimmed first, as a leading blank would hide the prefix. In Xray the "domain:" form matches
  // example.com itself as well as its subdomains.
  if (value.starts_with("*.")) return "domain:" + std::string(value.substr(2));
  return std::string(value);
}

MatchValues splitMatchValues(std::string_view ruleType, std::string_view matchValue) {
  enum class Kind { Plain, GeoIP, Domain, GeoSite };
  struct TypeRow {
    std::string_view type, key;
    Kind kind;
  };
  static constexpr TypeRow kTypes[] = {
      {"ip", "ip", Kind::Plain},           {"geoip", "ip", Kind::GeoIP},
      {"domain", "domain", Kind::Domain},  {"geosite", "domain", Kind::GeoSite},
      {"process", "process", Kind::Plain},
  };
  MatchValues out;
  const TypeRow* row = nullptr;
  for (const auto& r : kTypes) {
    if (r.type == ruleType) row = &r;
  }
  // An unknown type returns with an empty key, which policyRuleToXray takes as no rule at all.
  if (!row) return out;
  out.key = row->key;
  const Kind kind = row->kind;
  for (std::string_view entry : splitCSV(matchValue)) {
    // A value the engine would refuse is left out: one such value would stop
    // the engine for every device.
    if (!isValidRuleValue(ruleType, entry)) continue;
    switch (kind) {
      case Kind::Plain:
        out.values.emplace_back(entry);
        break;
      case Kind::GeoIP:
        out.values.push_back(isIPOrCIDR(entry) ? std::string(entry) : "geoip:" + std::string(entry));
        break;
      case Kind::Domain:
        out.values.push_back(normalizeXrayDomainValue(entry));
        break;
      case Kind::GeoSite:
        out.values.push_back("geosite:" + std::string(entry));
        break;
    }
  }
  return out;
}

std::optional<nlohmann::json> policyRuleToXray(const PolicyRule& rule, const std::string& proxyTag) {
  if (!isValidRulePort(rule.port) || !isValidRuleNetwork(rule.network)) return std::nullopt;
  nlohmann::json out = {{"type", "field"}};
  if (rule.action == "block") {
    out["outboundTag"] = "block";
  } else if (rule.action == "proxy") {
    out["outboundTag"] = proxyTag;
  } else {
    out["outboundTag"] = "direct";
  }
  if (rule.ruleType == "match") {
    out["network"] = "tcp,udp";
  } else {
    auto match = splitMatchValues(rule.ruleType, rule.matchValue);
    if (match.key.empty() || match.values.empty()) return std::nullopt;
    out[match.key] = std::move(match.values);
  }
  // Set after the match part so that it narrows a "match" rule: its "tcp,udp" becomes "udp" when
  // the rule asks for udp.
  if (!rule.network.empty() && rule.network != "tcp,udp") out["network"] = rule.network;
  if (!rule.port.empty()) out["port"] = rule.port;
  return out;
}

}  // namespace korb
