// Making a mihomo executable present: found at one of its known places, else
// installed from the router's packages, else the release build for this CPU
// downloaded, checked and installed; plus the firewall tools mihomo's
// transparent proxy needs.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/env.h"
#include "base/error.h"
#include "core/engine/kernel.h"
#include "provisioning/downloads.h"

namespace korb {

struct Config;

// The release used when the latest tag cannot be read.
inline constexpr const char* kMihomoFallbackTag = "v1.19.23";
inline constexpr auto kMihomoDownloadTimeout = std::chrono::seconds(180);
inline constexpr auto kMihomoLatestTagTimeout = std::chrono::seconds(10);
inline constexpr const char* kMihomoDownloadFile = "/tmp/mihomo-download.gz";

// The first of the configured path and the known places that exists (links
// followed) and is no directory; empty when none is.
std::string detectExistingClashBinary(const Env& env, const std::string& binPath);

// The newest mihomo release tag; the fallback tag when the page does not say.
std::string getLatestMihomoTag(const Downloader& downloader, const std::string& releases, const CallContext& ctx);

// Downloads the release build for this CPU and installs it at target
// ("/usr/bin/mihomo" when empty): checked (ELF, a "-v" run) beside target,
// then renamed over it, the old one kept as target + ".bak". One engine
// download or upgrade at a time.
Status downloadMihomo(const Env& env, const Downloader& downloader, const std::string& releases,
                      const std::string& target, const CallContext& ctx);

// Succeeds when a mihomo executable exists afterwards: tries the packages
// "mihomo", then "clash-meta", then (with download settings) the release
// download, within ctx.
Status ensureClashBinary(const Env& env, const std::string& binPath, const CallContext& ctx,
                         const std::optional<DownloadSettings>& downloads = std::nullopt);

// The engine registry's install operation for mihomo: done at once when the
// configured path or a fixed place has it, else ensureClashBinary bounded by
// the package commands' and the download's own time-outs.
Status installMihomoEngine(const Env& env, const Config* cfg,
                           const std::optional<DownloadSettings>& downloads = std::nullopt);

}  // namespace korb
