// The nodes' server names reach two matchers that act on every device's
// traffic: the rule that sends the servers direct and the domestic
// resolver's names. Nodes come from outside, so their hosts are followed
// through the whole document.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/links/hostile_hosts.h"
#include "support/test_support.h"
#include "xray/xray_config.h"
#include "xray/xray_config_scenarios.h"
#include "xray/xray_exits.h"
#include "xray/xray_log_capture.h"

namespace korb {
namespace {

using nlohmann::json;

TEST(XrayServerNames, AHostileHostNeverReachesAMatcher) {
  testing::TempRoot root;
  testing::XrayLogCapture log;
  const auto hosts = testing::hostileHosts();
  testing::XrayScenario s;
  testing::addHostileHostNodes(s, hosts);
  Config cfg;
  const EngineDocument built = buildConfig(*root.env(), cfg, s.inputs());
  const auto doc = json::parse(built.text);

  std::set<std::string> exact;
  for (const auto& h : hosts) {
    if (!h.name.empty()) exact.insert("full:" + h.name);
  }
  // Only the document's own categories and the servers' exact names match
  // domains; the names are the ones the links named, nothing more.
  const std::set<std::string> own = {"geosite:cn", "geosite:private", "geosite:geolocation-!cn"};
  std::set<std::string> ruleNames, dnsNames;
  for (const auto& r : doc["routing"]["rules"]) {
    for (const auto& d : r.value("domain", json::array())) {
      if (!own.contains(d.get<std::string>())) ruleNames.insert(d.get<std::string>());
    }
  }
  for (const auto& server : doc["dns"]["servers"]) {
    if (!server.is_object() || !server["domains"].is_array()) continue;
    for (const auto& d : server["domains"]) {
      if (!own.contains(d.get<std::string>())) dnsNames.insert(d.get<std::string>());
    }
  }
  EXPECT_EQ(ruleNames, exact);
  EXPECT_EQ(dnsNames, exact);

  std::map<std::string, json> outbounds;
  for (const auto& o : doc["outbounds"]) outbounds[o["tag"].get<std::string>()] = o;
  int usable = 0;
  for (size_t i = 0; i < hosts.size(); ++i) {
    const std::string tag = "proxy-" + std::to_string(i + 1);
    usable += hosts[i].usable;
    EXPECT_EQ(outbounds.contains(xrayEngineTag(tag)), hosts[i].usable) << hosts[i].link;
    if (!hosts[i].usable) {
      EXPECT_EQ(log.matching("节点 node-" + std::to_string(i + 1) + " (" + tag + ") 无法使用").size(), 1u)
          << hosts[i].link;
    }
  }
  // The summary counts what the file carries.
  EXPECT_EQ(built.usedNodes, usable);
}

}  // namespace
}  // namespace korb
