// The API never takes a connection that one of the service's own children
// made for the router's, whatever address it comes from: an engine that
// calls the API itself, as one relaying a client to the router would, is
// refused over loopback and over the router's own address alike, by the
// check of its socket alone (the stand-in has no refusal rules at all),
// while the same requests of a caller the service did not start pass; the
// log names the refused ones as connections a process of the service made.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "base/strf.h"
#include "service_harness.h"
#include "support/raw_client.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::NetNamespace;
using testing::ServiceHarness;

constexpr const char* kOwnAddress = "192.168.50.1";
constexpr const char* kLANClient = "192.168.50.20";

TEST(APIChildConnections, AnEnginesOwnCallsAreRefusedOthersPass) {
  testing::ServiceOptions o = testing::runningRouter();
  o.xrayEngine = "tests/engines/xray-relay-standin.sh";
  o.beforeStart = [](const NetNamespace& router, const testing::TempRoot& root,
                     std::map<std::string, std::string>& env) {
    ASSERT_TRUE(router.ip({"link", "add", "br-lan", "type", "bridge"}));
    ASSERT_TRUE(router.ip({"addr", "add", strf("%s/24", kOwnAddress), "dev", "br-lan"}));
    ASSERT_TRUE(router.ip({"link", "set", "br-lan", "up"}));
    env["XRAY_PROBE_ANSWERS"] = root.at("/probe-answers");
    env["XRAY_PROBE_PORT"] = std::to_string(ServiceHarness::kPort);
    env["XRAY_PROBE_OWN"] = kOwnAddress;
  };
  ServiceHarness svc(o);
  START_OR_SKIP(svc);

  ASSERT_TRUE(testing::waitUntil([&] { return !svc.root().read("/probe-answers").empty(); }, std::chrono::seconds(90)))
      << svc.log();
  std::map<std::string, int> engine;
  std::istringstream lines(svc.root().read("/probe-answers"));
  for (std::string host, path; lines >> host >> path;) lines >> engine[host + " " + path];

  // The same requests of callers the service did not start: the test's
  // own client over loopback and over the router's own address.
  auto asked = [&](const std::string& host, const std::string& path, bool post) {
    const std::string base = strf("http://%s:%d", host, svc.port());
    std::vector<std::string> args = {"-H", "X-LuCI-Request: 1", "-H", "Origin: " + base};
    if (post) {
      args.insert(args.end(), {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                               R"({"username":"owner","password":"secret"})"});
    }
    return svc.curl(args, base + path).status;
  };
  for (const std::string host : {"127.0.0.1", kOwnAddress}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(engine[host + " /api/nodes"], 401) << svc.root().read("/probe-answers");
    EXPECT_EQ(engine[host + " /api/mobile/enable"], 401) << svc.root().read("/probe-answers");
    EXPECT_EQ(asked(host, "/api/nodes", false), 200);
  }
  // The log says whose connection it was, not that a LAN-side address was
  // outside.
  EXPECT_GE(svc.logCount("的连接由本服务自己的进程"), 1u) << svc.log();
  EXPECT_EQ(svc.logCount("不在路由器的 LAN、访客网络或 VPN 子网内"), 0u) << svc.log();
  // The engine's enable never reached the store; the owner's did.
  const auto mobile = svc.data().value("mobile_access", nlohmann::json::object());
  EXPECT_NE(mobile.value("username", ""), "mallory") << mobile.dump();
  EXPECT_EQ(asked("127.0.0.1", "/api/mobile/enable", true), 200);
  EXPECT_EQ(svc.data()["mobile_access"].value("username", ""), "owner");
}

// An engine whose proxy LAN devices hold idle connections to holds that
// many descriptors. The router's own tools still count as the router, and
// however many local clients ask at once, working out who made their
// connections holds up no one else: the LAN client behind them is answered
// at once.
TEST(APIChildConnections, AChildHoldingManyDescriptorsHoldsUpNoOneAndLocksOutNoTool) {
  NetNamespace lan;
  testing::ServiceOptions o = testing::runningRouter();
  o.xrayEngine = "tests/engines/xray-crowded-standin.sh";
  Status built;
  o.beforeStart = [&](const NetNamespace& router, const testing::TempRoot& root,
                      std::map<std::string, std::string>& env) {
    built = [&]() -> Status {
      for (const std::vector<std::string>& step : {std::vector<std::string>{"link", "add", "br-lan", "type", "bridge"},
                                                   {"addr", "add", strf("%s/24", kOwnAddress), "dev", "br-lan"},
                                                   {"link", "set", "br-lan", "up"}}) {
        if (auto st = router.ip(step); !st) return st;
      }
      if (auto st = testing::vethLink(router, "lanport", "", lan, {strf("%s/24", kLANClient)}); !st) return st;
      return router.ip({"link", "set", "lanport", "master", "br-lan"});
    }();
    env["XRAY_CROWD_DESCRIPTORS"] = "20000";
    env["XRAY_CROWD_READY"] = root.at("/crowd-ready");
  };
  if (!lan.ok()) GTEST_SKIP() << lan.error();
  ServiceHarness svc(o);
  START_OR_SKIP(svc);
  ASSERT_TRUE(built) << built.error().message();
  ASSERT_TRUE(testing::waitUntil([&] { return !svc.root().read("/crowd-ready").empty(); }, 90s)) << svc.log();
  // The machine's limit may keep it a few short of 20,000.
  const int crowd = std::stoi(svc.root().read("/crowd-ready"));
  ASSERT_GE(crowd, 19900) << "the child could not hold enough descriptors";
  const int port = svc.port();
  auto head = [&](const std::string& to) {
    const std::string host = strf("%s:%d", to, port);
    return strf(
        "GET /api/nodes HTTP/1.1\r\nHost: %s\r\nConnection: close\r\nX-LuCI-Request: 1\r\n"
        "Origin: http://%s\r\n\r\n",
        host, host);
  };
  using Clock = std::chrono::steady_clock;
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };

  // The router's own call, alone first: one walk over the crowded child.
  const auto alone = Clock::now();
  EXPECT_EQ(svc.ns().onThread([&] {
    Client own(port);
    return own.send(head("127.0.0.1")) ? own.readAnswer(10s) : 0;
  }),
            200);
  const auto oneWalk = Clock::now() - alone;

  // 200 local clients at once, each from an address of its own, then the
  // router's own call and the LAN client's.
  std::vector<std::unique_ptr<Client>> local = svc.ns().onThread([&] {
    std::vector<std::unique_ptr<Client>> out;
    for (int i = 0; i < 200; ++i)
      out.push_back(std::make_unique<Client>(port, strf("127.0.%d.%d", 1 + i / 250, 1 + i % 250)));
    return out;
  });
  for (auto& c : local) (void)c->send(head("127.0.0.1"));
  auto own = std::async(std::launch::async, [&] {
    return svc.ns().onThread([&] {
      Client c(port);
      return c.send(head("127.0.0.1")) ? c.readAnswer(20s) : 0;
    });
  });
  const auto asked = Clock::now();
  const int lanStatus = lan.onThread([&] {
    Client c(port, kLANClient, kOwnAddress);
    return c.send(head(kOwnAddress)) ? c.readAnswer(20s) : 0;
  });
  const auto lanAfter = Clock::now() - asked;
  EXPECT_EQ(lanStatus, 200);
  // Behind the local clients it would wait for 200 such walks. The bound is
  // a twentieth of that, and no less than 10 s, however slow the machine.
  EXPECT_LT(lanAfter, std::max<Clock::duration>(10s, 20 * oneWalk))
      << "the LAN client waited behind the local ones (one walk took " << seconds(oneWalk) << " s)";
  EXPECT_EQ(own.get(), 200) << "the router's own call was taken for a child's";
  int answered = 0, trusted = 0;
  for (auto& c : local) {
    const int status = c->readAnswer(20s);
    answered += status != 0;
    trusted += status == 200;
  }
  EXPECT_EQ(trusted, 200) << answered << " answered";
  std::printf(
      "a child holding %d descriptors: the router's own call alone %.3f s, br-lan 200 after %.3f s; %d of 200 local "
      "clients answered, %d with 200\n",
      crowd, seconds(oneWalk), seconds(lanAfter), answered, trusted);
}

}  // namespace
}  // namespace korb
