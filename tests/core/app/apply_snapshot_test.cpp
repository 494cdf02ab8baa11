// What an apply copies out of the store: the enabled records, only the
// sources and custom policies it can use, and an ID floor over every stored
// record.
#include "core/app/apply_snapshot.h"

#include <gtest/gtest.h>

#include "core/store/store.h"
#include "support/store_edits.h"
#include "support/test_support.h"

namespace korb {
namespace {

using testing::ids;

TEST(ApplySnapshot, CopiesWhatTheApplyCanUse) {
  testing::TempDir dir;
  auto s = NewStore(dir.file("data.json"));
  for (bool enabled : {true, false}) {
    ProxyNode n;
    n.enabled = enabled;
    testing::edit(*s, &StoreEdit::AddNode, n);  // 1 on, 2 off
    NodeGroup g;
    g.enabled = enabled;
    testing::edit(*s, &StoreEdit::AddNodeGroup, g);  // 1 on, 2 off
  }
  for (int i = 0; i < 3; ++i) {
    testing::edit(*s, &StoreEdit::AddSubSource, SubSource{});        // 1, 2, 3
    testing::edit(*s, &StoreEdit::AddCustomPolicy, CustomPolicy{});  // 1, 2, 3
  }
  struct Group {
    bool enabled;
    int32_t source;
    int32_t policy;
  } groups[] = {{true, 1, -1}, {true, 0, 2}, {false, 2, -2}};
  for (const Group& g : groups) {
    DeviceGroup d;
    d.enabled = g.enabled;
    d.subSourceId = g.source;
    d.policyId = g.policy;
    testing::edit(*s, &StoreEdit::AddGroup, d);
  }
  testing::edit(*s, &StoreEdit::SetUseCustomPolicy, true);
  testing::edit(*s, &StoreEdit::SetActiveCustomPolicyID, 3);
  testing::edit(*s, &StoreEdit::SetHttpProxy, HttpProxy{true, "0.0.0.0", 8118, "", 0, 0});

  ApplySnapshot snap = takeApplySnapshot(*s);
  EXPECT_EQ(ids(snap.nodes), std::vector<int32_t>{1});
  EXPECT_EQ(ids(snap.groups), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(ids(snap.nodeGroups), std::vector<int32_t>{1});
  // Source 2 is named only by a disabled group, source 3 by none.
  EXPECT_EQ(ids(snap.sources), std::vector<int32_t>{1});
  EXPECT_EQ(snap.idFloor.nodeId, 2);
  EXPECT_EQ(snap.idFloor.nodeGroupId, 2);
  // Policy 1 through an enabled group, 3 as the active one; 2 is named
  // only by a disabled group.
  EXPECT_EQ(ids(snap.customPolicies), (std::vector<int32_t>{1, 3}));
  EXPECT_NE(snap.customPolicy(3), nullptr);
  EXPECT_EQ(snap.customPolicy(2), nullptr);
  EXPECT_TRUE(snap.useCustomPolicy);
  EXPECT_EQ(snap.activeCustomPolicyId, 3);
  EXPECT_EQ(snap.httpProxy.port, 8118);

  // A chosen custom policy that is not in use is not copied.
  testing::edit(*s, &StoreEdit::SetUseCustomPolicy, false);
  EXPECT_EQ(ids(takeApplySnapshot(*s).customPolicies), std::vector<int32_t>{1});
}

}  // namespace
}  // namespace korb
