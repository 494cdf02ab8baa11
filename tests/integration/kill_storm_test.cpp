// The real service killed (SIGKILL) again and again while requests make it
// write every file it keeps: each file is whole after every kill, and after
// a clean start and stop no temp file of any of them is left, however many
// kills came in the middle of a write.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "base/files.h"
#include "integration/service_harness.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::ServiceHarness;

// The files the service writes whole, as the storm reaches them through the
// API (the engines' files only as a kill at an engine start leaves them:
// no engine starts here).
const char* const kKeptFiles[] = {
    "/etc/tandu-proxy/data.json", "/etc/tandu-proxy/config.json", "/etc/tandu-proxy/network-sharing.json",
    "/etc/tandu-proxy/xray.json", "/etc/tandu-proxy/mihomo.yaml", "/etc/tandu-device-id",
};

bool isTempName(const std::string& name) {
  const auto at = name.rfind(".tmp-");
  return at != std::string::npos && name.size() - at == 5 + 16;
}

std::vector<std::string> tempFilesUnder(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (isTempName(it->path().filename().string())) out.push_back(it->path().string());
  }
  return out;
}

// Each JSON file the service keeps, when there, is one whole document.
void expectWholeFiles(const testing::TempRoot& root, const std::string& when) {
  for (const char* file :
       {"/etc/tandu-proxy/data.json", "/etc/tandu-proxy/config.json", "/etc/tandu-proxy/network-sharing.json"}) {
    auto text = readFile(root.at(file));
    if (!text) continue;
    EXPECT_FALSE(nlohmann::json::parse(*text, nullptr, false).is_discarded()) << file << " " << when << ":\n" << *text;
  }
}

TEST(KillStorm, FilesStayWholeAndNoTempFileOutlivesACleanStart) {
  testing::ServiceOptions o;
  // Both engines count as installed, so a switch rewrites config.json.
  o.xrayEngine = "tests/engines/xray-scripted.sh";
  o.mihomoInstalled = true;
  o.start = false;
  ServiceHarness svc(o);
  if (!svc.ns().ok()) GTEST_SKIP() << svc.problem();
  const testing::TempRoot& root = svc.root();

  // Writers of data.json (the group's name), network-sharing.json (the LAN
  // setting) and config.json (the engine), as fast as the service answers.
  std::atomic<bool> storming{false};
  std::atomic<int> writes{0};
  auto writer = [&](int kind) {
    for (int i = 0; storming.load(); ++i) {
      switch (kind) {
        case 0:
          svc.call("PUT", "/api/groups",
                   nlohmann::json{{"id", 1},
                                  {"name", "组 " + std::to_string(i)},
                                  {"enabled", true},
                                  {"all_devices", true},
                                  {"policy_id", 1}}
                       .dump());
          break;
        case 1:
          svc.call(
              "PUT", "/api/network-sharing",
              nlohmann::json{{"enabled", false}, {"allow_lan", i % 2 == 0}, {"lan_networks", "192.168.7.0/24"}}.dump());
          break;
        default:
          svc.call("POST", "/api/engine/switch", nlohmann::json{{"engine", i % 2 ? "xray" : "clash"}}.dump());
      }
      ++writes;
    }
  };

  size_t leftByKills = 0;
  std::mt19937 rng(4242);
  std::uniform_int_distribution<int> delayMs(20, 400);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    svc.launch();
    ASSERT_TRUE(svc.waitReady()) << svc.problem();
    if (round == 0) {
      // Every kind of write is there to be cut short.
      for (const char* file : {"data.json", "config.json"}) {
        EXPECT_TRUE(fileExists(root.at(std::string("/etc/tandu-proxy/") + file))) << file;
      }
      EXPECT_EQ(svc.call("PUT", "/api/network-sharing", R"({"enabled":false,"allow_lan":false})").status, 200);
      EXPECT_EQ(svc.call("POST", "/api/engine/switch", R"({"engine":"clash"})").status, 200) << svc.log();
      const auto cfg = nlohmann::json::parse(root.read("/etc/tandu-proxy/config.json"), nullptr, false);
      EXPECT_EQ(cfg.value("proxy_engine", ""), "clash") << cfg.dump();
    }
    storming = true;
    std::vector<std::thread> writers;
    for (int kind = 0; kind < 3; ++kind) writers.emplace_back(writer, kind);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(rng)));
    svc.process().signal(SIGKILL);
    ASSERT_TRUE(svc.process().wait(10s));
    storming = false;
    for (auto& w : writers) w.join();
    expectWholeFiles(root, "after a kill");
    leftByKills += tempFilesUnder(root.path()).size();
  }
  std::printf("%d writes asked for, %zu temp files found after the kills\n", writes.load(), leftByKills);

  // One of each file as a kill in the middle of its write leaves it, in
  // case the storm happened to miss that file's writes.
  for (const char* file : kKeptFiles) root.write(std::string(file) + ".tmp-00c0ffee00c0ffee", "cut short", 0600);

  svc.launch();
  ASSERT_TRUE(svc.waitReady()) << svc.problem();
  svc.process().signal(SIGTERM);
  ASSERT_TRUE(svc.process().wait(15s));
  EXPECT_EQ(tempFilesUnder(root.path()), std::vector<std::string>{});
  expectWholeFiles(root, "after a clean start");
  for (const char* file :
       {"/etc/tandu-proxy/data.json", "/etc/tandu-proxy/config.json", "/etc/tandu-proxy/network-sharing.json"}) {
    EXPECT_TRUE(fileExists(root.at(file))) << file;
  }
}

}  // namespace
}  // namespace korb
