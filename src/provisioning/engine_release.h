// What the Xray upgrade and the mihomo download share: the newest tag of a
// release page, the one-at-a-time rule for engine binaries, and the swap of
// a checked binary into place.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_client.h"
#include "core/engine/kernel.h"

namespace korb {

// Engine archives are a few MiB; anything far larger is not one.
inline constexpr int64_t kEngineArchiveMaxBytes = int64_t{64} << 20;
// Smaller than any real build: an error page or a truncated file.
inline constexpr int64_t kEngineArchiveMinBytes = int64_t{2} << 20;

// The tag at the end of a latest-release redirect ("…/tag/v26.3.27"); ""
// when the last element is empty or does not begin with "v".
std::string tagFromLocation(std::string_view location);

// Asks releases + "/latest" without following the redirect: the tag of its
// Location, "" when the answer names none, or why the request failed.
Result<std::string> fetchLatestTag(const HttpClient& client, const std::string& releases, const CallContext& ctx);

// releases + "/download/" + tag + "/" + asset.
std::string releaseAssetUrl(const std::string& releases, const std::string& tag, const std::string& asset);

// The fixed work files of the upgrade and the download admit one run at a
// time; a second gets "已有引擎升级或下载正在进行，请稍后再试" at once rather
// than waiting minutes behind a download.
inline constexpr const char* kEngineBinaryBusy = "已有引擎升级或下载正在进行，请稍后再试";
std::unique_lock<std::mutex> tryLockEngineBinaries();

// The name beside target under which a new binary is checked before it
// replaces target (same directory, so the final rename is atomic).
std::string stagedBinaryPath(const std::string& target);

// Keeps target as backup: a hard link, so target never goes missing, or a
// copy where the file system has no links. Errors are the system's.
Status keepBackup(const std::string& target, const std::string& backup);

}  // namespace korb
