// Xray's refusal of a file over one outbound, read back to the node it was
// built from: only a node's outbound names a node, and only its engine tag
// read exactly.
#include "xray/xray_refusal.h"

#include <gtest/gtest.h>

#include "xray/xray_exits.h"

namespace korb {
namespace {

ProxyNode tagged(const std::string& tag) {
  ProxyNode n;
  n.outboundTag = tag;
  return n;
}

TEST(XrayRefusal, TheOutboundNamedGivesItsNodeAndTheCause) {
  const std::vector<ProxyNode> nodes = {tagged("proxy-1"), tagged("sub-2-0a1b2c3d4e5f"), tagged("odd]tag\\x")};
  const std::string head = "Failed to start: main: failed to load config files: [/etc/tandu-proxy/xray.json] > ";
  struct Case {
    std::string output;
    int place;  // -1: no node
    std::string reason;
  } cases[] = {
      {head + "infra/conf: failed to build outbound config with tag [sub-2-0a1b2c3d4e5f] > infra/conf: failed to "
              "build outbound handler for protocol vmess > common/uuid: invalid UUID\n",
       1, "infra/conf: failed to build outbound handler for protocol vmess > common/uuid: invalid UUID"},
      {"Xray 26.1.23\n" + head + "infra/conf: failed to build outbound config with tag " + xrayEngineTag("odd]tag\\x") +
           " > bad\r\nmore",
       2, "bad"},
      {head + "infra/conf: failed to build outbound config with tag [proxy-1]", 0, "无法构建出站"},
      // Outbounds of the file's own, tags no node has, tags cut short.
      {head + "infra/conf: failed to build outbound config with tag direct > x", -1, ""},
      {head + "infra/conf: failed to build outbound config with tag [proxy-9] > x", -1, ""},
      {head + "infra/conf: failed to build outbound config with tag [proxy-1\n] > x", -1, ""},
      {head + "infra/conf: failed to build routing configuration > infra/conf: failed to parse domain rule", -1, ""},
      {"", -1, ""},
  };
  for (const auto& c : cases) {
    auto got = refusedXrayNode(c.output, nodes);
    if (c.place < 0) {
      EXPECT_FALSE(got.has_value()) << c.output;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.output;
    EXPECT_EQ(got->place, static_cast<uint32_t>(c.place)) << c.output;
    EXPECT_EQ(got->reason, c.reason) << c.output;
  }
}

}  // namespace
}  // namespace korb
