// The real service binary in a sandbox root: command line, start-up, log
// layout and shut-down on signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/files.h"
#include "service_harness.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/test_support.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

using testing::exitCode;
using testing::ServiceHarness;

// Each test starts the service its own way.
#define SANDBOX_OR_SKIP(s)            \
  ServiceHarness s({.start = false}); \
  START_OR_SKIP(s)

TEST(Startup, CommandLineOutcomes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, errContains;
  } cases[] = {
      {{"-version"}, 0, "Korb 1.0.475\n", ""},
      {{"--version=true"}, 0, "Korb 1.0.475\n", ""},
      {{"-h"}, 0, "", "Usage of "},
      {{"-nope"}, 2, "", "flag provided but not defined: -nope"},
      {{"-config"}, 2, "", "flag needs an argument: -config"},
  };
  for (const auto& c : cases) {
    // Nothing of these runs gets to the network: no namespace needed.
    testing::TempRoot root;
    testing::TempDir out;
    ChildProcess p;
    std::vector<std::string> argv{TANDU_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    p.start(argv, {{"TANDU_ROOT", root.path()}, {"TANDU_PUBLIC_IP_SERVICES", ""}}, out.path());
    // Ends at once; the margin is for a sanitizer build on a busy machine.
    EXPECT_EQ(exitCode(p.wait(60s)), c.code) << c.args[0];
    EXPECT_EQ(p.stdoutText(), c.out) << c.args[0];
    EXPECT_NE(p.stderrText().find(c.errContains), std::string::npos) << p.stderrText();
    EXPECT_FALSE(fileExists(root.at("/var/log/tandu-proxy.log"))) << c.args[0];
  }
}

TEST(Startup, RunsInTheSandboxAndStopsOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    SANDBOX_OR_SKIP(s);
    ChildProcess& p = s.launch();
    ASSERT_TRUE(p.waitForStderr("[API] API 服务启动: http://0.0.0.0:" + std::to_string(s.port()), 20s))
        << p.stderrText();
    p.signal(sig);
    p.signal(sig);  // a second signal during shut-down changes nothing
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(exitCode(p.wait(60s)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 45s);

    std::string log = s.logFile();
    std::string name = sig == SIGTERM ? "terminated" : "interrupt";
    EXPECT_NE(log.find("Korb 1.0.475 启动中..."), std::string::npos);
    EXPECT_NE(log.find("收到信号 " + name + "，正在退出..."), std::string::npos) << log;
    EXPECT_NE(log.find("所有服务已停止"), std::string::npos);
    EXPECT_NE(log.find("加载本地数据: open " + s.root().path() +
                       "/etc/tandu-proxy/data.json: no such file or directory (将使用空数据)"),
              std::string::npos);
    // The last line goes to standard error only: the log is closed by then.
    EXPECT_EQ(log.find("Korb 已退出"), std::string::npos);
    EXPECT_NE(p.stderrText().find("Korb 已退出"), std::string::npos);
    // Every line of the log has the service's layout.
    std::regex layout(R"(\[Korb\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d [a-z_]+\.cpp:\d+: .*)");
    size_t start_ = 0, lines = 0;
    while (start_ < log.size()) {
      size_t end = log.find('\n', start_);
      std::string line = log.substr(start_, end - start_);
      EXPECT_TRUE(std::regex_match(line, layout)) << line;
      ++lines;
      start_ = end + 1;
    }
    EXPECT_GT(lines, 5u);
    // The device identifier lives in the sandbox.
    EXPECT_TRUE(fileExists(s.root().path() + "/etc/tandu-device-id"));
  }
}

// Every file under the root with its size and change time, to tell whether a
// process touched any of them.
std::map<std::string, std::pair<off_t, int64_t>> filesUnder(const std::string& dir) {
  std::map<std::string, std::pair<off_t, int64_t>> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out[it->path().string()] = {st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  return out;
}

// A second service on the same root would keep its own copy of the owner's
// data and overwrite the first one's saves: it ends at once, names the one
// that runs, and touches no file. A service that was killed leaves nothing
// that blocks the next start.
TEST(Startup, OneServicePerDataDirectory) {
  ServiceHarness s;
  START_OR_SKIP(s);
  ASSERT_EQ(s.call("POST", "/api/nodes", R"({"name":"a","link":"trojan://pw@192.0.2.1:443"})").status, 200);
  const auto before = filesUnder(s.root().path());
  ASSERT_TRUE(before.contains(s.root().at("/etc/tandu-proxy/data.json")));

  auto secondStart = [&](const std::string& why) {
    testing::TempDir out;
    ChildProcess second;
    second.start(s.ns().command({TANDU_EXE}), s.env(), out.path());
    EXPECT_EQ(exitCode(second.wait(testing::kExitWait)), 1) << why << second.stderrText();
    return second.stderrText();
  };
  const std::string refused = secondStart("while the first runs");
  EXPECT_NE(refused.find("数据目录 " + s.root().at("/etc/tandu-proxy") + " 正由另一个 tandu-proxy 进程 (PID " +
                         std::to_string(s.process().pid()) + ") 使用，本次启动退出"),
            std::string::npos)
      << refused;
  EXPECT_EQ(filesUnder(s.root().path()), before);
  EXPECT_TRUE(s.running());

  // kill -9 leaves the lock file behind; the lock itself went with the
  // process.
  s.process().signal(SIGKILL);
  s.process().wait(testing::kExitWait);
  ChildProcess& again = s.launch();
  EXPECT_TRUE(again.waitForStderr("[API] API 服务启动: http://0.0.0.0:" + std::to_string(s.port()), 30s))
      << again.stderrText();
  EXPECT_EQ(s.data()["nodes"].size(), 1u);
  again.signal(SIGTERM);
  EXPECT_EQ(exitCode(again.wait(testing::kExitWait)), 0);
}

TEST(Startup, MissingAndBrokenConfigurationFallBackToDefaults) {
  {
    SANDBOX_OR_SKIP(s);
    ::unlink(s.root().at("/etc/tandu-proxy/config.json").c_str());
    ChildProcess& p = s.launch();
    ASSERT_TRUE(p.waitForStderr("加载配置失败，使用默认配置: open " + s.root().path() +
                                    "/etc/tandu-proxy/config.json: no such file or directory",
                                20s))
        << p.stderrText();
    p.signal(SIGTERM);
    EXPECT_EQ(exitCode(p.wait(testing::kExitWait)), 0);
  }
  {
    SANDBOX_OR_SKIP(s);
    s.root().write("/etc/tandu-proxy/config.json", R"({"api_port": "9080"})", 0600);
    ChildProcess& p = s.launch({"-config", s.root().at("/etc/tandu-proxy/config.json")});
    ASSERT_TRUE(p.waitForStderr("无法解析的配置文件已另存为", 20s)) << p.stderrText();
    p.signal(SIGTERM);
    EXPECT_EQ(exitCode(p.wait(testing::kExitWait)), 0);
    EXPECT_EQ(*readFile(s.root().path() + "/etc/tandu-proxy/config.json.bad"), R"({"api_port": "9080"})");
  }
}

TEST(Startup, SelectsTheInstalledEngineAndRewritesTheConfiguration) {
  SANDBOX_OR_SKIP(s);
  // Only a stand-in mihomo, at its second candidate path.
  s.root().write("/usr/bin/clash-meta", "#!/bin/sh\nexit 1\n", 0755);
  ChildProcess& p = s.launch();
  ASSERT_TRUE(p.waitForStderr("已自动选择代理内核: Mihomo", 20s)) << p.stderrText();
  p.signal(SIGTERM);
  EXPECT_EQ(exitCode(p.wait(testing::kExitWait)), 0);
  auto cfg = readFile(s.root().path() + "/etc/tandu-proxy/config.json");
  ASSERT_TRUE(cfg);
  auto j = nlohmann::json::parse(*cfg);
  EXPECT_EQ(j["proxy_engine"], "clash");
  EXPECT_EQ(j["clash"]["bin_path"], "/usr/bin/clash-meta");
  EXPECT_EQ(j["api_port"], s.port());
  EXPECT_FALSE(j.contains("proxy_engine_pinned"));
}

}  // namespace
}  // namespace korb
