/*
 * Drives the mihomo install and download against a scripted opkg, a local release server and a
 * temporary root, then checks the files, the log and the errors. Each case builds its own
 * MihomoRig, in which packages fail and no release asset exists, and changes only what it needs
 * before the call. ensureClashBinary is taken through its fallbacks in order: a binary on disk, a
 * package, a release build. downloadMihomo must leave the old binary alone unless the new one
 * passes its checks. Installed engines are really started with -v, so they must suit the machine
 * that runs the tests.
 */
#include "provisioning/mihomo_provision.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/command.h"
#include "base/files.h"
#include "base/strings.h"
#include "provisioning/binary_arch.h"
#include "support/captured_log.h"
#include "support/refused_port.h"
#include "support/release_server.h"
#include "support/standin_runner.h"
#include "support/test_ca.h"
#include "support/test_support.h"

namespace korb {
namespace {

using testing::CapturedLog;
using testing::gzipStored;
using testing::releaseEngine;

// A fresh deadline for each call: tests of one process run one after another.
CallContext mihomoStart() { return CallContext::withTimeout(std::chrono::minutes(2)); }

std::string hostMihomoArch() { return mihomoAssetArch(testing::releaseMachine()); }

// The settings in downloads point at noProxy and server, so those members have to live as long as
// any download made with them.
struct MihomoRig {
  testing::RefusedPort noProxy;  // downloads go direct, whatever listens on the engine port
  CapturedLog log;
  testing::TempRoot root;
  std::shared_ptr<testing::StandinRunner> runner = std::make_shared<testing::StandinRunner>();
  testing::ReleaseServer server;
  DownloadSettings downloads;

  MihomoRig() {
    // No package source: every install fails.
    runner->script("opkg", "echo ' * opkg_install_cmd: Cannot install package.' >&2; exit 255");
    downloads.caFile = testing::testCA().caFile();
    downloads.internalProxy = noProxy.address();
    downloads.mihomoReleases = server.mihomoReleases();
    // Only names the latest tag. No asset exists until release() adds one, so a case that skips it
    // gets a 404.
    server.latestMihomo("v1.19.24");
  }
  // Each call wraps the same root and runner in a new Env, so files and scripts a case sets up
  // beforehand are seen by the code under test.
  EnvPtr env() const { return root.envWith(runner); }
  std::string asset(const std::string& tag = "v1.19.24") const {
    return "mihomo-linux-" + hostMihomoArch() + "-" + tag + ".gz";
  }
  // The body is served as it is given; callers compress it themselves, which lets the "not gzip"
  // case hand over a bare engine.
  void release(const std::string& body, const std::string& tag = "v1.19.24") {
    server.mihomoAsset(tag, asset(tag), body);
  }
  std::string versionAt(const std::string& path) const {
    SystemCommandRunner real;
    Command cmd;
    cmd.argv = {root.at(path), "-v"};
    cmd.timeout = std::chrono::seconds(10);
    auto res = real.run(cmd);
    return res && res->ok() ? std::string(trimSpace(res->out)) : "(does not run)";
  }
};

TEST(EnsureClashBinary, FoundOnDiskInstalledAsPackageOrDownloaded) {
  {
    SCOPED_TRACE("found at a known place; a directory at the configured path does not count");
    MihomoRig r;
    // The directory bears the configured name, so a test for mere existence would accept it and
    // never reach clash-meta.
    std::filesystem::create_directories(r.root.at("/opt/mihomo"));
    r.root.write("/usr/sbin/clash-meta", "x", 0755);
    ASSERT_TRUE(ensureClashBinary(*r.env(), "/opt/mihomo", mihomoStart(), r.downloads).has_value());
    EXPECT_TRUE(r.log.contains("[依赖] mihomo ✓ (/usr/sbin/clash-meta)"));
    // No request for the latest release means the download step was never entered.
    EXPECT_EQ(r.server.mirror.hits("/mihomo/releases/latest"), 0);
  }
  {
    SCOPED_TRACE("the second package installs it although opkg complains");
    MihomoRig r;
    // The script creates the file only for "install clash-meta" and exits with 255 every time.
    // Success must therefore be judged by the binary being there, not by opkg's exit status, and a
    // failed first package must not end the search.
    r.runner->script("opkg", "[ \"$1\" = install ] && [ \"$2\" = clash-meta ] && mkdir -p '" + r.root.at("/usr/bin") +
                                 "' && : > '" + r.root.at("/usr/bin/clash-meta") + "'; exit 255");
    ASSERT_TRUE(ensureClashBinary(*r.env(), "", mihomoStart(), r.downloads).has_value());
    EXPECT_TRUE(r.log.contains("[依赖] mihomo ✗ 未安装，尝试 opkg/apk 安装..."));
    EXPECT_TRUE(r.log.contains("[依赖] clash-meta ✓ (/usr/bin/clash-meta)"));
    EXPECT_EQ(r.server.mirror.hits("/mihomo/releases/latest"), 0);
  }
  {
    SCOPED_TRACE("no package: the release build for this CPU");
    MihomoRig r;
    // A leftover with a similar name must not be taken for the installed binary, or the download
    // would be skipped.
    r.root.write("/usr/bin/mihomo.old", "");
    r.release(gzipStored(releaseEngine("v1.19.24")));
    ASSERT_TRUE(ensureClashBinary(*r.env(), "/usr/bin/mihomo", mihomoStart(), r.downloads).has_value());
    EXPECT_EQ(r.versionAt("/usr/bin/mihomo"), "Mihomo Meta v1.19.24 linux test");
    EXPECT_TRUE(r.log.contains("[Mihomo下载] 最新版本: v1.19.24"));
    EXPECT_TRUE(r.log.contains("[依赖] mihomo ✓ 下载安装成功 (/usr/bin/mihomo)"));
    EXPECT_FALSE(fileExists(r.root.at("/usr/bin/mihomo.new")));
  }
}

TEST(DownloadMihomo, ReplacesTheTargetOnlyWithACheckedBuild) {
  ElfIdentity own;
  ASSERT_TRUE(expectedElf(buildArch(), &own));
  struct Case {
    const char* name;
    std::function<void(MihomoRig&)> setup;
    const char* error;  // "" success; else the start of the error
  };
  const Case cases[] = {
      {"fallback tag when the page names none",
       [](MihomoRig& r) {
         // Without a redirect the page yields no tag. The only asset on the server is v1.19.23, so
         // the case can succeed only through the built-in fallback tag.
         r.server.mirror.put("/mihomo/releases/latest", "no redirect");
         r.release(gzipStored(releaseEngine("v1.19.23")), "v1.19.23");
       },
       ""},
      {"too small", [](MihomoRig& r) { r.release(gzipStored(releaseEngine("v1.19.24", 0))); }, "下载文件过小或不存在"},
      {"another CPU",
       [&](MihomoRig& r) {
         // ELF classes are 1 for 32-bit and 2 for 64-bit, so 3 minus the own class gives the other
         // one: 3 - 2 = 1. Byte order and machine stay the same, which leaves the word size as the
         // only mismatch.
         r.release(
             gzipStored(testing::withElfIdentity(releaseEngine("v1.19.24"), 3 - own.elfClass, own.data, own.machine)));
       },
       "下载的 mihomo 架构不匹配: 位数不匹配："},
      {"does not run", [](MihomoRig& r) { r.release(gzipStored(releaseEngine("FAIL"))); },
       "mihomo 无法运行: exit status 3"},
      {"not gzip", [](MihomoRig& r) { r.release(releaseEngine("v1.19.24")); }, "解压失败: gzip: "},
      {"no such release", [](MihomoRig&) {}, "下载失败: HTTP状态码: 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MihomoRig r;
    // A working older engine stands at the target, so each case can tell by its version whether it
    // was replaced.
    r.root.write("/usr/bin/mihomo", releaseEngine("v1.18.0", 0), 0755);
    c.setup(r);
    Downloader downloader(r.downloads);
    // The empty path means the default place, which the checks below show to be /usr/bin/mihomo.
    auto st = downloadMihomo(*r.env(), downloader, r.downloads.mihomoReleases, "", mihomoStart());
    if (*c.error == '\0') {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(r.versionAt("/usr/bin/mihomo"), "Mihomo Meta v1.19.23 linux test");
      // On success the replaced engine stays beside the new one as .bak and still runs.
      EXPECT_EQ(r.versionAt("/usr/bin/mihomo.bak"), "Mihomo Meta v1.18.0 linux test");
      EXPECT_TRUE(r.log.contains("[Mihomo下载] 无法解析最新版本，使用兜底 v1.19.23"));
    } else {
      ASSERT_FALSE(st.has_value());
      // rfind with position 0 can match only at the start, so this is a prefix test; the rest of
      // the message may vary.
      EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << st.error().message();
      EXPECT_EQ(r.versionAt("/usr/bin/mihomo"), "Mihomo Meta v1.18.0 linux test");
      EXPECT_FALSE(fileExists(r.root.at("/usr/bin/mihomo.bak")));
    }
    EXPECT_FALSE(fileExists(r.root.at("/usr/bin/mihomo.new")));
    // The progress record does not belong to the rig, so a file name left in it would carry over
    // into later cases. It must be empty after success and failure alike.
    EXPECT_EQ(geoDownloadProgress().GetGeoDownloadStatus()["file_name"], "");
  }
}

}  // namespace
}  // namespace korb
