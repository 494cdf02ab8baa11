// Subscription sources turned into runtime exits at apply time: which nodes
// are usable and in what order, the runtime IDs, tags and groups, sources
// shared between device groups, and the two errors that stop an apply.
#include "subscriptions/subscription_expand.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/sha256.h"
#include "core/app/apply_snapshot.h"
#include "core/store/store.h"
#include "subscriptions/subscription_manager.h"
#include "support/store_edits.h"
#include "support/test_support.h"

namespace korb {
namespace {

// A node that answers ping in pingMs (0: no answer) and, when result is
// given, was engine-tested with that result.
SubNode sub(std::string name, std::string link, int32_t pingMs, std::string result = "", int32_t connectMs = 0) {
  SubNode n;
  n.name = std::move(name);
  n.protocol = "vless";
  n.link = std::move(link);
  n.pingLatency = pingMs;
  n.pingOk = pingMs > 0;
  n.testResult = std::move(result);
  n.testOk = n.testResult == "ok";
  n.connectLatency = connectMs;
  n.latency = connectMs;
  return n;
}

SubSource source(int32_t id, std::string name, std::vector<SubNode> nodes) {
  SubSource s;
  s.id = id;
  s.name = std::move(name);
  s.url = "https://sub.example.com/s";
  s.nodes = std::move(nodes);
  return s;
}

std::vector<std::string> names(const std::vector<SubNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.name);
  return out;
}

TEST(AvailableSubscriptionNodes, UsableNodesFastestFirst) {
  SubNode testedUntestedLabel = sub("untested-but-ok", "vless://u@h:1", 0, "untested");
  testedUntestedLabel.testOk = true;
  SubNode blankLink = sub("blank", "  ", 10);
  SubNode okWithoutFlag = sub("ok-flag-off", "vless://o@h:1", 5, "ok");
  okWithoutFlag.testOk = false;  // an "ok" label without the passed flag: tested, and not passed
  struct Case {
    std::string name;
    std::vector<SubNode> nodes;
    std::vector<std::string> want;
  } cases[] = {
      {"keys 30, 120, 80: ping only, connect only",
       {sub("a", "vless://a@h:1", 30), sub("b", "vless://b@h:1", 0, "ok", 120), sub("c", "vless://c@h:1", 0, "ok", 80),
        sub("unmeasured", "vless://d@h:1", 0, "ok")},
       {"a", "c", "b", "unmeasured"}},
      {"connect latency wins over ping",
       {sub("slow", "vless://a@h:1", 5, "ok", 300), sub("fast", "vless://b@h:1", 200)},
       {"fast", "slow"}},
      {"equal keys by name bytes, then stored order",
       {sub("b", "vless://1@h:1", 40), sub("B", "vless://2@h:1", 40), sub("a", "vless://3@h:1", 40),
        sub("a", "vless://4@h:1", 40)},
       {"B", "a", "a", "b"}},
      {"a link once, the first seen",
       {sub("first", "vless://x@h:1", 50), sub("second", "vless://x@h:1", 10)},
       {"first"}},
      {"one server under two names once: the engine would get one tag twice",
       {sub("first", "vless://x@h:1#一", 50), sub("second", "vless://x@h:1#二", 10)},
       {"first"}},
      {"failed or odd results never, whatever the ping",
       {sub("fail", "vless://f@h:1", 10, "fail"), sub("timeout", "vless://t@h:1", 10, "timeout"), okWithoutFlag,
        sub("untested-no-ping", "vless://n@h:1", 0, "untested"), blankLink},
       {}},
      {"tested flag with an untested label needs a ping", {testedUntestedLabel}, {}},
      {"ping_ok alone counts",
       {[] {
         SubNode n = sub("flag", "vless://p@h:1", 0);
         n.pingOk = true;
         return n;
       }()},
       {"flag"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(availableSubscriptionNodes(source(1, "s", c.nodes))), c.want) << c.name;
  }
}

TEST(SubscriptionRuntimeNodeTag, SourceIdAndTwelveHexDigitsOfTheLinkIdentity) {
  Sha256 h;
  h.update("vless://a@h:1");
  const std::string tag = subscriptionRuntimeNodeTag(3, "vless://a@h:1#名");
  EXPECT_EQ(tag, "sub-3-" + h.hexDigest().substr(0, 12));
  EXPECT_EQ(tag, subscriptionRuntimeNodeTag(3, "vless://a@h:1#剩余流量 12 GB"));
  EXPECT_NE(tag, subscriptionRuntimeNodeTag(4, "vless://a@h:1#名"));
  EXPECT_EQ(subscriptionRuntimeNodeTag(12, ""), "sub-12-e3b0c44298fc");
}

std::string vmess(const nlohmann::json& payload) { return "vmess://" + base64Encode(payload.dump()); }

// Providers put the traffic left and the expiry date into node names and
// change them at every refresh: only what the engine reads tells nodes apart.
TEST(SubscriptionLinkIdentity, LabelsAreLeftOutServersAreNot) {
  const nlohmann::json body = {{"v", "2"},
                               {"ps", "香港 剩余 10G"},
                               {"add", "hk.example.com"},
                               {"port", 443},
                               {"id", "b831381d-6324-4d53-ad4f-8cda48b30811"}};
  nlohmann::json renamed = body;
  renamed["ps"] = "香港 剩余 9G";
  nlohmann::json moved = body;
  moved["port"] = 8443;
  const std::string ssr = "hk.example.com:443:origin:aes-256-cfb:plain:" + base64Encode("pw") + "/?obfsparam=&";
  struct Case {
    std::string what, a, b;
    bool same;
  } cases[] = {
      {"another name", "trojan://pw@h:1#一", "trojan://pw@h:1#二", true},
      {"no name and a name", "trojan://pw@h:1", "trojan://pw@h:1#二", true},
      {"blanks and line endings around", " trojan://pw@h:1#一\r", "trojan://pw@h:1", true},
      {"another port", "trojan://pw@h:1#一", "trojan://pw@h:2#一", false},
      {"another password", "trojan://pw@h:1#一", "trojan://px@h:1#一", false},
      {"a vmess name in its payload", vmess(body), vmess(renamed), true},
      {"a vmess name in its payload and a fragment", vmess(body) + "#x", vmess(renamed), true},
      {"a vmess port", vmess(body), vmess(moved), false},
      {"an unreadable vmess payload stays as written", "vmess://%%%", "vmess://%%%#n", true},
      {"ssr remarks and group", "ssr://" + base64Encode(ssr + "remarks=" + base64Encode("一") + "&group=YQ"),
       "ssr://" + base64Encode(ssr + "group=Yg&remarks=" + base64Encode("二")), true},
      {"an ssr password", "ssr://" + base64Encode(ssr + "remarks=YQ"),
       "ssr://" + base64Encode("hk.example.com:443:origin:aes-256-cfb:plain:" + base64Encode("px") + "/?remarks=YQ"),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subscriptionLinkIdentity(c.a) == subscriptionLinkIdentity(c.b), c.same) << c.what;
  }
  SubSource before = source(1, "s", {sub("香港 剩余 10G", vmess(body), 30), sub("一", "trojan://pw@h:1#一", 40)});
  SubSource after = source(1, "s", {sub("二", "trojan://pw@h:1#二", 20), sub("香港 剩余 9G", vmess(renamed), 50)});
  EXPECT_EQ(subscriptionEngineView(before), subscriptionEngineView(after)) << "renamed and reordered";
  after.nodes.push_back(sub("新", vmess(moved), 10));
  EXPECT_NE(subscriptionEngineView(before), subscriptionEngineView(after));
}

ProxyNode stored(int32_t id) {
  ProxyNode n;
  n.id = id;
  n.name = "n" + std::to_string(id);
  n.outboundTag = "proxy-" + std::to_string(id);
  n.enabled = true;
  return n;
}
NodeGroup storedGroup(int32_t id) {
  NodeGroup g;
  g.id = id;
  g.strategy = "random";
  g.enabled = true;
  return g;
}
DeviceGroup bound(int32_t id, std::string name, int32_t sourceId) {
  DeviceGroup g;
  g.id = id;
  g.name = std::move(name);
  g.subSourceId = sourceId;
  g.outboundTag = "proxy-3";  // left over from an earlier exit
  g.enabled = true;
  return g;
}

TEST(ExpandSubscriptionSources, RuntimeNodesGroupsAndSharedTargets) {
  const std::vector<ProxyNode> nodes = {stored(3), stored(7)};
  const std::vector<NodeGroup> nodeGroups = {storedGroup(2), storedGroup(5)};
  DeviceGroup plain = bound(1, "客厅", 0);
  const std::vector<DeviceGroup> groups = {plain, bound(2, "书房", 1), bound(3, "卧室", 2), bound(4, "厨房", 1)};
  SubNode tokyo = sub("东京 01", "vless://t@tokyo.example.jp:443", 20);
  tokyo.testIp = "203.0.113.5";
  const std::vector<SubSource> sources = {
      source(1, "机场A", {sub("slow", "vless://s@h:1", 0, "ok", 90), tokyo, sub("dead", "vless://d@h:1", 0, "fail")}),
      source(2, "机场B", {sub("only", "vless://o@h:1", 0, "ok", 15)}),
      source(3, "unused", {}),
  };

  auto out = expandSubscriptionSourceOutbounds(nodes, groups, nodeGroups, sources);
  ASSERT_TRUE(out) << out.error().message();

  // Stored lists first, unchanged, then what the expansion made.
  ASSERT_EQ(out->nodes.size(), 5u);
  EXPECT_EQ(out->nodes[0], nodes[0]);
  EXPECT_EQ(out->nodes[1], nodes[1]);
  const ProxyNode& first = out->nodes[2];
  EXPECT_EQ(first.id, 8);
  EXPECT_EQ(first.name, "东京 01");
  EXPECT_EQ(first.protocol, "vless");
  EXPECT_EQ(first.link, "vless://t@tokyo.example.jp:443");
  EXPECT_EQ(first.outboundTag, subscriptionRuntimeNodeTag(1, "vless://t@tokyo.example.jp:443"));
  EXPECT_EQ(first.country, "JP");  // from the name and the server host
  EXPECT_EQ(first.testIp, "203.0.113.5");
  EXPECT_EQ(first.pingLatency, 20);
  EXPECT_TRUE(first.enabled);
  EXPECT_FALSE(first.isDefault);
  EXPECT_EQ(first.nodeType, "sub_source");
  EXPECT_EQ(out->nodes[3].id, 9);
  EXPECT_EQ(out->nodes[3].name, "slow");
  EXPECT_EQ(out->nodes[3].testLatency, 90);
  EXPECT_EQ(out->nodes[3].testResult, "ok");
  EXPECT_EQ(out->nodes[4].id, 10);
  EXPECT_EQ(out->nodes[4].outboundTag, subscriptionRuntimeNodeTag(2, "vless://o@h:1"));

  ASSERT_EQ(out->nodeGroups.size(), 3u);
  const NodeGroup& runtime = out->nodeGroups[2];
  EXPECT_EQ(runtime.id, 6);
  EXPECT_EQ(runtime.name, "机场A");
  EXPECT_EQ(runtime.strategy, "leastLoad");
  EXPECT_EQ(runtime.nodeIds, (std::vector<int32_t>{8, 9}));
  EXPECT_TRUE(runtime.enabled);
  EXPECT_EQ(runtime.BalancerTag(), "group-6");

  ASSERT_EQ(out->groups.size(), 4u);
  EXPECT_EQ(out->groups[0], plain);
  for (int i : {1, 3}) {  // both groups of source 1 share its one runtime group
    EXPECT_EQ(out->groups[i].outboundTag, "");
    EXPECT_EQ(out->groups[i].nodeGroupId, 6);
    EXPECT_EQ(out->groups[i].subSourceId, 1);
  }
  EXPECT_EQ(out->groups[2].outboundTag, out->nodes[4].outboundTag);  // one usable node: no group
  EXPECT_EQ(out->groups[2].nodeGroupId, 0);
}

TEST(ExpandSubscriptionSources, ErrorsStopTheWholeExpansion) {
  const std::vector<SubSource> sources = {source(1, "机场A", {sub("dead", "vless://d@h:1", 0, "fail")})};
  struct Case {
    std::vector<DeviceGroup> groups;
    std::string error;
  } cases[] = {
      {{bound(1, "书房", 9), bound(2, "卧室", 1)}, "设备组「书房」引用的订阅链接不存在"},
      {{bound(1, "书房", 1), bound(2, "卧室", 9)}, "订阅链接「机场A」当前没有检测可用的节点"},
  };
  for (const auto& c : cases) {
    auto out = expandSubscriptionSourceOutbounds({stored(1)}, c.groups, {}, sources);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.error);
  }
  // Nothing bound: the lists pass through as they came.
  auto none = expandSubscriptionSourceOutbounds({stored(1)}, {bound(1, "客厅", 0)}, {storedGroup(1)}, sources);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->nodes.size(), 1u);
  EXPECT_EQ(none->groups[0].outboundTag, "proxy-3");
}

// A disabled stored node or node group keeps its ID out of the runtime
// ones, so no stored reference can land on a runtime record: the apply's
// snapshot carries the floor over every stored record.
TEST(ExpandSubscriptionSources, RuntimeIdsCountOnFromEveryStoredRecord) {
  testing::TempDir dir;
  std::shared_ptr<Store> store = NewStore(dir.file("data.json"));
  ProxyNode enabled = stored(0), disabled = stored(0);
  disabled.enabled = false;
  testing::edit(*store, &StoreEdit::AddNode, enabled);                               // 1
  const int32_t chainTarget = testing::edit(*store, &StoreEdit::AddNode, disabled);  // 2
  NodeGroup off = storedGroup(0);
  off.enabled = false;
  const int32_t offGroup = testing::edit(*store, &StoreEdit::AddNodeGroup, off);  // 1
  const std::vector<SubSource> sources = {
      source(1, "机场A", {sub("a", "vless://a@h:1", 10), sub("b", "vless://b@h:1", 20)})};

  const ApplySnapshot snap = takeApplySnapshot(*store);
  SubscriptionManager subs(nullptr);
  auto out = subs.expandOutbounds(snap.nodes, {bound(1, "书房", 1)}, snap.nodeGroups, sources, snap.idFloor);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->nodes.size(), 3u);
  EXPECT_EQ(out->nodes[1].id, chainTarget + 1);
  EXPECT_EQ(out->nodes[2].id, chainTarget + 2);
  ASSERT_EQ(out->nodeGroups.size(), 1u);
  EXPECT_EQ(out->nodeGroups[0].id, offGroup + 1);

  // Without a floor only the lists passed in count.
  auto bare = subs.expandOutbounds(snap.nodes, {bound(1, "书房", 1)}, {}, sources, {});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->nodes[1].id, 2);

  // A store whose IDs are used up gives no runtime ID rather than a wrapped one.
  auto full = expandSubscriptionSourceOutbounds({stored(INT32_MAX)}, {bound(1, "书房", 1)}, {}, sources);
  ASSERT_FALSE(full);
}

}  // namespace
}  // namespace korb
