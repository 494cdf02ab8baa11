// The nodes' server names reach the rules that send the servers direct and
// the resolver policy, both acting on every device's traffic. Nodes come
// from outside, so their hosts are followed through the whole file.
#include <gtest/gtest.h>

#include <set>

#include "config_scenarios.h"
#include "core/links/hostile_hosts.h"
#include "mihomo/config_document.h"
#include "support/captured_log.h"
#include "support/mihomo_check.h"
#include "support/test_support.h"

namespace korb::mihomo {
namespace {

using nlohmann::json;

TEST(MihomoServerNames, AHostileHostNeverReachesAMatcher) {
  korb::testing::TempRoot root;
  korb::testing::CapturedLog log;
  const auto hosts = korb::testing::hostileHosts();
  korb::testing::MihomoScenario s;
  korb::testing::addHostileHostNodes(s, hosts);
  Config cfg;
  const EngineDocument built = buildConfig(*root.env(), cfg, s.inputs());
  auto loaded = korb::testing::loadYAMLTwice(built.text);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  const json& doc = loaded->yaml12;

  std::set<std::string> names;
  for (const auto& h : hosts) {
    if (!h.name.empty()) names.insert(h.name);
  }
  std::set<std::string> ruleNames;
  for (const auto& r : doc["rules"]) {
    const std::string rule = r.get<std::string>();
    if (rule.starts_with("DOMAIN,") && rule.ends_with(",DIRECT")) {
      ruleNames.insert(rule.substr(7, rule.size() - 7 - 7));
    } else {
      // No other rule may carry a server's text.
      for (const auto& h : hosts) {
        if (!h.name.empty()) {
          EXPECT_EQ(rule.find(h.name), std::string::npos) << rule;
        }
      }
    }
  }
  EXPECT_EQ(ruleNames, names);
  const std::set<std::string> own = {"geosite:cn", "geosite:private", "geosite:geolocation-!cn"};
  std::set<std::string> policyNames;
  for (const auto& [key, value] : doc["dns"]["nameserver-policy"].items()) {
    if (!own.contains(key)) policyNames.insert(key);
  }
  EXPECT_EQ(policyNames, names);

  std::set<std::string> proxies;
  for (const auto& p : doc["proxies"]) proxies.insert(p["name"].get<std::string>());
  size_t usable = 0;
  for (size_t i = 0; i < hosts.size(); ++i) {
    const std::string tag = "proxy-" + std::to_string(i + 1);
    usable += hosts[i].usable;
    EXPECT_EQ(proxies.contains(tag), hosts[i].usable) << hosts[i].link;
    if (!hosts[i].usable) {
      EXPECT_EQ(log.matching("[Mihomo] 节点 node-" + std::to_string(i + 1) + " (" + tag + ") 无法使用").size(), 1u)
          << hosts[i].link;
    }
  }
  // The summary counts what the file carries.
  EXPECT_EQ(built.usedNodes, static_cast<int>(usable));

  auto problems = korb::testing::mihomoDocumentProblems({built.text});
  ASSERT_TRUE(problems.has_value()) << problems.error().message();
  EXPECT_TRUE((*problems)[0].empty()) << (*problems)[0].front();
}

}  // namespace
}  // namespace korb::mihomo
