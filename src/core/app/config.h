// config.json: the service's settings, read once at start-up. While the
// service runs they are published as immutable Config snapshots
// (SharedConfig): a Config itself is a plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/engine/engine_binaries.h"
#include "core/engine/internal_proxy.h"

namespace korb {

inline constexpr const char* kServiceVersion = "1.0.475";
inline constexpr const char* kDefaultConfigPath = "/etc/tandu-proxy/config.json";

struct XrayProxyConfig {
  int32_t tproxyPort = 12345;
  int32_t dnsPort = 5353;
  std::string configPath = "/etc/tandu-proxy/xray.json";
  std::string binPath = std::string(kXrayDefaultBinPath);
};

struct ClashProxyConfig {
  int32_t tproxyPort = 12345;
  int32_t dnsPort = 5353;
  std::string configPath = "/etc/tandu-proxy/mihomo.yaml";
  std::string binPath = std::string(kMihomoDefaultBinPath);
  int32_t mixedPort = kInternalProxyPort;
  std::string externalController = "127.0.0.1:10090";
  std::string secret;
  std::string cnDnsEcs;
};

// Where the service fetches files for its engines. A mirror list left out of
// config.json means the built-in public mirrors; a list given, even an empty
// one, is used as it is.
struct DownloadConfig {
  // Certificate authorities (PEM) trusted for downloads in place of the
  // system's store; "" keeps the system's.
  std::string caFile;
  std::optional<std::vector<std::string>> geoipMirrors;
  std::optional<std::vector<std::string>> geositeMirrors;
  // The engines' release pages ("…/releases", whose "/latest" redirects to
  // the newest tag and whose "/download/TAG/ASSET" serves the builds); ""
  // means the projects' own.
  std::string xrayReleaseUrl;
  std::string mihomoReleaseUrl;

  bool empty() const {
    return caFile.empty() && !geoipMirrors && !geositeMirrors && xrayReleaseUrl.empty() && mihomoReleaseUrl.empty();
  }
};

// The signed exchange of the center's free subscriptions. The client key is
// a secret of the installation: it lives in a file only its owner may read,
// named here, never in config.json itself. An empty key identifier means
// the built-in one.
struct FreeSubscriptionConfig {
  std::string keyId;
  std::string keyFile;
  bool empty() const { return keyId.empty() && keyFile.empty(); }
};

// The upstream installer a self-hosted deploy runs as root on the owner's
// server: fetched by the server from this address and run only when its
// SHA-256 is this one. Empty fields mean the built-in pin; an owner moves to
// a newer installer by setting both.
struct SelfHostedConfig {
  std::string installScriptUrl;
  std::string installScriptSha256;
  bool empty() const { return installScriptUrl.empty() && installScriptSha256.empty(); }
};

// Paths inside the Config are the system's own ("/usr/bin/xray"); code that
// opens them goes through Env::fixed so a sandbox root applies.
struct Config {
  std::string centerURL;
  std::string version = kServiceVersion;
  int32_t apiPort = 9080;
  std::string proxyEngine = "xray";
  bool proxyEnginePinned = false;
  // SHA-256 (64 lower-case hex digits) of the password a mobile-access enable
  // without a password gets; empty: such an enable is refused. Only the hash
  // is kept, so config.json never holds the password itself.
  std::string mobileDefaultPasswordHash;
  // Names the router answers to besides its own host names (a DNS name the
  // owner gave it, say): a LuCI page served under one of them is trusted.
  std::vector<std::string> luciHostNames;
  XrayProxyConfig xray;
  ClashProxyConfig clash;
  DownloadConfig downloads;
  FreeSubscriptionConfig freeSubscription;
  SelfHostedConfig selfHosted;

  std::string ActiveEngine() const;      // "clash" or "xray"
  std::string ActiveEngineName() const;  // "Mihomo" or "Xray"
  int32_t ActiveTCPProxyPort() const;
  int32_t ActiveUDPProxyPort() const;
  int32_t ActiveDNSPort() const;
  std::string ActiveConfigPath() const;
  std::string ActiveBinPath() const;
  int32_t ActiveMixedPort() const;
};

// Reads path (the real path to open, already rebased by the caller) over the
// built-in defaults. Read and decode errors come back unchanged.
Result<Config> LoadConfig(const std::string& path);
Result<Config> ParseConfig(std::string_view text);
std::string EncodeConfig(const Config& cfg);
// Writes the file with mode 0600, atomically (a power cut mid-save must not
// leave a truncated config.json).
Status SaveConfig(const Config& cfg, const std::string& path);

}  // namespace korb
