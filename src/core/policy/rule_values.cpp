#include "core/policy/rule_values.h"

#include <re2/re2.h>

#include "base/net_addr.h"
#include "base/strings.h"

namespace korb {

namespace {

// A port written in decimal digits only (leading zeros allowed), or -1.
int portNumber(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return -1;
  const auto n = parseDecimalInt(text);
  return n && *n <= 65535 ? static_cast<int>(*n) : -1;
}

// Empty, or a comma list whose every item `valid` takes; a list of nothing
// but commas is no list.
bool isValidRuleList(std::string_view list, bool (*valid)(std::string_view)) {
  if (trimSpace(list).empty()) return true;
  const auto items = splitCSV(list);
  if (items.empty()) return false;
  for (std::string_view item : items) {
    if (!valid(item)) return false;
  }
  return true;
}

bool compiles(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
  return re.ok();
}

}  // namespace

bool isValidRuleValue(std::string_view ruleType, std::string_view value) {
  if (ruleType == "ip") return isIPOrCIDR(value);
  // A geoip rule holds category names or address ranges; a value with a
  // prefix is a range and must be one the firewall tools read alike.
  if (ruleType == "geoip" && value.find('/') != std::string_view::npos) return isIPOrCIDR(value);
  if (ruleType == "domain" && value.starts_with("regexp:")) {
    std::string_view pattern = value.substr(7);
    return !pattern.empty() && compiles(pattern);
  }
  return true;
}

bool isRulePortItem(std::string_view item, int lowest) {
  const size_t dash = item.find('-');
  if (dash == std::string_view::npos) {
    if (item.size() > 1 && item.front() == '0') return false;
    return portNumber(item) >= lowest;
  }
  const int low = portNumber(item.substr(0, dash));
  const int high = portNumber(item.substr(dash + 1));
  return low >= lowest && high >= low;
}

bool isRuleNetworkItem(std::string_view item) { return equalFoldASCII(item, "tcp") || equalFoldASCII(item, "udp"); }

bool isValidRulePort(std::string_view port) {
  return isValidRuleList(port, [](std::string_view item) { return isRulePortItem(item); });
}

bool isValidRuleNetwork(std::string_view network) { return isValidRuleList(network, isRuleNetworkItem); }

std::optional<std::string> ruleValueProblem(std::string_view ruleType, std::string_view matchValue,
                                            std::string_view port, std::string_view network) {
  for (std::string_view item : splitCSV(matchValue)) {
    if (!isValidRuleValue(ruleType, item)) return strf("匹配值无效: %s", item);
  }
  if (!isValidRulePort(port)) return strf("端口无效: %s", port);
  if (!isValidRuleNetwork(network)) return strf("网络类型无效: %s", network);
  return std::nullopt;
}

std::optional<std::string> customRulesProblem(const std::vector<CustomRule>& rules) {
  for (size_t i = 0; i < rules.size(); ++i) {
    const CustomRule& r = rules[i];
    if (auto problem = ruleValueProblem(r.ruleType, r.matchValue, r.port, r.network)) {
      return strf("第%d条规则的%s", static_cast<int>(i + 1), *problem);
    }
  }
  return std::nullopt;
}

}  // namespace korb
