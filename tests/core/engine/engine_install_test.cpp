/*
 * Drives installPackage and installEngine against a scripted package manager and a temporary root,
 * so no real package is installed. The runner records the commands it is given, and its handler
 * writes an executable under the root when a listed package is installed. The tests then compare
 * the recorded commands, the returned status and either the log line or the binary paths left in
 * the shared config. A row builds its own root and runner, so files and calls do not carry over.
 */
#include <gtest/gtest.h>

#include "core/app/config.h"
#include "core/engine/engine_registry.h"
#include "core/engine/engine_runtime.h"
#include "core/engine/engine_test_support.h"
#include "provisioning/packages.h"
#include "support/captured_log.h"
#include "support/engines.h"
#include "support/test_support.h"

namespace korb {
namespace {

using Calls = std::vector<std::vector<std::string>>;
using testing::CapturedLog;
using testing::SandboxRunner;
using testing::TempRoot;

CommandResult exited(int code, std::string out = "", std::string err = "") {
  CommandResult r;
  r.exitCode = code;
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}

// A package manager stand-in: "update" always works; installing a package
// listed in `provides` puts its executable under the sandbox root.
void scriptManager(SandboxRunner& runner, const TempRoot& root, const std::string& tool,
                   std::map<std::string, std::string> provides, int failCode = 0) {
  // The root is captured by reference and must outlive the runner's use of this handler; the
  // package map and exit code are copied.
  runner.on(tool, [&root, provides, failCode](const Command& c) {
    // Answered before failCode is looked at, so a failing row fails at the install step and not at
    // the update.
    if (c.argv.size() >= 2 && c.argv[1] == "update") return exited(0);
    if (failCode != 0) return exited(failCode, "Collected errors:\n", " * no package\n");
    // The install commands end with the package name. A package missing from the map still exits 0
    // but writes nothing, which is how a row gets an install without a binary.
    if (auto it = provides.find(c.argv.back()); it != provides.end()) root.write(it->second, "#!/bin/sh\n", 0755);
    return exited(0, "Installing\n");
  });
}

TEST(InstallPackage, ApkFirstThenOpkg) {
  struct Case {
    const char* name;
    bool apk;
    int failCode;
    Calls calls;
    std::string error;  // empty: success
    // The manager's stdout and stderr are joined into one line: the newline between them is logged
    // as a backslash and an n, and the final one is dropped.
    std::string logLine;
  };
  std::vector<Case> cases = {
      {"apk", true, 0, {{"apk", "update"}, {"apk", "add", "xray-core"}}, "", "[依赖] xray-core ✓ 安装成功"},
      {"opkg", false, 0, {{"opkg", "update"}, {"opkg", "install", "xray-core"}}, "", "[依赖] xray-core ✓ 安装成功"},
      {"apk fails",
       true,
       1,
       {{"apk", "update"}, {"apk", "add", "xray-core"}},
       "exit status 1",
       "[依赖] apk add xray-core 失败: Collected errors:\\n * no package"},
      {"opkg fails",
       false,
       255,
       {{"opkg", "update"}, {"opkg", "install", "xray-core"}},
       "exit status 255",
       "[依赖] opkg install xray-core 失败: Collected errors:\\n * no package"},
  };
  for (const auto& c : cases) {
    TempRoot root;
    auto runner = std::make_shared<SandboxRunner>();
    std::string tool = c.apk ? "apk" : "opkg";
    // Only apk is put on the path. The other rows script opkg without doing so, and it is still
    // run, as the choice when apk is not found.
    if (c.apk) runner->onPath("apk", "/sbin/apk");
    scriptManager(*runner, root, tool, {}, c.failCode);
    CapturedLog log;
    Status st = installPackage(*root.envWith(runner), "xray-core", CallContext::withTimeout(std::chrono::minutes(1)));
    // Also checked for failing rows: after a failed apk install, opkg is not tried.
    EXPECT_EQ(runner->calls(), c.calls) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name;
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_TRUE(log.contains(c.logLine)) << c.name;
  }
}

TEST(InstallPackage, MissingManagerIsAnError) {
  TempRoot root;
  auto runner = std::make_shared<SandboxRunner>();  // knows neither apk nor opkg
  runner->on("opkg", [](const Command& c) -> CommandResult {
    (void)c;
    // 127 is the status a shell gives for a command it cannot find. It is reported in the same
    // form as a failed install.
    return exited(127);
  });
  Status st = installPackage(*root.envWith(runner), "mihomo", CallContext::withTimeout(std::chrono::minutes(1)));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "exit status 127");
}

TEST(InstallEngine, Outcomes) {
  struct Case {
    const char* name;
    // Matched without regard to case, and "clash" and "mihomo" name the same engine.
    std::string engine;
    std::vector<std::string> present;  // before the install
    std::map<std::string, std::string> provides;
    int failCode;
    Calls calls;
    // The engines report failure differently. When its package fails, xray returns that exit
    // status with the package name; mihomo goes on to clash-meta and, if that brings nothing
    // either, reports the missing binary path.
    std::string error;  // empty: success
    // A path changes only when the binary is found elsewhere. In the clash-meta row the mihomo
    // package exits 0 but leaves no file, so the second package is installed and clash.binPath
    // moves from /usr/bin/mihomo to /usr/bin/clash-meta.
    std::string xrayBinAfter, clashBinAfter;
  };
  std::vector<Case> cases = {
      {"unregistered engine runs nothing",
       "v2ray",
       {},
       {},
       0,
       {},
       "不支持的代理内核: v2ray",
       "/usr/bin/xray",
       "/usr/bin/mihomo"},
      {"xray already there", "xray", {"/usr/sbin/xray"}, {}, 0, {}, "", "/usr/sbin/xray", "/usr/bin/mihomo"},
      {"xray from its package",
       "XRAY",
       {},
       {{"xray-core", "/usr/bin/xray"}},
       0,
       {{"opkg", "update"}, {"opkg", "install", "xray-core"}},
       "",
       "/usr/bin/xray",
       "/usr/bin/mihomo"},
      {"xray package fails",
       "xray",
       {},
       {},
       255,
       {{"opkg", "update"}, {"opkg", "install", "xray-core"}},
       "安装 xray-core 失败: exit status 255",
       "/usr/bin/xray",
       "/usr/bin/mihomo"},
      {"installed but no binary",
       "xray",
       {},
       {},
       0,
       {{"opkg", "update"}, {"opkg", "install", "xray-core"}},
       "Xray 安装完成后仍未找到二进制",
       "/usr/bin/xray",
       "/usr/bin/mihomo"},
      {"mihomo from the second package",
       "mihomo",
       {},
       {{"clash-meta", "/usr/bin/clash-meta"}},
       0,
       {{"opkg", "update"}, {"opkg", "install", "mihomo"}, {"opkg", "update"}, {"opkg", "install", "clash-meta"}},
       "",
       "/usr/bin/xray",
       "/usr/bin/clash-meta"},
      {"mihomo nowhere",
       "clash",
       {},
       {},
       1,
       {{"opkg", "update"}, {"opkg", "install", "mihomo"}, {"opkg", "update"}, {"opkg", "install", "clash-meta"}},
       "mihomo 二进制不存在: /usr/bin/mihomo",
       "/usr/bin/xray",
       "/usr/bin/mihomo"},
  };
  for (const auto& c : cases) {
    TempRoot root;
    auto runner = std::make_shared<SandboxRunner>();
    scriptManager(*runner, root, "opkg", c.provides, c.failCode);
    // Planted before the install, so a binary found at /usr/sbin/xray means that no package
    // command is run.
    for (const auto& p : c.present) root.write(p, "#!/bin/sh\n", 0755);
    SharedConfig cfg;
    Status st = installEngine(*testing::realEngines(root.envWith(runner)), &cfg, c.engine);
    EXPECT_EQ(runner->calls(), c.calls) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << (st ? "" : st.error().message());
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
    // Both paths are compared whichever engine was asked for and even after a failure, to show
    // that the other engine's setting is untouched and a failed install keeps the default.
    EXPECT_EQ(cfg.get()->xray.binPath, c.xrayBinAfter) << c.name;
    EXPECT_EQ(cfg.get()->clash.binPath, c.clashBinAfter) << c.name;
  }
}

}  // namespace
}  // namespace korb
