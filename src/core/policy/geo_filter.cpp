#include "core/policy/geo_filter.h"

#include <vector>

#include "base/strings.h"
#include "core/system/logger.h"

namespace korb {

namespace {

// The rest of the line after the first marker, trimmed; nothing when the
// marker is absent.
bool nameAfter(std::string_view text, std::string_view marker, std::string& name) {
  size_t at = text.find(marker);
  if (at == std::string_view::npos) return false;
  std::string_view rest = trimASCIISpace(text.substr(at + marker.size()));
  rest = trimASCIISpace(rest.substr(0, rest.find_first_of("\n\r")));
  name = std::string(rest);
  return true;
}

}  // namespace

std::string extractInvalidGeoName(std::string_view log) {
  const std::string text = asciiLower(log);
  std::string name;
  for (std::string_view marker : {"list not found in geosite.dat: ", "code not found in geosite.dat: "}) {
    if (nameAfter(text, marker, name)) return "geosite:" + name;
  }
  for (std::string_view marker : {"list not found in geoip.dat: ", "code not found in geoip.dat: "}) {
    if (nameAfter(text, marker, name)) return "geoip:" + name;
  }
  struct Pair {
    std::string_view start, end, prefix;
  };
  for (const Pair& p : {Pair{"country code ", " not found in geoip.dat", "geoip:"},
                        Pair{"list ", " not found in geosite.dat", "geosite:"},
                        Pair{"code ", " not found in geosite.dat", "geosite:"}}) {
    name = extractGeoNameBetween(text, p.start, p.end);
    if (!name.empty()) return std::string(p.prefix) + name;
  }
  return "";
}

std::string extractGeoNameBetween(std::string_view text, std::string_view start, std::string_view end) {
  size_t at = text.find(start);
  if (at == std::string_view::npos) return "";
  std::string_view rest = text.substr(at + start.size());
  size_t stop = rest.find(end);
  if (stop == std::string_view::npos || stop < 1) return "";
  std::string_view name = trimChars(trimASCIISpace(rest.substr(0, stop)), "\"'[]");
  if (name.empty() || name.find_first_of("\n\r") != std::string_view::npos) return "";
  return std::string(name);
}

Policy filterInvalidGeoRules(const Policy& policy, const GeoSkipSet& skip) {
  if (skip.empty()) return policy;
  // The whole policy, so fields added later are not lost; only the rules
  // are rebuilt (clear keeps a set-but-empty list apart from null).
  Policy out = policy;
  out.rules.clear();
  for (const auto& rule : policy.rules) {
    const std::string type = asciiLower(trimASCIISpace(rule.ruleType));
    if (type != "geosite" && type != "geoip") {
      out.rules.push_back(rule);
      continue;
    }
    std::vector<std::string_view> kept;
    // Split as the routing rules split the same values, so a value is
    // dropped exactly when the rule built from it would name it.
    for (std::string_view v : splitCSV(rule.matchValue)) {
      std::string key = type + ":" + asciiLower(v);
      if (skip.count(key)) {
        KLOG("[GeoFilter] 跳过本地不存在的分类: %s", key);
      } else {
        kept.push_back(v);
      }
    }
    if (kept.empty()) continue;
    PolicyRule copy = rule;
    copy.matchValue.clear();
    for (size_t i = 0; i < kept.size(); ++i) {
      if (i) copy.matchValue += ",";
      copy.matchValue += kept[i];
    }
    out.rules.push_back(std::move(copy));
  }
  return out;
}

PolicyMap filterInvalidGeoRules(const PolicyMap& policies, const GeoSkipSet& skip) {
  PolicyMap out;
  for (const auto& [id, p] : policies) out.emplace(id, filterInvalidGeoRules(p, skip));
  return out;
}

AttemptPolicies::AttemptPolicies(const Policy* global, const PolicyMap& policies, const GeoSkipSet& skip)
    : global_(global), map_(&policies) {
  // With nothing to skip the given policies serve as they are: no copy.
  if (skip.empty()) return;
  if (global) global_ = &filteredGlobal_.emplace(filterInvalidGeoRules(*global, skip));
  filteredMap_ = filterInvalidGeoRules(policies, skip);
  map_ = &filteredMap_;
}

}  // namespace korb
