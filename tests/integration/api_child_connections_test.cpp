// The API never takes a connection that one of the service's own children
// made for the router's, whatever address it comes from: an engine that
// calls the API itself, as one relaying a client to the router would, is
// refused over loopback and over the router's own address alike, by the
// check of its socket alone (the stand-in has no refusal rules at all),
// while the same requests of a caller the service did not start pass.
#include <gtest/gtest.h>

#include <sstream>

#include "base/strf.h"
#include "service_harness.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using testing::NetNamespace;
using testing::ServiceHarness;

constexpr const char* kOwnAddress = "192.168.50.1";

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
  // The engine's enable never reached the store; the owner's did.
  const auto mobile = svc.data().value("mobile_access", nlohmann::json::object());
  EXPECT_NE(mobile.value("username", ""), "mallory") << mobile.dump();
  EXPECT_EQ(asked("127.0.0.1", "/api/mobile/enable", true), 200);
  EXPECT_EQ(svc.data()["mobile_access"].value("username", ""), "owner");
}

}  // namespace
}  // namespace korb
