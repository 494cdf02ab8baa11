#include "mihomo/generate_config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/strf.h"
#include "core/policy/builtin_policies.h"
#include "support/captured_log.h"
#include "support/scenario_records.h"
#include "support/test_support.h"

namespace korb::mihomo {
namespace {

namespace fs = std::filesystem;
using namespace testing::scenario_parts;

// A socket that holds a port until it goes out of scope.
class HeldPort {
 public:
  HeldPort(int type, uint32_t address, int port) : fd_(::socket(AF_INET, type, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (type != SOCK_STREAM || ::listen(fd_, 1) == 0);
  }
  ~HeldPort() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// A port free for the DNS server, with the next one free as well.
int freePortPair() {
  for (int port = 31053; port < 60000; port += 113) {
    if (isPortAvailable(port) && isPortAvailable(port + 1)) return port;
  }
  return 0;
}

TEST(MihomoGenerate, DNSPortMovesOffATakenPort) {
  struct Case {
    const char* name;
    int type;
    uint32_t address;
  } cases[] = {
      {"TCP on loopback", SOCK_STREAM, INADDR_LOOPBACK},
      // The router's mDNS daemon holds 5353 over UDP only.
      {"UDP on every address", SOCK_DGRAM, INADDR_ANY},
  };
  for (const auto& c : cases) {
    const int port = freePortPair();
    ASSERT_NE(port, 0);
    HeldPort held(c.type, c.address, port);
    ASSERT_TRUE(held.ok()) << c.name;
    testing::CapturedLog log;
    SharedConfig cfg;
    cfg.update([&](Config& w) { w.clash.dnsPort = port; });
    resolveDNSPort(cfg);
    EXPECT_EQ(cfg.get()->clash.dnsPort, port + 1) << c.name;
    EXPECT_TRUE(log.contains(strf("[Mihomo] DNS 端口 %d 被占用，切换到 %d", port, port + 1))) << c.name;
    // The next start probes from the port it moved to.
    resolveDNSPort(cfg);
    EXPECT_EQ(cfg.get()->clash.dnsPort, port + 1) << c.name;
    EXPECT_EQ(log.matching("被占用").size(), 1u) << c.name;
  }

  // All ten taken: the port stays, and nothing is logged.
  testing::CapturedLog log;
  SharedConfig cfg;
  cfg.update([](Config& w) { w.clash.dnsPort = 65530; });
  std::vector<std::unique_ptr<HeldPort>> held;
  for (int p = 65530; p <= 65535; ++p) held.push_back(std::make_unique<HeldPort>(SOCK_DGRAM, INADDR_ANY, p));
  if (std::all_of(held.begin(), held.end(), [](auto& h) { return h->ok(); })) {
    resolveDNSPort(cfg);  // 65536 and above are never free
    EXPECT_EQ(cfg.get()->clash.dnsPort, 65530);
    EXPECT_FALSE(log.contains("被占用"));
  }
}

struct Inputs {
  std::vector<ProxyNode> nodes = {node(1, kVMess, true)};
  Policy global = *BuiltInPolicy(1);
  std::vector<DeviceGroup> groups;
  PolicyMap policies;
  std::vector<NodeGroup> nodeGroups;
  std::optional<HttpProxy> httpProxy;
  MihomoInputs in() const { return {nodes, &global, groups, policies, nodeGroups, httpProxy}; }
};

Config freeConfig() {
  Config cfg;
  cfg.clash.dnsPort = freePortPair();
  return cfg;
}

TEST(MihomoGenerate, WriteFailures) {
  testing::TempRoot root;
  Inputs inputs;
  SharedConfig cfg(freeConfig());
  root.write("/etc/tandu-proxy", "a file where the directory belongs");
  auto st = GenerateConfig(*root.env(), cfg, inputs.in(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + root.at("/etc/tandu-proxy") + ": not a directory");

  cfg.update([](Config& w) { w.clash.configPath = "/etc/mihomo.d/mihomo.yaml"; });
  fs::create_directories(root.at("/etc/mihomo.d/mihomo.yaml"));
  st = GenerateConfig(*root.env(), cfg, inputs.in(), nullptr);
  ASSERT_FALSE(st);
  // The file is written beside the old one and renamed over it; what was
  // written is removed again.
  EXPECT_TRUE(st.error().message().starts_with("写入 mihomo 配置失败: rename ")) << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with(" " + root.at("/etc/mihomo.d/mihomo.yaml") + ": is a directory"))
      << st.error().message();
  EXPECT_EQ(std::distance(fs::directory_iterator(root.at("/etc/mihomo.d")), fs::directory_iterator()), 1);
}

TEST(MihomoGenerate, GeoDataLinks) {
  testing::TempRoot root;
  const std::string dir = root.at("/tmp/tandu-proxy/geodata");
  root.write("/tmp/tandu-proxy/geodata/geoip.dat", "ip");
  root.write("/tmp/tandu-proxy/geodata/geosite.dat", "site");
  root.write("/tmp/tandu-proxy/geodata/GeoIP.dat", "an old copy");
  int ensured = 0;
  ASSERT_TRUE(prepareMihomoGeoData(*root.env(), [&] {
    ++ensured;
    return Status{};
  }));
  EXPECT_EQ(ensured, 1);
  for (auto [upper, lower] : {std::pair{"GeoIP.dat", "geoip.dat"}, std::pair{"GeoSite.dat", "geosite.dat"}}) {
    EXPECT_TRUE(fs::is_symlink(dir + "/" + upper)) << upper;
    EXPECT_EQ(fs::read_symlink(dir + "/" + upper), dir + "/" + lower) << upper;
  }
  EXPECT_EQ(root.read("/tmp/tandu-proxy/geodata/GeoIP.dat"), "ip");

  // The provisioning error comes back unchanged and nothing is linked.
  auto st = prepareMihomoGeoData(*root.env(), [] { return Status(fail("[GeoData] geoip.dat 不存在且下载失败")); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "[GeoData] geoip.dat 不存在且下载失败");

  fs::remove(dir + "/geosite.dat");
  st = prepareMihomoGeoData(*root.env(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "准备 Mihomo GeoData GeoSite.dat 失败: stat " + dir + "/geosite.dat: no such file or directory");

  // GenerateConfig goes on without them (the engine downloads them), and
  // leaves the old working directory alone.
  root.write("/etc/tandu-proxy/cache.db", "old");
  testing::CapturedLog log;
  Inputs inputs;
  SharedConfig cfg(freeConfig());
  ASSERT_TRUE(GenerateConfig(*root.env(), cfg, inputs.in(), nullptr));
  EXPECT_TRUE(
      log.contains("[Mihomo] 准备 GeoData 失败，将依赖 geox-url 自动下载: 准备 Mihomo GeoData GeoSite.dat 失败"));
  EXPECT_TRUE(fs::exists(root.at("/etc/tandu-proxy/cache.db")));
}

TEST(MihomoGenerate, LegacyFilesCleanedUnlessTheGeoDataUsesThem) {
  testing::TempRoot root;
  const std::string geo = root.at("/tmp/tandu-proxy/geodata");
  for (const char* name :
       {"geoip.dat", "geosite.dat", "GeoIP.dat", "GeoSite.dat", "geoip.metadb", "cache.db", "mihomo.yaml"}) {
    root.write(std::string("/etc/tandu-proxy/") + name, "old");
  }
  // The geodata reuse kept the persistent geosite.dat and links to it.
  fs::create_directories(geo);
  fs::create_symlink(root.at("/etc/tandu-proxy/geosite.dat"), geo + "/geosite.dat");
  fs::create_symlink(geo + "/geosite.dat", geo + "/GeoSite.dat");

  testing::CapturedLog log;
  cleanupLegacyMihomoGeoData(*root.env(), "/etc/tandu-proxy/");
  for (const char* gone : {"geoip.dat", "GeoIP.dat", "GeoSite.dat", "geoip.metadb", "cache.db"}) {
    EXPECT_FALSE(fs::exists(root.at(std::string("/etc/tandu-proxy/") + gone))) << gone;
    EXPECT_TRUE(log.contains(std::string("[Mihomo] 已清理旧版工作目录文件: /etc/tandu-proxy/") + gone)) << gone;
  }
  EXPECT_TRUE(fs::exists(root.at("/etc/tandu-proxy/geosite.dat")));
  EXPECT_EQ(root.read("/tmp/tandu-proxy/geodata/GeoSite.dat"), "old");
  EXPECT_TRUE(fs::exists(root.at("/etc/tandu-proxy/mihomo.yaml")));

  // The geodata directory itself, however written, and no directory at all.
  root.write("/tmp/tandu-proxy/geodata/cache.db", "engine cache");
  for (const char* same :
       {"/tmp/tandu-proxy/geodata", "/tmp//tandu-proxy/./geodata/", "/tmp/x/../tandu-proxy/geodata", "", "."}) {
    cleanupLegacyMihomoGeoData(*root.env(), same);
    EXPECT_TRUE(fs::exists(geo + "/cache.db")) << same;
  }
}

}  // namespace
}  // namespace korb::mihomo
