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
#include "support/child_process.h"
#include "support/local_http.h"
#include "support/mirror_server.h"
#include "support/netns.h"
#include "support/test_support.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Runs make on a thread that has entered the namespace, so the sockets it
// opens (the servers' listeners) live there; the servers serve from threads
// of their own, and the object is handed back.
template <class Make>
auto inNetns(const testing::NetNamespace& ns, Make make) {
  decltype(make()) out;
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
    ::close(fd);
    out = make();
  });
  t.join();
  return out;
}

// Mounts the tmpfs on $ROOT/tmp, leaves a process in the mount namespace to
// look into it from outside afterwards, then becomes the service.
const char* kLauncher = R"(
mount -t tmpfs -o "size=$3" tandu-test-tmp "$1/tmp" || exit 97
setsid sleep 120 </dev/null >/dev/null 2>&1 &
echo $! > "$1/keeper.pid"
exec "$2"
)";

class UpgradeService {
 public:
  explicit UpgradeService(const std::string& tmpSize) : port_(testing::freePortPair()) {
    EXPECT_TRUE(ns_.ok()) << ns_.error();
    center_ = inNetns(ns_, [] {
      auto s = std::make_unique<testing::LocalHttpServer>();
      return s;
    });
    center_->server().Get("/c/client/check-update", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(Json{{"code", 0}, {"data", {{"packages", offered_}}}}.dump(), "application/json");
    });
    inNetns(ns_, [this] {
      center_->start();
      return 0;
    });
    mirror_ = inNetns(ns_, [] { return std::make_unique<testing::MirrorServer>(); });

    const std::string& r = root_.path();
    const std::string calls = r + "/calls";
    write("/etc/tandu-proxy/config.json",
          Json{{"api_port", port_},
               {"center_url", center_->url("/c")},
               {"downloads", {{"ca_file", "/etc/tandu-proxy/ca.pem"}}}}
              .dump(),
          0600);
    write("/etc/tandu-proxy/ca.pem", *readFile(testing::testCA().caFile()), 0644);
    write("/etc/tandu-proxy/pkg_format", "ipk\n", 0644);
    write("/standin/opkg", "#!/bin/sh\necho \"opkg $*\" >> " + calls + "\ncat \"$3\" > " + r + "/installed\n", 0755);
    write("/etc/init.d/tandu-proxy", "#!/bin/sh\necho \"init $*\" >> " + calls + "\n", 0755);
    EXPECT_TRUE(makeDirs(r + "/tmp"));

    std::vector<std::string> argv = {"/usr/bin/setsid"};
    for (auto& a : ns_.command(
             {"unshare", "-m", "--propagation", "private", "sh", "-c", kLauncher, "sh", r, TANDU_EXE, tmpSize})) {
      argv.push_back(a);
    }
    const char* path = std::getenv("PATH");
    process_.start(argv,
                   {{"TANDU_ROOT", r},
                    {"TANDU_PUBLIC_IP_SERVICES", ""},
                    {"PATH", r + "/standin:" + (path ? path : "/usr/bin:/bin")}},
                   out_.path());
    EXPECT_TRUE(process_.waitForStderr("[API] API 服务启动", 20s)) << process_.stderrText();
    for (int i = 0; i < 200 && curl({}, "/api/mobile/status").find("200") == std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    auto pid = readFile(r + "/keeper.pid");
    keeper_ = pid ? std::atoi(pid->c_str()) : -1;
  }
  ~UpgradeService() {
    if (!killed_) {
      process_.signal(SIGTERM);
      if (!process_.wait(10s)) process_.signal(SIGKILL);
    }
    if (keeper_ > 0) ::kill(keeper_, SIGKILL);
  }

  testing::MirrorServer& mirror() { return *mirror_; }
  void offer(std::vector<std::string> urls) { offered_ = std::move(urls); }
  const std::string& root() const { return root_.path(); }

  // "STATUS BODY" of a request the LuCI pages would send.
  std::string curl(std::vector<std::string> args, const std::string& path) const {
    std::vector<std::string> argv = {"curl",       "-s",
                                     "-o",         "-",
                                     "-w",         "\n%{http_code}",
                                     "--max-time", "20",
                                     "-H",         "X-LuCI-Request: 1",
                                     "-H",         strf("Origin: http://127.0.0.1:%d", port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(strf("http://127.0.0.1:%d%s", port_, path));
    Command cmd{ns_.command(argv), std::nullopt, std::nullopt, 30s};
    auto r = SystemCommandRunner().run(cmd);
    if (!r) return "";
    auto nl = r->out.rfind('\n');
    return nl == std::string::npos ? r->out : r->out.substr(nl + 1) + " " + r->out.substr(0, nl);
  }
  std::string upgrade(const std::string& url) const {
    return curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", Json{{"url", url}}.dump()},
                "/api/upgrade-plugin");
  }
  bool waitLog(const std::string& text, std::chrono::milliseconds limit = 20s) const {
    return process_.waitForStderr(text, limit);
  }
  std::string serviceLog() const { return process_.stderrText(); }
  // Kills the service's whole process group, as a crash or the init
  // system's stop would.
  void killGroup() {
    ::kill(-process_.pid(), SIGKILL);
    process_.wait(10s);
    killed_ = true;
  }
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
  void write(const std::string& path, const std::string& content, int mode) {
    EXPECT_TRUE(makeDirs(dirName(root_.path() + path)));
    EXPECT_TRUE(writeFile(root_.path() + path, content, static_cast<mode_t>(mode)));
  }

  testing::NetNamespace ns_;
  testing::TempDir root_;
  testing::TempDir out_;
  int port_;
  std::unique_ptr<testing::LocalHttpServer> center_;
  std::unique_ptr<testing::MirrorServer> mirror_;
  std::vector<std::string> offered_;
  testing::ChildProcess process_;
  pid_t keeper_ = -1;
  bool killed_ = false;
};

TEST(PluginUpgradeService, InstallsAndRestartsAfterTheServiceIsKilled) {
  UpgradeService svc("32m");
  const std::string package(300 * 1024, 'p');
  svc.mirror().put("/pkg/tandu.ipk", package);
  const std::string url = svc.mirror().url("/pkg/tandu.ipk");
  svc.offer({url});
  ASSERT_TRUE(svc.curl({}, "/api/check-update").starts_with("200 ")) << svc.serviceLog();

  EXPECT_EQ(svc.upgrade(url), "200 {\"message\":\"升级中，请等待...\"}\n");
  ASSERT_TRUE(svc.waitLog("[插件升级] 已交给后台升级任务执行安装和服务重启")) << svc.serviceLog();
  const std::string pkgPath = svc.root() + "/tmp/tandu-proxy-update.ipk";
  EXPECT_NE(svc.serviceLog().find("[插件升级] 下载完成: " + pkgPath), std::string::npos);
  // The script waits 2 s before the restart; the service dies meanwhile.
  svc.killGroup();

  const std::string upgradeLog = svc.root() + "/var/log/tandu-proxy-upgrade.log";
  std::string log;
  for (int i = 0; i < 200 && log.find("restart rc=") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    log = readFile(upgradeLog).value_or("");
  }
  EXPECT_NE(log.find("] helper started: format=ipk pkg=" + pkgPath), std::string::npos) << log;
  EXPECT_NE(log.find("] install rc=0"), std::string::npos) << log;
  EXPECT_NE(log.find("] restart rc=0"), std::string::npos) << log;
  EXPECT_EQ(readFile(svc.root() + "/calls").value_or(""),
            "opkg install --force-reinstall " + pkgPath + "\ninit restart\n");
  EXPECT_TRUE(readFile(svc.root() + "/installed").value_or("") == package) << "the package as served";

  std::vector<std::string> left;
  for (int i = 0; i < 100; ++i) {
    left = svc.tmpFiles();
    if (left.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(left, std::vector<std::string>{}) << "package and script removed";
}

TEST(PluginUpgradeService, RefusedAndOversizedDownloadsLeaveNothing) {
  UpgradeService svc("8m");  // 4 MiB of it stay free: packages up to 4 MiB
  svc.mirror().put("/pkg/big.ipk", std::string(5 << 20, 'b'));
  const std::string missing = svc.mirror().url("/pkg/missing.ipk");
  const std::string big = svc.mirror().url("/pkg/big.ipk");
  svc.offer({missing, big});
  ASSERT_TRUE(svc.curl({}, "/api/check-update").starts_with("200 ")) << svc.serviceLog();

  EXPECT_TRUE(svc.upgrade(missing).starts_with("200 "));
  ASSERT_TRUE(svc.waitLog("[插件升级] 下载失败，HTTP状态码: 404")) << svc.serviceLog();
  EXPECT_EQ(svc.tmpFiles(), std::vector<std::string>{});

  std::string answer;
  for (int i = 0; i < 100 && !(answer = svc.upgrade(big)).starts_with("200 "); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(answer.starts_with("200 ")) << answer;
  ASSERT_TRUE(svc.waitLog("[插件升级] 下载失败: 读取数据失败: 文件超过大小上限 (4194304 字节)")) << svc.serviceLog();
  EXPECT_EQ(svc.tmpFiles(), std::vector<std::string>{});
  EXPECT_FALSE(fileExists(svc.root() + "/var/log/tandu-proxy-upgrade.log"));
}

}  // namespace
}  // namespace korb
