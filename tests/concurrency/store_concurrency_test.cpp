// Readers, updaters and saves at once. Run under ThreadSanitizer
// (-DTANDU_TSAN=ON) this shows that every path through the store holds its
// lock; in any build it shows that counters stay exact.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "core/store/store.h"
#include "support/store_edits.h"
#include "support/test_support.h"

namespace korb {
namespace {

TEST(StoreConcurrency, ReadersUpdatersAndSaves) {
  korb::testing::TempDir dir;
  auto s = NewStore(dir.file("data.json"));
  for (int i = 0; i < 20; ++i) {
    ProxyNode n;
    n.name = "n" + std::to_string(i);
    n.enabled = true;
    testing::edit(*s, &StoreEdit::AddNode, n);
  }
  constexpr int kRounds = 300;
  std::atomic<bool> stop{false};
  std::atomic<int> saveErrors{0};
  std::vector<std::jthread> threads;

  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto nodes = s->GetNodes();
        ASSERT_GE(nodes.size(), 20u);
        (void)s->GetDefaultNode();
        (void)s->GetEnabledGroups();
        (void)s->Read([](const StoreData& d) { return d.nodes.size(); });
        // Readers that never pause would starve the writers of a
        // reader-preferring lock; requests do not arrive that way.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      if (!s->Save()) ++saveErrors;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  std::vector<std::jthread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        testing::edit(*s, &StoreEdit::UpdateNode, 1 + (i % 20), [&](ProxyNode& n) { n.testLatency += 1; });
        s->editUnsaved(Store::Unsaved::batched, [&](StoreEdit& e) {
          e.AccumulateNodeTraffic({{"proxy-" + std::to_string(1 + (i % 20)), 1, 2, 3}});
        });
        if (w == 0 && i % 10 == 0) {
          int32_t id = testing::edit(*s, &StoreEdit::AddGroup, DeviceGroup{});
          testing::edit(*s, &StoreEdit::DeleteGroup, id);
          testing::edit(*s, &StoreEdit::SetDefaultNode, 1 + (i % 20));
        }
      }
    });
  }
  writers.clear();  // joins
  stop = true;
  threads.clear();

  EXPECT_EQ(saveErrors.load(), 0);
  int64_t latency = 0, up = 0;
  for (const auto& n : s->GetNodes()) {
    latency += n.testLatency;
    up += n.totalUpload;
  }
  EXPECT_EQ(latency, 3 * kRounds);
  EXPECT_EQ(up, 3 * kRounds);
  ASSERT_TRUE(s->Save());
  auto back = NewStore(dir.file("data.json"));
  ASSERT_TRUE(back->Load());
  EXPECT_EQ(back->GetNodes(), s->GetNodes());
}

// Updates whose writes fail now and then, beside other updates, memory-only
// changes and saves: every update answered as saved is in the store, the
// changes taken back leave no hole in the IDs, and what is finally written
// is what memory holds.
TEST(StoreConcurrency, UpdatesWithFailingWritesAmidOtherChanges) {
  korb::testing::TempDir dir;
  std::atomic<int> writes{0};
  std::atomic<bool> flaky{true};
  auto s = NewStore(dir.file("data.json"), systemClock(), [&](const std::string& p, const std::string& text) -> Status {
    if (flaky.load() && ++writes % 2 == 0) return fail("磁盘已满");
    return writeStoreFile(p, text);
  });
  ProxyNode seed;
  seed.name = "seed";
  seed.outboundTag = "proxy-seed";
  testing::edit(*s, &StoreEdit::AddNode, seed);

  constexpr int kRounds = 150;
  std::atomic<bool> stop{false};
  std::jthread background([&] {
    while (!stop.load()) {
      s->editUnsaved(Store::Unsaved::batched, [](StoreEdit& e) { e.AccumulateNodeTraffic({{"proxy-seed", 1, 1, 2}}); });
      (void)s->Save();
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  std::vector<std::vector<std::string>> saved(3);
  std::vector<std::jthread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        ProxyNode n;
        n.name = "w" + std::to_string(w) + "-" + std::to_string(i);
        Status st = s->update([&](StoreEdit& e) -> Status {
          e.AddNode(n);
          return {};
        });
        if (st) {
          saved[w].push_back(n.name);
        } else {
          ASSERT_NE(st.error().find<NotSaved>(), nullptr);
        }
      }
    });
  }
  writers.clear();  // joins
  stop = true;
  background = {};

  std::set<std::string> names;
  std::set<int32_t> ids;
  int32_t nextId = s->Read([](const StoreData& d) { return d.nextNodeId; });
  for (const auto& n : s->GetNodes()) {
    names.insert(n.name);
    EXPECT_TRUE(ids.insert(n.id).second) << "ID " << n.id << " twice";
    EXPECT_LT(n.id, nextId);
  }
  for (const auto& list : saved) {
    for (const auto& name : list) EXPECT_TRUE(names.contains(name)) << name << " was answered as saved";
  }
  flaky = false;
  ASSERT_TRUE(s->Save());
  auto back = NewStore(dir.file("data.json"));
  ASSERT_TRUE(back->Load());
  EXPECT_EQ(back->GetNodes(), s->GetNodes());
}

}  // namespace
}  // namespace korb
