// The Xray upgrade end to end on a sandbox router: the engine (the stand-in
// over Debian's v2ray) is upgraded from a loopback HTTPS release page, and
// the next start runs the new build.
#include <gtest/gtest.h>

#include <fstream>

#include "provisioning/binary_arch.h"
#include "support/captured_log.h"
#include "support/release_server.h"
#include "support/test_ca.h"
#include "xray/xray_manager.h"
#include "xray_test_env.h"

namespace korb {
namespace {

using testing::CapturedLog;

std::string joinedLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

pid_t lastStartedPid(const CapturedLog& log) {
  auto lines = log.matching("已启动并完成配置加载, PID=");
  if (lines.empty()) return -1;
  return std::atoi(lines.back().substr(lines.back().rfind('=') + 1).c_str());
}

std::string environEntry(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/environ");
  for (std::string entry; std::getline(f, entry, '\0');) {
    if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
  }
  return "";
}

struct DelegateEnv {
  DelegateEnv() {
    ::setenv("TANDU_RELEASE_ENGINE_DELEGATE", testing::sourcePath("tests/engines/xray-standin.sh").c_str(), 1);
  }
  ~DelegateEnv() { ::unsetenv("TANDU_RELEASE_ENGINE_DELEGATE"); }
};

TEST(ProvisionEngineUpgrade, TheRestartAfterAnUpgradeRunsTheNewBuild) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  testing::XrayRouter router;
  DelegateEnv delegate;
  testing::ReleaseServer server;
  server.latestXray("v26.3.27");
  server.xrayAsset("v26.3.27", "Xray-" + xrayAssetArch(testing::releaseMachine()) + ".zip",
                   testing::zipArchive("xray", testing::releaseEngine("26.3.27")));
  DownloadSettings downloads;
  downloads.caFile = testing::testCA().caFile();
  downloads.xrayReleases = server.xrayReleases();
  XrayManager xray(&router.cfg, XrayEngineDeps::forEnv(router.root.env(), nullptr, downloads));
  CapturedLog log;
  DeviceGroup all;
  all.id = 1;
  all.name = "所有设备";
  all.enabled = true;
  all.allDevices = true;

  auto started = xray.StartWithRetry({}, nullptr, {all}, {}, {}, testing::startContext());
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ(xray.Version(), "26.1.23");
  pid_t before = lastStartedPid(log);
  EXPECT_EQ(environEntry(before, "TANDU_RELEASE_ENGINE_VERSION"), "");

  // A running engine carries the download through its own proxy; this one
  // has no node and so no way out, so the upgrade runs between two starts.
  xray.Stop();
  auto st = xray.Upgrade(nullptr);
  ASSERT_TRUE(st.has_value()) << st.error().message() << "\n"
                              << joinedLines(log.matching("[下载]")) << joinedLines(log.matching("[Xray升级]"));
  EXPECT_EQ(xray.Version(), "26.3.27");

  started = xray.StartWithRetry({}, nullptr, {all}, {}, {}, testing::startContext());
  ASSERT_TRUE(started.has_value()) << started.error().message();
  pid_t after = lastStartedPid(log);
  ASSERT_NE(after, before);
  EXPECT_EQ(environEntry(after, "TANDU_RELEASE_ENGINE_VERSION"), "26.3.27");
  EXPECT_TRUE(log.contains("[Xray] 版本 v26.3.27 ✓"));
  xray.Stop();
}

}  // namespace
}  // namespace korb
