// When a source is due, as a table in fixed time zones (across midnight, a
// failed daily attempt, and days with daylight-saving changes, one of them
// at midnight itself); and what a refreshed list keeps of the old one.
#include "subscriptions/subscription_refresh.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/time_text.h"

namespace korb {
namespace {

// The process's zone for one test.
class ZoneFor {
 public:
  // The old value is copied before setenv runs, since the pointer from getenv may no longer hold
  // once the environment changes. tzset then makes the C library read the new zone.
  explicit ZoneFor(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A variable that was not set is removed again and not set to an empty string, which the C
  // library would read as UTC.
  ~ZoneFor() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which is not the same as set to an empty string.
  std::optional<std::string> old_;
};

// An empty string gives the zero Time, which the table uses for "never". Text that does not parse
// fails the test, and the row goes on with the zero Time.
Time at(const char* rfc3339) {
  if (std::string_view(rfc3339).empty()) return Time{};
  auto t = parseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(Time{});
}

// The rows pin down two rules. With an interval, the wait counts from the later of refresh and
// attempt: refreshed 10:00, tried 10:30, 60 minutes, so due at 11:30 and not at 11:00. Without
// one, a source is due once per local day, and a failed attempt on the same day holds it back for
// 30 minutes.
TEST(SubscriptionRefreshDue, IntervalsDailyRetriesAndZones) {
  struct Case {
    const char* what;
    const char* zone;
    // Spaces around the address and a scheme in capitals still count as http. Pasted text and
    // other schemes are not due, even when never tried.
    std::string url;
    // 0 means daily, a positive number is the interval. The largest value, 2147483647 minutes, is
    // over 4000 years and would overflow 64 bits if counted in nanoseconds.
    int32_t minutes;
    // May carry another offset than the zone: 2025-04-30T17:00:00Z is 01:00 on 1 May in Shanghai,
    // so that source has already been refreshed on the day of now.
    const char* updated;
    // An attempt on an earlier local day does not hold back a daily source. In the Santiago row
    // 23:50 -04:00 and 01:00 -03:00 are only ten minutes apart, but a new day has begun, so it is
    // due.
    const char* attempted;
    const char* now;
    bool due;
  } cases[] = {
      {"a whole interval after a failed attempt: not yet", "Asia/Shanghai", "https://s.example/a", 60,
       "2025-05-01T10:00:00+08:00", "2025-05-01T10:30:00+08:00", "2025-05-01T11:29:59+08:00", false},
      {"a whole interval after a failed attempt: due", "Asia/Shanghai", "https://s.example/a", 60,
       "2025-05-01T10:00:00+08:00", "2025-05-01T10:30:00+08:00", "2025-05-01T11:30:00+08:00", true},
      {"never tried", "Asia/Shanghai", " HTTPS://s.example/a ", 15, "", "", "2025-05-01T11:30:00+08:00", true},
      {"pasted", "Asia/Shanghai", "(粘贴)", 15, "", "", "2025-05-01T11:30:00+08:00", false},
      {"not http", "Asia/Shanghai", "ftp://s.example/a", 0, "", "", "2025-05-01T11:30:00+08:00", false},
      {"daily: refreshed at 00:01", "Asia/Shanghai", "https://s.example/a", 0, "2025-05-01T00:01:00+08:00", "",
       "2025-05-01T23:59:59+08:00", false},
      {"daily: the next midnight", "Asia/Shanghai", "https://s.example/a", 0, "2025-05-01T00:01:00+08:00", "",
       "2025-05-02T00:00:00+08:00", true},
      {"daily: failed at 08:00, 08:29", "Asia/Shanghai", "https://s.example/a", 0, "2025-04-30T09:00:00+08:00",
       "2025-05-01T08:00:00+08:00", "2025-05-01T08:29:59+08:00", false},
      {"daily: failed at 08:00, 08:30", "Asia/Shanghai", "https://s.example/a", 0, "2025-04-30T09:00:00+08:00",
       "2025-05-01T08:00:00+08:00", "2025-05-01T08:30:00+08:00", true},
      {"daily: last attempt 23:50 yesterday", "Asia/Shanghai", "https://s.example/a", 0, "2025-04-30T09:00:00+08:00",
       "2025-04-30T23:50:00+08:00", "2025-05-01T00:00:30+08:00", true},
      {"daily: the stored offset is not the zone's", "Asia/Shanghai", "https://s.example/a", 0, "2025-04-30T17:00:00Z",
       "", "2025-05-01T20:00:00+08:00", false},
      // Spring forward at 02:00: the day is an hour short.
      {"daily: spring-forward day", "Europe/Berlin", "https://s.example/a", 0, "2025-03-30T00:30:00+01:00", "",
       "2025-03-30T23:59:00+02:00", false},
      {"daily: after the spring-forward day", "Europe/Berlin", "https://s.example/a", 0, "2025-03-30T00:30:00+01:00",
       "", "2025-03-31T00:00:00+02:00", true},
      // Fall back at 03:00: the day is an hour long.
      {"daily: fall-back day", "Europe/Berlin", "https://s.example/a", 0, "2025-10-26T00:10:00+02:00", "",
       "2025-10-26T23:59:00+01:00", false},
      // Santiago skips 00:00 itself: that day begins at 01:00.
      {"daily: a day without midnight, refreshed at 01:05", "America/Santiago", "https://s.example/a", 0,
       "2024-09-08T01:05:00-03:00", "", "2024-09-08T12:00:00-03:00", false},
      {"daily: a day without midnight, tried the evening before", "America/Santiago", "https://s.example/a", 0,
       "2024-09-07T09:00:00-04:00", "2024-09-07T23:50:00-04:00", "2024-09-08T01:00:00-03:00", true},
      // Stored times and intervals far outside what the clock holds.
      {"the largest interval", "Asia/Shanghai", "https://s.example/a", 2147483647, "2025-05-01T10:00:00+08:00", "",
       "2025-05-01T11:30:00+08:00", false},
      {"refreshed in the year 9999", "Asia/Shanghai", "https://s.example/a", 60, "9999-12-31T23:59:59Z", "",
       "2025-05-01T11:30:00+08:00", false},
      {"tried in the year 2", "Asia/Shanghai", "https://s.example/a", 60, "", "0002-01-01T00:00:00Z",
       "2025-05-01T11:30:00+08:00", true},
      {"daily: refreshed in the year 9999", "Asia/Shanghai", "https://s.example/a", 0, "9999-12-31T23:59:59Z", "",
       "2025-05-01T11:30:00+08:00", false},
      {"daily: tried in the year 9999", "Asia/Shanghai", "https://s.example/a", 0, "2025-04-30T09:00:00+08:00",
       "9999-12-31T23:59:59Z", "2025-05-01T11:30:00+08:00", false},
  };
  for (const auto& c : cases) {
    // Must be in place before the due check, as local midnight depends on the process's zone. It
    // goes out of scope at the end of each row, so the next row starts from the zone the process
    // had before.
    ZoneFor zone(c.zone);
    SubSource s;
    s.url = c.url;
    s.refreshIntervalMinutes = c.minutes;
    s.updatedAt = at(c.updated);
    s.lastAttemptAt = at(c.attempted);
    EXPECT_EQ(subscriptionRefreshDue(s, at(c.now).toWall()), c.due) << c.what;
  }
}

// Leaves everything but name and link at its default, so comparing with a plain subNode proves
// that nothing was carried over.
SubNode subNode(std::string name, std::string link) {
  SubNode n;
  n.name = std::move(name);
  n.link = std::move(link);
  return n;
}

TEST(PreserveSubscriptionNodeState, KnownLinksKeepTheirMarkAndTest) {
  SubNode tested = subNode("old name", "vless://a");
  tested.added = true;
  tested.testOk = true;
  tested.testResult = "ok";
  tested.testIp = "203.0.113.4";
  tested.connectLatency = 120;
  tested.latency = 99;  // out of step: the copy follows connect_latency
  tested.pingLatency = 50;
  tested.pingOk = true;
  tested.country = "JP";
  // Two old nodes share one link, and each has something the other lacks: the first the added
  // mark, the second a test result. This shows whether their states are mixed.
  SubNode earlier = subNode("b1", "trojan://b");
  earlier.added = true;
  SubNode later = subNode("b2", "trojan://b");
  later.testResult = "fail";

  std::vector<SubNode> fresh = {subNode("new name", "vless://a"), subNode("b", "trojan://b"), subNode("c", "ss://c")};
  // Ping and country differ from the old node's (7 against 50, HK against JP), so it is visible
  // which side they come from.
  fresh[0].pingLatency = 7;
  fresh[0].pingOk = true;
  fresh[0].country = "HK";
  preserveSubscriptionNodeState(fresh, {tested, earlier, later});

  SubNode want0 = subNode("new name", "vless://a");
  want0.added = true;
  want0.testOk = true;
  want0.testResult = "ok";
  want0.testIp = "203.0.113.4";
  // Both are 120: the old latency of 99 is dropped and connectLatency is used for the two fields.
  want0.connectLatency = want0.latency = 120;
  want0.pingLatency = 7;  // the fresh ping and country stay
  want0.pingOk = true;
  want0.country = "HK";
  EXPECT_EQ(fresh[0], want0);
  // added stays false here. The later old node replaces the earlier one as a whole, and the
  // earlier one's mark is not merged in.
  SubNode want1 = subNode("b", "trojan://b");
  want1.testResult = "fail";  // the later of two old nodes with one link
  EXPECT_EQ(fresh[1], want1);
  // A link the old list does not have keeps its defaults.
  EXPECT_EQ(fresh[2], subNode("c", "ss://c"));
}

// A provider that renames its nodes (the traffic left, the expiry date)
// serves the same servers: their marks and test results stay, and the
// exact link wins over a renamed one.
TEST(PreserveSubscriptionNodeState, RenamedNodesKeepTheirState) {
  SubNode copied = subNode("剩余 10 GB", "trojan://pw@h:1#剩余 10 GB");
  copied.added = true;
  SubNode failed = subNode("到期 1 日", "trojan://pw@h:1#到期 1 日");
  failed.testResult = "fail";
  // One fresh node for each kind of match. The first has a new name after the # and can only match
  // by the part before it; the second has exactly an old link; the third repeats an old name but
  // on h:2, so the name alone must not match.
  std::vector<SubNode> fresh = {subNode("剩余 9 GB", "trojan://pw@h:1#剩余 9 GB"),
                                subNode("到期 1 日", "trojan://pw@h:1#到期 1 日"),
                                subNode("another", "trojan://pw@h:2#剩余 10 GB")};
  preserveSubscriptionNodeState(fresh, {copied, failed});
  EXPECT_EQ(fresh[0].name, "剩余 9 GB");
  EXPECT_EQ(fresh[0].testResult, "fail") << "the later of two old nodes of one server";
  EXPECT_FALSE(fresh[1].added) << "its own link matches exactly";
  EXPECT_EQ(fresh[1].testResult, "fail");
  EXPECT_EQ(fresh[2], subNode("another", "trojan://pw@h:2#剩余 10 GB")) << "another server";
}

}  // namespace
}  // namespace korb
