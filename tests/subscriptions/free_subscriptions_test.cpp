// The store's records of free subscriptions: an import found again by its
// trimmed URL, the counter and pending records it touches, and every change
// taken back when its save fails; the flush that runs one at a time.
#include "subscriptions/free_subscriptions.h"

#include <gtest/gtest.h>

#include "core/store/store.h"
#include "support/test_support.h"

namespace korb {
namespace {

struct FreeRig {
  testing::TempDir dir;
  bool failing = false;
  int saves = 0;
  std::unique_ptr<Store> store =
      NewStore(dir.file("data.json"), systemClock(), [this](const auto& path, const auto& text) {
        if (failing) return Status(fail("disk full"));
        ++saves;
        return writeStoreFile(path, text);
      });
  StoreData data() const {
    return store->Read([](const StoreData& d) { return d; });
  }
  // The document the test starts from, written and not counted.
  void given(const std::function<void(StoreEdit&)>& set) {
    ASSERT_TRUE(store->update([&](StoreEdit& e) {
      set(e);
      return Status{};
    }));
    saves = 0;
  }
};

SubSource source(std::string name, std::string url) {
  SubSource s;
  s.name = std::move(name);
  s.url = std::move(url);
  return s;
}

FreeSubscriptionImport pending(std::string event) {
  FreeSubscriptionImport i;
  i.eventId = std::move(event);
  return i;
}

TEST(AddFreeSubscription, FoundByTrimmedURLOrAddedWithTheNextID) {
  FreeRig rig;
  rig.given([](StoreEdit& e) {
    e.field(&StoreData::freeSubscriptionImports) = {pending("a"), pending("b")};
    e.field(&StoreData::subSources).push_back(source("old", " https://sub.example/s?t=1 "));
    e.field(&StoreData::subSources).back().id = 4;
  });
  auto again = addFreeSubscription(*rig.store, source("free", "https://sub.example/s?t=1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, 4);
  EXPECT_TRUE(again->existed);
  EXPECT_EQ(rig.saves, 0) << "nothing changed, nothing written";
  EXPECT_EQ(rig.data().freeSubscriptionImports.size(), 2u);

  auto added = addFreeSubscription(*rig.store, source("free", "https://sub.example/other"));
  ASSERT_TRUE(added);
  EXPECT_EQ(added->id, 1) << "a counter of 0 starts at 1";
  EXPECT_FALSE(added->existed);
  StoreData d = rig.data();
  EXPECT_EQ(d.nextSubSourceId, 2);
  EXPECT_EQ(d.subSources.back().name, "free");
  EXPECT_TRUE(d.freeSubscriptionImports.empty());
  EXPECT_EQ(rig.saves, 1);
}

TEST(FreeSubscriptionStore, AFailedSaveTakesEveryChangeBack) {
  FreeRig rig;
  rig.given([](StoreEdit& e) {
    e.field(&StoreData::freeSubscriptionImports) = {pending("a"), pending("b"), pending("a")};
    e.field(&StoreData::freeSubscriptions) = {{1, "one", "https://one.example"}};
    e.field(&StoreData::nextSubSourceId) = 0;
  });
  const StoreData before = rig.data();
  rig.failing = true;

  auto added = addFreeSubscription(*rig.store, source("free", "https://sub.example/s"));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), "disk full");
  auto catalog = setFreeCatalog(*rig.store, {});
  ASSERT_FALSE(catalog);
  auto acked = ackFreeImport(*rig.store, "a");
  ASSERT_FALSE(acked);

  const StoreData after = rig.data();
  EXPECT_TRUE(after.subSources.empty());
  EXPECT_EQ(after.nextSubSourceId, 0);
  EXPECT_EQ(after.freeSubscriptionImports, before.freeSubscriptionImports);
  EXPECT_EQ(after.freeSubscriptions, before.freeSubscriptions);

  rig.failing = false;
  ASSERT_TRUE(ackFreeImport(*rig.store, "a"));
  ASSERT_EQ(rig.data().freeSubscriptionImports.size(), 1u);
  EXPECT_EQ(rig.data().freeSubscriptionImports[0].eventId, "b");
  ASSERT_TRUE(ackFreeImport(*rig.store, "nobody"));
}

TEST(FlushFreeImports, RemovesEveryPendingRecordOneFlushAtATime) {
  FreeRig rig;
  rig.given([](StoreEdit& e) { e.field(&StoreData::freeSubscriptionImports) = {pending("a"), pending("b")}; });
  std::mutex flushMu;
  {
    std::lock_guard busy(flushMu);
    flushFreeImports(rig.store.get(), flushMu);  // would deadlock if it waited
    EXPECT_EQ(rig.data().freeSubscriptionImports.size(), 2u) << "a flush in progress: this one skips its turn";
  }
  flushFreeImports(rig.store.get(), flushMu);
  EXPECT_TRUE(rig.data().freeSubscriptionImports.empty());
  flushFreeImports(nullptr, flushMu);
}

// An import runs on one of the few long-work threads for as long as its
// download takes: a second of the same entry, or one past the few that may
// run at once, is refused at once rather than waiting there.
TEST(FreeImportSlots, RefusedAtOnceNeverWaiting) {
  FreeImportSlots slots;
  auto first = slots.claim(7);
  ASSERT_TRUE(first);
  {
    auto again = slots.claim(7);
    ASSERT_FALSE(again);
    EXPECT_STREQ(again.error(), FreeImportSlots::kFreeImportRunning);
    auto other = slots.claim(8);
    ASSERT_TRUE(other) << "other entries run beside it";
    auto third = slots.claim(9);
    ASSERT_FALSE(third);
    EXPECT_STREQ(third.error(), FreeImportSlots::kFreeImportsBusy);
  }
  EXPECT_TRUE(slots.claim(9)) << "free again once an import ended";
  EXPECT_FALSE(slots.claim(7)) << "still running";
}

}  // namespace
}  // namespace korb
