// The member-address refresh against edits of the same group through the
// API: the refresh reads the groups, works out the moves without a lock and
// writes them back later; an edit that lands in between must survive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/store/store.h"
#include "support/captured_log.h"
#include "support/store_edits.h"
#include "support/test_support.h"
#include "tproxy/member_ips.h"

namespace korb {
namespace {

using ::testing::ElementsAre;

const MACToIP kMoved = {{"aa:bb:cc:00:00:01", "192.168.1.50"}};

int32_t addKidsGroup(Store& store) {
  DeviceGroup g;
  g.name = "kids";
  g.enabled = true;
  g.members = {{"192.168.1.10", "AA:BB:CC:00:00:01", "tablet"}, {"192.168.1.11", "aa:bb:cc:00:00:02", "tv"}};
  return testing::edit(store, &StoreEdit::AddGroup, g);
}

TEST(MemberIPRefreshRace, AnEditBetweenReadAndWriteBackSurvives) {
  testing::TempDir dir;
  testing::CapturedLog log;
  auto store = NewStore(dir.file("data.json"));
  int32_t id = addKidsGroup(*store);

  // The refresh's read and its plan.
  DeviceGroup read = store->GetGroups()[0];
  auto changes = memberIPChanges(read, kMoved);
  ASSERT_EQ(changes.size(), 1u);

  // Meanwhile, on a request's thread: a member is added, the tablet's
  // address is typed in by hand and the tv is removed.
  std::thread api([&] {
    testing::edit(*store, &StoreEdit::UpdateGroup, id, [](DeviceGroup& g) {
      g.members.push_back({"192.168.1.12", "aa:bb:cc:00:00:03", "phone"});
      g.members[0].ip = "192.168.1.99";
      g.members.erase(g.members.begin() + 1);
    });
  });
  api.join();

  // The write-back, as the refresh does it.
  bool found = false;
  store->editUnsaved(Store::Unsaved::keptOnFailure, [&](StoreEdit& e) {
    found = e.UpdateGroup(id, [&](DeviceGroup& g) { applyMemberIPChanges(g, changes); });
  });
  ASSERT_TRUE(found);
  EXPECT_THAT(store->GetGroups()[0].members,
              ElementsAre(DeviceGroupMember{"192.168.1.99", "AA:BB:CC:00:00:01", "tablet"},
                          DeviceGroupMember{"192.168.1.12", "aa:bb:cc:00:00:03", "phone"}));
}

TEST(MemberIPRefreshRace, RefreshesAndEditsAtOnceLoseNoMember) {
  testing::TempDir dir;
  testing::CapturedLog log;
  auto store = NewStore(dir.file("data.json"));
  int32_t id = addKidsGroup(*store);
  // The tablet hops between two addresses, so every refresh writes back.
  const MACToIP hop[2] = {{{"aa:bb:cc:00:00:01", "192.168.1.50"}}, {{"aa:bb:cc:00:00:01", "192.168.1.51"}}};
  constexpr int kRefreshes = 200;
  constexpr int kEdits = 400;

  // Edits spread over the refreshes, as requests arrive.
  std::jthread api([&] {
    for (int i = 0; i < kEdits; ++i) {
      std::string mac = strf("02:00:00:00:%02x:%02x", i >> 8, i & 0xff);
      testing::edit(*store, &StoreEdit::UpdateGroup, id, [&](DeviceGroup& g) {
        g.members.push_back({"10.0.0.1", mac, strf("api-%d", i)});
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  int moved = 0;
  for (int r = 0; r < kRefreshes; ++r) moved += refreshGroupMemberIPs(*store, hop[r % 2]) ? 1 : 0;
  api.join();

  EXPECT_EQ(moved, kRefreshes);
  auto members = store->GetGroups()[0].members;
  ASSERT_EQ(members.size(), 2u + kEdits);
  EXPECT_EQ(members[0], (DeviceGroupMember{"192.168.1.51", "AA:BB:CC:00:00:01", "tablet"}));
  for (int i = 0; i < kEdits; ++i) EXPECT_EQ(members[2 + i].deviceName, strf("api-%d", i));
}

}  // namespace
}  // namespace korb
