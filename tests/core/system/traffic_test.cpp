#include "core/system/traffic.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/heap_in_use.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

NodeTraffic t(const std::string& tag, int64_t up, int64_t down) { return {tag, up, down, up + down}; }

class TrafficHistoryTest : public ::testing::Test {
 protected:
  FakeClock clock{WallTime(std::chrono::seconds(1717200000))};
  TrafficHistory h{clock};
};

TEST_F(TrafficHistoryTest, KeepsTheLast120PointsAndAllTotals) {
  for (int i = 1; i <= 121; ++i) {
    h.Record({t("a", i, 2 * i)});
    clock.advance(30s);
  }
  auto all = h.GetRecent(0);
  ASSERT_EQ(all.size(), 120u);
  EXPECT_EQ(all.front().totalUp, 2);  // the first sample is gone
  EXPECT_EQ(all.back().totalUp, 121);
  auto s = h.GetSummary();
  EXPECT_EQ(s.totalUpload, 121 * 122 / 2);  // ... but still counted
  EXPECT_EQ(s.totalDownload, 121 * 122);
  EXPECT_EQ(s.time, all.back().time);
}

TEST_F(TrafficHistoryTest, RecentCounts) {
  for (int i = 0; i < 10; ++i) h.Record({t("a", i, 0)});
  struct Case {
    int n;
    size_t want;
    int64_t firstUp;
  } cases[] = {{0, 10, 0}, {-3, 10, 0}, {11, 10, 0}, {5, 5, 5}, {10, 10, 0}, {1, 1, 9}};
  for (const auto& c : cases) {
    auto got = h.GetRecent(c.n);
    ASSERT_EQ(got.size(), c.want) << c.n;
    EXPECT_EQ(got.front().totalUp, c.firstUp) << c.n;
  }
}

TEST_F(TrafficHistoryTest, EmptySampleAndRepeatedTag) {
  h.Record({});
  auto pts = h.GetRecent(0);
  ASSERT_EQ(pts.size(), 1u);
  EXPECT_EQ(pts[0].totalUp, 0);
  EXPECT_EQ(pts[0].totalDn, 0);
  EXPECT_FALSE(h.GetNodeHistory("a", 0).has_value());

  // A tag twice in one sample: the point shows the later entry, even an
  // idle one; the totals count both.
  struct Case {
    const char* what;
    std::vector<NodeTraffic> sample;
    int64_t up, down;  // the point's figure for "a"
  } cases[] = {
      {"moved twice", {t("a", 10, 1), t("b", 1, 1), t("a", 5, 2)}, 5, 2},
      {"moved, then idle", {t("a", 10, 1), t("a", 0, 0)}, 0, 0},
      {"idle, then moved", {t("a", 0, 0), t("a", 7, 3)}, 7, 3},
  };
  for (const auto& c : cases) {
    TrafficHistory fresh(clock);
    fresh.Record(c.sample);
    auto hist = fresh.GetNodeHistory("a", 0);
    ASSERT_TRUE(hist.has_value()) << c.what;
    ASSERT_EQ(hist->size(), 1u) << c.what;
    EXPECT_EQ((*hist)[0].upload, c.up) << c.what;
    EXPECT_EQ((*hist)[0].download, c.down) << c.what;
    EXPECT_EQ((*hist)[0].total, c.up + c.down) << c.what;
    int64_t up = 0, down = 0, aUp = 0;
    for (const auto& e : c.sample) {
      up += e.upload;
      down += e.download;
      if (e.tag == "a") aUp += e.upload;
    }
    EXPECT_EQ(fresh.GetRecent(0)[0].totalUp, up) << c.what;
    EXPECT_EQ(fresh.GetRecent(0)[0].totalDn, down) << c.what;
    EXPECT_EQ(fresh.GetSummary().nodes[0].upload, aUp) << c.what;
  }
}

// An idle node keeps no figures, yet its history shows a zero for every
// point whose sample named it, as before; a node that left the samples
// (disabled) shows only the points that named it.
TEST_F(TrafficHistoryTest, IdleNodesShowAsZeroWhereTheSampleNamedThem) {
  h.Record({t("busy", 1, 2), t("idle", 0, 0), t("gone", 0, 0)});
  clock.advance(30s);
  h.Record({t("busy", 0, 0), t("idle", 0, 0), t("gone", 4, 0)});
  clock.advance(30s);
  h.Record({t("busy", 3, 0), t("idle", 0, 0)});

  auto figures = [&](const std::string& tag) {
    std::vector<int64_t> out;
    if (auto hist = h.GetNodeHistory(tag, 0)) {
      for (const auto& e : *hist) out.push_back(e.total);
    }
    return out;
  };
  EXPECT_EQ(figures("busy"), (std::vector<int64_t>{3, 0, 3}));
  EXPECT_EQ(figures("idle"), (std::vector<int64_t>{0, 0, 0}));
  EXPECT_EQ(figures("gone"), (std::vector<int64_t>{0, 4}));
  EXPECT_FALSE(h.GetNodeHistory("gone", 1).has_value()) << "the newest point did not name it";

  // Every tag ever named is in the summary, the idle one with zeros, in
  // the order of the tags.
  auto s = h.GetSummary();
  ASSERT_EQ(s.nodes.size(), 3u);
  EXPECT_EQ(s.nodes[0].tag, "busy");
  EXPECT_EQ(s.nodes[0].total, 6);
  EXPECT_EQ(s.nodes[1].tag, "gone");
  EXPECT_EQ(s.nodes[2].tag, "idle");
  EXPECT_EQ(s.nodes[2].total, 0);
}

// A full hour of 200 nodes that all carry traffic in every sample.
TEST_F(TrafficHistoryTest, AnHourOfTwoHundredBusyNodesHoldsUnderOneMiB) {
  std::vector<NodeTraffic> sample;
  for (int i = 0; i < 200; ++i) sample.push_back(t("proxy-" + std::to_string(i + 1), 1, 1));
  const int64_t before = testing::heapInUse();
  {
    TrafficHistory busy(clock);
    for (int s = 0; s < 150; ++s) {
      for (auto& e : sample) {
        e.upload = 1000 + s;
        e.download = 50000 + s;
        e.total = e.upload + e.download;
      }
      busy.Record(sample);
      clock.advance(30s);
    }
    const int64_t held = testing::heapInUse() - before;
    EXPECT_LT(held, 1 << 20) << held << " bytes";
    EXPECT_EQ(busy.GetRecent(0).size(), TrafficHistory::kMaxPoints);
    EXPECT_EQ(busy.GetNodeHistory("proxy-200", 0)->back().total, 1149 + 50149);
  }
}

TEST_F(TrafficHistoryTest, NodeHistory) {
  h.Record({t("a", 1, 1)});
  clock.advance(30s);
  h.Record({t("b", 2, 2)});
  clock.advance(30s);
  h.Record({t("a", 3, 4)});
  auto hist = h.GetNodeHistory("a", 2);  // the last two points; only one holds "a"
  ASSERT_TRUE(hist.has_value());
  ASSERT_EQ(hist->size(), 1u);
  EXPECT_EQ((*hist)[0].upload, 3);
  EXPECT_EQ((*hist)[0].total, 7);
  LocalFields f = localFields(clock.now());
  EXPECT_EQ((*hist)[0].time, fmt::format("{:02}:{:02}:{:02}", f.hour, f.minute, f.second));
  EXPECT_EQ(h.GetNodeHistory("a", 0)->size(), 2u);
  EXPECT_FALSE(h.GetNodeHistory("zzz", 0).has_value());
}

TEST_F(TrafficHistoryTest, SummaryBeforeAnything) {
  auto s = h.GetSummary();
  EXPECT_EQ(s.totalUpload, 0);
  EXPECT_TRUE(s.time.isZero());
  nlohmann::ordered_json j = s;
  EXPECT_EQ(j["nodes"], nlohmann::ordered_json::array());
  EXPECT_EQ(j["time"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["total_upload"], 0);
}

TEST(TrafficJson, KeysOfEntries) {
  nlohmann::ordered_json e = NodeHistoryEntry{"09:05:07", 1, 2, 3};
  EXPECT_EQ(e.dump(), R"({"download":2,"time":"09:05:07","total":3,"upload":1})");
}

}  // namespace
}  // namespace korb
