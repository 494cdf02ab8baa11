// The plugin's self-upgrade in the real service, laid out like a router: the
// service runs in a network namespace and a mount namespace of the test's
// own, with a small tmpfs on /tmp, stand-in opkg and init script that record
// their arguments, a center on loopback and an HTTPS package host whose
// certificate authority the service trusts through its download setting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/command.h"
#include "base/files.h"
#include "base/strf.h"
#include "service_harness.h"
#include "support/child_process.h"
#include "support/local_http.h"
#include "support/mirror_server.h"
#include "support/netns.h"
#include "support/test_support.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Mounts the tmpfs of the size given on $ROOT/tmp, leaves a process in the
// mount namespace to look into it from outside afterwards, then becomes the
// service.
const char* kLauncher = R"(
mount -t tmpfs -o "size=$1" tandu-test-tmp "$TANDU_ROOT/tmp" || exit 97
setsid sleep 120 </dev/null >/dev/null 2>&1 &
echo $! > "$TANDU_ROOT/keeper.pid"
exec "$2"
)";

testing::ServiceOptions upgradeRouter(const std::string& tmpSize) {
  testing::ServiceOptions o;
  o.prefix = {"unshare", "-m", "--propagation", "private", "sh", "-c", kLauncher, "sh", tmpSize};
  o.ownProcessGroup = true;
  o.start = false;
  o.prepare = [](const testing::TempRoot& root) {
    const std::string calls = root.at("/calls");
    root.write("/etc/tandu-proxy/ca.pem", *readFile(testing::testCA().caFile()));
    root.write("/etc/tandu-proxy/pkg_format", "ipk\n");
    root.write("/standin/opkg",
               "#!/bin/sh\necho \"opkg $*\" >> " + calls + "\ncat \"$3\" > " + root.at("/installed") + "\n", 0755);
    root.write("/etc/init.d/tandu-proxy", "#!/bin/sh\necho \"init $*\" >> " + calls + "\n", 0755);
  };
  return o;
}

class UpgradeService {
 public:
  explicit UpgradeService(const std::string& tmpSize) : svc_(upgradeRouter(tmpSize)) {
    if (!svc_.ns().ok()) return;
    // The center and the package host live in the service's namespace,
    // where its loopback is.
    center_ = svc_.ns().onThread([] { return std::make_unique<testing::LocalHttpServer>(); });
    center_->server().Get("/c/client/check-update", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(Json{{"code", 0}, {"data", {{"packages", offered_}}}}.dump(), "application/json");
    });
    svc_.ns().onThread([this] { center_->start(); });
    mirror_ = svc_.ns().onThread([] { return std::make_unique<testing::MirrorServer>(); });
    svc_.writeConfig({{"center_url", center_->url("/c")}, {"downloads", {{"ca_file", "/etc/tandu-proxy/ca.pem"}}}});
    const char* path = std::getenv("PATH");
    svc_.setEnv("PATH", svc_.root().at("/standin") + ":" + (path ? path : "/usr/bin:/bin"));
    svc_.launch();
    if (!svc_.waitReady()) return;
    keeper_ = std::atoi(svc_.root().read("/keeper.pid").c_str());
  }
  ~UpgradeService() {
    if (keeper_ > 0) ::kill(keeper_, SIGKILL);
  }

  testing::ServiceHarness& svc() { return svc_; }
  testing::MirrorServer& mirror() { return *mirror_; }
  void offer(std::vector<std::string> urls) { offered_ = std::move(urls); }
  std::string root() const { return svc_.root().path(); }

  // "STATUS BODY" of a request the LuCI pages would send.
  std::string call(const std::string& method, const std::string& path, const std::string& body = "") const {
    auto a = svc_.call(method, path, body);
    return std::to_string(a.status) + " " + a.body;
  }
  std::string upgrade(const std::string& url) const {
    return call("POST", "/api/upgrade-plugin", Json{{"url", url}}.dump());
  }
  bool waitLog(const std::string& text, std::chrono::milliseconds limit = 20s) {
    return svc_.process().waitForStderr(text, limit);
  }
  std::string serviceLog() const { return svc_.log(); }
  // What the service's /tmp (the tmpfs) holds, seen through the process left
  // in its mount namespace.
  std::vector<std::string> tmpFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(strf("/proc/%d/root%s/tmp", keeper_, root()), ec)) {
      out.push_back(e.path().filename().string());
    }
    if (ec) out.push_back("<" + ec.message() + ">");
    return out;
  }

 private:
  testing::ServiceHarness svc_;
  std::unique_ptr<testing::LocalHttpServer> center_;
  std::unique_ptr<testing::MirrorServer> mirror_;
  std::vector<std::string> offered_;
  pid_t keeper_ = -1;
};

TEST(PluginUpgradeService, InstallsAndRestartsAfterTheServiceIsKilled) {
  UpgradeService svc("32m");
  START_OR_SKIP(svc.svc());
  const std::string package(300 * 1024, 'p');
  svc.mirror().put("/pkg/tandu.ipk", package);
  const std::string url = svc.mirror().url("/pkg/tandu.ipk");
  svc.offer({url});
  ASSERT_TRUE(svc.call("GET", "/api/check-update").starts_with("200 ")) << svc.serviceLog();

  EXPECT_EQ(svc.upgrade(url), "200 {\"message\":\"升级中，请等待...\"}\n");
  ASSERT_TRUE(svc.waitLog("[插件升级] 已交给后台升级任务执行安装和服务重启")) << svc.serviceLog();
  const std::string pkgPath = svc.root() + "/tmp/tandu-proxy-update.ipk";
  EXPECT_NE(svc.serviceLog().find("[插件升级] 下载完成: " + pkgPath), std::string::npos);
  // The script waits 2 s before the restart; the service dies meanwhile.
  svc.svc().killGroup();

  const std::string upgradeLog = svc.root() + "/var/log/tandu-proxy-upgrade.log";
  std::string log;
  testing::waitUntil(
      [&] {
        log = readFile(upgradeLog).value_or("");
        return log.find("restart rc=") != std::string::npos;
      },
      10s);
  EXPECT_NE(log.find("] helper started: format=ipk pkg=" + pkgPath), std::string::npos) << log;
  EXPECT_NE(log.find("] install rc=0"), std::string::npos) << log;
  EXPECT_NE(log.find("] restart rc=0"), std::string::npos) << log;
  EXPECT_EQ(readFile(svc.root() + "/calls").value_or(""),
            "opkg install --force-reinstall " + pkgPath + "\ninit restart\n");
  EXPECT_TRUE(readFile(svc.root() + "/installed").value_or("") == package) << "the package as served";

  std::vector<std::string> left;
  testing::waitUntil(
      [&] {
        left = svc.tmpFiles();
        return left.empty();
      },
      5s);
  EXPECT_EQ(left, std::vector<std::string>{}) << "package and script removed";
}

TEST(PluginUpgradeService, RefusedAndOversizedDownloadsLeaveNothing) {
  UpgradeService svc("8m");  // 4 MiB of it stay free: packages up to 4 MiB
  START_OR_SKIP(svc.svc());
  svc.mirror().put("/pkg/big.ipk", std::string(5 << 20, 'b'));
  const std::string missing = svc.mirror().url("/pkg/missing.ipk");
  const std::string big = svc.mirror().url("/pkg/big.ipk");
  svc.offer({missing, big});
  ASSERT_TRUE(svc.call("GET", "/api/check-update").starts_with("200 ")) << svc.serviceLog();

  EXPECT_TRUE(svc.upgrade(missing).starts_with("200 "));
  ASSERT_TRUE(svc.waitLog("[插件升级] 下载失败，HTTP状态码: 404")) << svc.serviceLog();
  EXPECT_EQ(svc.tmpFiles(), std::vector<std::string>{});

  // The finished attempt frees the way for the next.
  std::string answer;
  testing::waitUntil([&] { return (answer = svc.upgrade(big)).starts_with("200 "); }, 5s);
  EXPECT_TRUE(answer.starts_with("200 ")) << answer;
  ASSERT_TRUE(svc.waitLog("[插件升级] 下载失败: 读取数据失败: 文件超过大小上限 (4194304 字节)")) << svc.serviceLog();
  EXPECT_EQ(svc.tmpFiles(), std::vector<std::string>{});
  EXPECT_FALSE(fileExists(svc.root() + "/var/log/tandu-proxy-upgrade.log"));
}

}  // namespace
}  // namespace korb
