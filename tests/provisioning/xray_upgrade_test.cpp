/*
 * Runs XrayProvisioner::upgrade end to end: it fetches a release archive from a local server,
 * unpacks it, tries the new executable and swaps it in for the installed one below a temporary
 * root. UpgradeRig joins server, runner, progress record and provisioner; a test says what is
 * installed and what is released, calls upgrade, then runs the file at the install path to learn
 * which version really answers. Apart from the success cases, the point is what stays: the old
 * engine answers, no staged file or work directory is left, and the progress record is idle again.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/command.h"
#include "base/files.h"
#include "base/strings.h"
#include "provisioning/binary_arch.h"
#include "provisioning/engine_release.h"
#include "provisioning/xray_provision.h"
#include "support/captured_log.h"
#include "support/refused_port.h"
#include "support/release_server.h"
#include "support/standin_runner.h"
#include "support/test_ca.h"
#include "support/test_support.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using testing::CapturedLog;
using testing::releaseEngine;
using testing::ReleaseServer;
using testing::TempRoot;
using testing::zipArchive;
using Digest = ReleaseServer::Digest;

// A fresh deadline for each call: tests of one process run one after another.
CallContext upgradeCall() { return CallContext::withTimeout(std::chrono::minutes(2)); }

// Must equal the name the provisioner derives for this machine; any other name would end in a 404.
std::string hostAsset() { return "Xray-" + xrayAssetArch(testing::releaseMachine()) + ".zip"; }

// prov is given the address of progress, so it is declared after it and goes first on destruction.
struct UpgradeRig {
  // Downloads go direct, whatever listens on this machine's engine port.
  testing::RefusedPort noProxy;
  CapturedLog log;
  TempRoot root;
  std::shared_ptr<testing::StandinRunner> runner = std::make_shared<testing::StandinRunner>();
  ReleaseServer server;
  GeoDownloadProgress progress;
  std::unique_ptr<XrayProvisioner> prov;
  const std::string asset = hostAsset();

  UpgradeRig() {
    runner->script("opkg", "echo 'Cannot install package' >&2; exit 255");
    DownloadSettings s;
    s.caFile = testing::testCA().caFile();
    s.xrayReleases = server.xrayReleases();
    s.internalProxy = noProxy.address();
    prov = std::make_unique<XrayProvisioner>(root.envWith(runner), s, nullptr, &progress);
    // Announces the tag only. The archive is published by release or releaseArchive, so a case
    // that calls neither gets a 404 for the download.
    server.latestXray("v26.3.27");
  }
  // The 0 leaves the file small; released builds take the default, since an archive of a 0 build
  // is refused as too small.
  void installed(const std::string& version) const { root.write("/usr/bin/xray", releaseEngine(version, 0), 0755); }
  void releaseArchive(const std::string& archive, Digest digest = Digest::kGood) {
    server.xrayAsset("v26.3.27", asset, archive, digest);
  }
  // The version goes into the executable alone: tag and URL stay v26.3.27, which is how a build
  // named FAIL is offered as that release.
  void release(const std::string& version, Digest digest = Digest::kGood) {
    releaseArchive(zipArchive("xray", releaseEngine(version)), digest);
  }
  // What the executable at path says when asked for its version.
  std::string versionAt(const std::string& path) const {
    // Asks the file itself through a real runner, past both the scripted runner and the
    // provisioner's version cache.
    SystemCommandRunner real;
    Command cmd;
    cmd.argv = {root.at(path), "version"};
    cmd.timeout = std::chrono::seconds(10);
    auto res = real.run(cmd);
    return res && res->ok() ? parseXrayVersion(res->out) : "(does not run)";
  }
  // Nothing of a run is left behind.
  void expectTidy() const {
    EXPECT_FALSE(fileExists(root.at("/tmp/xray-upgrade")));
    EXPECT_FALSE(fileExists(root.at(stagedBinaryPath("/usr/bin/xray"))));
    EXPECT_EQ(progress.GetGeoDownloadStatus()["file_name"], "");
  }
  // The download failures in the table below share this message; the cause is in the log, hence
  // the separate why column.
  std::string manualDownload() const {
    return "自动下载失败（需要代理已开启），请手动下载 " + asset +
           " 并解压 xray 到 /usr/bin/xray，下载地址: " + server.xrayReleases();
  }
};

TEST(XrayUpgrade, InstallsTheLatestReleaseAndKeepsTheOldOneAsBackup) {
  struct Case {
    const char* name;
    std::function<void(UpgradeRig&)> setup;
    const char* expectLog;
  };
  const Case cases[] = {
      {"digest matches", [](UpgradeRig& r) { r.release("26.3.27"); }, "[Xray升级] 最新版本: v26.3.27"},
      {"no digest published", [](UpgradeRig& r) { r.release("26.3.27", Digest::kMissing); },
       "[Xray升级] 下载成功: 2.0MB"},
      {"no latest tag: fallback release",
       [](UpgradeRig& r) {
         // Works because the release is published under v26.3.27, the same tag the fallback names;
         // a new fallback tag needs a new release here.
         r.server.mirror.remove("/xray/releases/latest");
         r.release("26.3.27");
       },
       "[Xray升级] 无法获取最新版本号，使用兜底版本 v26.3.27"},
      {"unzip tool fails: built-in unpacker",
       [](UpgradeRig& r) {
         r.runner->script("unzip", "echo 'unzip: broken' >&2; exit 9");
         r.release("26.3.27");
       },
       "[Xray升级] unzip 命令失败，尝试内置解压: exit status 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpgradeRig r;
    r.installed("26.1.23");
    // Fills the version cache with the old answer, so the 26.3.27 expected after the upgrade shows
    // that the cache followed the replaced file.
    EXPECT_EQ(r.prov->versionCached(""), "26.1.23");
    c.setup(r);
    auto st = r.prov->upgrade("", upgradeCall());
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(r.versionAt("/usr/bin/xray"), "26.3.27");
    EXPECT_EQ(r.versionAt("/usr/bin/xray.bak"), "26.1.23");
    EXPECT_EQ(r.prov->versionCached(""), "26.3.27");
    EXPECT_TRUE(r.log.contains(c.expectLog)) << c.expectLog;
    EXPECT_TRUE(r.log.contains("[Xray升级] ✓ 升级完成: 26.1.23 → 26.3.27"));
    r.expectTidy();
  }
}

TEST(XrayUpgrade, AFailedUpgradeLeavesTheInstalledEngineRunning) {
  ElfIdentity own;
  ASSERT_TRUE(expectedElf(buildArch(), &own));
  // Takes the one of two machine numbers this host does not have: 40 becomes 62, anything else
  // becomes 40. The case then mismatches on every build machine.
  const int otherMachine = own.machine == 40 ? 62 : 40;
  struct Case {
    const char* name;
    std::function<void(UpgradeRig&)> setup;
    std::function<std::string(const UpgradeRig&)> error;  // the whole text, or its start when it ends in "…"
    const char* why = "";                                 // what the log says went wrong
  };
  const Case cases[] = {
      {"digest mismatch", [](UpgradeRig& r) { r.release("26.3.27", Digest::kBad); },
       [](const UpgradeRig& r) { return r.manualDownload(); }, "[Xray升级] 下载失败: SHA-256 校验失败"},
      {"archive too small", [](UpgradeRig& r) { r.releaseArchive(zipArchive("xray", releaseEngine("26.3.27", 0))); },
       [](const UpgradeRig& r) { return r.manualDownload(); }, "[Xray升级] 文件太小或损坏"},
      {"no release for the tag", [](UpgradeRig&) {}, [](const UpgradeRig& r) { return r.manualDownload(); },
       "[Xray升级] 下载失败: HTTP状态码: 404"},
      {"another CPU",
       [&](UpgradeRig& r) {
         r.releaseArchive(zipArchive(
             "xray", testing::withElfIdentity(releaseEngine("26.3.27"), own.elfClass, own.data, otherMachine)));
       },
       [](const UpgradeRig&) { return std::string("下载的 xray 架构不匹配: CPU 架构不匹配：下载的是 e_machine=0x…"); }},
      {"other byte order",
       [&](UpgradeRig& r) {
         // The byte order field is 1 or 2 in ELF, so 3 minus it gives the other one: 3 - 1 = 2, 3
         // - 2 = 1.
         r.releaseArchive(zipArchive(
             "xray", testing::withElfIdentity(releaseEngine("26.3.27"), own.elfClass, 3 - own.data, own.machine)));
       },
       [](const UpgradeRig&) { return std::string("下载的 xray 架构不匹配: 字节序不匹配：…"); }},
      {"new build does not run", [](UpgradeRig& r) { r.release("FAIL"); },
       [](const UpgradeRig&) { return std::string("新版 xray 无法运行: exit status 3"); }},
      {"archive without xray",
       [](UpgradeRig& r) { r.releaseArchive(zipArchive("README.md", std::string(3u << 20, 'x'))); },
       [](const UpgradeRig&) { return std::string("解压失败: zip 中未找到 xray"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpgradeRig r;
    r.installed("26.1.23");
    c.setup(r);
    auto st = r.prov->upgrade("/usr/bin/xray", upgradeCall());
    ASSERT_FALSE(st.has_value());
    std::string want = c.error(r);
    if (want.size() > 3 && want.ends_with("…")) {
      // The mark is one character but three bytes in UTF-8; its whole size is cut so that want is
      // left as a plain prefix.
      want.resize(want.size() - std::string("…").size());
      EXPECT_EQ(st.error().message().rfind(want, 0), 0u) << st.error().message();
    } else {
      EXPECT_EQ(st.error().message(), want);
    }
    if (*c.why) {
      EXPECT_TRUE(r.log.contains(c.why) || st.error().message().find(c.why) != std::string::npos) << c.why;
    }
    EXPECT_EQ(r.versionAt("/usr/bin/xray"), "26.1.23");
    // A backup here would mean that the swap had begun; these cases must fail before it.
    EXPECT_FALSE(fileExists(r.root.at("/usr/bin/xray.bak")));
    EXPECT_EQ(r.prov->versionCached(""), "26.1.23");
    r.expectTidy();
  }
}

// What a hostile mirror may put into a release archive. Each is refused with
// nothing left in the work directory, and nothing is read that the archive
// points at; a bomb costs no more than the cap, whatever its directory
// declares (the unzip tool inflates past a declared size without a word).
TEST(XrayUpgrade, AHostileArchiveIsRefusedBeforeItCostsMoreThanTheCap) {
  const std::string padding(3u << 20, 'p');  // past the smallest archive accepted
  // 67108864 is 64 * 1024 * 1024, so the 3 GiB cases unpack to 48 times the cap.
  const std::string cap = "解压失败: xray 超过大小上限 (67108864 字节)";
  struct Case {
    const char* name;
    std::function<std::string(const UpgradeRig&)> archive;
    std::string error;
  };
  const Case cases[] = {
      {"xray links to another file",
       [&](const UpgradeRig& r) {
         // 0120777 marks a symbolic link and the content is its target. The target is the working
         // installed engine, so following the link would yield something that runs; the refusal
         // has to come from the entry's type.
         return zipArchive({{"README.md", padding}, {"xray", r.root.at("/usr/bin/xray"), 0120777}});
       },
       "解压失败: zip 中的 xray 是符号链接"},
      {"xray is a directory",
       [&](const UpgradeRig&) {
         return zipArchive({{"README.md", padding}, {"xray", "", 040755}});
       },
       "解压失败: zip 中的 xray 不是普通文件"},
      {"two entries named xray",
       [&](const UpgradeRig&) {
         // The two builds report different versions, so accepting either would be a silent choice
         // between them.
         return zipArchive({{"xray", releaseEngine("26.3.27")}, {"xray", releaseEngine("26.3.28", 0)}});
       },
       "解压失败: zip 中有多个 xray"},
      {"not a zip", [&](const UpgradeRig&) { return padding; }, "解压失败: 打开 zip 失败: Not a zip archive"},
      {"3 GiB of xray in 3 MB", [](const UpgradeRig&) { return testing::zipOfZeros("xray", uint64_t{3} << 30); }, cap},
      {"3 GiB of xray declared as 2 MiB",
       [](const UpgradeRig&) { return testing::zipOfZeros("xray", uint64_t{3} << 30, 2 << 20); }, cap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpgradeRig r;
    r.installed("26.1.23");
    // Published with a matching digest, so the refusal comes from the unpacking and not from the
    // checksum.
    r.releaseArchive(c.archive(r));
    auto st = r.prov->upgrade("", upgradeCall());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(r.versionAt("/usr/bin/xray"), "26.1.23");
    EXPECT_FALSE(fileExists(r.root.at("/usr/bin/xray.bak")));
    r.expectTidy();
  }
}

TEST(XrayUpgrade, ABuildThatFailsInPlaceIsRolledBack) {
  UpgradeRig r;
  r.installed("26.1.23");
  // Unlike FAIL, which exits 3 in the trial run, this build passes the trial and exits 4 once it
  // sits at the install path, so the swap is done and has to be undone.
  r.release("FAIL-IN-PLACE");
  auto st = r.prov->upgrade("", upgradeCall());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "新版 xray 替换后无法运行（已自动回滚到旧版本）: exit status 4");
  EXPECT_TRUE(r.log.contains("[Xray升级] ⚠ 新版本替换后无法运行，自动回滚: exit status 4"));
  EXPECT_EQ(r.versionAt("/usr/bin/xray"), "26.1.23");
  r.expectTidy();
}

TEST(XrayUpgrade, ARouterWithoutXrayGetsOne) {
  UpgradeRig r;
  r.release("26.3.27");
  // Nothing is installed at this path, so there is no version to name (无 in the log) and nothing
  // to back up.
  auto st = r.prov->upgrade("/usr/sbin/xray", upgradeCall());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(r.versionAt("/usr/sbin/xray"), "26.3.27");
  EXPECT_FALSE(fileExists(r.root.at("/usr/sbin/xray.bak")));
  EXPECT_TRUE(r.log.contains("[Xray升级] ✓ 升级完成: 无 → 26.3.27"));
}

TEST(XrayUpgrade, ShutDownDuringTheDownloadReplacesNothingAndOneRunsAtATime) {
  UpgradeRig r;
  r.installed("26.1.23");
  std::string archive = zipArchive("xray", releaseEngine("26.3.27"));
  // 16 KiB every 100 ms: some 13 s for the archive, so a test thread that an
  // emulated, loaded CPU holds back for seconds still stops it midway. It
  // lies under the fallback tag too, so a latest-tag lookup that fails
  // changes nothing here (its log says why it failed).
  for (const std::string tag : {"v26.3.27", kXrayFallbackTag}) {
    r.server.mirror.putStreamed("/xray/releases/download/" + tag + "/" + r.asset, archive, 16 * 1024,
                                std::chrono::milliseconds(100));
  }
  // Both outlive the thread; result is written there and read only after join.
  StopSignal stop;
  Status result;
  std::thread upgrading(
      [&] { result = r.prov->upgrade("", CallContext::withTimeout(std::chrono::minutes(2), &stop)); });
  // Wait until bytes flow, then a second upgrade is refused at once. Under
  // emulation a fork and exec alone has taken seconds: the bound only has
  // to tell a download that never starts.
  if (!testing::waitUntil([&] { return r.progress.GetGeoDownloadStatus()["downloaded"].get<int64_t>() != 0; },
                          std::chrono::seconds(60))) {
    // FAIL returns from the test, and destroying a std::thread that is still joinable ends the
    // process, so stop and join come first.
    stop.stop();
    upgrading.join();
    FAIL() << "no byte of the download came; the upgrade's log:\n" << r.log.text();
  }
  auto second = r.prov->upgrade("", upgradeCall());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), kEngineBinaryBusy);
  // Times only the cancel and the join. Letting the 13 s stream run out would normally take longer
  // than the 5 s allowed.
  auto started = std::chrono::steady_clock::now();
  stop.stop();
  upgrading.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "升级已取消");
  EXPECT_EQ(r.versionAt("/usr/bin/xray"), "26.1.23");
  EXPECT_FALSE(fileExists(r.root.at("/usr/bin/xray.bak")));
  r.expectTidy();
}

}  // namespace
}  // namespace korb
