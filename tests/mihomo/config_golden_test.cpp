// The whole mihomo.yaml of each scenario against its golden file, and every
// golden file through the published schema and the reference check. Set
// TANDU_UPDATE_GOLDEN=1 to rewrite the files after a deliberate change,
// then read the diff.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/files.h"
#include "base/strf.h"
#include "core/system/port_probe.h"
#include "mihomo/config_scenarios.h"
#include "mihomo/generate_config.h"
#include "support/captured_log.h"
#include "support/golden_file.h"
#include "support/mihomo_check.h"
#include "support/test_support.h"

namespace korb {
namespace {

using testing::CapturedLog;
using testing::MihomoScenario;
using testing::TempRoot;

// The golden files hold this DNS port; the test runs on a port that is free
// right now, since 5353 may well be taken (mDNS).
constexpr int kGoldenDNSPort = 5353;

std::string goldenPath(const std::string& name) {
  return std::string(TANDU_SOURCE_DIR) + "/tests/fixtures/mihomo/" + name + ".yaml";
}

int freeDNSPort() {
  for (int port = 20053; port < 60000; port += 97) {
    if (mihomo::isPortAvailable(port)) return port;
  }
  return 0;
}

struct Generated {
  std::string text;
  mode_t mode = 0;
};

Generated generate(const TempRoot& root, const MihomoScenario& s, SharedConfig& cfg) {
  auto st = mihomo::GenerateConfig(*root.env(), cfg, s.inputs(), nullptr);
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  const std::string path = root.at("/etc/tandu-proxy/mihomo.yaml");
  struct stat info {};
  ::stat(path.c_str(), &info);
  return {root.read("/etc/tandu-proxy/mihomo.yaml"), info.st_mode & 07777};
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

TEST(MihomoConfigGolden, Scenarios) {
  const int port = freeDNSPort();
  ASSERT_NE(port, 0);
  for (const auto& s : testing::mihomoScenarios()) {
    SCOPED_TRACE(s.name);
    TempRoot root;
    root.write("/tmp/resolv.conf.auto", "nameserver 127.0.0.1\nnameserver 192.168.100.1\n");
    root.write("/tmp/tandu-proxy/geodata/geoip.dat", "geoip");
    root.write("/tmp/tandu-proxy/geodata/geosite.dat", "geosite");
    // An earlier file readable by everyone: the new one holds secrets.
    root.write("/etc/tandu-proxy/mihomo.yaml", "old", 0644);
    CapturedLog log;
    SharedConfig cfg;
    cfg.update([&](Config& w) {
      w.proxyEngine = "clash";
      w.clash.dnsPort = port;
      w.clash.cnDnsEcs = s.cnDnsEcs;
    });
    auto got = generate(root, s, cfg);
    ASSERT_FALSE(got.text.empty());
    EXPECT_EQ(got.mode, 0600u);
    for (const auto& line : s.expectedLogs) EXPECT_TRUE(log.contains(line)) << line;

    // Same input, same bytes.
    SharedConfig again(*cfg.get());
    EXPECT_EQ(generate(root, s, again).text, got.text);

    std::string text = got.text;
    // The probe may have moved off a port taken in the meantime.
    replaceAll(text, strf("\"0.0.0.0:%d\"", cfg.get()->clash.dnsPort), strf("\"0.0.0.0:%d\"", kGoldenDNSPort));
    testing::expectGoldenFile(goldenPath(s.name), text);
  }
}

// The engine refuses a file the schema rejects or that names a proxy it
// does not define; every golden file passes both checks.
TEST(MihomoConfigGolden, FilesPassTheSchemaAndTheReferenceCheck) {
  std::vector<std::string> names, texts;
  for (const auto& s : testing::mihomoScenarios()) {
    auto text = readFile(goldenPath(s.name));
    ASSERT_TRUE(text) << text.error().message();
    names.push_back(s.name);
    texts.push_back(*text);
  }
  auto problems = testing::mihomoDocumentProblems(texts);
  ASSERT_TRUE(problems) << problems.error().message();
  for (size_t i = 0; i < names.size(); ++i) {
    std::string all;
    for (const auto& p : (*problems)[i]) all += p + "\n";
    EXPECT_TRUE((*problems)[i].empty()) << names[i] << ":\n" << all;
  }
}

}  // namespace
}  // namespace korb
