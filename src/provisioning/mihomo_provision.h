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
#include "provisioning/provisioning_service.h"

namespace korb {

struct Config;

// The release used when the latest tag cannot be read.
inline constexpr const char* kMihomoFallbackTag = "v1.19.23";
inline constexpr auto kMihomoDownloadTimeout = std::chrono::seconds(180);
inline constexpr auto kMihomoLatestTagTimeout = std::chrono::seconds(10);
inline constexpr const char* kMihomoDownloadFile = "/tmp/mihomo-download.gz";

// The newest mihomo release tag; the fallback tag when the page does not say.
std::string getLatestMihomoTag(const Downloader& downloader, const std::string& releases, const CallContext& ctx);

// Downloads the release build for this CPU and installs it at target
// ("/usr/bin/mihomo" when empty): checked (ELF, a "-v" run) beside target,
// then renamed over it, the old one kept as target + ".bak". One engine
// download or upgrade at a time.
Status downloadMihomo(const Env& env, const Downloader& downloader, const std::string& releases,
                      const std::string& target, const CallContext& ctx);

}  // namespace korb
