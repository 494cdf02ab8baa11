/*
 * Drives XrayProvisioner::ensureXray and its version helpers against a temporary root, with opkg
 * and PATH lookups scripted while the xray shell scripts really run. A Router ties root, runner
 * and provisioner together: a test puts files and opkg's answers in place, calls ensureXray, then
 * judges by the returned status, the captured log and the commands the runner recorded. The
 * provisioner lives as long as its Router, so a second call on it shows what one start leaves
 * behind for the next, such as a finished package check or a cached version.
 */
#include "provisioning/xray_provision.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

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

// A fresh deadline for each call: tests of one process run one after another.
CallContext xrayStart() { return CallContext::withTimeout(std::chrono::minutes(1)); }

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

// Refuses everything but the version argument with exit 2, so a call with wrong arguments cannot
// pass for a version check.
std::string versionScript(const std::string& version) {
  return "#!/bin/sh\n[ \"$1\" = version ] || exit 2\necho \"Xray " + version +
         " (Xray, Penetrates Everything.) Custom (go1.24 linux/mipsle)\"\necho \"A unified platform\"\n";
}

// Members initialise in declaration order and prov is built from root and runner, so it must stay
// after them; destruction then takes prov first.
struct Router {
  TempRoot root;
  std::shared_ptr<RouterRunner> runner = std::make_shared<RouterRunner>();
  std::unique_ptr<XrayProvisioner> prov = std::make_unique<XrayProvisioner>(root.envWith(runner));

  void installXray(const std::string& version = "26.1.23", const std::string& at = "/usr/bin/xray") const {
    root.write(at, versionScript(version), 0755);
  }
  void geodata() const { testing::writeDefaultGeoData(root.at("/tmp/tandu-proxy/geodata")); }
  // opkg installs xray-core when ok, else fails like it does offline.
  void opkg(bool ok) {
    runner->on("opkg", [this, ok](const Command& c) {
      CommandResult r;
      r.exitCode = 0;
      // Any package name counts as xray-core here; other opkg commands, such as an update, succeed
      // without effect.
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
    // Each match adds true as 1. Failed attempts count too: one refused and one good install give
    // 2.
    for (const auto& c : runner->calls()) n += c.size() == 3 && c[1] == "install";
    return n;
  }
};

TEST(EnsureXray, InstalledXrayWithGeodataPassesAndCachesTheVersion) {
  Router r;
  CapturedLog log;
  r.installXray("26.3.27");
  r.geodata();
  auto st = r.prov->ensureXray("", xrayStart());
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
  // An empty path and the default path share one cached answer, so with the run made by ensureXray
  // the count stays at 1.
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
  ASSERT_TRUE(r.prov->ensureXray("/usr/bin/xray", xrayStart()).has_value());
  EXPECT_TRUE(log.contains("[Xray] ⚠ 版本 v25.12.8 不支持 Hysteria2（需要 >= v26.1.23），可在概览页手动升级"));
}

TEST(EnsureXray, InstallsAMissingPackage) {
  Router r;
  CapturedLog log;
  r.opkg(true);
  r.geodata();
  ASSERT_TRUE(r.prov->ensureXray("", xrayStart()).has_value());
  EXPECT_TRUE(log.contains("[依赖] xray-core ✗ 未安装，尝试安装..."));
  EXPECT_EQ(r.installs(), 1);
  EXPECT_TRUE(fileExists(r.root.at("/usr/bin/xray")));
  // Checked once: later starts do not look again.
  ASSERT_TRUE(r.prov->ensureXray("", xrayStart()).has_value());
  EXPECT_EQ(log.matching("[依赖] xray-core ✗").size(), 1u);
  EXPECT_EQ(r.installs(), 1);
}

TEST(EnsureXray, AFailedInstallIsTriedAgainAtTheNextStart) {
  Router r;
  r.opkg(false);
  r.geodata();
  auto st = r.prov->ensureXray("", xrayStart());
  ASSERT_FALSE(st.has_value());
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this text; what follows is left open.
  EXPECT_EQ(st.error().message().rfind("安装 xray-core 失败: ", 0), 0u) << st.error().message();
  EXPECT_EQ(r.installs(), 1);

  // Same provisioner, new opkg answer: a success is remembered, a failure is not.
  r.opkg(true);
  st = r.prov->ensureXray("", xrayStart());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(r.installs(), 2);
}

// A package install can take minutes; a second start that is cancelled
// meanwhile (shut-down) returns at once instead of queueing behind it.
TEST(EnsureXray, ACancelledStartDoesNotWaitForAnotherStartsInstall) {
  Router r;
  r.geodata();
  // The signals must be declared before the jthread: its destructor joins, and the handler uses
  // both until then.
  StopSignal installing, release;
  r.runner->on("opkg", [&](const Command& c) {
    CommandResult res;
    res.exitCode = 0;
    if (c.argv.size() == 3 && c.argv[1] == "install") {
      installing.stop();
      // Bounded so that an assertion that returns early, before release.stop(), still lets the
      // joined thread finish.
      release.waitFor(std::chrono::minutes(1));
      r.installXray();
    }
    return res;
  });
  std::jthread first([&] { EXPECT_TRUE(r.prov->ensureXray("", xrayStart()).has_value()); });
  // Only once the first start is inside the install does the second one have something to wait
  // behind.
  ASSERT_TRUE(installing.waitFor(std::chrono::seconds(30)));

  StopSignal shutDown;
  shutDown.stop();
  auto st = r.prov->ensureXray("", CallContext::withTimeout(std::chrono::minutes(1), &shutDown));
  EXPECT_FALSE(release.stopped()) << "returned while the other install still ran";
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), kStartCancelled);
  release.stop();
}

TEST(EnsureXray, NeedsAFirewallTool) {
  Router r;
  r.installXray();
  r.geodata();
  r.runner->path = {};
  r.runner->on("opkg", 255, "", " * opkg_install_cmd: Cannot install package nftables.\n");
  auto st = r.prov->ensureXray("", xrayStart());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "nftables 和 iptables 均不可用，透明代理无法工作");
  // iptables alone is enough, and the earlier failure does not stick to the provisioner.
  r.runner->path = {"iptables"};
  EXPECT_TRUE(r.prov->ensureXray("", xrayStart()).has_value());
}

TEST(EnsureXray, MissingGeodataWithoutAnySourceFails) {
  Router r;
  r.installXray();
  auto st = r.prov->ensureXray("", xrayStart());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "[GeoData] geoip.dat 不存在且下载失败");
  EXPECT_TRUE(isDirectory(r.root.at("/tmp/tandu-proxy/geodata")));
  // With geoip.dat in place the error moves on to geosite.dat: the files are checked in that
  // order, and each one is required.
  r.root.write("/tmp/tandu-proxy/geodata/geoip.dat", testing::encodeGeoIPList({{"CN", {"1.0.1.0/24"}}}));
  st = r.prov->ensureXray("", xrayStart());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "[GeoData] geosite.dat 不存在且下载失败");
}

TEST(XrayVersion, ParsingAndComparison) {
  EXPECT_EQ(parseXrayVersion("Xray 26.1.23 (Xray, Penetrates Everything.) Custom\nA unified platform\n"), "26.1.23");
  // Lines before the one starting with Xray are skipped, a double space is accepted and a leading
  // v is kept.
  EXPECT_EQ(parseXrayVersion("warning: something\nXray  v1.8.4 x\n"), "v1.8.4");
  EXPECT_EQ(parseXrayVersion("V2Ray 4.34.0 (user)\n"), "");
  EXPECT_EQ(parseXrayVersion("Xray\n"), "");
  EXPECT_EQ(parseXrayVersion(""), "");
  EXPECT_LT(compareXrayVersions("25.12.8", "v26.1.23"), 0);
  // Parts compare as numbers: 9 is below 23, though as text "9" would sort after "2".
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

TEST(EnsureXray, ChecksTheConfiguredExecutable) {
  Router r;
  CapturedLog log;
  // Nothing is written to /usr/bin/xray, so the ✓ line and the zero installs can only come from
  // the configured path.
  r.installXray("26.3.27", "/opt/xray/xray");
  r.geodata();
  ASSERT_TRUE(r.prov->ensureXray("/opt/xray/xray", xrayStart()).has_value());
  EXPECT_TRUE(log.contains("[依赖] xray-core ✓"));
  EXPECT_TRUE(log.contains("[Xray] 版本 v26.3.27 ✓"));
  EXPECT_EQ(r.installs(), 0);
}

}  // namespace
}  // namespace korb
