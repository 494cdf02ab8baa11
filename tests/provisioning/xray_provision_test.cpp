#include "provisioning/xray_provision.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "base/files.h"
#include "support/captured_log.h"
#include "support/geodata.h"
#include "support/scripted_runner.h"
#include "support/test_support.h"

namespace korb {
namespace {

using testing::CapturedLog;
using testing::ScriptedRunner;
using testing::TempRoot;

const CallContext kStart = CallContext::withTimeout(std::chrono::minutes(1));

// Scripted package managers and a PATH that has exactly the tools a case
// gives it; other programs (the stand-in executables) run for real.
class RouterRunner : public ScriptedRunner {
 public:
  std::set<std::string> path = {"opkg", "nft"};
  std::optional<std::string> lookPath(const std::string& name) override {
    if (path.count(name)) return "/usr/bin/" + name;
    return std::nullopt;
  }
};

std::string versionScript(const std::string& version) {
  return "#!/bin/sh\n[ \"$1\" = version ] || exit 2\necho \"Xray " + version +
         " (Xray, Penetrates Everything.) Custom (go1.24 linux/mipsle)\"\necho \"A unified platform\"\n";
}

struct Router {
  TempRoot root;
  std::shared_ptr<RouterRunner> runner = std::make_shared<RouterRunner>();
  std::unique_ptr<XrayProvisioner> prov = std::make_unique<XrayProvisioner>(root.envWith(runner));

  // A provisioner whose upgrades take their release from source.
  void releases(XrayReleaseSource source) {
    prov = std::make_unique<XrayProvisioner>(root.envWith(runner), std::move(source));
  }
  void installXray(const std::string& version = "26.1.23", const std::string& at = "/usr/bin/xray") const {
    root.write(at, versionScript(version), 0755);
  }
  void geodata() const { testing::writeDefaultGeoData(root.at("/tmp/tandu-proxy/geodata")); }
  // opkg installs xray-core when ok, else fails like it does offline.
  void opkg(bool ok) {
    runner->on("opkg", [this, ok](const Command& c) {
      CommandResult r;
      r.exitCode = 0;
      if (c.argv.size() == 3 && c.argv[1] == "install") {
        if (ok) {
          installXray();
        } else {
          r.exitCode = 255;
          r.err = "Collected errors:\n * opkg_install_cmd: Cannot install package xray-core.\n";
        }
      }
      return r;
    });
  }
  int installs() const {
    int n = 0;
    for (const auto& c : runner->calls()) n += c.size() == 3 && c[1] == "install";
    return n;
  }
};

TEST(EnsureXray, InstalledXrayWithGeodataPassesAndCachesTheVersion) {
  Router r;
  CapturedLog log;
  r.installXray("26.3.27");
  r.geodata();
  auto st = r.prov->ensureXray("", kStart);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(log.contains("[依赖] xray-core ✓"));
  EXPECT_TRUE(log.contains("[Xray] 版本 v26.3.27 ✓"));
  EXPECT_EQ(r.installs(), 0);
  // The check asked the executable once for every later status poll; a
  // replaced file is asked again.
  auto versionRuns = [&] {
    int n = 0;
    for (const auto& c : r.runner->calls()) n += c.size() == 2 && c[1] == "version";
    return n;
  };
  EXPECT_EQ(r.prov->versionCached(""), "26.3.27");
  EXPECT_EQ(r.prov->versionCached("/usr/bin/xray"), "26.3.27");
  EXPECT_EQ(versionRuns(), 1);
  r.installXray("27.0.0");
  EXPECT_EQ(r.prov->versionCached(""), "27.0.0");
  EXPECT_EQ(versionRuns(), 2);
}

TEST(EnsureXray, WarnsAboutAnOldVersionWithoutFailing) {
  Router r;
  CapturedLog log;
  r.installXray("25.12.8");
  r.geodata();
  ASSERT_TRUE(r.prov->ensureXray("/usr/bin/xray", kStart).has_value());
  EXPECT_TRUE(log.contains("[Xray] ⚠ 版本 v25.12.8 不支持 Hysteria2（需要 >= v26.1.23），可在概览页手动升级"));
}

TEST(EnsureXray, InstallsAMissingPackage) {
  Router r;
  CapturedLog log;
  r.opkg(true);
  r.geodata();
  ASSERT_TRUE(r.prov->ensureXray("", kStart).has_value());
  EXPECT_TRUE(log.contains("[依赖] xray-core ✗ 未安装，尝试安装..."));
  EXPECT_EQ(r.installs(), 1);
  EXPECT_TRUE(fileExists(r.root.at("/usr/bin/xray")));
  // Checked once: later starts do not look again.
  ASSERT_TRUE(r.prov->ensureXray("", kStart).has_value());
  EXPECT_EQ(log.matching("[依赖] xray-core ✗").size(), 1u);
  EXPECT_EQ(r.installs(), 1);
}

TEST(EnsureXray, AFailedInstallIsTriedAgainAtTheNextStart) {
  Router r;
  r.opkg(false);
  r.geodata();
  auto st = r.prov->ensureXray("", kStart);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("安装 xray-core 失败: ", 0), 0u) << st.error().message();
  EXPECT_EQ(r.installs(), 1);

  r.opkg(true);
  st = r.prov->ensureXray("", kStart);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(r.installs(), 2);
}

TEST(EnsureXray, NeedsAFirewallTool) {
  Router r;
  r.installXray();
  r.geodata();
  r.runner->path = {};
  auto st = r.prov->ensureXray("", kStart);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "nftables 和 iptables 均不可用，透明代理无法工作");
  r.runner->path = {"iptables"};
  EXPECT_TRUE(r.prov->ensureXray("", kStart).has_value());
}

TEST(EnsureXray, MissingGeodataWithoutAnySourceFails) {
  Router r;
  r.installXray();
  auto st = r.prov->ensureXray("", kStart);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "[GeoData] geoip.dat 不存在且下载失败");
  EXPECT_TRUE(isDirectory(r.root.at("/tmp/tandu-proxy/geodata")));
  r.root.write("/tmp/tandu-proxy/geodata/geoip.dat", "x");
  st = r.prov->ensureXray("", kStart);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "[GeoData] geosite.dat 不存在且下载失败");
}

TEST(XrayVersion, ParsingAndComparison) {
  EXPECT_EQ(parseXrayVersion("Xray 26.1.23 (Xray, Penetrates Everything.) Custom\nA unified platform\n"), "26.1.23");
  EXPECT_EQ(parseXrayVersion("warning: something\nXray  v1.8.4 x\n"), "v1.8.4");
  EXPECT_EQ(parseXrayVersion("V2Ray 4.34.0 (user)\n"), "");
  EXPECT_EQ(parseXrayVersion("Xray\n"), "");
  EXPECT_EQ(parseXrayVersion(""), "");
  EXPECT_LT(compareXrayVersions("25.12.8", "v26.1.23"), 0);
  EXPECT_LT(compareXrayVersions("26.1.9", "26.1.23"), 0);
  EXPECT_EQ(compareXrayVersions("v26.1.23", "26.1.23"), 0);
  EXPECT_GT(compareXrayVersions("26.2", "26.1.23"), 0);
  EXPECT_GT(compareXrayVersions("27.0.0", "26.1.23"), 0);
}

TEST(XrayVersion, AMissingExecutableIsAskedAgainOnceItIsThere) {
  Router r;
  EXPECT_EQ(r.prov->versionCached(""), "");  // no executable
  r.installXray("26.1.23");
  EXPECT_EQ(r.prov->versionCached(""), "26.1.23");
}

mode_t modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(UpgradeXray, ReplacesTheBinaryKeepsABackupAndClearsTheVersionCache) {
  Router r;
  CapturedLog log;
  r.installXray("26.1.23");
  r.root.write("/usr/bin/xray.bak", "older backup");
  r.root.write("/tmp/new/xray", versionScript("26.3.27"), 0700);
  r.releases([&] { return Result<std::string>(r.root.at("/tmp/new/xray")); });
  EXPECT_EQ(r.prov->versionCached(""), "26.1.23");

  auto st = r.prov->upgrade("/usr/bin/xray");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(r.root.read("/usr/bin/xray"), versionScript("26.3.27"));
  EXPECT_EQ(modeOf(r.root.at("/usr/bin/xray")), 0755u);
  EXPECT_EQ(r.root.read("/usr/bin/xray.bak"), versionScript("26.1.23"));
  EXPECT_FALSE(fileExists(r.root.at("/tmp/new/xray")));
  EXPECT_TRUE(log.contains("[Xray升级] ✓ 升级完成: 26.1.23 → 26.3.27"));
  EXPECT_EQ(r.prov->versionCached(""), "26.3.27");
}

TEST(UpgradeXray, FailuresLeaveTheInstalledBinaryWorking) {
  Router r;
  r.installXray("26.1.23");
  const std::string candidate = r.root.at("/tmp/new/xray");
  r.releases([&] { return Result<std::string>(candidate); });

  // A candidate that does not run at all.
  r.root.write("/tmp/new/xray", "#!/bin/sh\nexit 1\n", 0755);
  auto st = r.prov->upgrade("/usr/bin/xray");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "新版 xray 无法运行: exit status 1");
  EXPECT_EQ(r.root.read("/usr/bin/xray"), versionScript("26.1.23"));

  // One that runs where it was unpacked but not in place: rolled back.
  r.root.write("/tmp/new/xray",
               "#!/bin/sh\ncase \"$0\" in */usr/bin/xray) exit 3 ;; esac\necho \"Xray 26.3.27 (Xray)\"\n", 0755);
  st = r.prov->upgrade("/usr/bin/xray");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "新版 xray 替换后无法运行（已自动回滚到旧版本）: exit status 3");
  EXPECT_EQ(r.root.read("/usr/bin/xray"), versionScript("26.1.23"));
  EXPECT_EQ(modeOf(r.root.at("/usr/bin/xray")), 0755u);
  EXPECT_FALSE(fileExists(r.root.at("/usr/bin/xray.bak")));

  // Nothing to back up.
  r.root.write("/tmp/new/xray", versionScript("26.3.27"), 0755);
  st = r.prov->upgrade("/usr/sbin/xray");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("备份旧 xray 失败: rename ", 0), 0u) << st.error().message();
}

TEST(UpgradeXray, WithoutADownloadItFailsAndTouchesNothing) {
  Router r;
  r.installXray("26.1.23");
  EXPECT_EQ(r.prov->versionCached(""), "26.1.23");
  auto st = r.prov->upgrade("/usr/bin/xray");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "获取最新版 xray 失败: 暂不支持在线下载");
  EXPECT_EQ(r.root.read("/usr/bin/xray"), versionScript("26.1.23"));
  EXPECT_FALSE(fileExists(r.root.at("/usr/bin/xray.bak")));
  EXPECT_FALSE(r.prov->updateGeoData(kStart));
}

}  // namespace
}  // namespace korb
