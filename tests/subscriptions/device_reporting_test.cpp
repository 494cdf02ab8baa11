// The device report: the back-off arithmetic as a table; the loop on a set
// clock and a fixed random fraction (first report, kept plans, redraws, a
// clock set back or forward, stops in the wait and in the send); the
// install ID; and the report itself against an HTTPS center stand-in.
#include "subscriptions/device_reporting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "base/files.h"
#include "core/store/store.h"
#include "subscriptions/center_client.h"
#include "support/local_http.h"
#include "support/test_support.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using std::chrono::minutes;
using std::chrono::nanoseconds;

TEST(DeviceReportPlan, DelaysAndFailureCounts) {
  struct Case {
    bool ok;
    int32_t failures;  // after the report
    double r;
    nanoseconds want;
  } cases[] = {
      {true, 0, 0.0, 4h},
      {true, 0, 0.5, 6h},
      {false, 1, 0.0, 12min},
      {false, 1, 0.5, 15min},
      {false, 2, 0.0, 24min},
      {false, 3, 0.5, 1h},
      {false, 4, 0.0, 96min},
      {false, 5, 0.0, minutes(192)},
      {false, 6, 0.0, minutes(288)},
      {false, 6, 0.5, 6h},  // 6 h before the cap already
      {false, 6, 0.99, 6h},
      {false, 0, 0.5, 15min},  // counted as the first failure
      {false, 9, 0.0, minutes(288)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reportDelay(c.ok, c.failures, c.r), c.want) << c.ok << " " << c.failures << " " << c.r;
  }
  EXPECT_LT(reportDelay(true, 0, 0.999999), 8h);
  struct Count {
    bool ok;
    int32_t before, after;
  } counts[] = {{true, 5, 0}, {false, 0, 1}, {false, 5, 6}, {false, 6, 6}, {false, -3, 1}};
  for (const auto& c : counts) EXPECT_EQ(reportFailuresAfter(c.ok, c.before), c.after) << c.ok << " " << c.before;
}

WallTime at(int64_t unixSeconds) { return WallTime(std::chrono::seconds(unixSeconds)); }
int64_t ms(WallTime t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

// A set clock that counts how often it was read. The loop reads it before
// each decision (send now or wait on), so three reads after a moment mean it
// decided on the time as it was then (one read may be the store's).
class WatchedClock : public FakeClock {
 public:
  using FakeClock::FakeClock;
  WallTime now() const override {
    ++looks_;
    return FakeClock::now();
  }
  bool seenByTheLoop() const {
    const int from = looks_.load();
    return testing::waitUntil([&] { return looks_.load() >= from + 3; }, 10s);
  }

 private:
  mutable std::atomic<int> looks_{0};
};

// The loop on its own thread, a set clock, a random fraction of 0.5 and a
// store whose saves the test may make fail; sends answer as scripted.
class ReportRig {
 public:
  explicit ReportRig(DeviceReportSchedule stored = {}) : clock_(at(1'740'830'400)) {
    store_ = NewStore(dir_.file("data.json"), clock_, [this](const std::string& path, const std::string& text) {
      if (failSaves) return Status(fail("disk full"));
      ++saves;
      return writeStoreFile(path, text);
    });
    EXPECT_TRUE(store_->update([&](StoreEdit& e) {
      e.field(&StoreData::deviceReportSchedule) = stored;
      return Status{};
    }));
    saves = 0;
  }
  ~ReportRig() { stop(); }

  WatchedClock& clock() { return clock_; }
  Store& store() { return *store_; }
  DeviceReportSchedule plan() const { return getDeviceReportSchedule(*store_); }

  void start() {
    DeviceReportLoopDeps deps{*store_, clock_, [] { return 0.5; }, [this](const StopSignal& s) { return send(s); },
                              1ms};
    task_ = std::thread([this, deps] { runDeviceReportLoop(deps, stop_); });
  }
  void stop() {
    stop_.stop();
    release();
    if (task_.joinable()) task_.join();
  }
  // Waits until n reports were sent (real time).
  bool waitSends(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return sent_.size() >= n; });
  }
  // Moves the clock past a stored plan of a minute or less ahead until the
  // first report goes: a loop that only got to read the clock after a move
  // found the plan passed and drew it anew, a minute at most ahead.
  bool passTheFirstPlan() {
    for (int i = 0; i < 3; ++i) {
      clock_.advance(61s);
      if (waitSends(1, 300ms)) return true;
    }
    return false;
  }
  std::vector<WallTime> sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  // Lets the clock run on until the loop is back in its wait and plans t.
  bool waitPlan(WallTime t) {
    return testing::waitUntil([&] { return plan().nextAtMs == ms(t); }, 5s);
  }
  void answers(std::deque<bool> a) {
    std::lock_guard lk(mu_);
    answers_ = std::move(a);
  }
  // The next send blocks until release() or the stop.
  void holdSends() { hold_ = true; }
  void release() {
    std::lock_guard lk(mu_);
    hold_ = false;
    cv_.notify_all();
  }

  std::atomic<bool> failSaves{false};
  std::atomic<int> saves{0};

 private:
  bool send(const StopSignal& s) {
    std::unique_lock lk(mu_);
    sent_.push_back(clock_.now());
    cv_.notify_all();
    while (hold_ && !s.stopped()) cv_.wait_for(lk, 1ms);
    if (answers_.empty()) return true;
    bool ok = answers_.front();
    answers_.pop_front();
    return ok;
  }

  testing::TempDir dir_;
  WatchedClock clock_;
  std::unique_ptr<Store> store_;
  StopSignal stop_;
  std::thread task_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WallTime> sent_;
  std::deque<bool> answers_;
  bool hold_ = false;
};

TEST(DeviceReportLoop, AFreshInstallReportsWithinAMinuteThenEveryFourToEightHours) {
  ReportRig rig;
  const WallTime start = rig.clock().now();
  rig.start();
  ASSERT_TRUE(rig.waitPlan(start + 30s)) << "drawn within 60 s and written before any report";
  EXPECT_TRUE(rig.sent().empty());
  rig.clock().advance(30s);
  ASSERT_TRUE(rig.waitSends(1));
  EXPECT_EQ(rig.sent()[0], start + 30s);
  ASSERT_TRUE(rig.waitPlan(start + 30s + 6h));
  EXPECT_EQ(rig.plan().failures, 0);
}

TEST(DeviceReportLoop, StoredPlansKeptOrDrawnAgain) {
  const WallTime now = at(1'740'830'400);
  // The last millisecond a time point holds, in the year 2262.
  const int64_t latest = std::chrono::duration_cast<std::chrono::milliseconds>(WallTime::duration::max()).count();
  struct Case {
    std::string what;
    int64_t stored;
    WallTime planned;
  } cases[] = {
      {"three hours ahead: kept, not rewritten", ms(now + 3h), now + 3h},
      {"nine hours ahead: the clock moved", ms(now + 9h), now + 30s},
      {"in the past", ms(now - 1h), now + 30s},
      {"exactly now", ms(now), now + 30s},
      {"the last time the clock holds", latest, now + 30s},
      {"past the clock's range", latest + 1, now + 30s},
      {"the largest stored time", std::numeric_limits<int64_t>::max(), now + 30s},
      {"the smallest stored time", std::numeric_limits<int64_t>::min(), now + 30s},
  };
  for (const auto& c : cases) {
    ReportRig rig({c.stored, 2});
    rig.start();
    EXPECT_TRUE(rig.waitPlan(c.planned)) << c.what;
    ASSERT_TRUE(rig.clock().seenByTheLoop()) << c.what;
    EXPECT_TRUE(rig.sent().empty()) << c.what;
    EXPECT_EQ(rig.saves.load(), c.stored == ms(c.planned) ? 0 : 1) << c.what;
    EXPECT_EQ(rig.plan().failures, 2) << c.what << ": failures survive a redraw";
  }
}

// NTP after boot moves the clock: set back, the loop must not wait out the
// gap; set forward, it reports once, not once per missed plan.
TEST(DeviceReportLoop, AClockThatJumpsNeitherStallsNorBursts) {
  const WallTime now = at(1'740'830'400);
  ReportRig rig({ms(now + 2h), 0});
  rig.start();
  rig.clock().advance(-20h);
  ASSERT_TRUE(rig.waitPlan(now - 20h + 30s)) << "drawn again within a minute";
  rig.clock().advance(30s);
  ASSERT_TRUE(rig.waitSends(1));
  ASSERT_TRUE(rig.waitPlan(now - 20h + 30s + 6h));

  rig.clock().advance(72h);
  ASSERT_TRUE(rig.waitSends(2));
  const WallTime second = rig.sent()[1];
  ASSERT_TRUE(rig.waitPlan(second + 6h));
  ASSERT_TRUE(rig.clock().seenByTheLoop());
  EXPECT_EQ(rig.sent().size(), 2u);
}

TEST(DeviceReportLoop, FailuresBackOffUpToSixHoursAndASuccessResets) {
  const WallTime now = at(1'740'830'400);
  ReportRig rig({ms(now + 1s), 0});
  rig.answers({false, false, false, false, false, false, false, true});
  rig.start();
  const nanoseconds want[] = {15min, 30min, 1h, 2h, 4h, 6h, 6h, 6h};
  for (size_t i = 0; i < 8; ++i) {
    if (i == 0) {
      ASSERT_TRUE(rig.passTheFirstPlan());
    } else {
      rig.clock().advance(want[i - 1]);
      ASSERT_TRUE(rig.waitSends(i + 1)) << i;
    }
    ASSERT_TRUE(rig.waitPlan(rig.sent()[i] + want[i])) << i;
    EXPECT_EQ(rig.plan().failures, i < 7 ? std::min<int32_t>(static_cast<int32_t>(i) + 1, 6) : 0) << i;
  }
}

TEST(DeviceReportLoop, AStopEndsTheWaitAtOnceAndASendWithoutSaving) {
  const WallTime now = at(1'740'830'400);
  {
    ReportRig rig({ms(now + 3h), 0});
    rig.start();
    const auto t0 = std::chrono::steady_clock::now();
    rig.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
  ReportRig rig({ms(now + 1s), 0});
  rig.holdSends();
  rig.start();
  ASSERT_TRUE(rig.passTheFirstPlan());
  const DeviceReportSchedule before = rig.plan();
  const int savesBefore = rig.saves.load();
  rig.stop();
  EXPECT_EQ(rig.plan(), before) << "the plan as it was before the cut report";
  EXPECT_EQ(rig.saves.load(), savesBefore);
}

TEST(ActivityInstallID, MadeOnceAndTakenBackWhenItsSaveFails) {
  testing::TempDir dir;
  bool failing = true;
  auto store = NewStore(dir.file("data.json"), systemClock(), [&](const std::string& path, const std::string& text) {
    return failing ? Status(fail("disk full")) : writeStoreFile(path, text);
  });
  auto refused = activityInstallID(*store);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "disk full");
  EXPECT_EQ(store->Read([](const StoreData& d) { return d.activityInstallId; }), "");

  failing = false;
  auto id = activityInstallID(*store);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << *id;
  EXPECT_EQ(activityInstallID(*store).value_or(""), *id);
  auto onDisk = nlohmann::json::parse(readFile(dir.file("data.json")).value_or("{}"));
  EXPECT_EQ(onDisk["activity_install_id"], *id);
}

TEST(SendDeviceReport, PostsTheInstallIDOnlyWhenACenterIsSet) {
  testing::LocalHttpsServer center;
  std::atomic<int> calls{0};
  std::string body, token = "none";
  std::string answer = R"({"code":0})";
  center.server().Post("/api/client/devices/report", [&](const httplib::Request& req, httplib::Response& res) {
    ++calls;
    body = req.body;
    if (req.has_header("X-Device-Token")) token = req.get_header_value("X-Device-Token");
    res.set_content(answer, "application/json");
  });
  center.start();
  testing::TempDir dir;
  auto store = NewStore(dir.file("data.json"));
  // A token the device might hold one day must not go with the report.
  CenterClient client(center.url("/api"), "tok",
                      HttpClientOptions{.timeout = 15s, .caFile = testing::testCA().caFile()});

  EXPECT_TRUE(sendDeviceReport("  ", &client, store.get(), nullptr));
  EXPECT_TRUE(sendDeviceReport(center.url("/api"), nullptr, store.get(), nullptr));
  EXPECT_EQ(calls.load(), 0) << "nothing to send counts as success";

  EXPECT_TRUE(sendDeviceReport(center.url("/api"), &client, store.get(), nullptr));
  const std::string id = store->Read([](const StoreData& d) { return d.activityInstallId; });
  EXPECT_EQ(nlohmann::json::parse(body), nlohmann::json({{"install_id", id}, {"platform", "openwrt"}}));
  EXPECT_EQ(token, "none");
  answer = R"({"code":7,"message":"busy"})";
  EXPECT_FALSE(sendDeviceReport(center.url("/api"), &client, store.get(), nullptr));
}

}  // namespace
}  // namespace korb
