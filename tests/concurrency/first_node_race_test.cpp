// Several first nodes added at once to an empty store: exactly one of them
// becomes the default node, never two and never none.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "core/store/store.h"
#include "support/store_edits.h"
#include "support/test_support.h"

namespace korb {
namespace {

TEST(FirstNodeRace, ExactlyOneDefaultAmongConcurrentFirstNodes) {
  constexpr int kThreads = 4;
  for (int round = 0; round < 50; ++round) {
    korb::testing::TempDir dir;
    auto s = NewStore(dir.file("data.json"));
    std::atomic<int> madeDefault{0};
    std::barrier start(kThreads);
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          ProxyNode n;
          n.name = "n" + std::to_string(t);
          n.enabled = true;
          start.arrive_and_wait();
          if (testing::edit(*s, &StoreEdit::AddNodeDefaultIfFirst, n).madeDefault) ++madeDefault;
        });
      }
    }
    EXPECT_EQ(madeDefault.load(), 1) << "round " << round;
    int defaults = 0;
    for (const auto& n : s->GetNodes()) defaults += n.isDefault ? 1 : 0;
    EXPECT_EQ(defaults, 1) << "round " << round;
  }
}

}  // namespace
}  // namespace korb
