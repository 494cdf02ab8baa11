#include "core/system/traffic.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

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
  h.Record({t("a", 10, 1), t("a", 5, 2), t("b", 1, 1)});
  auto pts = h.GetRecent(0);
  ASSERT_EQ(pts.size(), 2u);
  EXPECT_TRUE(pts[0].nodes->empty());
  EXPECT_EQ(pts[0].totalUp, 0);
  // The map keeps the later entry; totals count both.
  EXPECT_EQ(pts[1].nodes->at("a").upload, 5);
  EXPECT_EQ(pts[1].totalUp, 16);
  EXPECT_EQ(pts[1].totalDn, 4);
  auto s = h.GetSummary();
  ASSERT_EQ(s.nodes.size(), 2u);
  for (const auto& n : s.nodes) {
    if (n.tag == "a") {
      EXPECT_EQ(n.upload, 15);
      EXPECT_EQ(n.download, 3);
      EXPECT_EQ(n.total, 18);
    }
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

TEST(TrafficJson, KeysOfPointsAndEntries) {
  TrafficPoint p;
  p.nodes = std::make_shared<const std::map<std::string, NodeTraffic>>(
      std::map<std::string, NodeTraffic>{{"a", t("a", 1, 2)}});
  p.totalUp = 1;
  p.totalDn = 2;
  nlohmann::ordered_json j = p;
  EXPECT_EQ(j.dump(), R"({"time":"0001-01-01T00:00:00Z","nodes":{"a":{"tag":"a","upload":1,"download":2,"total":3}},)"
                      R"("total_up":1,"total_dn":2})");
  nlohmann::ordered_json e = NodeHistoryEntry{"09:05:07", 1, 2, 3};
  EXPECT_EQ(e.dump(), R"({"download":2,"time":"09:05:07","total":3,"upload":1})");
}

}  // namespace
}  // namespace korb
