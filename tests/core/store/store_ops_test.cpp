/*
 * Checks what the store's edits do to the data it holds in memory. Changes go in through
 * testing::edit, which takes the store, a StoreEdit member and its arguments, and results are read
 * back through the Get calls or through Read on the raw StoreData. Fixture tests start from a
 * store that was never loaded, so the repairs of a load play no part and IDs count from 1 unless a
 * test moves the counter. Many expected values are IDs or tags built from them, so the order of
 * the add calls in a test matters.
 */
#include <gtest/gtest.h>

#include "base/files.h"
#include "core/store/store.h"
#include "support/store_edits.h"
#include "support/test_support.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

// 2024-05-31 12:00 UTC: the local month roll-over is tested around it.
constexpr auto kStart = std::chrono::seconds(1717156800);

class StoreOps : public ::testing::Test {
 protected:
  korb::testing::TempRoot root;
  FakeClock clock{WallTime(kStart)};
  // Declared last on purpose: its initializer needs root and clock, and members are destroyed in
  // reverse order, so the store goes before both.
  std::unique_ptr<Store> s = NewStore(root.env()->fixed(kDataFilePath), clock);

  // Returns the ID the store gave. With the tag left empty the store makes one from the ID, such
  // as proxy-1 for the first node.
  int32_t addNode(const std::string& name, bool enabled = true, const std::string& tag = "") {
    ProxyNode n;
    n.name = name;
    n.enabled = enabled;
    n.outboundTag = tag;
    return testing::edit(*s, &StoreEdit::AddNode, n);
  }
  // The pointer to member lets one helper set any int32_t field of StoreData. It must return void,
  // because ASSERT_TRUE leaves the enclosing function with a bare return on failure.
  void setCounter(int32_t StoreData::*field, int32_t value) {
    ASSERT_TRUE(s->update([&](StoreEdit& e) -> Status {
      e.field(field) = value;
      return {};
    }));
  }
};

TEST_F(StoreOps, AddNodeFillsDefaults) {
  // Starting at 5 makes the expected ID differ both from a new store's 1 and from the 99 in the
  // record.
  setCounter(&StoreData::nextNodeId, 5);
  ProxyNode n;
  n.id = 99;  // overwritten
  n.name = "香港 01";
  EXPECT_EQ(testing::edit(*s, &StoreEdit::AddNode, n), 5);
  auto got = s->GetNode(5);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->outboundTag, "proxy-5");
  EXPECT_EQ(got->testResult, "untested");
  EXPECT_EQ(got->nodeType, "user");
  // No country or override was set: HK comes from the name.
  EXPECT_EQ(got->country, "HK");
  EXPECT_EQ(got->createdAt, Time::fromWall(clock.now()));
  EXPECT_FALSE(got->isDefault);
  EXPECT_EQ(s->Read([](const StoreData& d) { return d.nextNodeId; }), 6);

  // Fields the caller filled are kept, and defaults go only into those left empty. This node gets
  // ID 6.
  ProxyNode own;
  own.outboundTag = "mine";
  own.testResult = "ok";
  own.nodeType = "sub_source";
  int32_t id = testing::edit(*s, &StoreEdit::AddNode, own);
  EXPECT_EQ(s->GetNode(id)->outboundTag, "mine");
  EXPECT_EQ(s->GetNode(id)->testResult, "ok");
  EXPECT_EQ(s->GetNode(id)->nodeType, "sub_source");
  EXPECT_FALSE(s->GetNode(1234).has_value());
}

TEST_F(StoreOps, IdsAreNeverReused) {
  // The first node gets 1. After its deletion the list is empty, yet the next node must not get 1
  // again, so IDs come from the counter and not from the list.
  int32_t a = addNode("a");
  EXPECT_TRUE(testing::edit(*s, &StoreEdit::DeleteNode, a));
  EXPECT_NE(addNode("b"), a);
  int32_t g = testing::edit(*s, &StoreEdit::AddGroup, DeviceGroup{});
  EXPECT_TRUE(testing::edit(*s, &StoreEdit::DeleteGroup, g));
  EXPECT_FALSE(testing::edit(*s, &StoreEdit::DeleteGroup, g));
  EXPECT_EQ(testing::edit(*s, &StoreEdit::AddGroup, DeviceGroup{}), g + 1);
}

TEST_F(StoreOps, ReadsAreCopies) {
  int32_t id = addNode("a");
  auto nodes = s->GetNodes();
  // Changes the caller's copy only. The stored record can be altered through an edit alone.
  nodes[0].name = "changed";
  EXPECT_EQ(s->GetNode(id)->name, "a");
  EXPECT_TRUE(s->HasNodes());
}

TEST_F(StoreOps, UpdateNodeRecomputesCountry) {
  int32_t id = addNode("Tokyo");
  EXPECT_EQ(s->GetNode(id)->country, "JP");
  // The override wins over the name: the node is still called Tokyo, but its country is worked out
  // again after the change function and turns from JP to DE.
  EXPECT_TRUE(testing::edit(*s, &StoreEdit::UpdateNode, id, [](ProxyNode& n) { n.countryOverride = "Germany"; }));
  EXPECT_EQ(s->GetNode(id)->country, "DE");
  // For an unknown ID the update reports false and must not run the change function at all.
  bool called = false;
  EXPECT_FALSE(testing::edit(*s, &StoreEdit::UpdateNode, 77, [&](ProxyNode&) { called = true; }));
  EXPECT_FALSE(called);
}

TEST_F(StoreOps, DefaultNode) {
  int32_t n1 = addNode("1"), n2 = addNode("2", false), n3 = addNode("3");
  EXPECT_FALSE(s->GetDefaultNode().has_value());
  EXPECT_TRUE(testing::edit(*s, &StoreEdit::SetDefaultNode, n1));
  // Only one node can be the default, so choosing n3 takes the flag from n1.
  EXPECT_TRUE(testing::edit(*s, &StoreEdit::SetDefaultNode, n3));
  EXPECT_FALSE(s->GetNode(n1)->isDefault);
  EXPECT_EQ(s->GetDefaultNode()->id, n3);
  // A failed choice leaves the present default alone instead of clearing it first.
  EXPECT_FALSE(testing::edit(*s, &StoreEdit::SetDefaultNode, 99));
  EXPECT_EQ(s->GetDefaultNode()->id, n3);
  // A disabled default node does not count.
  EXPECT_TRUE(testing::edit(*s, &StoreEdit::SetDefaultNode, n2));
  EXPECT_FALSE(s->GetDefaultNode().has_value());
  EXPECT_EQ(s->GetEnabledNodes().size(), 2u);
}

TEST_F(StoreOps, DeleteNodeClearsChainReferencesOnly) {
  for (int i = 0; i < 3; ++i) addNode("x");  // 1..3
  int32_t four = addNode("4");
  // The comma operator runs its left side first, so the node named 5 gets ID 5 and this variable
  // holds 6.
  int32_t six = (addNode("5"), addNode("6"));
  int32_t seven = addNode("7");
  ASSERT_TRUE(testing::edit(*s, &StoreEdit::SetNodeChainProxy, six, four));
  ASSERT_TRUE(testing::edit(*s, &StoreEdit::SetNodeChainProxy, seven, four));
  // The group points at node 4 by tag, not by ID. Deleting the node resets chainProxyId to 0 in
  // nodes 6 and 7, but the group keeps its tag although no node carries it any more.
  DeviceGroup g;
  g.outboundTag = "proxy-" + std::to_string(four);
  int32_t gid = testing::edit(*s, &StoreEdit::AddGroup, g);
  EXPECT_TRUE(testing::edit(*s, &StoreEdit::DeleteNode, four));
  EXPECT_EQ(s->GetNode(six)->chainProxyId, 0);
  EXPECT_EQ(s->GetNode(seven)->chainProxyId, 0);
  EXPECT_EQ(s->GetGroups()[0].id, gid);
  EXPECT_EQ(s->GetGroups()[0].outboundTag, "proxy-4");
  EXPECT_FALSE(testing::edit(*s, &StoreEdit::DeleteNode, four));
  auto ids = s->GetNodes();
  // Seven nodes less one. The IDs left are 1, 2, 3, 5, 6, 7, so index 3 holds 5.
  ASSERT_EQ(ids.size(), 6u);
  EXPECT_EQ(ids[3].id, 5);  // order of the rest kept
}

TEST_F(StoreOps, ChainProxyChecksAndClears) {
  int32_t a = addNode("a"), b = addNode("b"), off = addNode("off", false);
  auto st = testing::edit(*s, &StoreEdit::SetNodeChainProxy, a, off);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "前置代理节点未启用");
  st = testing::edit(*s, &StoreEdit::SetNodeChainProxy, 99, a);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "节点不存在");
  ASSERT_TRUE(testing::edit(*s, &StoreEdit::SetNodeChainProxy, a, b));
  // a already goes through b, so sending b through a would close a loop. The refused edit must
  // leave b's chainProxyId at 0.
  st = testing::edit(*s, &StoreEdit::SetNodeChainProxy, b, a);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "前置代理不能形成循环");
  EXPECT_EQ(s->GetNode(b)->chainProxyId, 0);
  // Returns how many nodes were changed: a pointed at b, so 1, and a second call finds nothing
  // left to clear.
  EXPECT_EQ(testing::edit(*s, &StoreEdit::ClearChainProxyRefs, b), 1);
  EXPECT_EQ(s->GetNode(a)->chainProxyId, 0);
  EXPECT_EQ(testing::edit(*s, &StoreEdit::ClearChainProxyRefs, b), 0);
}

TEST_F(StoreOps, TrafficRollsOverWithTheLocalMonth) {
  int32_t id = addNode("a");  // tag proxy-1
  // Builds the expected month from the local time zone of the machine, and reads the clock at each
  // call, so the same lambda gives the new month after the advance.
  auto month = [&] {
    LocalFields f = localFields(clock.now());
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d", f.year, f.month);
    return std::string(buf);
  };
  std::string first = month();
  testing::edit(*s, &StoreEdit::AccumulateNodeTraffic, std::vector<NodeTraffic>{{"proxy-1", 100, 10, 110}});
  // Amounts add up per tag: upload 100 + 50 = 150, download 10 + 5 = 15. A tag that no node has is
  // passed over without disturbing the others.
  testing::edit(*s, &StoreEdit::AccumulateNodeTraffic,
                std::vector<NodeTraffic>{{"proxy-1", 50, 5, 55}, {"other", 7, 7, 14}});
  auto n = *s->GetNode(id);
  EXPECT_EQ(n.monthUpload, 150);
  EXPECT_EQ(n.totalUpload, 150);
  EXPECT_EQ(n.monthDownload, 15);
  EXPECT_EQ(n.trafficMonth, first);

  clock.advance(std::chrono::hours(24 * 3));  // into June whatever the zone
  testing::edit(*s, &StoreEdit::AccumulateNodeTraffic, std::vector<NodeTraffic>{{"proxy-1", 0, 0, 0}});
  EXPECT_EQ(s->GetNode(id)->trafficMonth, first);  // no traffic: nothing moves
  // A repeated tag: the later entry counts, also when it is the idle one.
  testing::edit(*s, &StoreEdit::AccumulateNodeTraffic,
                std::vector<NodeTraffic>{{"proxy-1", 999, 999, 0}, {"proxy-1", 0, 0, 0}});
  EXPECT_EQ(s->GetNode(id)->trafficMonth, first);
  // The 999s of the earlier entry are dropped and the 30 counts. As the first real traffic since
  // the clock moved on, it starts the month again at 30 up and 0 down, while the totals carry on:
  // 150 + 30 = 180 up, and still 15 down.
  testing::edit(*s, &StoreEdit::AccumulateNodeTraffic,
                std::vector<NodeTraffic>{{"proxy-1", 999, 999, 0}, {"proxy-1", 30, 0, 30}});
  n = *s->GetNode(id);
  EXPECT_NE(n.trafficMonth, first);
  EXPECT_EQ(n.trafficMonth, month());
  EXPECT_EQ(n.monthUpload, 30);
  EXPECT_EQ(n.monthDownload, 0);
  EXPECT_EQ(n.totalUpload, 180);
  EXPECT_EQ(n.totalDownload, 15);

  // 5 << 32 does not fit in 32 bits, so a narrower sum on the way would lose it. The last number
  // of the entry is 0 here, yet the upload is counted.
  testing::edit(*s, &StoreEdit::AccumulateNodeTraffic, std::vector<NodeTraffic>{{"proxy-1", int64_t{5} << 32, 0, 0}});
  EXPECT_EQ(s->GetNode(id)->totalUpload, 180 + (int64_t{5} << 32));
}

TEST_F(StoreOps, TheTrafficSampleNamesTheEnabledNodesInOrder) {
  addNode("a", true, "t-a");
  addNode("off", false, "t-off");
  addNode("b", true, "t-b");
  // The disabled node took ID 2 and t-b took 3, hence proxy-4.
  addNode("c", true);  // tagged by its ID: proxy-4
  EXPECT_EQ(s->NewTrafficSample(), (std::vector<NodeTraffic>{{"t-a"}, {"t-b"}, {"proxy-4"}}));
}

TEST_F(StoreOps, DefaultGroupAndSourceUsers) {
  testing::edit(*s, &StoreEdit::EnsureDefaultGroup, 2);
  auto g = s->GetGroups();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].name, "所有设备");
  EXPECT_EQ(g[0].policyId, 2);
  EXPECT_TRUE(g[0].enabled);
  EXPECT_TRUE(g[0].allDevices);
  EXPECT_FALSE(g[0].members.isNull());
  EXPECT_TRUE(testing::edit(*s, &StoreEdit::UpdateGroup, g[0].id, [](DeviceGroup& x) { x.enabled = false; }));
  // The first call found no group and made one with policy 2. This call must not add a second.
  testing::edit(*s, &StoreEdit::EnsureDefaultGroup, 3);
  EXPECT_EQ(s->GetGroups().size(), 1u);  // a group exists, even if disabled
  EXPECT_TRUE(s->GetEnabledGroups().empty());

  // Both groups use source 2 and differ in enabled. Passing true as the second argument narrows
  // the result to enabled groups, false returns both.
  DeviceGroup on, off;
  on.subSourceId = off.subSourceId = 2;
  on.enabled = true;
  int32_t onId = testing::edit(*s, &StoreEdit::AddGroup, on);
  testing::edit(*s, &StoreEdit::AddGroup, off);
  EXPECT_EQ(s->GroupsUsingSubSource(2, true).size(), 1u);
  EXPECT_EQ(s->GroupsUsingSubSource(2, true)[0].id, onId);
  EXPECT_EQ(s->GroupsUsingSubSource(2, false).size(), 2u);
  EXPECT_TRUE(s->GroupsUsingSubSource(5, false).empty());
}

TEST_F(StoreOps, CountersOfSourcesServersAndCustomPolicies) {
  EXPECT_EQ(testing::edit(*s, &StoreEdit::AddSubSource, SubSource{}), 1);
  EXPECT_EQ(s->Read([](const StoreData& d) { return d.nextSubSourceId; }), 2);
  EXPECT_EQ(testing::edit(*s, &StoreEdit::AddCustomPolicy, CustomPolicy{}), 1);
  EXPECT_EQ(s->Read([](const StoreData& d) { return d.nextCustomPolicyId; }), 2);
  EXPECT_FALSE(s->GetCustomPolicy(1)->rules.isNull());

  // A counter below 1 must not lead to a negative ID: the first server still gets 1.
  setCounter(&StoreData::nextSelfHostedId, -3);
  EXPECT_EQ(testing::edit(*s, &StoreEdit::AddSelfHostedServer, SelfHostedServer{}), 1);
  auto srv = *s->GetSelfHostedServer(1);
  EXPECT_EQ(srv.status, "pending");
  EXPECT_EQ(srv.nextLinkId, 1);
  EXPECT_EQ(srv.sshPort, 0);  // only a load fills these in
  EXPECT_EQ(srv.createdAt, srv.updatedAt);
}

TEST_F(StoreOps, UpdateSelfHostedServerStampsUpdatedAt) {
  int32_t id = testing::edit(*s, &StoreEdit::AddSelfHostedServer, SelfHostedServer{});
  Time before = s->GetSelfHostedServer(id)->updatedAt;
  clock.advance(5s);
  // The change function does nothing, so the later time can only come from the update itself.
  EXPECT_TRUE(testing::edit(*s, &StoreEdit::UpdateSelfHostedServer, id, [](SelfHostedServer&) {}));
  EXPECT_GT(s->GetSelfHostedServer(id)->updatedAt, before);
  EXPECT_FALSE(testing::edit(*s, &StoreEdit::UpdateSelfHostedServer, id + 1, [](SelfHostedServer&) {}));
}

TEST_F(StoreOps, EmptyListsOfCopiesComeBackAbsent) {
  int32_t src = testing::edit(*s, &StoreEdit::AddSubSource, SubSource{});
  int32_t srv = testing::edit(*s, &StoreEdit::AddSelfHostedServer, SelfHostedServer{});
  EXPECT_TRUE(s->GetSubSource(src)->nodes.isNull());
  EXPECT_TRUE(s->GetSubSources()[0].nodes.isNull());
  EXPECT_TRUE(s->GetSelfHostedServer(srv)->links.isNull());
  // ... while the stored lists are written as [].
  EXPECT_FALSE(s->Read([](const StoreData& d) { return d.subSources[0].nodes.isNull(); }));
}

TEST_F(StoreOps, PolicyChoice) {
  testing::edit(*s, &StoreEdit::SetActivePolicyID, 9);
  EXPECT_EQ(s->GetActivePolicyID(), 9);  // stored as given; a load repairs it
  testing::edit(*s, &StoreEdit::SetUseCustomPolicy, true);
  EXPECT_TRUE(s->GetUseCustomPolicy());
  testing::edit(*s, &StoreEdit::SetActiveCustomPolicyID, 42);
  EXPECT_EQ(s->GetActiveCustomPolicyID(), 42);

  // An empty list does not empty the policies: four are still there, and the active ID 9, which
  // matches none of them, goes back to 1.
  testing::edit(*s, &StoreEdit::SetPlatformPolicies, std::vector<Policy>{});
  EXPECT_EQ(s->GetPlatformPolicies().size(), 4u);
  EXPECT_EQ(s->GetActivePolicyID(), 1);

  // Neither a negative ID nor an absent policy is cached. Had -3 been stored, the size would be 5.
  Policy p;
  p.id = -3;
  testing::edit(*s, &StoreEdit::SetCachedPolicy, p);
  testing::edit(*s, &StoreEdit::SetCachedPolicy, std::nullopt);
  EXPECT_EQ(s->Read([](const StoreData& d) { return d.cachedPolicies.size(); }), 4u);
  p.id = 7;
  p.rules.push_back(PolicyRule{});
  testing::edit(*s, &StoreEdit::SetCachedPolicy, p);
  // Clearing the caller's list must not reach the cached policy, which keeps its one rule.
  p.rules.clear();
  EXPECT_EQ(s->Read([](const StoreData& d) { return d.cachedPolicies.at(7).rules.size(); }), 1u);
}

TEST_F(StoreOps, SettingsRecords) {
  MobileAccess m;
  m.enabled = true;
  m.username = "u";
  testing::edit(*s, &StoreEdit::SetMobileAccess, m);
  EXPECT_EQ(s->GetMobileAccess(), m);
  HttpProxy h;
  h.port = 10910;
  h.outboundTag = "auto";
  testing::edit(*s, &StoreEdit::SetHttpProxy, h);
  EXPECT_EQ(s->GetHttpProxy(), h);
}

TEST_F(StoreOps, NodeGroups) {
  NodeGroup g;
  // The list is stored in the order given, unsorted, and the IDs are not checked against the
  // nodes: this store has none.
  g.nodeIds = std::vector<int32_t>{3, 1};
  g.enabled = true;
  int32_t id = testing::edit(*s, &StoreEdit::AddNodeGroup, g);
  EXPECT_EQ(s->GetNodeGroups()[0].nodeIds, (std::vector<int32_t>{3, 1}));
  EXPECT_EQ(s->GetNodeGroups()[0].createdAt, Time::fromWall(clock.now()));
  EXPECT_TRUE(testing::edit(*s, &StoreEdit::UpdateNodeGroup, id, [](NodeGroup& x) { x.enabled = false; }));
  EXPECT_TRUE(s->GetEnabledNodeGroups().empty());
  EXPECT_TRUE(testing::edit(*s, &StoreEdit::DeleteNodeGroup, id));
  EXPECT_TRUE(s->GetNodeGroups().empty());
}

// A change function that calls back into the store would deadlock on the
// lock; it stops the process with a message instead.
TEST_F(StoreOps, ReentrantCallFromChangeFunctionDies) {
  // The threadsafe style starts the test binary again for each death check and runs this test up
  // to that statement, instead of continuing in a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int32_t id = addNode("a");
  EXPECT_DEATH(testing::edit(*s, &StoreEdit::UpdateNode, id, [&](ProxyNode&) { (void)s->GetNodes(); }), "锁不可重入");
  // A read inside a read is stopped as well, not just a read inside a change.
  EXPECT_DEATH((void)s->Read([&](const StoreData&) { return s->HasNodes(); }), "锁不可重入");
}

// The check for nested calls is per store: while a is being changed, the same thread may still
// read b. b is empty, so the name becomes 0.
TEST(StoreLock, ChangeFunctionMayUseAnotherStore) {
  korb::testing::TempDir dir;
  auto a = NewStore(dir.file("a.json"));
  auto b = NewStore(dir.file("b.json"));
  int32_t id = testing::edit(*a, &StoreEdit::AddNode, ProxyNode{});
  EXPECT_TRUE(testing::edit(*a, &StoreEdit::UpdateNode, id,
                            [&](ProxyNode& n) { n.name = std::to_string(b->GetNodes().size()); }));
  EXPECT_EQ(a->GetNode(id)->name, "0");
}

}  // namespace
}  // namespace korb
