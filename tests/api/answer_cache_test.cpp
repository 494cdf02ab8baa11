// The kept text of a long answer: served while the store's generation stays,
// built again (once, however many ask at once) when it moves.
#include "api/answer_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "core/store/store.h"
#include "support/store_edits.h"
#include "support/test_support.h"

namespace korb {
namespace {

// Checks when a cached text may be reused and what moves the number that decides it. The cache
// tests pass generations by hand and count calls of the builder; the store test shows that adding
// and updating a record raise the generation, while reading and saving do not. Together they give
// the contract: a text is kept under the generation it was asked for with, and a different one,
// even an older one, replaces it.
TEST(AnswerCache, KeptWhileTheGenerationStays) {
  AnswerCache cache;
  int builds = 0;
  auto build = [&] { return "text " + std::to_string(++builds); };
  EXPECT_EQ(*cache.get(7, build), "text 1");
  EXPECT_EQ(*cache.get(7, build), "text 1");
  EXPECT_EQ(*cache.get(8, build), "text 2");
  EXPECT_EQ(*cache.get(7, build), "text 3") << "any other generation builds anew";
  EXPECT_EQ(builds, 3);
}

TEST(AnswerCache, OneBuildForManyRequestsAtOnce) {
  AnswerCache cache;
  std::atomic<int> builds{0};
  constexpr int kRequests = 8;
  std::barrier start(kRequests);
  std::vector<std::jthread> requests;
  for (int i = 0; i < kRequests; ++i) {
    requests.emplace_back([&] {
      start.arrive_and_wait();
      auto text = cache.get(1, [&] {
        ++builds;
        // The pause holds the first build open while the other threads arrive, so they meet an
        // unfinished build and not a ready text.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return std::string("answer");
      });
      EXPECT_EQ(*text, "answer");
    });
  }
  // Destroying a jthread joins it, so the count is read after every request has ended.
  requests.clear();
  EXPECT_EQ(builds.load(), 1);
}

TEST(StoreGeneration, MovesWithEveryWriteOnly) {
  korb::testing::TempDir dir;
  auto s = NewStore(dir.file("data.json"));
  uint64_t g = s->Generation();
  (void)s->GetNodes();
  (void)s->Read([](const StoreData& d) { return d.nodes.size(); });
  EXPECT_EQ(s->Generation(), g) << "reads leave it";
  ProxyNode n;
  int32_t id = testing::edit(*s, &StoreEdit::AddNode, n);
  EXPECT_GT(s->Generation(), g);
  g = s->Generation();
  testing::edit(*s, &StoreEdit::UpdateNode, id, [](ProxyNode& x) { x.name = "x"; });
  EXPECT_GT(s->Generation(), g);
  g = s->Generation();
  (void)s->Save();
  EXPECT_EQ(s->Generation(), g) << "a save only reads the records";
}

}  // namespace
}  // namespace korb
