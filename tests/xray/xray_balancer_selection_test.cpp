// The engine picks a balancer's outbounds, and the observatory its probed
// ones, by tag prefix. Whatever the node count, what a group's selectors
// match among the document's outbounds must be exactly the group's members.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "xray/xray_config.h"
#include "xray/xray_config_scenarios.h"
#include "xray/xray_exits.h"
#include "xray/xray_log_capture.h"

namespace korb {
namespace {

using nlohmann::json;
namespace sp = testing::scenario_parts;

// The document's outbounds that any of the selectors picks, as the engine
// matches them.
std::set<std::string> picked(const json& doc, const json& selectors) {
  std::set<std::string> out;
  for (const auto& o : doc["outbounds"]) {
    const std::string tag = o["tag"];
    for (const auto& s : selectors) {
      if (tag.starts_with(s.get<std::string>())) out.insert(tag);
    }
  }
  return out;
}

std::set<std::string> engineTags(const std::vector<int32_t>& ids) {
  std::set<std::string> out;
  for (int32_t id : ids) out.insert(xrayEngineTag("proxy-" + std::to_string(id)));
  return out;
}

TEST(XrayBalancerSelection, SelectorsPickExactlyTheMembers) {
  struct Case {
    int nodes;
    std::vector<std::vector<int32_t>> groups;
  } cases[] = {
      {9, {{1, 4}, {2, 3, 9}}},
      {12, {{1, 4}, {1, 11}, {2, 12, 3}}},
      {120, {{1, 4}, {1, 10, 100}, {12, 120}, {11, 110, 111}, {2, 20, 119}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nodes);
    testing::TempRoot root;
    testing::XrayLogCapture quiet;
    std::vector<ProxyNode> nodes;
    for (int id = 1; id <= c.nodes; ++id) {
      nodes.push_back(sp::node(id, ("socks5://s" + std::to_string(id) + ".example:1080").c_str(), id == 1));
    }
    // Every strategy the groups may have; the probed ones share one
    // observatory, which matches by prefix too.
    const char* strategies[] = {"fallback", "leastLoad", "random", "roundRobin"};
    // Every node is in use, so every one has its outbound in the document.
    std::vector<int32_t> all;
    for (int32_t id = 1; id <= c.nodes; ++id) all.push_back(id);
    auto checked = c.groups;
    checked.push_back(all);
    std::vector<NodeGroup> nodeGroups;
    std::vector<DeviceGroup> groups;
    for (size_t i = 0; i < checked.size(); ++i) {
      const int32_t id = static_cast<int32_t>(i + 1);
      nodeGroups.push_back(sp::nodeGroup(id, strategies[i % 4], checked[i]));
      groups.push_back(sp::group(100 + id, {"192.168.1." + std::to_string(10 + id)}, "", 0, id));
    }
    PolicyMap policies;
    std::optional<HttpProxy> noLan;
    Config cfg;
    auto doc = json::parse(buildConfig(*root.env(), cfg,
                                       {.nodes = nodes,
                                        .globalPolicy = nullptr,
                                        .groups = groups,
                                        .policies = policies,
                                        .nodeGroups = nodeGroups,
                                        .httpProxy = noLan})
                               .text);

    const json& balancers = doc["routing"]["balancers"];
    ASSERT_EQ(doc["outbounds"].size(), static_cast<size_t>(c.nodes) + 3);
    ASSERT_EQ(balancers.size(), checked.size());
    std::set<std::string> probed;
    for (size_t i = 0; i < checked.size(); ++i) {
      EXPECT_EQ(balancers[i]["tag"], "group-" + std::to_string(i + 1));
      EXPECT_EQ(picked(doc, balancers[i]["selector"]), engineTags(checked[i])) << balancers[i].dump();
      if (i % 4 < 2) probed.merge(engineTags(checked[i]));
    }
    ASSERT_TRUE(doc.contains("observatory"));
    EXPECT_EQ(picked(doc, doc["observatory"]["subjectSelector"]), probed);
  }
}

}  // namespace
}  // namespace korb
