// Store::update: a change is written with data.json or not at all. A change
// refused half-way, or one whose write fails, leaves the document exactly as
// it was, whatever operations it used; a store changed again before the
// failed write is noticed keeps the change.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "base/files.h"
#include "core/store/store.h"
#include "support/store_edits.h"
#include "support/test_support.h"

namespace korb {
namespace {

using Change = std::function<Status(StoreEdit&)>;

class StoreUpdate : public ::testing::Test {
 protected:
  korb::testing::TempRoot root;
  std::string path = root.env()->fixed(kDataFilePath);
  std::atomic<bool> failWrites{false};
  std::function<void()> duringFailedWrite;
  std::unique_ptr<Store> s;

  void SetUp() override { s = filledStore(); }

  // Three nodes (node 2 reaches its server through node 1, the default),
  // two groups (one on a policy the built-in set lacks), and one record of
  // every other kind.
  std::unique_ptr<Store> filledStore() {
    auto store = NewStore(path, systemClock(), [this](const std::string& p, const std::string& text) -> Status {
      if (!failWrites.load()) return writeStoreFile(p, text);
      if (duringFailedWrite) duringFailedWrite();
      return fail("磁盘已满");
    });
    Status filled = testing::edit(*store, [](StoreEdit& e) -> Status {
      for (const char* name : {"香港 01", "日本 02", "美国 03"}) {
        ProxyNode n;
        n.name = name;
        n.enabled = true;
        e.AddNode(n);
      }
      e.SetDefaultNode(1);
      if (auto st = e.SetNodeChainProxy(2, 1); !st) return st;
      DeviceGroup g;
      g.name = "客厅";
      e.AddGroup(g);
      g.name = "书房";
      g.policyId = 9;
      e.AddGroup(g);
      NodeGroup ng;
      ng.name = "均衡";
      ng.nodeIds = NullableList<int32_t>{1, 2};
      e.AddNodeGroup(ng);
      SubSource src;
      src.name = "机场";
      e.AddSubSource(src);
      SelfHostedServer server;
      server.name = "vps";
      e.AddSelfHostedServer(server);
      CustomPolicy p;
      p.name = "家";
      e.AddCustomPolicy(p);
      e.SetActivePolicyID(9);
      e.SetMobileAccess({true, "admin", "hash", {}});
      return {};
    });
    EXPECT_TRUE(filled) << filled.error().message();
    // The tests look at what their own changes write.
    EXPECT_EQ(::unlink(path.c_str()), 0);
    return store;
  }

  std::string document() const {
    return s->Read([](const StoreData& d) { return encodeStoreData(d); });
  }
};

ProxyNode node(const char* name) {
  ProxyNode n;
  n.name = name;
  n.enabled = true;
  return n;
}

Status done() { return {}; }

TEST_F(StoreUpdate, AFailedWriteTakesBackEveryKindOfChange) {
  struct Case {
    const char* name;
    Change change;
  } cases[] = {
      {"add node", [](StoreEdit& e) { return e.AddNode(node("新")), done(); }},
      {"first node of an emptied store binds the groups",
       [](StoreEdit& e) {
         for (int32_t id : {1, 2, 3}) e.DeleteNode(id);
         e.AddNodeDefaultIfFirst(node("首个"));
         return done();
       }},
      {"edit node", [](StoreEdit& e) { return e.UpdateNode(2, [](ProxyNode& n) { n.name = "韩国"; }), done(); }},
      {"delete node used as a chain hop", [](StoreEdit& e) { return e.DeleteNode(1), done(); }},
      {"set default node", [](StoreEdit& e) { return e.SetDefaultNode(3), done(); }},
      {"set chain proxy", [](StoreEdit& e) { return e.SetNodeChainProxy(3, 1); }},
      {"clear chain refs", [](StoreEdit& e) { return e.ClearChainProxyRefs(1), done(); }},
      {"add group", [](StoreEdit& e) { return e.AddGroup(DeviceGroup{}), done(); }},
      {"edit group", [](StoreEdit& e) { return e.UpdateGroup(1, [](DeviceGroup& g) { g.enabled = true; }), done(); }},
      {"delete group", [](StoreEdit& e) { return e.DeleteGroup(1), done(); }},
      {"reorder groups",
       [](StoreEdit& e) {
         return e.ReorderGroups({2, 1}) ? done() : fail("refused");
       }},
      {"default group of an emptied list",
       [](StoreEdit& e) {
         e.DeleteGroup(1);
         e.DeleteGroup(2);
         e.EnsureDefaultGroup(1);
         return done();
       }},
      {"node groups",
       [](StoreEdit& e) {
         e.UpdateNodeGroup(1, [](NodeGroup& g) { g.strategy = "fallback"; });
         e.AddNodeGroup(NodeGroup{});
         return done();
       }},
      {"delete node group", [](StoreEdit& e) { return e.DeleteNodeGroup(1), done(); }},
      {"sources",
       [](StoreEdit& e) {
         e.UpdateSubSource(1, [](SubSource& src) { src.url = "https://example.com/sub"; });
         e.AddSubSource(SubSource{});
         return done();
       }},
      {"delete source", [](StoreEdit& e) { return e.DeleteSubSource(1), done(); }},
      {"servers",
       [](StoreEdit& e) {
         e.UpdateSelfHostedServer(1, [](SelfHostedServer& sv) { sv.host = "203.0.113.9"; });
         e.AddSelfHostedServer(SelfHostedServer{});
         return done();
       }},
      {"delete server", [](StoreEdit& e) { return e.DeleteSelfHostedServer(1), done(); }},
      {"custom policies",
       [](StoreEdit& e) {
         e.UpdateCustomPolicy(1, [](CustomPolicy& p) { p.description = "新"; });
         e.AddCustomPolicy(CustomPolicy{});
         return done();
       }},
      {"delete custom policy", [](StoreEdit& e) { return e.DeleteCustomPolicy(1), done(); }},
      {"policy choice",
       [](StoreEdit& e) {
         e.SetActivePolicyID(3);
         e.SetUseCustomPolicy(true);
         e.SetActiveCustomPolicyID(1);
         return done();
       }},
      {"built-in policies again", [](StoreEdit& e) { return e.SetPlatformPolicies({}), done(); }},
      {"cached policy",
       [](StoreEdit& e) {
         Policy p;
         p.id = 12;
         p.name = "缓存";
         e.SetCachedPolicy(p);
         return done();
       }},
      {"settings",
       [](StoreEdit& e) {
         e.SetMobileAccess({});
         e.SetHttpProxy({true, "0.0.0.0", 8118, "proxy-1", 0, 1});
         return done();
       }},
      {"other fields",
       [](StoreEdit& e) {
         e.field(&StoreData::activityInstallId) = "id";
         e.field(&StoreData::freeSubscriptions).push_back({7, "免费", "https://example.com/free"});
         e.field(&StoreData::freeSubscriptions).clear();  // remembered once, from before the first change
         return done();
       }},
      {"many kinds in one change",
       [](StoreEdit& e) {
         e.UpdateNode(1, [](ProxyNode& n) { n.enabled = false; });
         e.DeleteNode(2);
         e.AddNode(node("新"));
         e.ReorderGroups({2, 1});
         e.UpdateGroup(2, [](DeviceGroup& g) { g.outboundTag = "proxy-4"; });
         e.field(&StoreData::nextNodeId) = 40;
         return done();
       }},
  };
  for (const Case& c : cases) {
    s = filledStore();
    const std::string before = document();
    failWrites = true;
    Status st = s->update(c.change);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_NE(st.error().find<NotSaved>(), nullptr) << c.name;
    EXPECT_EQ(st.error().message(), "磁盘已满") << c.name;
    EXPECT_EQ(document(), before) << c.name;
    EXPECT_FALSE(fileExists(path)) << c.name;

    // The same change where the disk takes it: it changes the document, and
    // the file holds what memory holds.
    failWrites = false;
    ASSERT_TRUE(s->update(c.change)) << c.name;
    EXPECT_NE(document(), before) << c.name;
    EXPECT_EQ(readFile(path).value_or(""), document()) << c.name;
    ASSERT_EQ(::unlink(path.c_str()), 0) << c.name;
  }
}

// A change that refuses after changing something leaves nothing behind and
// writes nothing; one that finds nothing to change writes nothing either.
TEST_F(StoreUpdate, RefusedOrEmptyChangesWriteNothing) {
  const std::string before = document();
  Status refused = s->update([](StoreEdit& e) -> Status {
    e.DeleteNode(1);
    e.AddGroup(DeviceGroup{});
    return fail("节点不存在");
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "节点不存在");
  EXPECT_EQ(refused.error().find<NotSaved>(), nullptr);
  EXPECT_EQ(document(), before);

  ASSERT_TRUE(s->update([](StoreEdit& e) {
    e.UpdateNode(99, [](ProxyNode& n) { n.name = "x"; });
    return e.ReorderGroups({1, 2}) ? done() : fail("refused");
  }));
  EXPECT_FALSE(fileExists(path));
}

// A change made by someone else while the write was failing holds the
// failed change too: taking it back would throw away part of a state that
// the other change's own save may still write.
TEST_F(StoreUpdate, AChangeMadeMeanwhileKeepsTheFailedOne) {
  failWrites = true;
  duringFailedWrite = [this] {
    s->editUnsaved(Store::Unsaved::batched,
                   [](StoreEdit& e) { e.UpdateNode(3, [](ProxyNode& n) { n.name = "同时"; }); });
  };
  Status st = s->update([](StoreEdit& e) { return e.UpdateNode(1, [](ProxyNode& n) { n.name = "改名"; }), done(); });
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().find<NotSaved>(), nullptr);
  EXPECT_EQ(s->GetNode(1)->name, "改名");
  EXPECT_EQ(s->GetNode(3)->name, "同时");
}

// The node-list answer is kept while the node list stays: a change of
// anything else leaves its generation, any change of a node (also one taken
// back after a failed write) moves it.
TEST_F(StoreUpdate, TheNodeGenerationMovesOnlyWithTheNodes) {
  struct Row {
    const char* what;
    Change change;
    bool failWrite;
    bool movesNodes;
  } rows[] = {
      {"a source's attempt time",
       [](StoreEdit& e) {
         e.UpdateSubSource(1, [](SubSource& x) { x.lastError = "x"; });
         return Status{};
       },
       false, false},
      {"a group",
       [](StoreEdit& e) {
         e.UpdateGroup(1, [](DeviceGroup& g) { g.name = "卧室"; });
         return Status{};
       },
       false, false},
      {"a node group, not written",
       [](StoreEdit& e) {
         e.DeleteNodeGroup(1);
         return Status{};
       },
       true, false},
      {"a node's name",
       [](StoreEdit& e) {
         e.UpdateNode(3, [](ProxyNode& n) { n.name = "美国 04"; });
         return Status{};
       },
       false, true},
      {"the default node",
       [](StoreEdit& e) {
         e.SetDefaultNode(3);
         return Status{};
       },
       false, true},
      {"a node added, not written",
       [](StoreEdit& e) {
         e.AddNode(ProxyNode{});
         return Status{};
       },
       true, true},
      {"a node removed, then refused",
       [](StoreEdit& e) {
         e.DeleteNode(3);
         return fail("不行");
       },
       false, true},
  };
  for (const Row& r : rows) {
    const uint64_t all = s->Generation();
    const uint64_t nodes = s->NodesGeneration();
    failWrites = r.failWrite;
    (void)s->update(r.change);
    failWrites = false;
    EXPECT_GT(s->Generation(), all) << r.what;
    EXPECT_EQ(s->NodesGeneration() != nodes, r.movesNodes) << r.what;
  }
  // A change kept in memory counts the same way.
  const uint64_t nodes = s->NodesGeneration();
  s->editUnsaved(Store::Unsaved::batched, [](StoreEdit& e) { e.UpdateGroup(1, [](DeviceGroup& g) { g.name = "x"; }); });
  EXPECT_EQ(s->NodesGeneration(), nodes) << "a group kept in memory";
  s->editUnsaved(Store::Unsaved::batched, [](StoreEdit& e) { e.AccumulateNodeTraffic({{"proxy-1", 1, 1, 2}}); });
  EXPECT_NE(s->NodesGeneration(), nodes) << "traffic counters kept in memory";
}

}  // namespace
}  // namespace korb
