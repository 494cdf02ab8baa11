// The running-system routes of the real service in a sandbox: the status
// answers (also with the engine killed), the log route, and engine control
// (reload, stop, switch with its install, upgrade) against the Xray
// stand-in and the mihomo adapter.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>

#include "base/files.h"
#include "service_harness.h"
#include "support/wait_until.h"
#include "xray_test_env.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::ServiceHarness;
using testing::ServiceOptions;

// Collects the top-level keys only, so nested objects such as "device" need a call of their own.
// The result is a sorted set, so comparing two of them ignores key order but fails on a missing
// key as well as on an extra one.
std::set<std::string> keysOf(const nlohmann::json& j) {
  std::set<std::string> out;
  for (const auto& [k, v] : j.items()) out.insert(k);
  return out;
}

// A macro rather than a function because GTEST_SKIP returns from the function it stands in, which
// has to be the test body itself. It expands to several statements, so it must not follow an
// unbraced if or loop.
#define REQUIRE_SERVICE(svc)                                                                \
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)"; \
  START_OR_SKIP(svc)

TEST(APIRunStatus, KeySetsWhileRunningAndAfterTheEngineIsKilled) {
  ServiceHarness svc(testing::runningRouter());
  REQUIRE_SERVICE(svc);
  // The comparison is exact: adding, renaming or dropping a field in the status answer means
  // changing this set too. The same set is used again after the engine has been killed, so a
  // failure may change values but not the shape of the answer.
  const std::set<std::string> statusKeys = {
      "device",        "engine",         "engine_error",     "engine_name",   "engine_pinned", "engine_running",
      "engine_status", "engine_version", "engines",          "group_count",   "node_count",    "plugin_version",
      "policy_id",     "policy_name",    "preferred_engine", "proxy_enabled", "running",       "xray_error",
      "xray_running",  "xray_status",    "xray_version"};
  const std::set<std::string> deviceKeys = {"available_memory_mb", "mac",   "model", "name", "public_ip",
                                            "total_memory_mb",     "wan_ip"};
  const std::set<std::string> engineKeys = {"current_engine", "current_name", "engine_pinned", "engines",
                                            "preferred_engine"};
  const std::set<std::string> rowKeys = {"bin_path", "current", "engine", "installed", "name", "preferred"};

  // The status route answers both methods alike, so the whole block runs once for each. The method
  // is streamed into the main checks to tell the two rounds apart.
  for (const char* method : {"GET", "POST"}) {
    auto a = svc.call(method, "/api/status");
    ASSERT_EQ(a.status, 200) << method;
    auto s = ServiceHarness::json(a);
    EXPECT_EQ(keysOf(s), statusKeys) << method;
    EXPECT_EQ(keysOf(s["device"]), deviceKeys);
    EXPECT_EQ(s["engine"], "xray");
    EXPECT_EQ(s["engine_status"], "running");
    EXPECT_EQ(s["xray_status"], "running");
    EXPECT_EQ(s["engine_running"], true);
    EXPECT_EQ(s["engine_version"], "26.1.23");
    EXPECT_EQ(s["node_count"], 1);
    EXPECT_EQ(s["group_count"], 1);
    EXPECT_EQ(s["proxy_enabled"], true);
    EXPECT_EQ(s["plugin_version"], "1.0.475");
    ASSERT_EQ(s["engines"].size(), 2u);
    for (const auto& row : s["engines"]) EXPECT_EQ(keysOf(row), rowKeys);
  }
  // This route has its own, smaller key set. The rows are then checked by index, which fixes their
  // order: clash at 0 and xray at 1, whichever engine is active.
  auto es = ServiceHarness::json(svc.call("GET", "/api/engine/status"));
  EXPECT_EQ(keysOf(es), engineKeys);
  EXPECT_EQ(es["current_engine"], "xray");
  EXPECT_EQ(es["current_name"], "Xray");
  EXPECT_EQ(es["preferred_engine"], "xray");
  ASSERT_EQ(es["engines"].size(), 2u);
  EXPECT_EQ(es["engines"][0]["engine"], "clash");
  EXPECT_EQ(es["engines"][0]["installed"], false);
  EXPECT_EQ(es["engines"][1]["engine"], "xray");
  EXPECT_EQ(es["engines"][1]["current"], true);
  EXPECT_EQ(es["engines"][1]["bin_path"], "/usr/bin/xray");

  // enginePIDs gains an entry with each Xray start, so the last one is the process now running.
  // SIGKILL cannot be caught, so the engine has no chance to exit in an orderly way and the
  // service has to notice the death by itself.
  auto pids = svc.enginePIDs();
  ASSERT_FALSE(pids.empty());
  ASSERT_EQ(::kill(pids.back(), SIGKILL), 0);
  // Declared outside the lambda so that the last polled answer, the one that ended the wait, is
  // what the checks below look at.
  nlohmann::json s;
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        s = ServiceHarness::json(svc.call("GET", "/api/status"));
        // The default is true, so an answer without the key counts as still running and the
        // polling goes on until the service reports false or 5 seconds pass.
        return s.value("engine_running", true) == false;
      },
      5s));
  EXPECT_EQ(keysOf(s), statusKeys);
  EXPECT_EQ(s["engine_status"], "failed");
  EXPECT_EQ(s["xray_status"], "failed");
  // The engine_* fields and their xray_* counterparts carry the same text. The versions become
  // empty strings instead of disappearing, which keeps the key set equal.
  EXPECT_EQ(s["engine_error"], "内核意外退出: signal: killed");
  EXPECT_EQ(s["xray_error"], "内核意外退出: signal: killed");
  EXPECT_EQ(s["engine_version"], "");
  EXPECT_EQ(s["xray_version"], "");
  EXPECT_EQ(keysOf(ServiceHarness::json(svc.call("GET", "/api/engine/status"))), engineKeys);
}

TEST(APIRunLogs, NewestLinesAndClearing) {
  ServiceHarness svc(testing::runningRouter());
  REQUIRE_SERVICE(svc);
  // The query is passed with its question mark, or empty for no parameter. The lambda returns by
  // value, so the "logs" array is copied before the temporary document it belongs to is destroyed;
  // returning a reference would leave it dangling.
  auto logsOf = [&](const std::string& query) {
    return ServiceHarness::json(svc.call("GET", "/api/logs" + query))["logs"];
  };
  auto all = logsOf("?n=1000");
  // More than three lines must exist, or the n=3 request below would not show that anything is cut
  // off.
  ASSERT_GT(all.size(), 3u);
  for (const auto& e : all) EXPECT_EQ(keysOf(e), (std::set<std::string>{"message", "time"}));
  auto three = logsOf("?n=3");
  ASSERT_EQ(three.size(), 3u);
  // The times are compared as text, first against last, so the lines run from older to newer.
  // Equal times are accepted because several lines may be logged within the same moment.
  EXPECT_LE(std::string(three[0]["time"]), std::string(three[2]["time"]));

  // A backup from an earlier rotation goes with the clearing.
  svc.root().write("/var/log/tandu-proxy.log.1", "old lines\n");
  auto cleared = svc.call("DELETE", "/api/logs");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, "{\"message\":\"日志已清空\"}\n");
  EXPECT_FALSE(fileExists(svc.root().at("/var/log/tandu-proxy.log.1")));
  // The log is not empty after clearing: the message about the clearing is written afterwards and
  // becomes the first line. Others may follow it, hence at least one line and not exactly one.
  auto after = logsOf("");
  ASSERT_GE(after.size(), 1u);
  EXPECT_NE(std::string(after[0]["message"]).find("[API] 日志已清空"), std::string::npos);
  const std::string file = svc.root().read("/var/log/tandu-proxy.log");
  EXPECT_EQ(file.find("启动完成"), std::string::npos);
  EXPECT_NE(file.find("[API] 日志已清空"), std::string::npos);
  // Zero, negative, non-numeric, too large and empty values are all accepted and give as many
  // lines as a request without n. For example, n=0 does not return an empty list.
  for (const char* q : {"?n=0", "?n=-5", "?n=abc", "?n=5000", "?n="}) EXPECT_EQ(logsOf(q).size(), after.size()) << q;
}

TEST(APIRunEngine, SwitchTableWithInstallAndUpgradeRefusals) {
  ServiceOptions o = testing::runningRouter();
  o.opkgPackages = {"mihomo"};
  ServiceHarness svc(o);
  REQUIRE_SERVICE(svc);
  // Kept to prove later that the refused and pin-only requests left this very process alone, and
  // that the real switch ended it.
  const pid_t first = svc.enginePIDs().back();
  auto post = [&](const std::string& path, const std::string& body) { return svc.call("POST", path, body); };
  auto configJSON = [&] { return nlohmann::json::parse(svc.root().read("/etc/tandu-proxy/config.json")); };

  // The answer lists only the keys to check, not the whole body. " MiHoMo " and "clash-meta" both
  // resolve to clash, so surrounding spaces and case do not matter. An unknown or absent name is
  // answered as xray, which is also the active engine here, so no row changes the engine.
  struct Row {
    const char* body;
    int status;
    nlohmann::json answer;
  } rows[] = {
      {"", 400, {{"error", "参数错误"}}},
      {R"({"engine":5})", 400, {{"error", "参数错误"}}},
      {R"({"engine":" MiHoMo "})",
       409,
       {{"code", "engine_missing"},
        {"engine", "clash"},
        {"name", "Mihomo"},
        {"error", "Mihomo 未安装，是否现在下载并安装？"}}},
      {R"({"engine":"clash-meta","install":false})", 409, {{"code", "engine_missing"}, {"engine", "clash"}}},
      // The active engine is only pinned: the engine keeps running as it is.
      {R"({"engine":"xray"})",
       200,
       {{"engine", "xray"}, {"name", "Xray"}, {"message", "Xray 已切换，正在应用配置..."}}},
      {R"({"engine":"nonsense"})", 200, {{"engine", "xray"}, {"name", "Xray"}}},
      {R"({})", 200, {{"engine", "xray"}}},
  };
  for (const auto& r : rows) {
    auto a = post("/api/engine/switch", r.body);
    EXPECT_EQ(a.status, r.status) << r.body;
    auto got = ServiceHarness::json(a);
    // A key missing from the answer reads as null through operator[], so it shows up as a failed
    // comparison and does not end the test.
    for (const auto& [k, v] : r.answer.items()) EXPECT_EQ(got[k], v) << r.body << " " << k;
  }
  // An unchanged list rules out a restart, and signal 0, which delivers nothing, confirms that the
  // process still exists. The empty opkg record further down shows that a 409 only asks and
  // installs nothing.
  EXPECT_EQ(svc.enginePIDs(), std::vector<pid_t>{first});
  EXPECT_EQ(::kill(first, 0), 0);
  EXPECT_EQ(configJSON()["proxy_engine"], "xray");
  EXPECT_EQ(configJSON()["proxy_engine_pinned"], true);
  EXPECT_EQ(svc.opkgCalls(), "");
  EXPECT_EQ(svc.call("GET", "/api/engine/switch").status, 405);

  // Installing through the package manager, then a start that fails: the
  // switch stays made and the answer carries the start error.
  auto installed = post("/api/engine/switch", R"({"engine":"mihomo","install":true})");
  // The next test sends the same request with TANDU_OPKG_FILE_mihomo set and gets 200; without it
  // the package installs but the engine does not start.
  EXPECT_EQ(installed.status, 500) << installed.body;
  EXPECT_FALSE(ServiceHarness::json(installed).value("error", "").empty());
  EXPECT_NE(svc.opkgCalls().find("install mihomo"), std::string::npos);
  EXPECT_TRUE(isNonDirectory(svc.root().at("/usr/bin/mihomo")));
  auto es = ServiceHarness::json(svc.call("GET", "/api/engine/status"));
  EXPECT_EQ(es["current_engine"], "clash");
  EXPECT_EQ(es["engines"][0]["installed"], true);
  EXPECT_EQ(configJSON()["proxy_engine"], "clash");
  // kill with signal 0 fails once the process is gone. A dead child that has not been reaped still
  // counts as existing, so this also waits for the service to collect it.
  EXPECT_TRUE(testing::waitUntil([&] { return ::kill(first, 0) != 0; }, 5s)) << "the old engine still runs";

  // mihomo cannot be upgraded in place: refused before anything is logged,
  // on both paths.
  for (const char* path : {"/api/engine/upgrade", "/api/upgrade-xray"}) {
    auto a = post(path, "");
    EXPECT_EQ(a.status, 400) << path;
    EXPECT_EQ(a.body, "{\"error\":\"Mihomo 当前不支持在线升级\"}\n") << path;
  }
  EXPECT_EQ(svc.logCount("手动触发内核升级"), 0u);

  auto back = post("/api/engine/switch", R"({"engine":"XRAY"})");
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_NE(svc.log().find("[内核] 已从 Mihomo 切换到 Xray"), std::string::npos);
  // The list counts Xray starts and not live processes: the entry of the ended first process stays
  // and the way back adds one, which makes two.
  ASSERT_EQ(svc.enginePIDs().size(), 2u);
  EXPECT_EQ(ServiceHarness::json(svc.call("GET", "/api/status"))["engine_status"], "running");
}

// The package manager installs the mihomo stand-in: the switch starts the
// real mihomo adapter on it and the way back starts Xray again.
TEST(APIRunEngine, SwitchInstallsAndRunsMihomoAndBack) {
  // Declared before svc and therefore destroyed after it, so the directory with the wrapper
  // outlives the service.
  testing::TempDir dir;
  const std::string wrapper = dir.file("mihomo");
  // exec replaces the shell, so the engine keeps the process ID the service started and signals
  // reach it directly. "$@" passes the arguments on unchanged, and mode 0755 makes the file
  // runnable.
  ASSERT_TRUE(writeFileAtomic(
      wrapper, strf("#!/bin/sh\nexec '%s' \"$@\"\n", testing::sourcePath("tests/engines/mihomo-standin")), 0755));
  ServiceOptions o = testing::runningRouter();
  o.opkgPackages = {"mihomo"};
  o.env = {{"TANDU_OPKG_FILE_mihomo", wrapper}};
  ServiceHarness svc(o);
  REQUIRE_SERVICE(svc);
  const pid_t first = svc.enginePIDs().back();

  auto to = svc.call("POST", "/api/engine/switch", R"({"engine":"mihomo","install":true})");
  ASSERT_EQ(to.status, 200) << to.body;
  // The request says mihomo, but the answer and the stored setting use the name clash.
  EXPECT_EQ(ServiceHarness::json(to)["engine"], "clash");
  EXPECT_NE(svc.opkgCalls().find("install mihomo"), std::string::npos);
  auto status = ServiceHarness::json(svc.call("GET", "/api/status"));
  EXPECT_EQ(status["engine_status"], "running") << status.dump();
  EXPECT_EQ(status["engine_running"], true);
  EXPECT_TRUE(isNonDirectory(svc.root().at("/etc/tandu-proxy/mihomo.yaml")));
  EXPECT_TRUE(testing::waitUntil([&] { return ::kill(first, 0) != 0; }, 5s)) << "the old engine still runs";

  auto back = svc.call("POST", "/api/engine/switch", R"({"engine":"xray"})");
  ASSERT_EQ(back.status, 200) << back.body;
  ASSERT_EQ(svc.enginePIDs().size(), 2u);
  EXPECT_EQ(ServiceHarness::json(svc.call("GET", "/api/status"))["engine_status"], "running");
}

TEST(APIRunEngine, ReloadStopAndUpgradeOfXray) {
  ServiceHarness svc(testing::runningRouter());
  REQUIRE_SERVICE(svc);
  EXPECT_EQ(svc.call("GET", "/api/engine/upgrade").status, 405);
  EXPECT_EQ(svc.call("GET", "/api/upgrade-xray").status, 405);

  // The upgrade runs within the request; without a release to install it
  // fails and says so.
  auto failed = svc.call("POST", "/api/engine/upgrade");
  EXPECT_EQ(failed.status, 500);
  // rfind with position 0 can match only at the very start, so this is a prefix test; the reason
  // after the prefix is left open.
  EXPECT_EQ(ServiceHarness::json(failed).value("error", "").rfind("升级失败: ", 0), 0u) << failed.body;
  EXPECT_EQ(svc.logCount("[API] 手动触发内核升级: Xray"), 1u);

  // The second round stops a proxy that is already stopped and must get the same answer, so
  // stopping can be repeated. It also shows that this route takes GET, unlike the upgrade routes.
  for (const char* method : {"GET", "POST"}) {
    auto stopped = svc.call(method, "/api/stop");
    EXPECT_EQ(stopped.status, 200);
    EXPECT_EQ(stopped.body, "{\"message\":\"代理已停止\"}\n");
  }
  auto s = ServiceHarness::json(svc.call("GET", "/api/status"));
  EXPECT_EQ(s["engine_status"], "stopped");
  EXPECT_EQ(s["proxy_enabled"], false);

  auto notRunning = svc.call("POST", "/api/upgrade-xray");
  EXPECT_EQ(notRunning.status, 400);
  EXPECT_EQ(notRunning.body, "{\"error\":\"Xray 未运行，请先启动代理后再升级\"}\n");
  // The count goes from 1 to 2 although the request was refused: for Xray the log line comes
  // before the check that it runs, whereas the Mihomo refusal comes before the line.
  EXPECT_EQ(svc.logCount("[API] 手动触发内核升级: Xray"), 2u);

  // Taken after the stop, so the one additional entry belongs to the reload. Reloading a stopped
  // proxy starts it and turns proxy_enabled back on.
  const size_t starts = svc.enginePIDs().size();
  auto reloaded = svc.call("GET", "/api/reload");
  EXPECT_EQ(reloaded.status, 200);
  EXPECT_EQ(reloaded.body, "{\"message\":\"配置已重新加载\"}\n");
  EXPECT_EQ(svc.enginePIDs().size(), starts + 1);
  s = ServiceHarness::json(svc.call("GET", "/api/status"));
  EXPECT_EQ(s["engine_status"], "running");
  EXPECT_EQ(s["proxy_enabled"], true);
}

}  // namespace
}  // namespace korb
