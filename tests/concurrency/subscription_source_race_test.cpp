// Refreshes of a source against copies of its nodes and tests of them, all
// at once. Under ThreadSanitizer this shows the source's list is only
// touched under the store's lock; in any build it shows that no copy mark is
// lost: every node copied while the list was replaced again and again is
// still marked in the list that stands at the end, and work on the same
// source is refused, never run twice at once.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/app/app_test_support.h"
#include "subscriptions/answer_status.h"
#include "subscriptions/source_node_tests.h"
#include "subscriptions/subscription_refresh.h"
#include "support/local_http.h"
#include "support/store_edits.h"

namespace korb {
namespace {

TEST(SubscriptionSourceRace, RefreshesCopiesAndTestsKeepEveryMark) {
  testing::AppSandbox sb;
  App& app = sb.make();
  // The provider's list grows by one link per download; the first ten
  // links stay. While it answers, the owner copies every usable node (the
  // one the previous refresh brought): a copy that lands while a refresh
  // downloads.
  std::atomic<int> downloads{0};
  std::atomic<int32_t> sourceId{0};
  std::atomic<int> copiedDuringDownloads{0};
  testing::LocalHttpServer provider;
  provider.server().Get("/sub", [&](const httplib::Request&, httplib::Response& res) {
    if (sourceId.load() > 0) {
      auto added = copyUsableSourceNodes(*sb.store, sourceId.load());
      if (added) copiedDuringDownloads += static_cast<int>(*added);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::string text;
    const int n = 10 + downloads.fetch_add(1);
    for (int i = 0; i < n; ++i) text += "trojan://pw@127.0.0.1:" + std::to_string(1000 + i) + "#n\n";
    res.set_content(text, "text/plain");
  });
  provider.start();

  SubSource source;
  source.name = "provider";
  source.url = provider.url("/sub");
  const int32_t id = testing::edit(*sb.store, &StoreEdit::AddSubSource, source);
  SourceActivity activity;
  // Every node answers ping: all are usable for the copy-all.
  NodePingTester pinger = [](const std::string&, std::chrono::milliseconds) {
    return std::pair<bool, int64_t>{true, 3};
  };
  StopSignal stop;
  SubscriptionRun run{app, activity, SubscriptionFetchOptions{}, pinger, stop};
  ASSERT_TRUE(refreshSubSource(run, id));
  sourceId = id;

  std::mutex mu;
  std::set<std::string> copied;  // links copied one by one
  std::set<int32_t> copiedIds;
  std::atomic<int> refreshed{0}, refused{0}, tested{0};
  auto record = [&](Result<int32_t> id) {
    if (!id) return;
    std::lock_guard lk(mu);
    copied.insert(sb.store->GetNode(*id)->link);
    copiedIds.insert(*id);
  };
  {
    std::vector<std::jthread> threads;
    // Each takes its turn with the source until it had ten; a refusal
    // (the other one holds the source) tries again shortly.
    auto turns = [&](auto work, std::atomic<int>& done) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (done.load() < 10 && std::chrono::steady_clock::now() < until) {
        auto r = work();
        if (r) {
          ++done;
        } else {
          EXPECT_EQ(answerStatusOf(r.error(), 0), 409) << r.error().message();
          ++refused;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    threads.emplace_back([&] { turns([&] { return refreshSubSource(run, id); }, refreshed); });
    threads.emplace_back([&] { turns([&] { return testAllSourceNodes(run, id); }, tested); });
    // Single copies of the first ten nodes while the others run. A mark
    // lost to a refresh or a test would let the next copy-all (during a
    // download) copy its node a second time.
    auto running = [&] { return refreshed.load() < 10 || tested.load() < 10; };
    threads.emplace_back([&] {
      for (int i = 0; i < 10 && running(); ++i) {
        record(copySourceNode(*sb.store, id, i));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  EXPECT_EQ(refreshed.load(), 10);
  EXPECT_GT(copiedDuringDownloads.load(), 0);
  EXPECT_EQ(tested.load(), 10);

  const SubSource final = *sb.store->GetSubSource(id);
  // A single copy may meet a copy-all's (it copies marked nodes too); two
  // copy-alls of one node mean its mark was lost in between.
  std::lock_guard lk(mu);
  std::map<std::string, int> copyAlls;
  std::set<std::string> owned;
  for (const ProxyNode& n : sb.store->GetNodes()) {
    owned.insert(n.link);
    if (!copiedIds.contains(n.id)) ++copyAlls[n.link];
  }
  for (const auto& [link, n] : copyAlls) EXPECT_LE(n, 1) << link << " copied by copy-all more than once";
  for (const SubNode& n : final.nodes) {
    // Marked exactly when a copy of it exists: no mark lost, none made up.
    EXPECT_EQ(n.added, owned.contains(n.link)) << n.link;
  }
  for (const std::string& link : copied) EXPECT_TRUE(owned.contains(link));
}

}  // namespace
}  // namespace korb
