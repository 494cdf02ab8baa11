// Which rule values may reach an engine: the checks the web API applies to
// custom rules and the engine files apply to stored ones.
#include "core/policy/rule_values.h"

#include <gtest/gtest.h>

namespace korb {
namespace {

TEST(RuleValues, MatchValuesByRuleType) {
  struct Case {
    const char* type;
    const char* value;
    bool valid;
  } cases[] = {
      {"ip", "1.2.3.4", true},
      {"ip", "10.0.0.0/8", true},
      {"ip", "fd00::/8", true},
      {"ip", "1.2.3.4/33", false},
      {"ip", "example.com", false},
      {"ip", "geoip:cn", false},
      {"geoip", "cn", true},  // a missing category is dropped by the start's retry
      {"geoip", "10.0.0.0/8", true},
      {"ip", "10.0.0.0/010", false},  // octal to the firewall tools
      {"ip", "2001:db8::/032", false},
      {"geoip", "10.0.0.0/08", false},
      {"geoip", "cn/x", false},
      {"domain", "a.example", true},
      {"domain", "regexp:^(www\\.)?a\\.com$", true},
      {"domain", "regexp:(a", false},
      {"domain", "regexp:", false},
      {"geosite", "geolocation-!cn", true},
      {"process", "Google Chrome", true},
      {"IP", "not an address", true},  // no engine reads this type: its rule is skipped whole
  };
  for (const auto& c : cases) EXPECT_EQ(isValidRuleValue(c.type, c.value), c.valid) << c.type << " " << c.value;
}

TEST(RuleValues, PortsAndNetworks) {
  struct Case {
    const char* text;
    bool port, network;
  } cases[] = {
      {"", true, true},
      {"  ", true, true},
      {"443", true, false},
      {"80, 443,1000-2000", true, false},
      {"0-65535", true, false},
      {"65536", false, false},
      {"2000-1000", false, false},
      {"80,,443", true, false},  // empty items are no items, as both engines read lists
      {",", false, false},
      {"-1", false, false},
      // Xray reads a lone port as a JSON number and refuses the whole file
      // for a leading zero; range ends are plain digits to it.
      {"0", true, false},
      {"080", false, false},
      {"80,00", false, false},
      {"080-0090", true, false},
      {"+80", false, false},
      {"80-90-100", false, false},
      {"tcp", false, true},
      {"TCP, udp", false, true},
      {"tcp,udp,", false, true},
      {"icmp", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidRulePort(c.text), c.port) << "port " << c.text;
    EXPECT_EQ(isValidRuleNetwork(c.text), c.network) << "network " << c.text;
  }
}

TEST(RuleValues, TheFirstProblemOfCustomRulesNamesTheRuleAndValue) {
  auto rule = [](std::string type, std::string value, std::string port = "", std::string network = "") {
    CustomRule r;
    r.ruleType = std::move(type);
    r.matchValue = std::move(value);
    r.action = "proxy";
    r.port = std::move(port);
    r.network = std::move(network);
    return r;
  };
  struct Case {
    std::vector<CustomRule> rules;
    std::optional<std::string> problem;
  } cases[] = {
      {{}, std::nullopt},
      {{rule("ip", "1.2.3.4, ,10.0.0.0/8"), rule("match", "anything", "443", "tcp")}, std::nullopt},
      {{rule("domain", "a.com"), rule("ip", "1.2.3.4,300.1.1.1")}, "第2条规则的匹配值无效: 300.1.1.1"},
      {{rule("domain", "a.com", "http")}, "第1条规则的端口无效: http"},
      {{rule("match", "", "", "tcp,quic")}, "第1条规则的网络类型无效: tcp,quic"},
  };
  for (const auto& c : cases) EXPECT_EQ(customRulesProblem(c.rules), c.problem);
}

}  // namespace
}  // namespace korb
