// The store steps of the editing API that must be one change each: a new
// group order (checked, replaced and written in one update, undone when the
// write fails) and the first node of an empty store becoming the default
// node.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "core/store/store.h"
#include "support/store_edits.h"
#include "support/test_support.h"

namespace korb {
namespace {

class StoreEditOps : public ::testing::Test {
 protected:
  korb::testing::TempRoot root;
  std::string path = root.env()->fixed(kDataFilePath);
  std::unique_ptr<Store> s = NewStore(path);

  void addGroups(int n) {
    for (int i = 1; i <= n; ++i) {
      DeviceGroup g;
      g.name = "G" + std::to_string(i);
      testing::edit(*s, &StoreEdit::AddGroup, g);
    }
  }
  // The group order route's update.
  Result<bool> reorder(const std::vector<int32_t>& ids) {
    bool changed = false;
    Status saved = s->update([&](StoreEdit& e) -> Status {
      auto reordered = e.ReorderGroups(ids);
      if (!reordered) return fail(reordered.error());
      changed = *reordered;
      return {};
    });
    if (!saved) return fail(saved.error());
    return changed;
  }
  std::vector<int32_t> order() const {
    std::vector<int32_t> ids;
    for (const auto& g : s->GetGroups()) ids.push_back(g.id);
    return ids;
  }
  std::vector<int32_t> orderOnDisk() const {
    Store fresh(path, systemClock());
    if (!fresh.Load()) return {};
    std::vector<int32_t> ids;
    for (const auto& g : fresh.GetGroups()) ids.push_back(g.id);
    return ids;
  }
};

TEST_F(StoreEditOps, ReorderTakesExactPermutationsOnly) {
  addGroups(3);
  ASSERT_TRUE(s->Save());
  struct Case {
    std::vector<int32_t> ids;
    bool refused;  // GroupOrderChanged
    bool changed;
    std::vector<int32_t> after;
  } cases[] = {
      {{3, 1, 2}, false, true, {3, 1, 2}},    {{3, 1, 2}, false, false, {3, 1, 2}},  // the same again: nothing to write
      {{1, 2}, true, false, {3, 1, 2}},                                              // partial
      {{1, 2, 2}, true, false, {3, 1, 2}},                                           // one twice
      {{1, 2, 4}, true, false, {3, 1, 2}},                                           // stale
      {{1, 2, 3, 4}, true, false, {3, 1, 2}}, {{2, 3, 1}, false, true, {2, 3, 1}},
  };
  for (const auto& c : cases) {
    auto got = reorder(c.ids);
    if (c.refused) {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().find<GroupOrderChanged>(), nullptr);
      EXPECT_EQ(got.error().message(), "设备组列表已变更，请刷新后重试");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.changed);
    }
    EXPECT_EQ(order(), c.after);
    EXPECT_EQ(orderOnDisk(), c.after) << "written at once";
  }
}

TEST_F(StoreEditOps, ReorderOfNoGroupsChangesNothing) {
  auto got = reorder({});
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  EXPECT_FALSE(fileExists(path)) << "nothing to write";
}

TEST_F(StoreEditOps, AFailedWriteKeepsTheOldOrder) {
  addGroups(3);
  ASSERT_TRUE(s->Save());
  // A directory where the file is: the rename that replaces it fails, for
  // root too.
  ASSERT_EQ(::rename(path.c_str(), (path + ".moved").c_str()), 0);
  ASSERT_TRUE(makeDirs(path + "/blocker"));
  auto got = reorder({3, 2, 1});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().find<GroupOrderChanged>(), nullptr);
  EXPECT_NE(got.error().find<NotSaved>(), nullptr);
  EXPECT_EQ(order(), (std::vector<int32_t>{1, 2, 3}));
}

TEST_F(StoreEditOps, OnlyTheFirstNodeOfAnEmptyStoreBecomesTheDefault) {
  DeviceGroup unbound, bound, byNodeGroup;
  unbound.name = "unbound";
  bound.name = "bound";
  bound.outboundTag = "proxy-77";
  byNodeGroup.name = "node group";
  byNodeGroup.nodeGroupId = 4;
  for (auto* g : {&unbound, &bound, &byNodeGroup}) testing::edit(*s, &StoreEdit::AddGroup, *g);

  ProxyNode n;
  n.name = "a";
  n.enabled = true;
  auto first = testing::edit(*s, &StoreEdit::AddNodeDefaultIfFirst, n);
  EXPECT_TRUE(first.madeDefault);
  auto second = testing::edit(*s, &StoreEdit::AddNodeDefaultIfFirst, n);
  EXPECT_FALSE(second.madeDefault);
  EXPECT_TRUE(s->GetNode(first.id)->isDefault);
  EXPECT_FALSE(s->GetNode(second.id)->isDefault);
  std::vector<std::string> tags;
  for (const auto& g : s->GetGroups()) tags.push_back(g.outboundTag);
  // Only the tag is looked at: a group bound to a node group gets it too.
  EXPECT_EQ(tags, (std::vector<std::string>{"proxy-1", "proxy-77", "proxy-1"}));

  // With nodes but no default, a new node stays an ordinary one.
  ASSERT_TRUE(testing::edit(*s, &StoreEdit::SetDefaultNode, first.id));
  testing::edit(*s, &StoreEdit::UpdateNode, first.id, [](ProxyNode& x) { x.isDefault = false; });
  EXPECT_FALSE(testing::edit(*s, &StoreEdit::AddNodeDefaultIfFirst, n).madeDefault);

  // After every node is gone, the next one is the first again.
  for (const auto& node : s->GetNodes()) testing::edit(*s, &StoreEdit::DeleteNode, node.id);
  EXPECT_TRUE(testing::edit(*s, &StoreEdit::AddNodeDefaultIfFirst, n).madeDefault);
}

TEST_F(StoreEditOps, ADisabledFirstNodeIsDefaultButBindsNoGroup) {
  DeviceGroup g;
  g.name = "unbound";
  testing::edit(*s, &StoreEdit::AddGroup, g);
  ProxyNode n;
  n.name = "off";
  auto added = testing::edit(*s, &StoreEdit::AddNodeDefaultIfFirst, n);
  EXPECT_TRUE(added.madeDefault);
  EXPECT_TRUE(s->GetNode(added.id)->isDefault);
  EXPECT_EQ(s->GetGroups()[0].outboundTag, "");
}

}  // namespace
}  // namespace korb
