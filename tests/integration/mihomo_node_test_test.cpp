// mihomo's own side of node tests through throw-away engines (the stand-in
// over v2ray): a chained node, an engine found elsewhere than configured,
// and at most two test engines at once. What both adapters share is in
// engine_adapters_test.cpp.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>

#include "mihomo_test_env.h"
#include "support/captured_log.h"
#include "support/local_http.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::MihomoRouter;
using testing::VmessServer;

// Serves "/ip" after a delay and remembers how many requests it held at once.
class CountingExitServer {
 public:
  explicit CountingExitServer(std::chrono::milliseconds delay) {
    http_.server().Get("/ip", [this, delay](const httplib::Request& req, httplib::Response& res) {
      int now = ++inFlight_;
      int seen = peak_.load();
      while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(delay);
      --inFlight_;
      res.set_content(req.remote_addr + "\n", "text/plain");
    });
    http_.start();
  }
  std::string url() const { return http_.url("/ip"); }
  int peak() const { return peak_.load(); }

 private:
  testing::LocalHttpServer http_;
  std::atomic<int> inFlight_{0}, peak_{0};
};

class MihomoNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
    router_ = std::make_unique<MihomoRouter>();
  }
  void TearDown() override {
    for (const char* v :
         {"MIHOMO_STANDIN_UDP_TAKEN_ONCE", "MIHOMO_STANDIN_REFUSE_ADDRESS", "MIHOMO_STANDIN_REFUSE_REASON"}) {
      ::unsetenv(v);
    }
  }
  ClashManager& clash(const std::string& exitURL) {
    router_->deps.exitIPEndpoints = {exitURL};
    clash_ = std::make_unique<ClashManager>(&router_->cfg, router_->deps);
    return *clash_;
  }
  // Test files left in the root's /tmp.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(router_->root.at("/tmp").c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.rfind("tandu-proxy-test-mihomo-", 0) == 0) out.push_back(name);
    }
    ::closedir(d);
    return out;
  }
  // Every test engine the stand-in recorded, with the file mode it saw.
  std::vector<std::pair<pid_t, std::string>> runs() const {
    std::vector<std::pair<pid_t, std::string>> out;
    if (!fileExists(router_->spawns)) return out;
    std::istringstream in(router_->root.read("/spawns"));
    for (std::string line; std::getline(in, line);) {
      out.emplace_back(std::atoi(line.c_str()), line.substr(line.rfind(' ') + 1));
    }
    return out;
  }

  std::unique_ptr<MihomoRouter> router_;
  std::unique_ptr<ClashManager> clash_;
};

TEST_F(MihomoNodeTest, AChainedNodeThroughAnEngineInstalledElsewhere) {
  VmessServer server;
  CountingExitServer exit(100ms);
  ProxyNode hop = testing::vmessNode(2, server.link("hop"));
  ProxyNode node = testing::vmessNode(1, server.link("n1"));
  node.chainProxyId = 2;
  // Installed elsewhere than configured: the test finds it and later
  // starts use it too.
  router_->cfg.update([&](Config& w) { w.clash.binPath = "/opt/mihomo/mihomo"; });
  auto r = clash(exit.url()).TestNode(node, {node, hop});
  EXPECT_EQ(r.result, "ok");
  EXPECT_EQ(r.exitIP, "127.0.0.1");
  EXPECT_GE(r.latencyMs, 100);
  EXPECT_LT(r.latencyMs, 5000);
  EXPECT_EQ(router_->cfg.get()->clash.binPath, "/usr/bin/mihomo");

  auto engines = runs();
  ASSERT_EQ(engines.size(), 1u);
  EXPECT_EQ(engines[0].second, "600");  // the file holds the node's credentials
  EXPECT_TRUE(testing::waitProcessGone(engines[0].first));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(MihomoNodeTest, AtMostTwoTestEnginesAtOnce) {
  VmessServer server;
  CountingExitServer exit(1500ms);
  ClashManager& c = clash(exit.url());
  std::vector<std::future<NodeTestResult>> tests;
  for (int i = 1; i <= 4; ++i) {
    ProxyNode node = testing::vmessNode(i, server.link("n"));
    tests.push_back(std::async(std::launch::async, [&c, node] { return c.TestNode(node, {node}); }));
  }
  for (auto& t : tests) EXPECT_EQ(t.get().result, "ok");
  EXPECT_EQ(exit.peak(), 2);
  EXPECT_EQ(runs().size(), 4u);
  EXPECT_TRUE(leftovers().empty());
}

// A UDP flow that gets the port between its choice and the engine's bind:
// mihomo runs on without its mixed listener and says so only in its log,
// which the test reads to go on on a new port at once.
TEST_F(MihomoNodeTest, APortTakenBeforeTheEngineBindsItIsLeftForANewOne) {
  VmessServer server;
  CountingExitServer exit(0ms);
  testing::CapturedLog log;
  ::setenv("MIHOMO_STANDIN_UDP_TAKEN_ONCE", router_->root.at("/udp-taken").c_str(), 1);
  ProxyNode node = testing::vmessNode(1, server.link("n1"));
  auto r = clash(exit.url()).TestNode(node, {node});
  EXPECT_EQ(r.result, "ok") << ::testing::PrintToString(log.messages());
  EXPECT_EQ(r.exitIP, "127.0.0.1");
  EXPECT_EQ(runs().size(), 2u);
  const auto retried = log.matching("[测试] 节点 节点1 测试内核未能在端口 ");
  ASSERT_EQ(retried.size(), 1u) << ::testing::PrintToString(log.messages());
  EXPECT_NE(retried[0].find("Start Mixed(http+socks) server error: listen udp 127.0.0.1:"), std::string::npos)
      << retried[0];
  EXPECT_NE(retried[0].find("bind: address already in use"), std::string::npos) << retried[0];
  EXPECT_FALSE(log.contains("测试内核未就绪"));
  EXPECT_TRUE(leftovers().empty());
}

// The engine's refusal names what it could not read, which may be the
// node's own credentials: the log shows the reason, not the secrets.
TEST_F(MihomoNodeTest, ARefusedFileIsLoggedInTheEnginesWordsWithoutTheNodesCredentials) {
  const std::string id = "b831381d-6324-4d53-ad4f-8cda48b30811";  // VmessServer's one user
  VmessServer server;
  CountingExitServer exit(0ms);
  testing::CapturedLog log;
  ::setenv("MIHOMO_STANDIN_REFUSE_ADDRESS", "127.0.0.1", 1);
  ::setenv("MIHOMO_STANDIN_REFUSE_REASON", ("vmess uuid " + id + " is not valid").c_str(), 1);
  ProxyNode node = testing::vmessNode(1, server.link("n1"));
  auto r = clash(exit.url()).TestNode(node, {node});
  EXPECT_EQ(r.result, "fail");
  const auto failed = log.matching("[测试] 节点 节点1 测试内核未就绪: exit status 1 (内核输出: ");
  ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(log.messages());
  EXPECT_NE(failed[0].find(R"(level=fatal msg="Parse config error: proxy 0: vmess uuid *** is not valid")"),
            std::string::npos)
      << failed[0];
  for (const auto& line : log.messages()) EXPECT_EQ(line.find(id), std::string::npos) << line;
  EXPECT_EQ(exit.peak(), 0);
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace korb
