#include "provisioning/geodata.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/files.h"
#include "base/strings.h"
#include "core/app/config.h"
#include "core/system/logger.h"
#include "provisioning/download_sweep.h"
#include "provisioning/geodata_records.h"
#include "provisioning/packages.h"

namespace korb {
namespace {

constexpr const char* kGeoFiles[] = {"geoip.dat", "geosite.dat"};
constexpr auto kLockPoll = std::chrono::milliseconds(100);

double megabytes(int64_t bytes) { return static_cast<double>(bytes) / 1024 / 1024; }

bool cancelled(const CallContext& ctx) { return ctx.cancel && ctx.cancel->stopped(); }

}  // namespace

std::vector<std::string> defaultGeoDataMirrors(std::string_view fileName) {
  if (fileName == "geoip.dat") {
    return {"https://cdn.jsdelivr.net/gh/Loyalsoldier/geoip@release/geoip.dat",
            "https://fastly.jsdelivr.net/gh/Loyalsoldier/geoip@release/geoip.dat",
            "https://github.com/Loyalsoldier/v2ray-rules-dat/releases/latest/download/geoip.dat"};
  }
  return {"https://cdn.jsdelivr.net/gh/Loyalsoldier/v2ray-rules-dat@release/geosite.dat",
          "https://fastly.jsdelivr.net/gh/Loyalsoldier/v2ray-rules-dat@release/geosite.dat",
          "https://github.com/Loyalsoldier/v2ray-rules-dat/releases/latest/download/geosite.dat"};
}

const std::vector<std::string>& geoDataSearchDirs() {
  static const std::vector<std::string> dirs = {
      "/usr/share/tandu-proxy/geodata", "/usr/share/xray",    "/usr/share/v2ray", "/etc/tandu-proxy", "/usr/bin",
      "/rom/usr/share/v2ray",           "/rom/usr/share/xray"};
  return dirs;
}

std::vector<std::string> unreadableGeoFiles(std::string_view engineOutput) {
  bool named[std::size(kGeoFiles)] = {};
  for (std::string_view raw : splitOn(engineOutput, '\n')) {
    const std::string line = asciiLower(raw);
    // mihomo tells at level info that it fetches a file it lacks, whatever
    // then ends the start; only a complaint names a file it could not read.
    if (line.find("level=info") != std::string::npos || line.find("level=debug") != std::string::npos) continue;
    for (size_t i = 0; i < std::size(kGeoFiles); ++i) {
      const std::string file = kGeoFiles[i];
      const std::string kind = file.substr(0, file.size() - 4);
      // Xray: "failed to load geoip: cn > …"; mihomo: "can't initial GeoIP:
      // …", which names GeoIP.dat further on.
      if (line.find("failed to load " + kind) != std::string::npos ||
          line.find("can't initial " + kind) != std::string::npos || line.find(file) != std::string::npos) {
        named[i] = true;
      }
    }
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < std::size(kGeoFiles); ++i) {
    if (named[i]) out.push_back(kGeoFiles[i]);
  }
  return out;
}

bool refetchUnreadableGeoData(EngineGeoData& geodata, std::string_view engineOutput, const CallContext& ctx) {
  bool replaced = false;
  for (const auto& name : unreadableGeoFiles(engineOutput)) replaced = geodata.refetchUnreadable(name, ctx) || replaced;
  return replaced;
}

GeoDataSettings GeoDataSettings::fromConfig(const Config& cfg, const Env& env) {
  GeoDataSettings s;
  s.geoipMirrors = cfg.downloads.geoipMirrors.value_or(defaultGeoDataMirrors("geoip.dat"));
  s.geositeMirrors = cfg.downloads.geositeMirrors.value_or(defaultGeoDataMirrors("geosite.dat"));
  s.download = DownloadSettings::fromConfig(cfg, env);
  return s;
}

std::shared_ptr<EngineGeoData> newGeoData(EnvPtr env, const Config& cfg) {
  GeoDataSettings settings = GeoDataSettings::fromConfig(cfg, *env);
  return std::make_shared<GeoData>(std::move(env), std::move(settings));
}

GeoData::GeoData(EnvPtr env, GeoDataSettings settings, GeoDownloadProgress* progress)
    : env_(std::move(env)), settings_(std::move(settings)), downloader_(settings_.download, progress) {
  // Built once at start-up: what a killed download left goes before any
  // start looks at the directory.
  sweepInterruptedDownloads(*env_);
}

std::string GeoData::target(std::string_view fileName) const {
  return env_->fixed(kGeoDataDir) + "/" + std::string(fileName);
}

std::vector<std::string> GeoData::searchDirs() const {
  std::vector<std::string> out;
  for (const auto& d : geoDataSearchDirs()) out.push_back(env_->fixed(d));
  return out;
}

Result<std::unique_lock<std::timed_mutex>> GeoData::lock(const CallContext& ctx) {
  std::unique_lock lk(mu_, std::defer_lock);
  for (;;) {
    // done() is true for a stop as well; asked after it, cancelled() tells
    // the two apart even when the stop comes between the two looks.
    if (ctx.done()) return fail(cancelled(ctx) ? "[GeoData] 已取消" : "[GeoData] 等待 GeoData 检查超时");
    if (!lk.try_lock_for(kLockPoll)) continue;
    // A stop that came while waiting wins over the lock it freed.
    if (cancelled(ctx)) return fail("[GeoData] 已取消");
    return lk;
  }
}

std::pair<bool, int64_t> GeoData::copyGeoDataFromSearchPaths(std::string_view fileName,
                                                             const std::string& target) const {
  const std::string name(fileName);
  for (const auto& dir : searchDirs()) {
    std::string candidate = dir + "/" + name;
    if (candidate == target) continue;
    int64_t size = geoFileSize(candidate);
    if (size <= 0) {
      std::string gz = candidate + ".gz";
      if (geoFileSize(gz) <= 0) continue;
      if (auto st = gunzipFile(gz, target, 0644); !st) {
        KLOG("[GeoData] 解压 %s 失败: %v", gz, st.error());
        continue;
      }
      int64_t unpacked = geoFileSize(target);
      if (unpacked < 0) return {true, 0};
      KLOG("[GeoData] %s ✓ 已从 %s 解压到 %s (%.1fMB)", name, gz, target, megabytes(unpacked));
      return {true, unpacked};
    }
    if (size < kGeoDataMinSize || !fileContainsMarker(candidate, geoDataMarker(fileName))) continue;
    if (!checkGeoDataRecords(candidate, fileName)) continue;
    if (!copyGeoFile(candidate, target)) continue;
    KLOG("[GeoData] %s ✓ 已从 %s 复制到 %s (%.1fMB)", name, candidate, target, megabytes(size));
    return {true, size};
  }
  return {false, 0};
}

Status GeoData::ensureGeoData(const CallContext& ctx) {
  auto held = lock(ctx);
  if (!held) return fail(held.error());
  if (auto st = makeDirs(env_->fixed(kGeoDataDir), 0755); !st) return st;
  for (const char* name : kGeoFiles) {
    if (auto st = ensureOne(name, ctx); !st) return st;
  }
  return {};
}

bool GeoData::usable(const std::string& path, std::string_view fileName) const {
  return isValidGeoFile(path, fileName) && checkGeoDataRecords(path, fileName);
}

bool GeoData::setAsideIfUnreadable(std::string_view fileName, const std::string& path) const {
  if (geoFileSize(path) <= 0) return false;
  auto records = checkGeoDataRecords(path, fileName);
  if (records || !records.error().find<GeoRecordsFault>()) return false;
  setAside(fileName, path, records.error());
  return true;
}

// One slot per file: a second bad file replaces the first, so what is kept
// for the owner to look at stays bounded.
void GeoData::setAside(std::string_view fileName, const std::string& path, const Error& why) const {
  const std::string aside = path + ".bad";
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    // Left in place: a download still renames a good file over it.
    const int err = errno;
    KLOG("[GeoData] ⚠ %s 无法读取 (%v)，移走失败: %s", std::string(fileName), why, errnoText(err));
    return;
  }
  KLOG("[GeoData] ⚠ %s 无法读取 (%v)，已移到 %s，重新获取", std::string(fileName), why, aside);
}

Status GeoData::ensureOne(std::string_view fileName, const CallContext& ctx) {
  const std::string name(fileName);
  const std::string path = target(fileName);
  // A file in place that is no list of records goes first, so nothing below
  // takes it for a database: the engine would fail to start on it.
  setAsideIfUnreadable(fileName, path);
  if (reusePersistentGeoData(fileName, path, searchDirs(), kGeoDataMinSize)) {
    KLOG("[GeoData] %s ✓ 复用系统增强版文件，不再保留 tmpfs 副本", name);
    return {};
  }

  int64_t size = geoFileSize(path);
  if (size > 0) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Left as it is: the engine will say what it makes of it, and the
      // owner learns why no newer file came.
      KLOG("[GeoData] ⚠ %s 无法读取，保留现有文件: %v", name, pathError("open", path, errno));
      return {};
    }
    ::close(fd);
    if (usable(path, fileName)) {
      KLOG("[GeoData] %s ✓ 增强版已就绪 (%s, %.1fMB)", name, path, megabytes(size));
      return {};
    }
    auto [put, copied] = copyGeoDataFromSearchPaths(fileName, path);
    if (put && copied >= kGeoDataMinSize && usable(path, fileName)) {
      KLOG("[GeoData] %s ✓ 已用 IPK/系统增强版替换旧缓存 (%s, %.1fMB)", name, path, megabytes(copied));
      return {};
    }
    KLOG("[GeoData] %s 未通过增强版校验 (%.1fMB)，需要更新", name, megabytes(size));
  } else {
    auto [put, copied] = copyGeoDataFromSearchPaths(fileName, path);
    if (put && usable(path, fileName)) return {};
    if (put) {
      KLOG("[GeoData] %s 未通过增强版校验，需要更新", name);
    } else {
      KLOG("[GeoData] %s 未找到，尝试 opkg 安装", name);
      installFromPackages(ctx);
      auto [again, againSize] = copyGeoDataFromSearchPaths(fileName, path);
      if (again && againSize > 0 && usable(path, fileName)) return {};
    }
  }

  if (downloadEnhanced(fileName, ctx)) return {};
  if (cancelled(ctx)) return fail(strf("[GeoData] %s 下载已取消", name));
  // A standard edition serves; what an unpacked package left that reads as
  // no list does not.
  setAsideIfUnreadable(fileName, path);
  // An empty file is no database either: the engine could not start on it.
  if (geoFileSize(path) <= 0) return fail(strf("[GeoData] %s 不存在且下载失败", name));
  KLOG("[GeoData] ⚠ %s 增强版下载失败，继续使用标准版", name);
  return {};
}

bool GeoData::refetchUnreadable(std::string_view fileName, const CallContext& ctx) {
  if (fileName != "geoip.dat" && fileName != "geosite.dat") return false;
  auto held = lock(ctx);
  if (!held) return false;
  const std::string name(fileName);
  const std::string path = target(fileName);
  // Straight to the mirrors: a local copy may well be the file the engine
  // just refused.
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    setAside(fileName, path, Error("引擎启动时无法读取"));
  }
  if (downloadEnhanced(fileName, ctx)) return true;
  KLOG("[GeoData] ⚠ %s 重新下载失败", name);
  return false;
}

void GeoData::installFromPackages(const CallContext& ctx) const {
  // The geodata packages come from the opkg feeds whatever manager installs
  // the engines.
  refreshPackageIndex(*env_, "opkg", ctx);
  std::string output;
  if (auto st = runPackageCommand(*env_, {"opkg", "install", "v2ray-geoip", "v2ray-geosite"}, kPackageInstallTimeout,
                                  ctx, &output);
      !st) {
    KLOG("[GeoData] opkg install v2ray-geoip v2ray-geosite 失败: %v %s", st.error(), output);
  }
}

bool GeoData::downloadEnhanced(std::string_view fileName, const CallContext& ctx) {
  const std::string name(fileName);
  const std::string path = target(fileName);
  GeoDownloadProgress& progress = downloader_.progress();
  const std::string stage = "正在下载 " + name;
  KLOG("[GeoData] 正在下载增强版 %s ...", name);
  progress.setGeoProgress(name, true, stage, 0);
  bool done = false;
  for (const auto& url : settings_.mirrorsOf(fileName)) {
    if (cancelled(ctx)) break;
    KLOG("[GeoData] 尝试: %s", url);
    progress.setGeoProgress(name, true, stage, 0);
    auto staged = downloader_.downloadFileWithProgress({url, path, kGeoDownloadTimeout, kGeoDataMaxBytes}, name, ctx);
    if (!staged) {
      KLOG("[GeoData] 失败: %v", staged.error());
      progress.setGeoProgressError(name, staged.error().message());
      continue;
    }
    if (!isValidGeoFile(staged->path(), fileName)) {
      KLOG("[GeoData] 下载的文件未通过增强版校验，跳过");
      continue;
    }
    // The size and marker say little of a truncated or made-up file; the
    // engine reads the records.
    if (auto records = checkGeoDataRecords(staged->path(), fileName); !records) {
      KLOG("[GeoData] 下载的文件无法读取，跳过: %v", records.error());
      progress.setGeoProgressError(name, records.error().message());
      continue;
    }
    int64_t size = staged->size();
    if (auto st = staged->commit(0644); !st) {
      KLOG("[GeoData] 替换失败: %v", st.error());
      continue;
    }
    KLOG("[GeoData] %s ✓ 增强版已下载 (%.1fMB)", name, megabytes(size));
    done = true;
    break;
  }
  progress.clearGeoProgress(name);
  return done;
}

bool GeoData::updateGeoData(const CallContext& ctx) {
  auto held = lock(ctx);
  if (!held) {
    KLOG("[GeoUpdate] %v", held.error());
    return false;
  }
  bool replaced = false;
  for (const char* name : kGeoFiles) {
    if (cancelled(ctx)) break;
    replaced = updateOne(name, ctx) || replaced;
  }
  return replaced;
}

bool GeoData::updateOne(std::string_view fileName, const CallContext& ctx) {
  const std::string name(fileName);
  const std::string path = target(fileName);
  KLOG("[GeoUpdate] 正在检查更新: %s", name);
  std::optional<StagedFile> staged;
  for (const auto& url : settings_.mirrorsOf(fileName)) {
    if (cancelled(ctx)) break;
    KLOG("[GeoUpdate] 尝试下载: %s", url);
    auto got = downloader_.downloadFile({url, path, kGeoUpdateTimeout, kGeoDataMaxBytes}, ctx);
    if (got) {
      staged.emplace(std::move(*got));
      break;
    }
    KLOG("[GeoUpdate] 下载失败: %v, 尝试下一个地址", got.error());
  }
  if (!staged) {
    KLOG("[GeoUpdate] %s 所有下载地址均失败，跳过", name);
    return false;
  }
  if (!isValidGeoFile(staged->path(), fileName)) {
    KLOG("[GeoUpdate] %s 未通过增强版校验 (size=%d)，跳过", name, std::max<int64_t>(geoFileSize(staged->path()), 0));
    return false;
  }
  if (auto records = checkGeoDataRecords(staged->path(), fileName); !records) {
    KLOG("[GeoUpdate] %s 无法读取，跳过: %v", name, records.error());
    return false;
  }
  if (sameFileContent(path, staged->path())) {
    KLOG("[GeoUpdate] %s 无变化，跳过", name);
    return false;
  }
  int64_t size = staged->size();
  if (auto st = staged->commit(0644); !st) {
    KLOG("[GeoUpdate] 替换 %s 失败: %v", name, st.error());
    return false;
  }
  KLOG("[GeoUpdate] %s 已更新 (%d bytes)", name, size);
  return true;
}

}  // namespace korb
