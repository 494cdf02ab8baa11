// A hostile center against the real service: a catalogue of 100,000
// entries, sealed and signed as the exchange requires, or one entry past
// the bound, is refused while it is read, with the cached list shown, nothing
// stored and the service's peak memory flat; a real catalogue still
// refreshes. And an address of half a megabyte in the cached catalogue is
// refused in a short answer.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strf.h"
#include "free_center.h"
#include "service_harness.h"
#include "subscriptions/free_catalog_reader.h"
#include "support/peak_memory.h"
#include "support/test_ca.h"

namespace korb {
namespace {

using testing::kMiB;
using testing::ServiceHarness;

const char* kRefreshFailed = "目录更新失败，显示本地缓存";

// A catalogue of count entries of about 75 bytes each, as the center would
// list them.
std::string catalogue(int count, const std::string& host = "sub") {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 1; i <= count; ++i) {
    const auto n = static_cast<int64_t>(i);
    list.push_back({{"id", i}, {"name", strf("免费 %d", n)}, {"url", strf("https://%s%d.example/s/%d", host, n, n)}});
  }
  return nlohmann::json{{"subscriptions", list}}.dump();
}

// The service beside a center stand-in that serves the catalogue over the
// signed exchange; sanitizer builds keep no freed memory aside, so that
// the peak counts only what is in use.
struct CenterRig {
  std::unique_ptr<testing::FreeCenter> center;

  testing::ServiceOptions options() {
    testing::ServiceOptions o;
    o.env = {{"TANDU_FREE_SUBSCRIPTION_HOSTS", "localhost"}, {"ASAN_OPTIONS", testing::kFlatAsanOptions}};
    // The device report waits three hours, so the data file changes only
    // through what the test does.
    const int64_t later = std::chrono::duration_cast<std::chrono::milliseconds>(
                              (std::chrono::system_clock::now() + std::chrono::hours(3)).time_since_epoch())
                              .count();
    o.data = nlohmann::json{{"device_report_schedule", {{"next_at_ms", later}, {"failures", 0}}}}.dump();
    o.beforeStart = [this](const testing::NetNamespace& ns, const testing::TempRoot& root, auto&) {
      center = std::make_unique<testing::FreeCenter>(&ns);
      auto cfg = nlohmann::json::parse(root.read("/etc/tandu-proxy/config.json"));
      cfg["center_url"] = "https://localhost/api";
      cfg["downloads"] = {{"ca_file", "/etc/ssl/center-ca.pem"}};
      cfg["free_subscription"] = {{"key_file", "/etc/tandu-proxy/free.key"}};
      root.write("/etc/tandu-proxy/config.json", cfg.dump(2), 0600);
      root.write("/etc/ssl/center-ca.pem", readFile(testing::testCA().caFile()).value_or(""));
      root.write("/etc/tandu-proxy/free.key", testing::kFreeClientKey + "\n", 0600);
    };
    return o;
  }
};

TEST(FreeCatalogueBounds, CataloguesPastTheBoundAreRefusedWithinAFlatPeak) {
  if (!testing::havePythonCrypto())
    GTEST_SKIP() << "python3-cryptography missing (apt-get install python3-cryptography)";
  CenterRig rig;
  ServiceHarness svc(rig.options());
  START_OR_SKIP(svc);
  ASSERT_EQ(rig.center->problem(), "");
  rig.center->payload("catalog", catalogue(3));
  auto first = svc.call("GET", "/api/free-subscriptions");
  ASSERT_EQ(first.status, 200) << first.body << svc.log();
  const nlohmann::json cached = ServiceHarness::json(first)["subscriptions"];
  ASSERT_EQ(cached.size(), 3u) << first.body;
  const std::string stored = svc.root().read("/etc/tandu-proxy/data.json");

  const std::string tooLarge = "免费订阅目录更新失败: " + freeCatalogTooLarge().message();
  const std::string tooMany = "免费订阅目录更新失败: " + freeCatalogTooManyEntries().message();
  struct Case {
    std::string what, payload, logged;
  } cases[] = {
      {"100,000 entries", catalogue(100000), tooLarge},
      {"one entry past the bound", catalogue(static_cast<int>(kMaxFreeCatalogEntries) + 1), tooMany},
  };
  const pid_t pid = svc.process().pid();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig.center->payload("catalog", c.payload);
    const int64_t rss = testing::procStatusKiB(pid, "VmRSS");
    testing::resetPeak(pid);
    auto refused = svc.call("GET", "/api/free-subscriptions?refresh=1");
    const int64_t rise = testing::peakRise(pid, rss);
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(ServiceHarness::json(refused),
              nlohmann::json({{"subscriptions", cached}, {"cached", true}, {"error", kRefreshFailed}}));
    EXPECT_EQ(svc.logCount(c.logged), 1u) << svc.log();
    EXPECT_EQ(svc.root().read("/etc/tandu-proxy/data.json"), stored) << "nothing stored";
    EXPECT_LE(rise, testing::riseBound(2 * kMiB)) << rise / 1024 << " KiB";
    ASSERT_TRUE(svc.running());
  }

  // A real catalogue refreshes as before, and the bound's worth of entries
  // stays a small part of the data file.
  rig.center->payload("catalog", catalogue(3, "other"));
  auto fresh = svc.call("GET", "/api/free-subscriptions?refresh=1");
  EXPECT_EQ(ServiceHarness::json(fresh)["subscriptions"], nlohmann::json::parse(catalogue(3, "other"))["subscriptions"])
      << fresh.body;
  EXPECT_EQ(svc.data()["free_subscriptions"], ServiceHarness::json(fresh)["subscriptions"]);
  rig.center->payload("catalog", catalogue(static_cast<int>(kMaxFreeCatalogEntries)));
  auto full = svc.call("GET", "/api/free-subscriptions?refresh=1");
  EXPECT_EQ(ServiceHarness::json(full)["subscriptions"].size(), kMaxFreeCatalogEntries) << full.body.substr(0, 200);
  EXPECT_LT(svc.root().read("/etc/tandu-proxy/data.json").size(), stored.size() + 32 * 1024);
}

// The import refuses an address with control characters before fetching
// anything, and quotes only its beginning: half a megabyte of them, each
// escaped in the answer, would make megabytes.
TEST(FreeCatalogueBounds, ALongAddressIsQuotedInAShortRefusal) {
  const std::string head = "https://sub.example/";
  nlohmann::json data = {
      {"free_subscriptions", {{{"id", 1}, {"name", "控制"}, {"url", head + std::string(512 * 1024, '\x01')}}}}};
  ServiceHarness svc({.data = data.dump()});
  START_OR_SKIP(svc);
  auto refused = svc.call("POST", "/api/free-subscriptions/import", R"({"subscription_id":1})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_LT(refused.body.size(), 1024u) << refused.body.size() << " bytes";
  const std::string error = ServiceHarness::json(refused).value("error", "");
  EXPECT_TRUE(error.starts_with("订阅地址含有控制字符: \"" + head + "\\x01\\x01")) << error.substr(0, 100);
  EXPECT_TRUE(error.ends_with("\\x01…\"")) << error;
  EXPECT_TRUE(svc.data().value("sub_sources", nlohmann::json()).empty());
}

}  // namespace
}  // namespace korb
