#include "mihomo/proxy_list.h"

#include <gtest/gtest.h>

#include "support/captured_log.h"
#include "support/scenario_records.h"

namespace korb::mihomo {
namespace {

using namespace testing::scenario_parts;

// The entries kept deflated between the passes and those built again past
// the budget are the same text, and each node's notices are logged once.
TEST(MihomoProxyList, KeptAndRebuiltEntriesAgree) {
  const std::string pinned = std::string(kTrojan) + "&pinSHA256=" + std::string(64, 'a');
  std::vector<ProxyNode> nodes = {
      node(1, kVMess, true, 2),   node(2, kSOCKS), node(3, kHy2), node(4, pinned.c_str()), node(5, kBroken),
      node(6, kTrojan, false, 5), node(7, kTUIC),  node(8, kSS),
  };
  nodes.push_back(node(9, kVLESS));
  nodes.back().outboundTag = "proxy-8";  // a tag given twice
  const NodePlaces used = allNodePlaces(nodes);
  std::optional<std::string> first;
  for (size_t budget : {size_t{1} << 20, size_t{300}, size_t{0}}) {
    testing::CapturedLog log;
    ProxyNames names;
    const MihomoProxyList list(nodes, used, names, budget);
    YamlStream out;
    list.writeEntries(out);
    if (!first) first = out.text;
    EXPECT_EQ(out.text, *first) << budget;
    EXPECT_EQ(log.matching("与其他节点标签重复").size(), 1u) << budget;
    EXPECT_EQ(log.matching("[Mihomo] 节点 node-6 (proxy-6) 无法使用: 前置节点 proxy-5 不可用").size(), 1u) << budget;
    EXPECT_EQ(names.whyMissing("proxy-5"), "链接无法解析");
  }
  EXPECT_NE(first->find("    dialer-proxy: proxy-2\n    name: proxy-1\n"), std::string::npos) << *first;
  EXPECT_NE(first->find("  - fingerprint: \"aa:aa:"), std::string::npos);
  EXPECT_EQ(first->find("name: proxy-6"), std::string::npos);
}

}  // namespace
}  // namespace korb::mihomo
