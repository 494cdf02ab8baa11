// Traffic answers on samples the traffic loop's own tick took from the real
// Xray adapter after bytes went through a node, and the connected-device
// count of the stored device groups.
#include <gtest/gtest.h>

#include "api_run_live.h"
#include "base/http_client.h"
#include "support/store_edits.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

TEST(APIRunTraffic, SummaryAndHistoryFromTheTrafficLoop) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  testing::LiveAPI live;
  testing::VmessServer server;
  testing::ExitServer dest;
  // The node has to be stored before start(), which binds the default node to the groups.
  const int32_t id = testing::addDefaultVmessNode(live.sb, server);
  const std::string tag = "proxy-" + std::to_string(id);
  App& app = live.start(XrayEngineDeps::forEnv(live.sb.env()));

  // Before any sample.
  auto empty = live.call("GET", "/api/traffic");
  ASSERT_TRUE(empty);
  // Compared as exact text, final newline included: without samples nodes is an empty array, while
  // history is null.
  EXPECT_EQ(empty->body, "{\"nodes\":[],\"time\":\"0001-01-01T00:00:00Z\",\"total_download\":0,\"total_upload\":0}\n");
  EXPECT_EQ(live.call("GET", "/api/traffic/history")->body, "{\"history\":null,\"tag\":\"all\"}\n");

  ASSERT_TRUE(app.applyConfig());
  // Only bytes sent through the engine's proxy port can show up in its counters, so the download
  // must not go direct.
  HttpClient viaEngine(HttpClientOptions{.timeout = 10s, .proxy = "http://127.0.0.1:10810"});
  auto resp = viaEngine.get(dest.url("/bytes?n=100000"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  ASSERT_EQ(resp->body.size(), 100000u);
  app.trafficCollectTick();
  app.trafficCollectTick();  // nothing moved since: a sample of zeros

  auto summary = live.json(live.call("POST", "/api/traffic"));
  // The summary still holds the download after the sample of zeros, so it is a running total. The
  // body alone is 100000 bytes and headers may add to it, hence a lower bound.
  EXPECT_GE(summary["total_download"].get<int64_t>(), 100000);
  EXPECT_GT(summary["total_upload"].get<int64_t>(), 0);
  ASSERT_EQ(summary["nodes"].size(), 1u);
  EXPECT_EQ(summary["nodes"][0]["tag"], tag);
  EXPECT_EQ(summary["nodes"][0]["total"].get<int64_t>(),
            summary["nodes"][0]["upload"].get<int64_t>() + summary["nodes"][0]["download"].get<int64_t>());
  EXPECT_NE(summary["time"], "0001-01-01T00:00:00Z");

  // A count that is no number does not fail the request; both samples come back, oldest first.
  auto all = live.json(live.call("GET", "/api/traffic/history?n=abc"));
  EXPECT_EQ(all["tag"], "all");
  ASSERT_EQ(all["history"].size(), 2u);
  EXPECT_GE(all["history"][0]["download"].get<int64_t>(), 100000);
  EXPECT_EQ(all["history"][1]["total"], 0);
  // With n=1 the newest sample is kept, which is the one of zeros, so its download is 0.
  auto node = live.json(live.call("GET", "/api/traffic/history?tag=" + tag + "&n=1"));
  EXPECT_EQ(node["tag"], tag);
  ASSERT_EQ(node["history"].size(), 1u);
  EXPECT_EQ(node["history"][0]["download"], 0);
  // An unknown tag is answered with a null history.
  EXPECT_EQ(live.json(live.call("GET", "/api/traffic/history?tag=proxy-99"))["history"], nullptr);
}

TEST(APIRunTraffic, ConnectedDevicesOfTheEnabledGroups) {
  testing::AppSandbox sb;
  auto addGroup = [&](bool enabled, bool all, std::vector<DeviceGroupMember> members) {
    DeviceGroup g;
    g.name = "g";
    g.enabled = enabled;
    g.allDevices = all;
    g.members = std::move(members);
    return testing::edit(*sb.store, &StoreEdit::AddGroup, g);
  };
  addGroup(true, false, {{"192.168.1.20", "", "a"}, {"", "aa:bb:cc:dd:ee:02", "b"}});
  addGroup(true, false, {{"192.168.1.20", "aa:bb:cc:dd:ee:01", "a"}});
  // Stored disabled, so its allDevices must not show in the first answer.
  const int32_t off = addGroup(false, true, {});
  App& app = sb.make();
  APIServerOptions o;
  o.env = sb.env();
  o.bindHost = "127.0.0.1";
  const int port = testing::freePortPair();
  APIServer api(app, port, o);
  // Start() holds its thread while the server runs, so it gets one of its own and the test waits
  // for serving() before the first request.
  std::thread task([&] { api.Start(); });
  testing::waitUntil([&] { return api.serving(); }, 10s);
  auto get = [&] {
    httplib::Client c("127.0.0.1", port);
    auto r = c.Get("/api/connected-devices",
                   {{"X-LuCI-Request", "1"}, {"Origin", "http://127.0.0.1:" + std::to_string(port)}});
    // No answer becomes an empty string, which fails the comparison instead of dereferencing an
    // empty result.
    return r ? r->body : std::string();
  };
  EXPECT_EQ(get(), "{\"all\":false,\"count\":2}\n");
  // The edit goes to the store while the server runs, and the next answer must follow it. One
  // enabled group of all devices outweighs the listed members, and count becomes -1.
  testing::edit(*sb.store, &StoreEdit::UpdateGroup, off, [](DeviceGroup& g) { g.enabled = true; });
  EXPECT_EQ(get(), "{\"all\":true,\"count\":-1}\n");
  // Stop() lets Start() return so that join() can finish. A std::thread destroyed while joinable
  // ends the program, and the checks above are EXPECTs, so a failed one still gets here.
  api.Stop();
  task.join();
}

}  // namespace
}  // namespace korb
