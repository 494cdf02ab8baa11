#include "xray/xray_node_outbounds.h"

#include <gtest/gtest.h>

#include "support/scenario_records.h"
#include "xray/xray_log_capture.h"

namespace korb {
namespace {

namespace sp = testing::scenario_parts;

// The outbounds kept deflated between the passes and those built again past
// the budget are the same text, and each link's notices are logged once
// whichever way its outbound came.
TEST(XrayNodeOutboundList, KeptAndRebuiltOutboundsAgree) {
  const std::string pinned = std::string(sp::kTrojan) + "&pinSHA256=" + std::string(64, 'a');
  const std::vector<ProxyNode> nodes = {
      sp::node(1, sp::kVMess, true, 2), sp::node(2, sp::kSOCKS),        sp::node(3, sp::kHy2),
      sp::node(4, pinned.c_str()),      sp::node(5, sp::kBroken),       sp::node(6, sp::kTrojan, false, 5),
      sp::node(7, sp::kTUIC),           sp::node(8, sp::kSS, false, 9), sp::node(9, sp::kVLESS, false, 8),
  };
  const NodePlaces used = allNodePlaces(nodes);
  std::optional<std::string> first;
  for (size_t budget : {size_t{1} << 20, size_t{300}, size_t{0}}) {
    testing::XrayLogCapture log;
    const XrayNodeOutboundList list(nodes, used, budget);
    jsonf::TextWriter w;
    w.beginArray();
    list.write(w);
    w.endArray();
    const std::string text = w.take();
    if (!first) first = text;
    EXPECT_EQ(text, *first) << budget;
    EXPECT_EQ(log.matching("[Xray] SOCKS5 节点").size(), 1u) << budget;
    EXPECT_EQ(log.matching("[Xray] Hysteria2 节点").size(), 1u) << budget;
    EXPECT_EQ(log.matching("[Xray] 节点 node-6 (proxy-6) 无法使用: 前置节点 proxy-5 不可用").size(), 1u) << budget;
    EXPECT_FALSE(list.outbounds().has("proxy-6"));
    EXPECT_TRUE(list.outbounds().has("proxy-9"));
  }
  const auto parsed = nlohmann::json::parse(*first);
  ASSERT_EQ(parsed.size(), 6u);  // 5, 6 and 7 have none
  EXPECT_EQ(parsed[0]["tag"], "[proxy-2]");
  EXPECT_EQ(parsed[1]["proxySettings"]["tag"], "[proxy-2]");
  EXPECT_EQ(parsed[3]["streamSettings"]["tlsSettings"]["pinnedPeerCertSha256"], std::string(64, 'a'));
}

}  // namespace
}  // namespace korb
