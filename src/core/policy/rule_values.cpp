#include "core/policy/rule_values.h"

#include <re2/re2.h>

#include <charconv>

#include "base/net_addr.h"
#include "base/strings.h"

namespace korb {

namespace {

std::optional<int> portNumber(std::string_view text) {
  int n = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0 || n > 65535) {
    return std::nullopt;
  }
  return n;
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
  if (ruleType == "domain" && value.starts_with("regexp:")) {
    std::string_view pattern = value.substr(7);
    return !pattern.empty() && compiles(pattern);
  }
  return true;
}

bool isValidRulePort(std::string_view port) {
  if (trimSpace(port).empty()) return true;
  const auto items = splitCSV(port);
  if (items.empty()) return false;
  for (std::string_view item : items) {
    auto dash = item.find('-');
    if (dash == std::string_view::npos) {
      if (!portNumber(item)) return false;
      continue;
    }
    auto low = portNumber(item.substr(0, dash));
    auto high = portNumber(item.substr(dash + 1));
    if (!low || !high || *low > *high) return false;
  }
  return true;
}

bool isValidRuleNetwork(std::string_view network) {
  if (trimSpace(network).empty()) return true;
  const auto items = splitCSV(network);
  if (items.empty()) return false;
  for (std::string_view item : items) {
    std::string n = asciiLower(item);
    if (n != "tcp" && n != "udp") return false;
  }
  return true;
}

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
