// Package installs through stand-in package managers that run as real
// processes: a failed or hung index refresh is logged and the install still
// runs; an install that hangs is killed at its limit with a clear error; a
// stop ends it at once.
#include "provisioning/packages.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/captured_log.h"
#include "support/standin_runner.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::vector<std::string>>;

// A package manager whose "update" and install verbs do what the case says.
std::string manager(const std::string& update, const std::string& install) {
  return "case \"$1\" in\nupdate) " + update + " ;;\n*) " + install + " ;;\nesac";
}

TEST(InstallPackage, IndexRefreshAndInstallWithinTheirLimits) {
  const std::string hang = "echo working; exec sleep 30";
  struct Case {
    const char* name;
    std::string tool, update, install;
    Calls calls;
    std::string error;  // "": success
    std::vector<std::string> logLines;
  } cases[] = {
      {"opkg",
       "opkg",
       "exit 0",
       "echo Installing",
       {{"opkg", "update"}, {"opkg", "install", "xray-core"}},
       "",
       {"[依赖] xray-core ✓ 安装成功"}},
      {"a failed refresh is logged, the install still runs",
       "opkg",
       "echo 'wget returned 4'; exit 1",
       "exit 0",
       {{"opkg", "update"}, {"opkg", "install", "xray-core"}},
       "",
       {"[依赖] opkg update 失败: exit status 1 wget returned 4", "[依赖] xray-core ✓ 安装成功"}},
      {"a hung refresh is killed and the install still runs",
       "apk",
       hang,
       "exit 0",
       {{"apk", "update"}, {"apk", "add", "xray-core"}},
       "",
       {"[依赖] apk update 失败: apk update 超过 1 秒未完成，已终止 working", "[依赖] xray-core ✓ 安装成功"}},
      {"a hung install is killed with a clear error",
       "opkg",
       "exit 0",
       hang,
       {{"opkg", "update"}, {"opkg", "install", "xray-core"}},
       "opkg install xray-core 超过 1 秒未完成，已终止",
       {"[依赖] opkg install xray-core 失败: working"}},
      {"apk's failure carries its output",
       "apk",
       "exit 0",
       "echo 'ERROR: unable to select packages' >&2; exit 1",
       {{"apk", "update"}, {"apk", "add", "xray-core"}},
       "exit status 1",
       {"[依赖] apk add xray-core 失败: ERROR: unable to select packages"}},
  };
  for (const auto& c : cases) {
    auto runner = std::make_shared<testing::StandinRunner>();
    runner->script(c.tool, manager(c.update, c.install));
    Env env(runner, nullptr, "/");
    testing::CapturedLog log;
    auto begin = std::chrono::steady_clock::now();
    // Only a step that hangs meets its limit: a loaded, emulated machine
    // can take a second just to start a shell.
    auto limit = [&](const std::string& step) { return step == hang ? 1s : 30s; };
    Status st = installPackage(env, "xray-core", CallContext::withTimeout(1min),
                               PackageLimits{limit(c.update), limit(c.install)});
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s) << c.name << ": a hung step ran to its end";
    EXPECT_EQ(runner->calls(), c.calls) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
    for (const auto& line : c.logLines) EXPECT_TRUE(log.contains(line)) << c.name << ": " << line;
  }
}

TEST(InstallPackage, AStopEndsAHungInstallAtOnce) {
  auto runner = std::make_shared<testing::StandinRunner>();
  runner->script("opkg", manager("exit 0", "exec sleep 30"));
  Env env(runner, nullptr, "/");
  StopSignal stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.stop();
  });
  auto begin = std::chrono::steady_clock::now();
  Status st = installPackage(env, "mihomo", CallContext::withTimeout(10min, &stop));
  // The install hangs for 30 s; the margin is for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "opkg install mihomo 已取消");

  // Nothing is started once the context has ended.
  st = installPackage(env, "mihomo", CallContext::withTimeout(10min, &stop));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "opkg install mihomo 已取消");
  st = installPackage(env, "mihomo", CallContext::withTimeout(0ms));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "opkg install mihomo 超过时限，未执行");
}

}  // namespace
}  // namespace korb
