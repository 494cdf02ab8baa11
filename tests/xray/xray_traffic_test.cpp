#include "xray/xray_traffic.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/captured_log.h"
#include "support/scripted_runner.h"

namespace korb {
namespace {

using testing::CapturedLog;
using testing::ScriptedRunner;

// The engine counts under the file's name for a node: the stored tag in
// brackets.
std::string up(const std::string& tag) { return "outbound>>>[" + tag + "]>>>traffic>>>uplink"; }
std::string down(const std::string& tag) { return "outbound>>>[" + tag + "]>>>traffic>>>downlink"; }

TEST(XrayStatsOutput, ReadsNamesAndIntegerValues) {
  auto c = parseXrayStatsOutput(R"({"stat":[
      {"name":"outbound>>>proxy-1>>>traffic>>>uplink","value":98},
      {"name":"outbound>>>proxy-1>>>traffic>>>downlink","value":9007199254740993},
      {"name":"outbound>>>proxy-1>>>traffic>>>uplink","value":120},
      {"name":"inbound>>>api-in>>>traffic>>>uplink"},
      {"name":"outbound>>>proxy-2>>>traffic>>>uplink","value":5},
      {"name":"outbound>>>proxy-2>>>traffic>>>uplink","value":0},
      {"name":"outbound>>>proxy-3>>>traffic>>>uplink","value":0}],
      "extra":{"ignored":true}})");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->at("outbound>>>proxy-1>>>traffic>>>uplink"), 120);  // a later entry wins
  EXPECT_EQ(c->at("outbound>>>proxy-1>>>traffic>>>downlink"), 9007199254740993LL);
  // Zero, written or not, reads as a missing counter: nothing is kept,
  // also where a later zero replaces an earlier value.
  EXPECT_EQ(c->size(), 2u);

  for (const char* empty : {"{}", R"({"stat":[]})", R"({"stat":null})"}) {
    auto e = parseXrayStatsOutput(empty);
    ASSERT_TRUE(e.has_value()) << empty;
    EXPECT_TRUE(e->empty());
  }
}

TEST(XrayStatsOutput, RefusesWhatIsNotItsJSON) {
  for (const char* bad : {"", "stat: < name: \"x\" value: 1 >", R"({"stat":[{"name":"x","value":"98"}]})",
                          R"({"stat":[{"name":"x","value":1.5}]})", R"({"stat":{"name":"x"}})", "[]"}) {
    EXPECT_FALSE(parseXrayStatsOutput(bad).has_value()) << bad;
  }
}

TEST(XrayTrafficDeltas, GrowthPerNodeInTheGivenOrder) {
  XrayCounters prev = {{up("a"), 100}, {down("a"), 1000}, {up("b"), 500}, {down("b"), 50}};
  XrayCounters cur = {{up("a"), 150}, {down("a"), 1000}, {up("b"), 20}, {down("b"), 70}, {up("c"), 7}};
  std::vector<NodeTraffic> out = {{"c"}, {"a"}, {"b"}, {"none"}, {"a"}};
  xrayTrafficDeltas(out, cur, prev);
  std::vector<NodeTraffic> want = {
      {"c", 7, 0, 7},    {"a", 50, 0, 50},
      {"b", 20, 20, 40},  // the uplink counter started again: its whole value is new
      {"none", 0, 0, 0}, {"a", 50, 0, 50},
  };
  EXPECT_EQ(out, want);
}

class XrayTrafficCollection : public ::testing::Test {
 protected:
  // The next answers of the statistics command; an empty text fails the command.
  void answer(std::string out) {
    runner_->on("xray", [out](const Command& cmd) {
      CommandResult r;
      r.exitCode = out.empty() ? 1 : 0;
      r.out = out;
      r.err = out.empty() ? "failed to dial 127.0.0.1:10085" : "";
      EXPECT_EQ(cmd.argv, (std::vector<std::string>{"/usr/bin/xray", "api", "statsquery", "--server=127.0.0.1:10085"}));
      EXPECT_EQ(cmd.timeout, kStatsQueryTimeout);
      return r;
    });
  }
  static std::string stats(int64_t upA, int64_t downA) {
    return R"({"stat":[{"name":")" + up("proxy-1") + R"(","value":)" + std::to_string(upA) + R"(},{"name":")" +
           down("proxy-1") + R"(","value":)" + std::to_string(downA) + "}]}";
  }
  std::vector<NodeTraffic> collect(std::vector<NodeTraffic> sample = {{"proxy-1"}, {"proxy-2"}}) {
    baseline_.collect(*runner_, "/usr/bin/xray", sample);
    return sample;
  }

  std::shared_ptr<ScriptedRunner> runner_ = std::make_shared<ScriptedRunner>();
  XrayTrafficBaseline baseline_;
};

TEST_F(XrayTrafficCollection, FirstReadingIsTheTotalsThenOnlyGrowth) {
  answer(stats(100, 1000));
  EXPECT_EQ(collect(), (std::vector<NodeTraffic>{{"proxy-1", 100, 1000, 1100}, {"proxy-2", 0, 0, 0}}));
  EXPECT_EQ(collect(), (std::vector<NodeTraffic>{{"proxy-1", 0, 0, 0}, {"proxy-2", 0, 0, 0}}));
  answer(stats(130, 1500));
  EXPECT_EQ(collect(), (std::vector<NodeTraffic>{{"proxy-1", 30, 500, 530}, {"proxy-2", 0, 0, 0}}));
}

// Readings matched to the sample by the engine's name for each node, and
// the baseline kept per node: a tag whose name the engine escapes, a tag
// the sample names twice, a node a sample leaves out (its counters are the
// baseline when a later sample names it), a counter that started again, and
// counters of other outbounds.
TEST_F(XrayTrafficCollection, EachNodeGetsExactlyItsGrowth) {
  auto entry = [](const std::string& name, int64_t value) {
    return R"({"name":")" + name + R"(","value":)" + std::to_string(value) + "}";
  };
  struct Step {
    std::vector<std::string> counters;
    std::vector<NodeTraffic> sample, want;
  } steps[] = {
      {{entry(up("a"), 100), entry(down("a"), 10), entry(up("x\\\\]y"), 5), entry(up("d"), 9),
        entry("outbound>>>direct>>>traffic>>>uplink", 1000), entry("outbound>>>[x]y]>>>traffic>>>uplink", 77)},
       {{"b"}, {"x]y"}, {"a"}, {"a"}},
       {{"b", 0, 0, 0}, {"x]y", 5, 0, 5}, {"a", 100, 10, 110}, {"a", 100, 10, 110}}},
      {{entry(up("a"), 150), entry(down("a"), 10), entry(up("x\\\\]y"), 3), entry(up("d"), 20)},
       {{"a"}, {"x]y"}},
       {{"a", 50, 0, 50}, {"x]y", 3, 0, 3}}},
      {{entry(up("a"), 150), entry(down("a"), 10), entry(up("d"), 26), entry(down("d"), 4), entry(up("b"), 7)},
       {{"d"}, {"b"}, {"a"}, {"x]y"}},
       {{"d", 6, 4, 10}, {"b", 7, 0, 7}, {"a", 0, 0, 0}, {"x]y", 0, 0, 0}}},
  };
  int n = 0;
  for (const auto& step : steps) {
    ++n;
    std::string text = R"({"stat":[)";
    for (const auto& c : step.counters) text += (text.back() == '[' ? "" : ",") + c;
    answer(text + "]}");
    EXPECT_EQ(collect(step.sample), step.want) << "sample " << n;
  }
}

TEST_F(XrayTrafficCollection, FailedReadingsGiveZerosAndKeepTheBaseline) {
  CapturedLog log;
  answer(stats(100, 1000));
  collect();
  answer("");
  EXPECT_EQ(collect(), (std::vector<NodeTraffic>{{"proxy-1", 0, 0, 0}, {"proxy-2", 0, 0, 0}}));
  answer("not json");
  EXPECT_EQ(collect(), (std::vector<NodeTraffic>{{"proxy-1", 0, 0, 0}, {"proxy-2", 0, 0, 0}}));
  EXPECT_EQ(log.matching("[Stats] JSON 解析失败: ").size(), 1u);
  answer(stats(160, 1200));
  EXPECT_EQ(collect(), (std::vector<NodeTraffic>{{"proxy-1", 60, 200, 260}, {"proxy-2", 0, 0, 0}}));
}

TEST_F(XrayTrafficCollection, EmptyReadingBecomesTheBaseline) {
  answer(stats(100, 1000));
  collect();
  answer(R"({"stat":[]})");
  collect();
  answer(stats(100, 1000));
  EXPECT_EQ(collect(), (std::vector<NodeTraffic>{{"proxy-1", 100, 1000, 1100}, {"proxy-2", 0, 0, 0}}));
}

TEST_F(XrayTrafficCollection, AfterAResetTheNewEnginesTotalsCountInFull) {
  answer(stats(5000, 9000));
  collect();
  // A new engine that has already moved more than the old one's totals
  // would otherwise report only the excess.
  baseline_.reset();
  answer(stats(6000, 100));
  EXPECT_EQ(collect(), (std::vector<NodeTraffic>{{"proxy-1", 6000, 100, 6100}, {"proxy-2", 0, 0, 0}}));
}

TEST_F(XrayTrafficCollection, AHungQueryIsEndedAndSaysSo) {
  CapturedLog log;
  answer(stats(100, 1000));
  collect();
  runner_->on("xray", [](const Command&) {
    CommandResult r;
    r.timedOut = true;
    return r;
  });
  EXPECT_EQ(collect(), (std::vector<NodeTraffic>{{"proxy-1", 0, 0, 0}, {"proxy-2", 0, 0, 0}}));
  EXPECT_EQ(log.matching("[Stats] 流量统计查询超过 5 秒未完成，已终止").size(), 1u);
  answer(stats(150, 1000));
  EXPECT_EQ(collect(), (std::vector<NodeTraffic>{{"proxy-1", 50, 0, 50}, {"proxy-2", 0, 0, 0}}));
}

TEST_F(XrayTrafficCollection, AResetDoesNotWaitForAQueryAndWinsOverIt) {
  answer(stats(5000, 9000));
  collect();
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  runner_->on("xray", [&, released](const Command&) {
    entered.set_value();
    released.wait();
    CommandResult r;
    r.exitCode = 0;
    r.out = stats(5100, 9000);
    return r;
  });
  std::thread reader([&] { collect(); });
  entered.get_future().wait();
  // An engine start resets the baseline while the old engine's query hangs.
  auto resetDone = std::async(std::launch::async, [&] { baseline_.reset(); });
  EXPECT_EQ(resetDone.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  release.set_value();
  reader.join();
  // The old engine's late reading did not become the new engine's baseline.
  answer(stats(300, 40));
  EXPECT_EQ(collect(), (std::vector<NodeTraffic>{{"proxy-1", 300, 40, 340}, {"proxy-2", 0, 0, 0}}));
}

}  // namespace
}  // namespace korb
