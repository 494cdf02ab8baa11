// The real service with a center stand-in (signed exchange and device
// report, tests/integration/peers/free_center.py) and a subscription server
// in its namespace: pending import records flushed at start; the catalogue
// fetched once and then served from its cache, shown from the cache when
// the center fails, emptied by an empty catalogue; imports of plain and of
// the center's own addresses, with their refusals; and the device report on
// the schedule stored in data.json, also one past the clock's range.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/strf.h"
#include "free_center.h"
#include "service_harness.h"
#include "subscriptions/subscription_service.h"
#include "support/local_http.h"
#include "support/raw_client.h"
#include "support/test_ca.h"
#include "support/wait_until.h"
#include "xray_test_env.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::ServiceHarness;

const char* kSecure = "/api/client/free-subscriptions/secure/";

// Requests of the exchange the center got for one kind.
size_t exchanges(const testing::FreeCenter& c, const std::string& kind) {
  size_t n = 0;
  for (const auto& r : c.requests()) n += r["path"] == std::string(kSecure) + kind;
  return n;
}

TEST(FreeSubscriptionsService, CatalogueImportsAndTheDeviceReport) {
  if (!testing::havePythonCrypto())
    GTEST_SKIP() << "python3-cryptography missing (apt-get install python3-cryptography)";
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  std::unique_ptr<testing::FreeCenter> center;
  std::unique_ptr<testing::LocalHttpServer> subs;
  std::mutex linksMu;
  std::string links =
      testing::base64("vless://id@hk.example.com:443#HK\ntrojan://pw@jp.example.com:443#%E6%97%A5%E6%9C%AC\n");
  testing::ServiceOptions o = testing::runningRouter();
  o.env = {{"TANDU_FREE_SUBSCRIPTION_HOSTS", "localhost"}};
  o.beforeStart = [&](const testing::NetNamespace& ns, const testing::TempRoot& root, auto&) {
    center = std::make_unique<testing::FreeCenter>(&ns);
    subs = std::make_unique<testing::LocalHttpServer>();
    subs->server().Get("/sub", [&](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lk(linksMu);
      res.set_content(links, "text/plain");
    });
    subs->server().Get("/empty", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("no links here\n", "text/plain");
    });
    ns.onThread([&] { subs->start(); });
    nlohmann::json catalog = {
        {"subscriptions",
         {{{"id", 7}, {"name", "免费一"}, {"url", subs->url("/sub")}},
          {{"id", 8}, {"name", "免费二"}, {"url", "https://localhost/api/client/free-subscriptions/verified"}},
          {{"id", 9}, {"name", "坏的"}, {"url", subs->url("/missing")}},
          {{"id", 10}, {"name", "空的"}, {"url", " " + subs->url("/empty") + " "}},
          {{"id", 11}, {"name", "控制"}, {"url", subs->url("/sub") + "\x1b[2J"}}}}};
    center->payload("catalog", catalog.dump());

    auto cfg = nlohmann::json::parse(root.read("/etc/tandu-proxy/config.json"));
    cfg["center_url"] = "https://localhost/api";
    cfg["downloads"] = {{"ca_file", "/etc/ssl/center-ca.pem"}};
    cfg["free_subscription"] = {{"key_file", "/etc/tandu-proxy/free.key"}};
    root.write("/etc/tandu-proxy/config.json", cfg.dump(2), 0600);
    root.write("/etc/ssl/center-ca.pem", readFile(testing::testCA().caFile()).value_or(""));
    root.write("/etc/tandu-proxy/free.key", testing::kFreeClientKey + "\n", 0600);
    auto data = nlohmann::json::parse(root.read("/etc/tandu-proxy/data.json"));
    const int64_t soon = std::chrono::duration_cast<std::chrono::milliseconds>(
                             (std::chrono::system_clock::now() + 3s).time_since_epoch())
                             .count();
    data["device_report_schedule"] = {{"next_at_ms", soon}, {"failures", 2}};
    data["free_subscription_imports"] = {{{"subscription_id", 3}, {"event_id", "old-event"}}};
    root.write("/etc/tandu-proxy/data.json", data.dump(2), 0600);
  };
  ServiceHarness svc(o);
  START_OR_SKIP(svc);
  ASSERT_EQ(center->problem(), "");
  auto json = [](const testing::CurlAnswer& a) { return ServiceHarness::json(a); };
  // Pending import records of an older data file go with the refresh
  // loop's first pass.
  EXPECT_TRUE(testing::waitUntil([&] { return !svc.data().contains("free_subscription_imports"); }, 5s));

  // ---- the catalogue ----
  auto first = svc.call("GET", "/api/free-subscriptions");
  ASSERT_EQ(first.status, 200) << first.body << svc.log();
  ASSERT_EQ(json(first)["subscriptions"].size(), 5u) << first.body;
  EXPECT_EQ(json(first)["subscriptions"][0],
            nlohmann::json({{"id", 7}, {"name", "免费一"}, {"url", subs->url("/sub")}}));
  EXPECT_FALSE(json(first).contains("cached"));
  EXPECT_EQ(exchanges(*center, "catalog"), 1u);
  for (const char* path : {"/api/free-subscriptions", "/api/free-subscriptions?refresh=true"}) {
    EXPECT_EQ(svc.call("GET", path).body, first.body) << path;
  }
  EXPECT_EQ(exchanges(*center, "catalog"), 1u) << "a filled cache is served without asking";
  EXPECT_EQ(svc.data()["free_subscriptions"], json(first)["subscriptions"]);

  center->mode("tamper-text");
  auto failed = svc.call("GET", "/api/free-subscriptions?refresh=1");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(json(failed), nlohmann::json({{"subscriptions", json(first)["subscriptions"]},
                                          {"cached", true},
                                          {"error", "目录更新失败，显示本地缓存"}}));
  EXPECT_EQ(exchanges(*center, "catalog"), 2u);
  center->mode("good");

  // ---- imports ----
  struct Refusal {
    std::string body;
    int status;
    std::string error;
  } refusals[] = {
      {"", 400, "订阅 ID 无效"},
      {R"({"subscription_id":0})", 400, "订阅 ID 无效"},
      {R"({"subscription_id":"7"})", 400, "订阅 ID 无效"},
      {R"({"subscription_id":-7})", 400, "订阅 ID 无效"},
      {R"({"pad":")" + std::string(1100, 'x') + R"(","subscription_id":7})", 400, "订阅 ID 无效"},
      {R"({"subscription_id":99})", 404, "订阅地址不存在，请刷新目录"},
      {R"({"subscription_id":9})", 400, "下载订阅失败，请检查网络后重试"},
      {R"({"subscription_id":10})", 400, "未解析到支持的节点"},
      // Nothing was fetched: the address itself is at fault, not the network.
      {R"({"subscription_id":11})", 400, "订阅地址含有控制字符: \"" + subs->url("/sub") + "\\x1b[2J\""},
  };
  for (const auto& r : refusals) {
    auto a = svc.call("POST", "/api/free-subscriptions/import", r.body);
    EXPECT_EQ(a.status, r.status) << r.body.substr(0, 40);
    EXPECT_EQ(json(a), nlohmann::json({{"error", r.error}})) << r.body.substr(0, 40);
  }
  EXPECT_TRUE(svc.data().value("sub_sources", nlohmann::json()).empty());

  // Only the first JSON value within 1024 bytes counts.
  auto imported =
      svc.call("POST", "/api/free-subscriptions/import", R"({"subscription_id":7})" + std::string(1100, ' ') + "x");
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.body, "{\"existing\":false,\"id\":1,\"total\":2}\n");
  auto data = svc.data();
  ASSERT_EQ(data["sub_sources"].size(), 1u);
  const auto& source = data["sub_sources"][0];
  EXPECT_EQ(source["name"], "免费一");
  EXPECT_EQ(source["url"], subs->url("/sub"));
  EXPECT_EQ(source["refresh_interval_minutes"], 360);
  EXPECT_EQ(source["nodes"][1]["name"], "日本");
  EXPECT_EQ(source["nodes"][1]["test_result"], "untested");
  EXPECT_EQ(source["updated_at"], source["last_attempt_at"]);

  // An imported subscription is an ordinary source: a refresh follows the
  // provider.
  {
    std::lock_guard lk(linksMu);
    links = "vless://id@hk.example.com:443#HK\nvless://id@sg.example.com:443#SG\nvless://id@us.example.com:443#US\n";
  }
  EXPECT_EQ(ServiceHarness::json(svc.call("POST", "/api/sub-sources/refresh", R"({"id":1})"))["total"], 3);
  EXPECT_EQ(svc.data()["sub_sources"][0]["nodes"].size(), 3u);
  EXPECT_EQ(svc.call("POST", "/api/free-subscriptions/import", R"({"subscription_id":7})").body,
            "{\"existing\":true,\"id\":1,\"total\":3}\n");
  auto managed = svc.call("POST", "/api/free-subscriptions/import", R"({"subscription_id":8})");
  EXPECT_EQ(managed.body, "{\"existing\":false,\"id\":2,\"total\":2}\n") << svc.log();
  EXPECT_EQ(exchanges(*center, "verified"), 1u) << "the center's own address goes through the exchange";

  for (const auto& [method, path] :
       {std::pair{"POST", "/api/free-subscriptions"}, std::pair{"GET", "/api/free-subscriptions/import"}}) {
    auto a = svc.call(method, path);
    EXPECT_EQ(a.status, 405) << path;
    EXPECT_EQ(a.body, "") << path;
  }

  // An empty catalogue empties the cache, and the next look asks again.
  center->payload("catalog", R"({"subscriptions":[]})");
  EXPECT_EQ(svc.call("GET", "/api/free-subscriptions?refresh=1").body, "{\"subscriptions\":[]}\n");
  EXPECT_FALSE(svc.data().contains("free_subscriptions"));
  svc.call("GET", "/api/free-subscriptions");
  EXPECT_EQ(exchanges(*center, "catalog"), 4u);

  // ---- the device report, due three seconds after the start ----
  // A start that took longer than that (a loaded machine) finds the plan
  // passed and draws it again within the first minute, as a router does
  // after being off: the report then comes within that minute.
  nlohmann::json report;
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        for (const auto& r : center->requests()) {
          if (r["path"] == "/api/client/devices/report") report = r;
        }
        return !report.is_null();
      },
      75s))
      << svc.log();
  EXPECT_EQ(report["method"], "POST");
  EXPECT_FALSE(report["headers"].contains("X-Device-Token"));
  ASSERT_TRUE(testing::waitUntil([&] { return svc.data()["device_report_schedule"]["failures"] == 0; }, 5s));
  data = svc.data();
  EXPECT_EQ(nlohmann::json::parse(report["body"].get<std::string>()),
            nlohmann::json({{"install_id", data["activity_install_id"]}, {"platform", "openwrt"}}));
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const int64_t next = data["device_report_schedule"]["next_at_ms"];
  EXPECT_GT(next, now + 3 * 3600 * 1000) << "four to eight hours after a success";
  EXPECT_LT(next, now + 8 * 3600 * 1000);
}

// A report time no clock can hold (data.json is anyone's to edit), read at
// start: drawn anew within the first minute instead of overflowing, which a
// sanitizer build of the service would stop on.
TEST(FreeSubscriptionsService, AStoredReportTimePastTheClocksRangeIsDrawnAgain) {
  auto unixMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t before = unixMs();
  ServiceHarness svc(
      {.data = R"({"device_report_schedule":{"next_at_ms":9223372036854775807,"failures":3}})", .start = false});
  if (!svc.ns().ok()) GTEST_SKIP() << svc.problem();
  svc.launch();
  ASSERT_TRUE(svc.waitReady()) << svc.problem();
  nlohmann::json plan;
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        plan = svc.data()["device_report_schedule"];
        return plan["next_at_ms"] != std::numeric_limits<int64_t>::max();
      },
      10s))
      << svc.log();
  const int64_t read = unixMs();
  const int64_t next = plan["next_at_ms"];
  // With no center every report counts as sent; a draw of the first
  // seconds may have gone already, and then the next is hours away.
  if (plan["failures"] == 3) {
    EXPECT_GE(next, before);
    EXPECT_LE(next, read + 60 * 1000);
  } else {
    EXPECT_EQ(plan["failures"], 0);
    EXPECT_GE(next, before + 4 * 3600 * 1000);
  }
  EXPECT_EQ(svc.call("GET", "/api/status").status, 200);
  EXPECT_TRUE(svc.running()) << svc.log();
  EXPECT_EQ(svc.logCount("runtime error"), 0u) << svc.log();
}

// A provider that drips its lists a byte a second: each import holds a
// long-work thread for its whole download. Twenty imports at once (ten
// entries, each twice) leave the owner's reload its usual time: a second
// import of an entry and imports past the few that run at once are
// refused at once instead of waiting on a long-work thread, and none is
// answered busy.
TEST(FreeSubscriptionsService, ImportsFromADrippingProviderNeverHoldTheApplyOut) {
  if (!testing::havePythonCrypto())
    GTEST_SKIP() << "python3-cryptography missing (apt-get install python3-cryptography)";
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  std::unique_ptr<testing::FreeCenter> center;
  std::unique_ptr<testing::LocalHttpServer> drip;
  std::atomic<bool> closing{false};
  std::atomic<int> downloads{0};
  constexpr int kEntries = 10;
  testing::ServiceOptions o = testing::runningRouter();
  o.env = {{"TANDU_FREE_SUBSCRIPTION_HOSTS", "localhost"}};
  o.beforeStart = [&](const testing::NetNamespace& ns, const testing::TempRoot& root, auto&) {
    center = std::make_unique<testing::FreeCenter>(&ns);
    drip = std::make_unique<testing::LocalHttpServer>();
    drip->server().Get(R"(/drip\d+)", [&](const httplib::Request&, httplib::Response& res) {
      ++downloads;
      res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
        if (closing) return false;
        std::this_thread::sleep_for(1s);
        return !closing && sink.write("v", 1);
      });
    });
    ns.onThread([&] { drip->start(); });
    nlohmann::json entries = nlohmann::json::array();
    for (int i = 1; i <= kEntries; ++i) {
      entries.push_back({{"id", i},
                         {"name", strf("慢 %d", static_cast<int64_t>(i))},
                         {"url", drip->url(strf("/drip%d", static_cast<int64_t>(i)))}});
    }
    center->payload("catalog", nlohmann::json{{"subscriptions", entries}}.dump());
    auto cfg = nlohmann::json::parse(root.read("/etc/tandu-proxy/config.json"));
    cfg["center_url"] = "https://localhost/api";
    cfg["downloads"] = {{"ca_file", "/etc/ssl/center-ca.pem"}};
    cfg["free_subscription"] = {{"key_file", "/etc/tandu-proxy/free.key"}};
    root.write("/etc/tandu-proxy/config.json", cfg.dump(2), 0600);
    root.write("/etc/ssl/center-ca.pem", readFile(testing::testCA().caFile()).value_or(""));
    root.write("/etc/tandu-proxy/free.key", testing::kFreeClientKey + "\n", 0600);
  };
  ServiceHarness svc(o);
  START_OR_SKIP(svc);
  ASSERT_EQ(svc.call("GET", "/api/free-subscriptions").status, 200);
  auto reload = [&] {
    const auto start = std::chrono::steady_clock::now();
    const int status = svc.call("POST", "/api/reload").status;
    return std::make_pair(status, std::chrono::steady_clock::now() - start);
  };
  const auto [usualStatus, usual] = reload();
  ASSERT_EQ(usualStatus, 200) << svc.log();

  // Twenty clients on four addresses, as a few pages would be.
  const int port = svc.port();
  std::vector<std::unique_ptr<testing::Client>> imports;
  svc.ns().onThread([&] {
    for (int i = 0; i < 2 * kEntries; ++i) {
      const std::string from = strf("127.0.0.%d", static_cast<int64_t>(2 + i % 4));
      const std::string body = strf(R"({"subscription_id":%d})", static_cast<int64_t>(1 + i % kEntries));
      imports.push_back(std::make_unique<testing::Client>(port, from));
      EXPECT_TRUE(imports.back()->send(
          strf("POST /api/free-subscriptions/import HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-LuCI-Request: 1\r\n"
               "Origin: http://127.0.0.1:%d\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
               "Connection: close\r\n\r\n%s",
               static_cast<int64_t>(port), static_cast<int64_t>(port), static_cast<int64_t>(body.size()), body)));
    }
  });
  std::vector<int> answers;
  for (auto& c : imports) answers.push_back(c->readAnswer(5s));
  EXPECT_EQ(std::count(answers.begin(), answers.end(), 409), 2 * kEntries - static_cast<int>(FreeImportSlots::kAtOnce))
      << "all but the few that run are refused within seconds";
  EXPECT_EQ(downloads.load(), static_cast<int>(FreeImportSlots::kAtOnce));
  // The owner's reloads while the downloads drip.
  for (int i = 0; i < 3; ++i) {
    const auto [status, took] = reload();
    EXPECT_EQ(status, 200) << svc.log();
    EXPECT_LT(took, 2 * usual + 10s) << "usually "
                                     << std::chrono::duration_cast<std::chrono::milliseconds>(usual).count() << " ms";
  }
  closing = true;
  for (size_t i = 0; i < imports.size(); ++i) {
    if (answers[i] == 0) answers[i] = imports[i]->readAnswer(45s);
  }
  std::map<int, int> statuses;
  for (int a : answers) ++statuses[a];
  EXPECT_EQ(statuses[503], 0);
  EXPECT_EQ(statuses[200], 0) << "a dripping provider's list is no list";
  EXPECT_EQ(statuses[409] + statuses[400], 2 * kEntries);
}

}  // namespace
}  // namespace korb
