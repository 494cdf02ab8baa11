// The whole xray.json of each scenario against its golden file. Set
// TANDU_UPDATE_GOLDEN=1 to rewrite the files after a deliberate change, then
// read the diff.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "base/files.h"
#include "support/golden_file.h"
#include "support/test_support.h"
#include "xray/xray_config.h"
#include "xray/xray_config_scenarios.h"
#include "xray/xray_log_capture.h"

namespace korb {
namespace {

using nlohmann::json;
using testing::TempRoot;
using testing::XrayLogCapture;
using testing::XrayScenario;

// The golden files hold this DNS port; the test runs on a port the system
// just handed out, since 5353 may well be taken (mDNS).
constexpr int kGoldenDNSPort = 5353;

int freeUDPPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string goldenPath(const std::string& name) {
  return std::string(TANDU_SOURCE_DIR) + "/tests/fixtures/xray/" + name + ".json";
}

struct Generated {
  std::string text;
  mode_t mode = 0;
};

Generated generate(const Env& env, const XrayScenario& s, SharedConfig& cfg) {
  auto st = GenerateConfig(env, cfg, s.inputs());
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  const std::string path = env.fixed("/etc/tandu-proxy/xray.json");
  struct stat info {};
  ::stat(path.c_str(), &info);
  auto text = readFile(path);
  return {text.value_or(""), info.st_mode & 07777};
}

// Every rule has one target and names a balancer or an outbound the document
// defines: the engine sends traffic for a missing one out through its first
// outbound.
void expectTargetsDefined(const json& doc, const std::string& name) {
  std::set<std::string> balancers, outbounds = {"api"};
  for (const auto& b : doc["routing"].value("balancers", json::array())) balancers.insert(b["tag"]);
  for (const auto& o : doc["outbounds"]) outbounds.insert(o["tag"]);
  for (const auto& r : doc["routing"]["rules"]) {
    EXPECT_EQ(r.contains("balancerTag") + r.contains("outboundTag"), 1) << name << ": " << r.dump();
    if (r.contains("balancerTag")) {
      EXPECT_TRUE(balancers.contains(r["balancerTag"])) << name << ": " << r.dump();
    } else {
      EXPECT_TRUE(outbounds.contains(r["outboundTag"])) << name << ": " << r.dump();
    }
  }
  for (const auto& o : doc["outbounds"]) {
    if (o.contains("proxySettings")) {
      EXPECT_TRUE(outbounds.contains(o["proxySettings"]["tag"])) << name << ": " << o.dump();
    }
  }
}

TEST(XrayConfigGolden, Scenarios) {
  for (const auto& s : testing::xrayScenarios()) {
    SCOPED_TRACE(s.name);
    TempRoot root;
    if (!s.resolvConfAuto.empty()) root.write("/tmp/resolv.conf.auto", s.resolvConfAuto);
    XrayLogCapture log;
    SharedConfig cfg;
    const int port = freeUDPPort();
    cfg.update([&](Config& w) { w.xray.dnsPort = port; });
    auto got = generate(*root.env(), s, cfg);
    ASSERT_FALSE(got.text.empty());
    EXPECT_EQ(got.mode, 0600u);

    json doc = json::parse(got.text);
    // Keys sorted, two-space indent, no newline at the end: exactly what a
    // sorted-key JSON writer gives.
    EXPECT_EQ(got.text, doc.dump(2));
    expectTargetsDefined(doc, s.name);
    for (auto& inbound : doc["inbounds"]) {
      if (inbound["tag"] == "dns-in") {
        EXPECT_EQ(inbound["port"], port);
        inbound["port"] = kGoldenDNSPort;
      }
    }
    const std::string text = doc.dump(2) + "\n";
    for (const auto& line : s.expectedLogs) EXPECT_TRUE(log.contains(line)) << line;

    testing::expectGoldenFile(goldenPath(s.name), text);
  }
}

}  // namespace
}  // namespace korb
