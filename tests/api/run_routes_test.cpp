// The running-system routes on the server in this process, in front of a
// scripted engine: the log route's limits with a full log, and requests
// that meet an apply in progress.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "api/api_server.h"
#include "core/app/app_test_support.h"
#include "support/api_serving.h"
#include "support/child_process.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

struct RunServer : testing::APIServing {
  testing::AppSandbox box;

  RunServer() {
    box.installEngineBinary();
    box.addNode("香港", true);
    box.addGroup("所有设备");
    App& app = box.make();
    app.loadLocalPolicy();
    APIServerOptions o;
    o.env = box.env();
    o.bindHost = "127.0.0.1";
    // The test's own calls are not a child's. Asked of the kernel, the
    // first of them may add a line of its own to the log (where the kernel
    // has no socket diagnostics, as under an emulator), which the counts
    // here do not expect.
    o.connectionMaker = [](int) { return ConnectionMaker{}; };
    // Both listeners up: their start-up lines are in the log before a test
    // counts lines of its own.
    start(app, o, true);
  }
  // The server goes before the App it serves.
  ~RunServer() { stop(); }
  httplib::Result call(const std::string& method, const std::string& path, const std::string& body = "") const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(20s);
    httplib::Headers h{{"X-LuCI-Request", "1"}, {"Origin", "http://127.0.0.1:" + std::to_string(port)}};
    if (method == "POST") return c.Post(path, h, body, "application/json");
    if (method == "DELETE") return c.Delete(path, h);
    return c.Get(path, h);
  }
  nlohmann::json json(const std::string& method, const std::string& path, const std::string& body = "") const {
    auto r = call(method, path, body);
    return r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
  }
};

TEST(LogRoute, CountsOfAFullLog) {
  RunServer s;
  for (int i = 1; i <= 1200; ++i) KLOG("line %d", i);
  struct Case {
    const char* query;
    size_t count;
    const char* first;
  } cases[] = {
      {"", 100, "line 1101"},        {"?n=0", 100, "line 1101"},   {"?n=-5", 100, "line 1101"},
      {"?n=abc", 100, "line 1101"},  {"?n=7", 7, "line 1194"},     {"?n=1000", 1000, "line 201"},
      {"?n=5000", 1000, "line 201"}, {"?n=7&n=2", 7, "line 1194"},
  };
  for (const auto& c : cases) {
    auto logs = s.json("GET", std::string("/api/logs") + c.query)["logs"];
    ASSERT_EQ(logs.size(), c.count) << c.query;
    EXPECT_NE(std::string(logs.front()["message"]).find(c.first), std::string::npos) << c.query;
    EXPECT_NE(std::string(logs.back()["message"]).find("line 1200"), std::string::npos) << c.query;
  }
  auto del = s.call("DELETE", "/api/logs");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  auto logs = s.json("POST", "/api/logs")["logs"];
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(std::string(logs[0]["message"]).find("[API] 日志已清空"), std::string::npos);
}

TEST(RunningApply, ReloadAndLanProxyStartMeetIt) {
  RunServer s;
  s.box.kernel->holdStarts();
  std::thread busy([&] { (void)s.box.app->applyConfig(); });
  ASSERT_TRUE(s.box.kernel->waitStartEntered());

  auto reload = s.call("GET", "/api/reload");
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->status, 500);
  EXPECT_EQ(reload->body, "{\"error\":\"当前正在重载配置，请稍后再试\"}\n");

  auto start = s.call("POST", "/api/http-proxy/start", R"({"port":18080,"node_group_id":3})");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->status, 500);
  EXPECT_EQ(start->body, "{\"error\":\"重载失败: 当前正在重载配置，请稍后再试\"}\n");
  // The setting stays stored, whole, and the status route shows it.
  EXPECT_EQ(s.call("GET", "/api/http-proxy/status")->body,
            "{\"enabled\":true,\"listen_addr\":\"0.0.0.0\",\"port\":18080,\"outbound_tag\":\"\","
            "\"node_group_id\":3,\"policy_id\":0}\n");

  auto sw = s.call("POST", "/api/engine/switch", R"({"engine":"xray"})");
  ASSERT_TRUE(sw);
  EXPECT_EQ(sw->status, 500);
  EXPECT_EQ(sw->body, "{\"error\":\"当前正在重载配置，请稍后再试\"}\n");

  s.box.kernel->release();
  busy.join();
  // The next apply hands the stored listener to the engine.
  EXPECT_EQ(s.call("POST", "/api/reload")->status, 200);
  EXPECT_EQ(s.box.calls->count("SetHTTPProxy(18080) [starting]"), 1u);
}

}  // namespace
}  // namespace korb
