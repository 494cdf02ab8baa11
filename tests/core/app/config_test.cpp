/*
 * Decodes small JSON documents into a Config and checks the fields that follow, then saves a
 * Config and reads it back. ParseConfig lays the given keys over the defaults, so a row states
 * only what it changes. A wrong type or broken syntax fails the whole decode, while a port number
 * that decodes but cannot be used gives way to its default. The save test rewrites one path in a
 * temporary directory as it sets more fields, so its steps build on each other.
 */
#include "core/app/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "base/files.h"
#include "support/captured_log.h"
#include "support/test_support.h"

namespace korb {
namespace {

TEST(Config, DecodesOverDefaults) {
  struct Case {
    const char* json;
    void (*check)(const Config&);
  } cases[] = {
      {R"({"api_port": 8080})",
       [](const Config& c) {
         EXPECT_EQ(c.apiPort, 8080);
         EXPECT_EQ(c.proxyEngine, "xray");
         EXPECT_EQ(c.xray.configPath, "/etc/tandu-proxy/xray.json");
       }},
      {R"({"xray": {"bin_path": "/opt/xray"}})",
       [](const Config& c) {
         EXPECT_EQ(c.xray.binPath, "/opt/xray");
         // Setting one key of a nested object leaves its siblings at their defaults: bin_path
         // changes, both ports do not.
         EXPECT_EQ(c.xray.tproxyPort, 12345);
         EXPECT_EQ(c.xray.dnsPort, 5353);
       }},
      {R"({"proxy_engine": "  MiHoMo ", "clash": {"dns_port": 6053}, "unknown": [1, 2]})",
       [](const Config& c) {
         // Engine names are trimmed and matched without regard to case, so "  MiHoMo " selects
         // clash. The unknown key beside it is ignored, not refused.
         EXPECT_EQ(c.ActiveEngine(), "clash");
         EXPECT_EQ(c.ActiveEngineName(), "Mihomo");
         EXPECT_EQ(c.ActiveDNSPort(), 6053);
         EXPECT_EQ(c.ActiveMixedPort(), 10810);
         EXPECT_EQ(c.ActiveConfigPath(), "/etc/tandu-proxy/mihomo.yaml");
       }},
      {R"({"proxy_engine": "v2fly", "clash": {"mixed_port": 7890}, "version": "0.9", "api_port": null})",
       [](const Config& c) {
         // An engine name that is not recognised falls back to xray, so the clash.mixed_port of
         // 7890 given here has no effect on the active port.
         EXPECT_EQ(c.ActiveEngine(), "xray");
         EXPECT_EQ(c.ActiveEngineName(), "Xray");
         EXPECT_EQ(c.ActiveMixedPort(), 10810);  // Xray's fixed local HTTP inbound
         // One above the default xray.tproxy_port of 12345.
         EXPECT_EQ(c.ActiveUDPProxyPort(), 12346);
         EXPECT_EQ(c.apiPort, 9080);
         EXPECT_EQ(c.version, "0.9");  // start-up overwrites it, not the decoder
       }},
      {R"({"downloads": {"ca_file": "/etc/ssl/mine.pem", "geoip_mirrors": ["https://m/geoip.dat"],
           "geosite_mirrors": []}})",
       [](const Config& c) {
         EXPECT_EQ(c.downloads.caFile, "/etc/ssl/mine.pem");
         EXPECT_EQ(c.downloads.geoipMirrors, std::vector<std::string>{"https://m/geoip.dat"});
         // Given but empty: no mirror at all, unlike a list left out.
         ASSERT_TRUE(c.downloads.geositeMirrors.has_value());
         EXPECT_TRUE(c.downloads.geositeMirrors->empty());
       }},
      {R"({"downloads": {"geosite_mirrors": null}})",
       [](const Config& c) {
         // null counts as left out, for a single list here just as for api_port above, so the
         // downloads object is still empty.
         EXPECT_TRUE(c.downloads.empty());
         EXPECT_FALSE(c.downloads.geositeMirrors.has_value());
       }},
      {R"({"free_subscription": {"key_file": "/etc/tandu-proxy/free.key"}})",
       [](const Config& c) {
         EXPECT_EQ(c.freeSubscription.keyFile, "/etc/tandu-proxy/free.key");
         EXPECT_EQ(c.freeSubscription.keyId, "");  // the built-in identifier
         // Only the file's name is a setting; the key stays in the file.
         EXPECT_EQ(ParseConfig(EncodeConfig(c))->freeSubscription.keyFile, "/etc/tandu-proxy/free.key");
         // An empty identifier is left out of the saved text rather than written as "".
         EXPECT_EQ(EncodeConfig(c).find("key_id"), std::string::npos);
       }},
  };
  for (const auto& c : cases) {
    auto cfg = ParseConfig(c.json);
    // The assertion ends the test at the first document that does not decode, because the check
    // below dereferences cfg. The error is read only on that failure, when cfg holds one.
    ASSERT_TRUE(cfg) << c.json << ": " << cfg.error().message();
    c.check(*cfg);
  }
}

// The upper limit depends on the port: api_port and the tproxy ports stop at 65534, the DNS and
// mixed ports at 65535. So 65535 is kept for xray.dns_port but replaced by 12345 for
// xray.tproxy_port. An api_port of 0 takes the default without a log line, whereas a
// clash.dns_port of 0 is logged.
TEST(Config, PortsTheServiceCannotUseFallBackToTheirDefaults) {
  struct Case {
    const char* json;
    std::function<int32_t(const Config&)> port;
    int32_t want;
    const char* logged;  // "" when nothing is logged
  } cases[] = {
      {R"({"api_port": 70000})", [](const Config& c) { return c.apiPort; }, 9080,
       "[Config] api_port=70000 不是可用端口 (1-65534)，使用默认值 9080"},
      // the phone page listens on the next port
      {R"({"api_port": 65535})", [](const Config& c) { return c.apiPort; }, 9080,
       "[Config] api_port=65535 不是可用端口 (1-65534)，使用默认值 9080"},
      {R"({"api_port": -1})", [](const Config& c) { return c.apiPort; }, 9080,
       "[Config] api_port=-1 不是可用端口 (1-65534)，使用默认值 9080"},
      {R"({"api_port": 0})", [](const Config& c) { return c.apiPort; }, 9080, ""},
      {R"({"api_port": 65534})", [](const Config& c) { return c.apiPort; }, 65534, ""},
      {R"({"xray": {"tproxy_port": 65535}})", [](const Config& c) { return c.xray.tproxyPort; }, 12345,
       "[Config] xray.tproxy_port=65535 不是可用端口 (1-65534)，使用默认值 12345"},
      {R"({"xray": {"dns_port": 65535}})", [](const Config& c) { return c.xray.dnsPort; }, 65535, ""},
      {R"({"clash": {"dns_port": 0}})", [](const Config& c) { return c.clash.dnsPort; }, 5353,
       "[Config] clash.dns_port=0 不是可用端口 (1-65535)，使用默认值 5353"},
      {R"({"clash": {"mixed_port": 100000}})", [](const Config& c) { return c.clash.mixedPort; }, 10810,
       "[Config] clash.mixed_port=100000 不是可用端口 (1-65535)，使用默认值 10810"},
      {R"({"clash": {"tproxy_port": -5}})", [](const Config& c) { return c.clash.tproxyPort; }, 12345,
       "[Config] clash.tproxy_port=-5 不是可用端口 (1-65534)，使用默认值 12345"},
  };
  for (const auto& c : cases) {
    // Made anew for each row and before the decode, so that the row's own message is captured and
    // one from an earlier row cannot satisfy the check.
    testing::CapturedLog log;
    auto cfg = ParseConfig(c.json);
    ASSERT_TRUE(cfg.has_value()) << c.json;
    EXPECT_EQ(c.port(*cfg), c.want) << c.json;
    if (*c.logged) {
      EXPECT_TRUE(log.contains(c.logged)) << c.json;
    } else {
      EXPECT_TRUE(log.matching("[Config]").empty()) << c.json;
    }
  }
}

TEST(Config, RejectsWrongTypesAndBadSyntax) {
  // These fail the decode instead of falling back. 4294967296 is 2^32 and does not fit a 32-bit
  // integer, unlike 70000 in the port test, which decodes and is then replaced. Text after the
  // closing brace, a top-level array and a list with one element of the wrong type are refused
  // too.
  for (const char* bad :
       {R"({"api_port": "8080"})", R"({"xray": {"dns_port": 1.5}})", R"({"api_port": 4294967296})",
        R"({"proxy_engine_pinned": "yes"})", R"({"a": 1} x)", R"({)", R"([])",
        R"({"downloads": {"geoip_mirrors": "https://m"}})", R"({"downloads": {"geoip_mirrors": [1]}})",
        R"({"downloads": []})", R"({"luci_host_names": "router.example"})", R"({"free_subscription": {"key_file": 1}})",
        R"({"free_subscription": "k"})"}) {
    EXPECT_FALSE(ParseConfig(bad)) << bad;
  }
  auto missing = LoadConfig("/nonexistent/config.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open /nonexistent/config.json: no such file or directory");
}

TEST(Config, SavesInKeyOrderWithOptionalKeysAndMode0600) {
  testing::TempDir d;
  std::string p = d.file("sub/config.json");
  Config cfg;
  ASSERT_TRUE(SaveConfig(cfg, p));
  // Compared as a whole, so key order, two-space indent and the missing final newline are all
  // fixed. Empty center_url and secret are written, while unset optional keys such as downloads
  // and luci_host_names do not appear.
  EXPECT_EQ(*readFile(p), R"({
  "center_url": "",
  "version": "1.0.475",
  "api_port": 9080,
  "proxy_engine": "xray",
  "xray": {
    "tproxy_port": 12345,
    "dns_port": 5353,
    "config_path": "/etc/tandu-proxy/xray.json",
    "bin_path": "/usr/bin/xray"
  },
  "clash": {
    "tproxy_port": 12345,
    "dns_port": 5353,
    "config_path": "/etc/tandu-proxy/mihomo.yaml",
    "bin_path": "/usr/bin/mihomo",
    "mixed_port": 10810,
    "external_controller": "127.0.0.1:10090",
    "secret": ""
  }
})");
  // Zeroed first, so a struct left untouched by a failing stat reads as mode 0 and the check below
  // fails.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits and keeps the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  cfg.proxyEnginePinned = true;
  cfg.clash.cnDnsEcs = "1.2.3.0/24";
  cfg.luciHostNames = {"router.home.example"};
  ASSERT_TRUE(SaveConfig(cfg, p));
  auto back = LoadConfig(p);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->proxyEnginePinned);
  EXPECT_EQ(back->clash.cnDnsEcs, "1.2.3.0/24");
  EXPECT_EQ(back->luciHostNames, std::vector<std::string>{"router.home.example"});

  // Download settings are written only as far as they are set.
  cfg.downloads.geositeMirrors.emplace();
  ASSERT_TRUE(SaveConfig(cfg, p));
  // The closing braces in the pattern show that geosite_mirrors is the only key in downloads and
  // that downloads comes last in the file.
  EXPECT_NE(readFile(p)->find("  \"downloads\": {\n    \"geosite_mirrors\": []\n  }\n}"), std::string::npos)
      << *readFile(p);
  back = LoadConfig(p);
  ASSERT_TRUE(back);
  // An optional equals a vector only when it holds one, so this also proves that the empty list
  // did not come back as unset.
  EXPECT_EQ(back->downloads.geositeMirrors, std::vector<std::string>{});
  EXPECT_FALSE(back->downloads.geoipMirrors.has_value());
}

}  // namespace
}  // namespace korb
