/*
 * Finds a mihomo binary or installs one, first from the router's packages and then, if download
 * settings are given, from a release archive. A download runs under the engine binaries' lock:
 * architecture and tag give the asset name, the archive is fetched and unpacked beside the target,
 * and the result must pass an architecture check and a trial run before it is renamed into place.
 * Until that last stage the installed binary stays untouched, so a failed download costs nothing.
 */
#include "provisioning/mihomo_provision.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/command.h"
#include "base/files.h"
#include "core/app/config.h"
#include "core/engine/engine_binaries.h"
#include "core/engine/engine_registry.h"
#include "core/system/logger.h"
#include "provisioning/binary_arch.h"
#include "provisioning/engine_release.h"
#include "provisioning/geodata_storage.h"
#include "provisioning/packages.h"

namespace korb {
namespace {

constexpr const char* kMihomoProgressName = "mihomo";
constexpr auto kTrialTimeout = std::chrono::seconds(10);

// Clears the progress record on every way out.
struct ProgressCleanup {
  GeoDownloadProgress& progress;
  ~ProgressCleanup() { progress.clearGeoProgress(kMihomoProgressName); }
};

Status trialRun(const Env& env, const std::string& path, const CallContext& ctx) {
  Command cmd;
  cmd.argv = {path, "-v"};
  cmd.timeout = kTrialTimeout;
  cmd.cancel = ctx.cancel;
  cmd.diesWithService = true;  // the next start removes the staged file
  auto res = env.commands().run(cmd);
  if (!res) return fail(errorf("mihomo 无法运行: %w", res.error()));
  // The program started but ended badly; its output is added because it often holds the only
  // explanation.
  if (auto st = res->status(); !st) return fail(errorf("mihomo 无法运行: %w\n%s", st.error(), res->combined()));
  return {};
}

// Checks the unpacked binary at staged and renames it over target, keeping
// the old one as the backup.
Status installStaged(const Env& env, const std::string& staged, const std::string& target, const CallContext& ctx) {
  // Comes before the trial run, so a binary for another processor is reported as such and not as a
  // failed start.
  if (auto st = verifyBinaryArch(staged); !st) return fail(errorf("下载的 mihomo 架构不匹配: %w", st.error()));
  if (auto st = trialRun(env, staged, ctx); !st) return st;
  // The last chance to cancel before the backup and the rename. The caller removes the staged file
  // on each failure here.
  if (ctx.done()) return fail("下载已取消");
  std::string backup = target + ".bak";
  if (isNonDirectory(target)) {
    if (auto st = keepBackup(target, backup); !st) return fail(errorf("安装 mihomo 失败: %w", st.error()));
  }
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    return fail(errorf("安装 mihomo 失败: %w", Error(strf("rename %s %s: %s", staged, target, errnoText(errno)))));
  }
  return {};
}

}  // namespace

std::string detectExistingClashBinary(const Env& env, const std::string& binPath) {
  std::vector<std::string> places{binPath};
  places.insert(places.end(), kMihomoBinPaths.begin(), kMihomoBinPaths.end());
  places.insert(places.end(), kMihomoPackageOnlyPaths.begin(), kMihomoPackageOnlyPaths.end());
  for (const auto& p : places) {
    // The configured path is tried first and an empty one is skipped. The path is tested under
    // env's root but returned without it, and only its presence is checked, not whether it runs.
    if (!p.empty() && isNonDirectory(env.fixed(p))) return p;
  }
  return "";
}

std::string getLatestMihomoTag(const Downloader& downloader, const std::string& releases, const CallContext& ctx) {
  auto tag = fetchLatestTag(downloader.makeProxyAwareClient(kMihomoLatestTagTimeout), releases, ctx);
  // A second try without the proxy, in case the proxy is what failed; a cancelled call does not
  // get one. It keeps the downloader's CA file.
  if (!tag && !ctx.done()) {
    HttpClientOptions direct;
    direct.timeout = kMihomoLatestTagTimeout;
    direct.httpsOnly = true;
    direct.caFile = downloader.settings().caFile;
    tag = fetchLatestTag(HttpClient(direct), releases, ctx);
  }
  // Neither a failed lookup nor an empty tag stops the install: the caller gets the fallback tag
  // and goes on to build a URL from it.
  if (!tag) {
    KLOG("[Mihomo下载] 获取最新版本失败，使用兜底 %s: %v", kMihomoFallbackTag, tag.error());
    return kMihomoFallbackTag;
  }
  if (tag->empty()) {
    KLOG("[Mihomo下载] 无法解析最新版本，使用兜底 %s", kMihomoFallbackTag);
    return kMihomoFallbackTag;
  }
  KLOG("[Mihomo下载] 最新版本: %s", *tag);
  return *tag;
}

Status downloadMihomo(const Env& env, const Downloader& downloader, const std::string& releases,
                      const std::string& target, const CallContext& ctx) {
  // Does not wait: a second install fails at once as busy. The lock is held to the end, because
  // the download path is fixed and two runs would overwrite each other's archive.
  auto lock = tryLockEngineBinaries();
  if (!lock.owns_lock()) return fail(kEngineBinaryBusy);
  GeoDownloadProgress& progress = downloader.progress();
  // Declared after the lock and so destroyed before it, which clears the record while no other
  // install can have started its own.
  ProgressCleanup cleanup{progress};
  std::string dest = env.fixed(target.empty() ? std::string(kMihomoDefaultBinPath) : target);

  auto machine = routerMachine(env);
  if (!machine) return fail(machine.error());
  std::string arch = mihomoAssetArch(*machine);
  if (arch.empty()) return fail(strf("不支持的架构: %s", *machine));
  std::string tag = getLatestMihomoTag(downloader, releases, ctx);
  // Architecture A and tag T give "mihomo-linux-A-T.gz".
  std::string asset = strf("mihomo-linux-%s-%s.gz", arch, tag);
  std::string url = releaseAssetUrl(releases, tag, asset);

  std::string gz = env.fixed(kMihomoDownloadFile);
  ::unlink(gz.c_str());
  progress.setGeoProgress(kMihomoProgressName, true, "正在下载 Mihomo", 0);
  KLOG("[Mihomo下载] 下载: %s", url);
  // Only logged, since the download that follows settles whether the path is usable.
  if (auto st = makeDirs(dirName(gz), 0755); !st) KLOG("[Mihomo下载] 创建 %s 失败: %v", dirName(gz), st.error());
  DownloadRequest req{url, gz, kMihomoDownloadTimeout, kEngineArchiveMaxBytes};
  auto file = downloader.downloadFileWithProgress(req, kMihomoProgressName, ctx);
  if (!file) {
    progress.setGeoProgressError(kMihomoProgressName, file.error().message());
    return fail(errorf("下载失败: %w", file.error()));
  }
  if (file->size() < kEngineArchiveMinBytes) return fail("下载文件过小或不存在");
  progress.setGeoProgress(kMihomoProgressName, true, "正在解压 Mihomo", file->size());

  if (auto st = makeDirs(dirName(dest), 0755); !st) return fail(errorf("创建目标目录失败: %w", st.error()));
  // Unpacked straight beside the target, so the checked file is the one
  // that is renamed into place.
  std::string staged = stagedBinaryPath(dest);
  ::unlink(staged.c_str());
  // The same ceiling applies to the archive and to its unpacked content, so a small archive cannot
  // fill the storage by expanding.
  if (auto st = gunzipFile(file->path(), staged, 0755, kEngineArchiveMaxBytes); !st) {
    return fail(errorf("解压失败: %v", st.error()));
  }
  // The mode given when the file was created is narrowed by the process umask, so the execute bits
  // are set again explicitly.
  if (::chmod(staged.c_str(), 0755) != 0) {
    Error e = pathError("chmod", staged, errno);
    ::unlink(staged.c_str());
    return fail(errorf("设置执行权限失败: %w", e));
  }
  if (auto st = installStaged(env, staged, dest, ctx); !st) {
    ::unlink(staged.c_str());
    return st;
  }
  KLOG("[Mihomo下载] ✓ 安装完成: %s", target.empty() ? std::string(kMihomoDefaultBinPath) : target);
  return {};
}

Status ensureClashBinary(const Env& env, const std::string& binPath, const CallContext& ctx,
                         const std::optional<DownloadSettings>& downloads) {
  std::string target = binPath.empty() ? std::string(kMihomoDefaultBinPath) : binPath;
  if (std::string p = detectExistingClashBinary(env, binPath); !p.empty()) {
    KLOG("[依赖] mihomo ✓ (%s)", p);
    return {};
  }
  for (const char* pkg : {"mihomo", "clash-meta"}) {
    if (ctx.done()) return fail(kStartCancelled);
    KLOG("[依赖] %s ✗ 未安装，尝试 opkg/apk 安装...", pkg);
    // A failed install is only logged, because the search below decides: the binary may be there
    // all the same, and a package that installed without providing it leads on to the next name.
    if (auto st = installPackage(env, pkg, ctx); !st) KLOG("[依赖] %s 安装失败: %v", pkg, st.error());
    if (std::string p = detectExistingClashBinary(env, binPath); !p.empty()) {
      KLOG("[依赖] %s ✓ (%s)", pkg, p);
      return {};
    }
  }
  if (downloads) {
    KLOG("[依赖] opkg/apk 安装失败，从 GitHub 下载 mihomo...");
    Downloader downloader(*downloads);
    if (auto st = downloadMihomo(env, downloader, downloads->mihomoReleases, target, ctx); !st) {
      return fail(errorf("mihomo 安装失败: %w", st.error()));
    }
  }
  // Looks again instead of relying on the steps above. Without download settings, this is also
  // where the failure of both packages is reported.
  std::string p = detectExistingClashBinary(env, binPath);
  if (p.empty()) return fail(strf("mihomo 二进制不存在: %s", target));
  KLOG("[依赖] mihomo ✓ 下载安装成功 (%s)", p);
  return {};
}

Status installMihomoEngine(const Env& env, const Config* cfg, const std::optional<DownloadSettings>& downloads) {
  if (cfg) {
    std::vector<std::string> present{cfg->clash.binPath};
    present.insert(present.end(), kMihomoBinPaths.begin(), kMihomoBinPaths.end());
    if (anyPathExists(env, present)) return {};
  }
  // One deadline covers the whole chain: index and install time twice, for the two package names,
  // then one download, and 60 seconds for the remaining steps.
  auto limit = 2 * (kPackageIndexTimeout + kPackageInstallTimeout) + kMihomoDownloadTimeout + std::chrono::seconds(60);
  return ensureClashBinary(env, cfg ? cfg->clash.binPath : std::string(), CallContext::withTimeout(limit), downloads);
}

}  // namespace korb
