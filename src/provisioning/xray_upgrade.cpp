// The in-place upgrade of the Xray executable from the project's releases.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/command.h"
#include "base/files.h"
#include "core/system/logger.h"
#include "provisioning/binary_arch.h"
#include "provisioning/engine_release.h"
#include "provisioning/packages.h"
#include "provisioning/unzip_stream.h"
#include "provisioning/xray_provision.h"
#include "provisioning/zip_entry.h"

namespace korb {
namespace {

constexpr const char* kUpgradeProgressName = "xray-core";
constexpr auto kLatestTagTimeout = std::chrono::seconds(15);
// Bounds only the run of the external tool; the built-in unpacker is not given this limit.
constexpr auto kUnzipTimeout = std::chrono::seconds(120);
constexpr const char* kCancelled = "升级已取消";

// Removes the work directory and the progress record on every way out.
struct UpgradeCleanup {
  // Kept as a copy, so the path does not depend on the caller's string, while progress is a
  // reference and must outlive this object.
  std::string work;
  GeoDownloadProgress& progress;
  ~UpgradeCleanup() {
    // The error_code form keeps remove_all from throwing out of a destructor for file system
    // errors. A directory that was never made is no error either, so leaving early is fine.
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    if (ec) KLOG("[Xray升级] 清理 %s 失败: %s", work, ec.message());
    progress.clearGeoProgress(kUpgradeProgressName);
  }
};

}  // namespace

std::string XrayProvisioner::latestTag(const CallContext& ctx) const {
  // Without configured downloads no request is made. Here, as after a failed request, "" tells
  // fetchRelease to use the fallback tag.
  if (!online_) return "";
  auto tag = fetchLatestTag(downloader_.makeProxyAwareClient(kLatestTagTimeout), downloads_.xrayReleases, ctx);
  // The fallback tag hides why the page gave none; the owner (and a test
  // that failed on it) learns that here.
  if (!tag) KLOG("[Xray升级] 读取最新版本失败: %v", tag.error());
  if (!tag || tag->empty()) return "";
  KLOG("[Xray升级] 最新版本: %s", *tag);
  return *tag;
}

// The archive's directory is read first, so a link, a directory or an
// oversized entry is refused before a byte of it is written, on every build;
// what is then written is counted against the cap, whichever tool inflates
// it, since a directory may lie about sizes.
Status XrayProvisioner::unpack(const std::string& archive, const std::string& work, const CallContext& ctx) const {
  if (auto st = checkZipEntry(archive, "xray", kEngineArchiveMaxBytes); !st) {
    return fail(errorf("解压失败: %w", st.error()));
  }
  const std::string unpacked = work + "/xray";
  CommandRunner& run = env_->commands();
  bool haveUnzip = run.lookPath("unzip").has_value();
  if (!haveUnzip) {
    KLOG("[Xray升级] unzip 未安装，尝试安装...");
    // A failed install of the tool is not the end: the built-in unpacker takes over with the same
    // cap. After a successful install the flow goes on to the tool below.
    if (auto st = installPackage(*env_, "unzip", ctx); !st) {
      KLOG("[Xray升级] unzip 安装失败，使用内置解压: %v", st.error());
      if (auto u = unzipEntry(archive, "xray", work, kEngineArchiveMaxBytes); !u) {
        return fail(errorf("解压失败: %w", u.error()));
      }
      return {};
    }
  }
  if (isNonDirectory(unpacked)) return {};
  std::string output;
  Status ran =
      unzipEntryToFile(*env_, archive, "xray", unpacked, kEngineArchiveMaxBytes, kUnzipTimeout, ctx.cancel, &output);
  if (ran) return {};
  // The built-in unpacker would only meet the same bound, or the same stop.
  if (ran.error().find<UnpackCapDetail>()) return fail(errorf("解压失败: %w", ran.error()));
  // A stopped run fails in the tool like any other, so this is asked before the fallback;
  // otherwise a cancelled upgrade would start unpacking a second time.
  if (ctx.cancel && ctx.cancel->stopped()) return fail(kCancelled);
  KLOG("[Xray升级] unzip 命令失败，尝试内置解压: %v", ran.error());
  if (auto u = unzipEntry(archive, "xray", work, kEngineArchiveMaxBytes); !u) {
    return fail(errorf("解压失败: unzip: %v, 内置: %w\n%s", ran.error(), u.error(), output));
  }
  return {};
}

// Turns the machine name into an asset name and a tag, downloads that archive into work and
// unpacks it there. An arch of "linux-64", for example, gives the asset "Xray-linux-64.zip". The
// result is a path inside work, usable only until the caller's cleanup removes that directory.
Result<std::string> XrayProvisioner::fetchRelease(const std::string& work, const CallContext& ctx) {
  auto machine = routerMachine(*env_);
  if (!machine) return fail(machine.error());
  KLOG("[Xray升级] 系统架构: %s (构建: %s)", *machine, std::string(buildArch()));
  std::string arch = xrayAssetArch(*machine);
  if (arch.empty()) return fail(strf("不支持的架构: %s", *machine));
  std::string asset = "Xray-" + arch + ".zip";
  std::string tag = latestTag(ctx);
  if (tag.empty()) {
    KLOG("[Xray升级] 无法获取最新版本号，使用兜底版本 %s", kXrayFallbackTag);
    tag = kXrayFallbackTag;
  }
  const std::string& releases = downloads_.xrayReleases;
  std::string url = releaseAssetUrl(releases, tag, asset);
  // Built early because three exits share it: no release address, a failed download that was not
  // cancelled, and an archive that is too small. The particular cause goes to the log only.
  Error manual(strf("自动下载失败（需要代理已开启），请手动下载 %s 并解压 xray 到 /usr/bin/xray，下载地址: %s", asset,
                    releases));

  if (auto st = makeDirs(work, 0755); !st) KLOG("[Xray升级] 创建 %s 失败: %v", work, st.error());
  GeoDownloadProgress& progress = downloader_.progress();
  progress.setGeoProgress(kUpgradeProgressName, true, "正在下载 Xray-core 升级包", 0);
  KLOG("[Xray升级] 尝试下载: %s", url);
  if (!online_) {
    KLOG("[Xray升级] 下载失败: %v", Error("未配置发布地址"));
    return fail(manual);
  }
  // The cap given here bounds the archive itself; unpack applies the same number again to the
  // inflated executable.
  DownloadRequest req{url, work + "/" + asset, kXrayDownloadTimeout, kEngineArchiveMaxBytes, ".dgst"};
  auto archive = downloader_.downloadFileWithProgress(req, kUpgradeProgressName, ctx);
  if (!archive) {
    KLOG("[Xray升级] 下载失败: %v", archive.error());
    progress.setGeoProgressError(kUpgradeProgressName, archive.error().message());
    // A stop by the user is reported as such, without the advice to download by hand.
    return fail(ctx.cancel && ctx.cancel->stopped() ? Error(kCancelled) : manual);
  }
  if (archive->size() < kEngineArchiveMinBytes) {
    KLOG("[Xray升级] 文件太小或损坏");
    return fail(manual);
  }
  KLOG("[Xray升级] 下载成功: %.1fMB", static_cast<double>(archive->size()) / 1024 / 1024);

  progress.setGeoProgress(kUpgradeProgressName, true, "正在解压 Xray-core", 0);
  KLOG("[Xray升级] 解压中...");
  if (ctx.done()) return fail(kCancelled);
  // The archive is read by path, so the object that holds it has to stay alive until unpack
  // returns.
  if (auto st = unpack(archive->path(), work, ctx); !st) return fail(st.error());
  std::string unpacked = work + "/xray";
  if (!isNonDirectory(unpacked)) return fail("解压后未找到 xray 二进制");
  return unpacked;
}

// The new executable goes beside the target under a temporary name, is
// checked there, and only then renamed over the target: the router never
// lacks a working engine, whatever fails or stops in between.
Status XrayProvisioner::swapIn(const std::string& unpacked, const std::string& target, const CallContext& ctx) {
  std::string staged = stagedBinaryPath(target);
  std::string backup = target + ".bak";
  ::unlink(staged.c_str());
  if (auto st = makeDirs(dirName(target), 0755); !st) return fail(errorf("替换 xray 失败: %w", st.error()));
  // A copy, not a rename, because work may lie on another file system than the target, where
  // rename fails. A partial copy is removed at once.
  if (auto st = copyExecutableFile(unpacked, staged); !st) {
    ::unlink(staged.c_str());
    return fail(errorf("替换 xray 失败: %w", st.error()));
  }
  auto dropStaged = [&] { ::unlink(staged.c_str()); };
  // Checked before the trial run, so a build for another CPU gets its own message instead of a
  // vague failure to execute.
  if (auto st = verifyBinaryArch(staged); !st) {
    dropStaged();
    return fail(errorf("下载的 xray 架构不匹配: %w", st.error()));
  }
  auto trial = runVersion(staged, ctx.cancel);
  if (!trial) {
    dropStaged();
    return fail(errorf("新版 xray 无法运行: %w", trial.error()));
  }
  std::string newVersion = parseXrayVersion(*trial);
  KLOG("[Xray升级] 新版本: %s", newVersion);
  // The last point at which a cancel ends the upgrade. Nothing at the target has been touched yet,
  // so dropping the staged file is enough.
  if (ctx.done()) {
    dropStaged();
    return fail(kCancelled);
  }

  bool hadOld = isNonDirectory(target);
  std::string oldVersion;
  if (hadOld) {
    // The old version serves only the closing log line. If it cannot be read the upgrade goes on,
    // which also allows replacing an engine that no longer runs.
    if (auto out = runVersion(target, ctx.cancel)) oldVersion = parseXrayVersion(*out);
    // The backup must exist before the rename below, as the rollback has nothing else to restore
    // from.
    if (auto st = keepBackup(target, backup); !st) {
      dropStaged();
      return fail(errorf("备份旧 xray 失败: %w", st.error()));
    }
  }
  // Both names are in one directory, so the rename swaps the file in a single step and a start at
  // that moment finds either the old or the new one.
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    // The message is built before dropStaged, whose unlink could overwrite errno.
    Error e(strf("rename %s %s: %s", staged, target, errnoText(errno)));
    dropStaged();
    return fail(errorf("替换 xray 失败: %w", e));
  }
  // Run without the cancel signal on purpose: a stop arriving now would look like a broken
  // executable and set off the rollback.
  auto out = runVersion(target);
  if (!out) {
    KLOG("[Xray升级] ⚠ 新版本替换后无法运行，自动回滚: %v", out.error());
    if (hadOld) {
      if (::rename(backup.c_str(), target.c_str()) != 0) {
        KLOG("[Xray升级] 自动回滚失败: %v", Error(strf("rename %s %s: %s", backup, target, errnoText(errno))));
      }
    } else {
      ::unlink(target.c_str());
    }
    return fail(errorf("新版 xray 替换后无法运行（已自动回滚到旧版本）: %w", out.error()));
  }
  // The path stays the same while the file behind it changed, so the version cached for it is out
  // of date.
  resetVersionCache();
  KLOG("[Xray升级] ✓ 升级完成: %s → %s", oldVersion.empty() ? std::string("无") : oldVersion, parseXrayVersion(*out));
  return {};
}

// The lock is tried, not waited for, and held to the end. cleanup is declared after it and so
// destroyed first: the shared work directory is gone before another upgrade can get the lock.
// swapIn finishes before that, while the unpacked file still exists.
Status XrayProvisioner::upgrade(const std::string& binPath, const CallContext& ctx) {
  auto lock = tryLockEngineBinaries();
  if (!lock.owns_lock()) return fail(kEngineBinaryBusy);
  std::string work = env_->fixed(kXrayUpgradeDir);
  UpgradeCleanup cleanup{work, downloader_.progress()};
  auto unpacked = fetchRelease(work, ctx);
  if (!unpacked) return fail(unpacked.error());
  return swapIn(*unpacked, binaryOf(binPath), ctx);
}

}  // namespace korb
