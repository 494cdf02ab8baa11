// Where traffic really leaves, with Debian's v2ray behind the xray stand-in:
// a node group's traffic only through its members whatever the node count
// (the engine picks balancer members by tag prefix), and traffic whose exit
// the file cannot hold refused rather than sent out directly. The per-node
// counters of the statistics command tell which outbound carried what.
#include <gtest/gtest.h>

#include "base/http_client.h"
#include "engine_adapter_fixture.h"
#include "xray/xray_manager.h"
#include "xray/xray_traffic.h"
#include "xray_test_env.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::ExitServer;
using testing::VmessServer;
using testing::XrayRouter;

class XrayExitsTraffic : public testing::EngineAdapterTest<testing::XrayEngine> {
 protected:
  static DeviceGroup allDevices(const std::string& exit, int32_t nodeGroupId = 0) {
    DeviceGroup g;
    g.id = 1;
    g.name = "所有设备";
    g.enabled = true;
    g.allDevices = true;
    g.outboundTag = exit;
    g.nodeGroupId = nodeGroupId;
    return g;
  }
  static NodeGroup nodeGroup(std::vector<int32_t> members, int32_t id = 1) {
    NodeGroup g;
    g.id = id;
    g.name = "组";
    g.strategy = "random";
    g.nodeIds = std::move(members);
    g.enabled = true;
    return g;
  }
  static ProxyNode node(int id, const std::string& link, const std::string& protocol) {
    ProxyNode n = testing::vmessNode(id, link);
    n.protocol = protocol;
    return n;
  }
  // A fresh connection per request, so each one is balanced anew.
  static Result<HttpResponse> viaEngine(const std::string& url) {
    return HttpClient(HttpClientOptions{.timeout = 10s, .proxy = "http://127.0.0.1:10810"}).get(url);
  }
};

TEST_F(XrayExitsTraffic, ANodeGroupsTrafficLeavesOnlyThroughItsMembers) {
  VmessServer server;
  ExitServer dest;
  CapturedLog quiet;
  // Members 1 and 4 of 120: as prefixes, "proxy-1" and "proxy-4" would also
  // pick 10–19, 40–49 and 100–119. Every other node is in use too (a second
  // group's, for a device that sends nothing), so all 120 are in the file.
  std::vector<ProxyNode> nodes;
  std::vector<int32_t> others;
  for (int id = 1; id <= 120; ++id) {
    nodes.push_back(testing::vmessNode(id, server.link(strf("n%d", id))));
    if (id != 1 && id != 4) others.push_back(id);
  }
  DeviceGroup quiet2 = allDevices("", 2);
  quiet2.id = 2;
  quiet2.allDevices = false;
  quiet2.members.push_back({.ip = "198.51.100.7", .mac = "", .deviceName = ""});
  auto st = adapter_->StartWithRetry(nodes, nullptr, {quiet2, allDevices("", 1)}, {},
                                     {nodeGroup({1, 4}), nodeGroup(others, 2)}, testing::startContext());
  ASSERT_TRUE(st.has_value()) << st.error().message();

  for (int i = 0; i < 20; ++i) {
    auto resp = viaEngine(dest.url("/bytes?n=2000"));
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
  }
  int64_t members = 0;
  for (const auto& t : adapter_->GetTrafficStats(nodes)) {
    if (t.tag == "proxy-1" || t.tag == "proxy-4") {
      members += t.download;
    } else {
      EXPECT_EQ(t.total, 0) << t.tag << " is no member but carried traffic";
    }
  }
  EXPECT_GE(members, 20 * 2000);
  EXPECT_EQ(adapter_->LastStartNotice(), "");
}

TEST_F(XrayExitsTraffic, TrafficWhoseExitCannotBeWrittenIsRefusedNotSentDirect) {
  ExitServer dest;
  CapturedLog log;
  // The default node's cipher is unknown to the engine and the group's exit
  // runs on mihomo only: nothing usable is left for the group.
  std::vector<ProxyNode> nodes = {
      node(1, "ss://" + testing::base64("rc4-md5:secret") + "@127.0.0.1:8388", "ss"),
      node(2, "tuic://b831381d-6324-4d53-ad4f-8cda48b30811:pw@127.0.0.1:443", "tuic"),
  };
  auto st = adapter_->StartWithRetry(nodes, nullptr, {allDevices("proxy-2")}, {}, {}, testing::startContext());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  for (int i = 0; i < 3; ++i) {
    auto resp = viaEngine(dest.url("/ip"));
    EXPECT_TRUE(!resp.has_value() || resp->status != 200) << resp->body;
  }
  EXPECT_EQ(dest.ipRequests(), 0) << "a request reached the destination without a proxy";
  EXPECT_TRUE(
      log.contains("[Xray] 设备组 所有设备 的出口 proxy-2 不可用（tuic 协议仅 mihomo 内核支持），改用 block（阻断）"));
  EXPECT_TRUE(log.contains("[Xray] 默认出口 proxy-1 不可用（不支持的加密方式: \"rc4-md5\"），改用 block（阻断）"));
  EXPECT_EQ(adapter_->LastStartNotice(),
            "出口不可用: 默认出口 proxy-1 不可用（不支持的加密方式: \"rc4-md5\"），改用 block（阻断）；"
            "设备组 所有设备 的出口 proxy-2 不可用（tuic 协议仅 mihomo 内核支持），改用 block（阻断）");
}

TEST_F(XrayExitsTraffic, ABadNodeAmongGoodOnesLeavesTheOthersWorking) {
  VmessServer server;
  ExitServer dest;
  CapturedLog log;
  // Node 1, the default and the group's exit, has a port the engine refuses;
  // it stays out of the file and its traffic takes the first usable node.
  std::vector<ProxyNode> nodes = {
      node(1, "trojan://pw@127.0.0.1:65536?security=tls", "trojan"),
      testing::vmessNode(2, server.link("n2")),
      testing::vmessNode(3, server.link("n3")),
  };
  nodes[1].isDefault = false;
  nodes[0].isDefault = true;
  auto st = adapter_->StartWithRetry(nodes, nullptr, {allDevices("proxy-1")}, {}, {nodeGroup({1, 2, 3})},
                                     testing::startContext());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(log.contains("[Xray] 节点 节点1 (proxy-1) 无法使用: 端口无效: 65536"));

  auto resp = viaEngine(dest.url("/ip"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  auto t = adapter_->GetTrafficStats(nodes);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].total, 0);
  EXPECT_GT(t[1].download, 0);
  EXPECT_TRUE(log.contains("[Xray] 设备组 所有设备 的出口 proxy-1 不可用（端口无效: 65536），改用 proxy-2"));
}

}  // namespace
}  // namespace korb
