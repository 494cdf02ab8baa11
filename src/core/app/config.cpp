/*
 * Turns the text of config.json into a Config and back, and answers which engine's ports and paths
 * are in force. ParseConfig starts from the built-in defaults and lays the document over them,
 * with a decode helper for each nested object; the first value that does not decode ends the parse
 * with its error. Port numbers are checked last, once everything has decoded. EncodeConfig writes
 * the same keys back but omits several settings while they are unset, and LoadConfig and
 * SaveConfig put the file handling around the two.
 */
#include "core/app/config.h"

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_fields.h"
#include "base/json_text.h"
#include "core/engine/engine_registry.h"
#include "core/engine/internal_proxy.h"
#include "core/system/logger.h"

namespace korb {

namespace {
// Whatever does not normalise to "clash" selects the Xray settings, so the accessors below need no
// case for an unknown engine.
bool clashActive(const Config& c) { return normalizeEngineID(c.proxyEngine) == "clash"; }
}  // namespace

// Normalised at each call: proxyEngine itself keeps the spelling read from the file, and
// EncodeConfig writes that spelling back.
std::string Config::ActiveEngine() const { return normalizeEngineID(proxyEngine); }
std::string Config::ActiveEngineName() const { return engineDisplayName(ActiveEngine()); }
int32_t Config::ActiveTCPProxyPort() const { return clashActive(*this) ? clash.tproxyPort : xray.tproxyPort; }
// There is no setting of its own for this port: a TCP port of 12345 gives 12346 here, which is why
// tproxy_port may not be 65535.
int32_t Config::ActiveUDPProxyPort() const { return ActiveTCPProxyPort() + 1; }
int32_t Config::ActiveDNSPort() const { return clashActive(*this) ? clash.dnsPort : xray.dnsPort; }
std::string Config::ActiveConfigPath() const { return clashActive(*this) ? clash.configPath : xray.configPath; }
std::string Config::ActiveBinPath() const { return clashActive(*this) ? clash.binPath : xray.binPath; }
// Xray has no mixed_port setting, so its port is the constant that also serves as Clash's default.
int32_t Config::ActiveMixedPort() const { return clashActive(*this) ? clash.mixedPort : kInternalProxyPort; }

namespace {

using jsonf::Json;
using jsonf::read;

// Fields go straight into x as they decode, so a failure leaves the earlier ones changed;
// ParseConfig then returns the error and drops the half-filled Config. A null object changes
// nothing. The dotted path given with each key tells an error message which setting it is about.
Status decodeXray(const Json& j, XrayProxyConfig& x) {
  if (j.is_null()) return {};
  if (!j.is_object()) return fail(jsonf::typeError(j, "Config.xray", "config.XrayProxyConfig"));
  if (auto s = read(j, "tproxy_port", x.tproxyPort, "Config.xray.tproxy_port"); !s) return s;
  if (auto s = read(j, "dns_port", x.dnsPort, "Config.xray.dns_port"); !s) return s;
  if (auto s = read(j, "config_path", x.configPath, "Config.xray.config_path"); !s) return s;
  return read(j, "bin_path", x.binPath, "Config.xray.bin_path");
}

// Works as decodeXray does. The order of the reads decides which error is reported when several
// values are wrong.
Status decodeClash(const Json& j, ClashProxyConfig& c) {
  if (j.is_null()) return {};
  if (!j.is_object()) return fail(jsonf::typeError(j, "Config.clash", "config.ClashProxyConfig"));
  if (auto s = read(j, "tproxy_port", c.tproxyPort, "Config.clash.tproxy_port"); !s) return s;
  if (auto s = read(j, "dns_port", c.dnsPort, "Config.clash.dns_port"); !s) return s;
  if (auto s = read(j, "config_path", c.configPath, "Config.clash.config_path"); !s) return s;
  if (auto s = read(j, "bin_path", c.binPath, "Config.clash.bin_path"); !s) return s;
  if (auto s = read(j, "mixed_port", c.mixedPort, "Config.clash.mixed_port"); !s) return s;
  if (auto s = read(j, "external_controller", c.externalController, "Config.clash.external_controller"); !s) return s;
  if (auto s = read(j, "secret", c.secret, "Config.clash.secret"); !s) return s;
  return read(j, "cn_dns_ecs", c.cnDnsEcs, "Config.clash.cn_dns_ecs");
}

// A port setting the service cannot use is refused before anything binds
// it: outside 1-65535 a listener wraps round to another port (70000 becomes
// 4464) or gets a random one. Settings whose port + 1 is used too (the
// phone page beside the API, the UDP inbound beside the TCP one) stop at
// 65534.
void refuseUnusablePorts(Config& cfg) {
  // A fresh Config carries the defaults declared in the header, so the fallbacks follow any change
  // made there.
  const Config defaults;
  // value points into cfg, so a replacement takes effect in place; highest is inclusive.
  struct Setting {
    const char* name;
    int32_t* value;
    int32_t fallback;
    int32_t highest;
  } settings[] = {
      {"api_port", &cfg.apiPort, defaults.apiPort, 65534},
      {"xray.tproxy_port", &cfg.xray.tproxyPort, defaults.xray.tproxyPort, 65534},
      {"xray.dns_port", &cfg.xray.dnsPort, defaults.xray.dnsPort, 65535},
      {"clash.tproxy_port", &cfg.clash.tproxyPort, defaults.clash.tproxyPort, 65534},
      {"clash.dns_port", &cfg.clash.dnsPort, defaults.clash.dnsPort, 65535},
      {"clash.mixed_port", &cfg.clash.mixedPort, defaults.clash.mixedPort, 65535},
  };
  for (const Setting& s : settings) {
    // With a value of 65535, clash.tproxy_port fails this test because its UDP partner would need
    // 65536, while clash.dns_port passes.
    if (*s.value >= 1 && *s.value <= s.highest) continue;
    // An API port of 0 has always meant the default one.
    if (!(s.value == &cfg.apiPort && *s.value == 0)) {
      // The pointer comparison singles out the api_port row. A zero in another row is logged:
      // xray.dns_port=0 is reported and then becomes 5353.
      KLOG("[Config] %s=%d 不是可用端口 (1-%d)，使用默认值 %d", s.name, *s.value, s.highest, s.fallback);
    }
    *s.value = s.fallback;
  }
}

// Keeps three cases apart: a missing key or null leaves out untouched, [] sets it to an empty
// list, and a filled array sets it to its strings. Callers with an optional field rely on the
// difference between the first two.
Status decodeList(const Json& j, std::string_view key, std::optional<std::vector<std::string>>& out,
                  const std::string& where) {
  const Json* v = jsonf::member(j, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return fail(jsonf::typeError(*v, where, "[]string"));
  // Collected aside, so an item that is not a string fails the whole list and leaves out as it
  // was.
  std::vector<std::string> list;
  for (const Json& item : *v) {
    std::string text;
    if (auto s = jsonf::asString(item, text, where); !s) return s;
    list.push_back(std::move(text));
  }
  out = std::move(list);
  return {};
}

// A null object leaves every field unset, so empty() stays true and EncodeConfig writes no
// "downloads" key.
Status decodeDownloads(const Json& j, DownloadConfig& d) {
  if (j.is_null()) return {};
  if (!j.is_object()) return fail(jsonf::typeError(j, "Config.downloads", "config.DownloadConfig"));
  if (auto s = read(j, "ca_file", d.caFile, "Config.downloads.ca_file"); !s) return s;
  if (auto s = decodeList(j, "geoip_mirrors", d.geoipMirrors, "Config.downloads.geoip_mirrors"); !s) return s;
  if (auto s = decodeList(j, "geosite_mirrors", d.geositeMirrors, "Config.downloads.geosite_mirrors"); !s) return s;
  if (auto s = read(j, "xray_release_url", d.xrayReleaseUrl, "Config.downloads.xray_release_url"); !s) return s;
  return read(j, "mihomo_release_url", d.mihomoReleaseUrl, "Config.downloads.mihomo_release_url");
}

// Takes in only the name of the key file; the file itself is not opened here.
Status decodeFreeSubscription(const Json& j, FreeSubscriptionConfig& f) {
  if (j.is_null()) return {};
  if (!j.is_object()) return fail(jsonf::typeError(j, "Config.free_subscription", "config.FreeSubscriptionConfig"));
  if (auto s = read(j, "key_id", f.keyId, "Config.free_subscription.key_id"); !s) return s;
  return read(j, "key_file", f.keyFile, "Config.free_subscription.key_file");
}

Status decodeSelfHosted(const Json& j, SelfHostedConfig& c) {
  if (j.is_null()) return {};
  if (!j.is_object()) return fail(jsonf::typeError(j, "Config.self_hosted", "config.SelfHostedConfig"));
  if (auto s = read(j, "install_script_url", c.installScriptUrl, "Config.self_hosted.install_script_url"); !s) {
    return s;
  }
  return read(j, "install_script_sha256", c.installScriptSha256, "Config.self_hosted.install_script_sha256");
}

}  // namespace

// Returns a whole Config or an error, never a partly decoded one. Keys that are not asked for here
// are ignored, and as Config has no place for them, saving the result drops them from the file.
Result<Config> ParseConfig(std::string_view text) {
  auto doc = jsonf::parse(text);
  if (!doc) return fail(doc.error());
  Config cfg;
  const Json& j = *doc;
  if (j.is_null()) return cfg;  // a document of just "null" decodes to nothing
  if (!j.is_object()) return fail(jsonf::typeError(j, "Config", "config.Config"));
  if (auto s = read(j, "center_url", cfg.centerURL, "Config.center_url"); !s) return fail(s.error());
  if (auto s = read(j, "version", cfg.version, "Config.version"); !s) return fail(s.error());
  if (auto s = read(j, "api_port", cfg.apiPort, "Config.api_port"); !s) return fail(s.error());
  if (auto s = read(j, "proxy_engine", cfg.proxyEngine, "Config.proxy_engine"); !s) return fail(s.error());
  if (auto s = read(j, "proxy_engine_pinned", cfg.proxyEnginePinned, "Config.proxy_engine_pinned"); !s) {
    return fail(s.error());
  }
  if (auto s =
          read(j, "mobile_default_password_hash", cfg.mobileDefaultPasswordHash, "Config.mobile_default_password_hash");
      !s) {
    return fail(s.error());
  }
  // luciHostNames is a plain vector, so the optional lives only here: a missing key, null and []
  // all end as an empty list.
  std::optional<std::vector<std::string>> luciNames;
  if (auto s = decodeList(j, "luci_host_names", luciNames, "Config.luci_host_names"); !s) return fail(s.error());
  if (luciNames) cfg.luciHostNames = std::move(*luciNames);
  // An absent object skips its helper, and the defaults of the nested struct stand.
  if (const Json* x = jsonf::member(j, "xray")) {
    if (auto s = decodeXray(*x, cfg.xray); !s) return fail(s.error());
  }
  if (const Json* c = jsonf::member(j, "clash")) {
    if (auto s = decodeClash(*c, cfg.clash); !s) return fail(s.error());
  }
  if (const Json* d = jsonf::member(j, "downloads")) {
    if (auto s = decodeDownloads(*d, cfg.downloads); !s) return fail(s.error());
  }
  if (const Json* f = jsonf::member(j, "free_subscription")) {
    if (auto s = decodeFreeSubscription(*f, cfg.freeSubscription); !s) return fail(s.error());
  }
  if (const Json* h = jsonf::member(j, "self_hosted")) {
    if (auto s = decodeSelfHosted(*h, cfg.selfHosted); !s) return fail(s.error());
  }
  // Has to come after all the decoding, or a later read could put an unusable port back. A
  // replaced port is part of the result, so a later save writes the replacement to the file.
  refuseUnusablePorts(cfg);
  return cfg;
}

Result<Config> LoadConfig(const std::string& path) {
  // Read at start: what a save cut short by a kill left beside it goes now.
  sweepStaleTempFiles(path);
  // A read error goes back to the caller; the defaults are not put in place of a file that could
  // not be read.
  auto text = readFile(path);
  if (!text) return fail(text.error());
  return ParseConfig(*text);
}

// ordered_json keeps keys in the order of insertion, so the order of the statements here is the
// order in the file.
std::string EncodeConfig(const Config& cfg) {
  nlohmann::ordered_json j;
  j["center_url"] = cfg.centerURL;
  j["version"] = cfg.version;
  j["api_port"] = cfg.apiPort;
  j["proxy_engine"] = cfg.proxyEngine;
  // Left out while false, which is also what ParseConfig assumes for a missing key, so nothing is
  // lost on the way through the file.
  if (cfg.proxyEnginePinned) j["proxy_engine_pinned"] = true;
  if (!cfg.mobileDefaultPasswordHash.empty()) j["mobile_default_password_hash"] = cfg.mobileDefaultPasswordHash;
  if (!cfg.luciHostNames.empty()) j["luci_host_names"] = cfg.luciHostNames;
  j["xray"] = nlohmann::ordered_json{{"tproxy_port", cfg.xray.tproxyPort},
                                     {"dns_port", cfg.xray.dnsPort},
                                     {"config_path", cfg.xray.configPath},
                                     {"bin_path", cfg.xray.binPath}};
  // Built as a separate object so that cn_dns_ecs can be added before it moves into j.
  nlohmann::ordered_json c{{"tproxy_port", cfg.clash.tproxyPort}, {"dns_port", cfg.clash.dnsPort},
                           {"config_path", cfg.clash.configPath}, {"bin_path", cfg.clash.binPath},
                           {"mixed_port", cfg.clash.mixedPort},   {"external_controller", cfg.clash.externalController},
                           {"secret", cfg.clash.secret}};
  if (!cfg.clash.cnDnsEcs.empty()) c["cn_dns_ecs"] = cfg.clash.cnDnsEcs;
  j["clash"] = std::move(c);
  // Written only when set, so the built-in mirrors can change with the
  // service.
  if (!cfg.downloads.empty()) {
    nlohmann::ordered_json d = nlohmann::ordered_json::object();
    if (!cfg.downloads.caFile.empty()) d["ca_file"] = cfg.downloads.caFile;
    // Tests whether the list was given, not whether it has entries: an empty list must be written
    // as [], because leaving the key out would bring the built-in mirrors back at the next load.
    if (cfg.downloads.geoipMirrors) d["geoip_mirrors"] = *cfg.downloads.geoipMirrors;
    if (cfg.downloads.geositeMirrors) d["geosite_mirrors"] = *cfg.downloads.geositeMirrors;
    if (!cfg.downloads.xrayReleaseUrl.empty()) d["xray_release_url"] = cfg.downloads.xrayReleaseUrl;
    if (!cfg.downloads.mihomoReleaseUrl.empty()) d["mihomo_release_url"] = cfg.downloads.mihomoReleaseUrl;
    j["downloads"] = std::move(d);
  }
  if (!cfg.freeSubscription.empty()) {
    nlohmann::ordered_json f = nlohmann::ordered_json::object();
    if (!cfg.freeSubscription.keyId.empty()) f["key_id"] = cfg.freeSubscription.keyId;
    if (!cfg.freeSubscription.keyFile.empty()) f["key_file"] = cfg.freeSubscription.keyFile;
    j["free_subscription"] = std::move(f);
  }
  if (!cfg.selfHosted.empty()) {
    nlohmann::ordered_json h = nlohmann::ordered_json::object();
    if (!cfg.selfHosted.installScriptUrl.empty()) h["install_script_url"] = cfg.selfHosted.installScriptUrl;
    if (!cfg.selfHosted.installScriptSha256.empty()) h["install_script_sha256"] = cfg.selfHosted.installScriptSha256;
    j["self_hosted"] = std::move(h);
  }
  return jsonf::dump(j, 2);
}

Status SaveConfig(const Config& cfg, const std::string& path) {
  // The directory comes first, since the write needs it to exist; if it cannot be made, nothing is
  // written.
  if (auto s = makeDirs(dirName(path), 0755); !s) return s;
  // Mode 0600 because the text holds the Clash secret and may hold the mobile password's hash.
  return writeFileAtomic(path, EncodeConfig(cfg), 0600);
}

}  // namespace korb
