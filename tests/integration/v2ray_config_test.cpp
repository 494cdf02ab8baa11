// Every generated xray.json must load in a real engine. Debian's v2ray 4.34
// reads the Xray document format with these gaps, which this test works
// around and therefore cannot check:
// - "quic" in sniffing destOverride is refused: it is stripped first, so
//   the QUIC sniffing of the transparent inbounds is not checked;
// - hysteria2 outbounds are unknown: such an outbound is replaced by a
//   freedom outbound under the same tag, so the references to it (rules,
//   chain hops) are still checked but the hysteria2 outbound itself is not;
// - keys it does not know are ignored (observatory, balancer strategies,
//   "nonIPQuery", "xudpConcurrency", "routeOnly", sockopt "domainStrategy",
//   the DNS "queryStrategy"/"finalQuery"/"skipFallback"): their values are
//   checked by the golden files only.
// Geo categories are checked for real: the test writes geoip.dat and
// geosite.dat holding exactly the categories the document names, and v2ray
// refuses a rule naming a missing one. It also refuses a rule naming a
// balancer the document does not define.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/command.h"
#include "base/files.h"
#include "support/test_support.h"
#include "xray/xray_config.h"
#include "xray/xray_config_scenarios.h"

namespace korb {
namespace {

using nlohmann::json;
using testing::TempDir;
using testing::TempRoot;

using testing::kV2Ray;

// Protocol buffers, the little of them geodata files need.
std::string varint(uint64_t v) {
  std::string out;
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    out.push_back(static_cast<char>(v ? b | 0x80 : b));
  } while (v);
  return out;
}

std::string lengthDelimited(int field, const std::string& bytes) {
  return varint(static_cast<uint64_t>(field) << 3 | 2) + varint(bytes.size()) + bytes;
}

std::string varintField(int field, uint64_t v) { return varint(static_cast<uint64_t>(field) << 3) + varint(v); }

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// GeoSiteList{entry: GeoSite{country_code, domain: Domain{type: Domain, value}}}
std::string geositeList(const std::set<std::string>& categories) {
  std::string out;
  for (const auto& c : categories) {
    std::string domain = varintField(1, 2) + lengthDelimited(2, "site-" + std::to_string(out.size()) + ".invalid");
    out += lengthDelimited(1, lengthDelimited(1, upper(c)) + lengthDelimited(2, domain));
  }
  return out;
}

// GeoIPList{entry: GeoIP{country_code, cidr: CIDR{ip, prefix}}}; addresses
// from the benchmarking range so no category catches loopback.
std::string geoipList(const std::set<std::string>& categories) {
  std::string out;
  int i = 0;
  for (const auto& c : categories) {
    std::string ip = {static_cast<char>(198), static_cast<char>(18), static_cast<char>(i++), 0};
    std::string cidr = lengthDelimited(1, ip) + varintField(2, 24);
    out += lengthDelimited(1, lengthDelimited(1, upper(c)) + lengthDelimited(2, cidr));
  }
  return out;
}

void collectCategories(const json& v, std::set<std::string>& sites, std::set<std::string>& ips) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.starts_with("geosite:")) sites.insert(s.substr(8));
    if (s.starts_with("geoip:")) ips.insert(s.substr(6));
  } else if (v.is_structured()) {
    for (const auto& e : v) collectCategories(e, sites, ips);
  }
}

// What v2ray 4.34 refuses, taken out as the file comment says.
void stripForV2Ray(json& doc) {
  for (auto& in : doc["inbounds"]) {
    if (!in.contains("sniffing")) continue;
    json kept = json::array();
    for (const auto& p : in["sniffing"]["destOverride"]) {
      if (p != "quic") kept.push_back(p);
    }
    in["sniffing"]["destOverride"] = kept;
  }
  for (auto& out : doc["outbounds"]) {
    if (out["protocol"] == "hysteria") out = {{"tag", out["tag"]}, {"protocol", "freedom"}};
  }
}

TEST(V2RayConfig, GeneratedDocumentsLoad) {
  if (!std::filesystem::exists(kV2Ray)) GTEST_SKIP() << kV2Ray << " is missing (apt-get install v2ray); not checked";
  for (const auto& s : testing::xrayScenarios()) {
    SCOPED_TRACE(s.name);
    TempRoot root;
    if (!s.resolvConfAuto.empty()) root.write("/tmp/resolv.conf.auto", s.resolvConfAuto);
    SharedConfig cfg;
    ASSERT_TRUE(GenerateConfig(*root.env(), cfg, s.inputs()));
    auto text = readFile(root.at("/etc/tandu-proxy/xray.json"));
    ASSERT_TRUE(text);
    json doc = json::parse(*text);
    stripForV2Ray(doc);

    TempDir assets;
    std::set<std::string> sites, ips;
    collectCategories(doc, sites, ips);
    ASSERT_TRUE(writeFile(assets.file("geosite.dat"), geositeList(sites), 0644));
    ASSERT_TRUE(writeFile(assets.file("geoip.dat"), geoipList(ips), 0644));
    ASSERT_TRUE(writeFile(assets.file("config.json"), doc.dump(2), 0600));

    auto env = currentEnvironment();
    env.push_back("V2RAY_LOCATION_ASSET=" + assets.path());
    auto res = SystemCommandRunner().run({.argv = {kV2Ray, "-test", "-config", assets.file("config.json")},
                                          .env = env,
                                          .timeout = std::chrono::seconds(30)});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_TRUE(res->ok()) << res->combined();
    EXPECT_NE(res->out.find("Configuration OK."), std::string::npos) << res->combined();
  }
}

// The check above would let a broken document through if v2ray accepted
// anything: a rule naming a category the geodata lacks, or a balancer the
// document lacks, must be refused.
TEST(V2RayConfig, RefusesWhatTheCheckReliesOn) {
  if (!std::filesystem::exists(kV2Ray)) GTEST_SKIP() << kV2Ray << " is missing (apt-get install v2ray); not checked";
  TempDir assets;
  ASSERT_TRUE(writeFile(assets.file("geosite.dat"), geositeList({"cn"}), 0644));
  ASSERT_TRUE(writeFile(assets.file("geoip.dat"), geoipList({"cn"}), 0644));
  const json base = {{"inbounds", {{{"tag", "in"}, {"listen", "127.0.0.1"}, {"port", 10998}, {"protocol", "socks"}}}},
                     {"outbounds", {{{"tag", "direct"}, {"protocol", "freedom"}}}}};
  struct Case {
    const char* name;
    json rule;
    bool ok;
  };
  const Case cases[] = {
      {"known category", {{"type", "field"}, {"domain", {"geosite:cn"}}, {"outboundTag", "direct"}}, true},
      {"missing category", {{"type", "field"}, {"domain", {"geosite:private"}}, {"outboundTag", "direct"}}, false},
      {"missing balancer", {{"type", "field"}, {"network", "tcp"}, {"balancerTag", "group-9"}}, false},
  };
  for (const auto& c : cases) {
    json doc = base;
    doc["routing"] = {{"rules", {c.rule}}};
    ASSERT_TRUE(writeFile(assets.file("config.json"), doc.dump(), 0600));
    auto env = currentEnvironment();
    env.push_back("V2RAY_LOCATION_ASSET=" + assets.path());
    auto res = SystemCommandRunner().run({.argv = {kV2Ray, "-test", "-config", assets.file("config.json")},
                                          .env = env,
                                          .timeout = std::chrono::seconds(30)});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->ok(), c.ok) << c.name << ": " << res->combined();
  }
}

}  // namespace
}  // namespace korb
