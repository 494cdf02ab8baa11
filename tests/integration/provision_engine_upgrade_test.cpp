// The Xray upgrade end to end on a sandbox router: the engine (the stand-in
// over Debian's v2ray) is upgraded from a loopback HTTPS release page, and
// the next start runs the new build; hostile archives are refused on a
// router-sized /tmp while the engine runs on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "provisioning/binary_arch.h"
#include "provisioning/xray_provision.h"
#include "support/captured_log.h"
#include "support/refused_port.h"
#include "support/release_server.h"
#include "support/test_ca.h"
#include "support/wait_until.h"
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

// Downloads from server, straight: the engine has no node, and whatever
// listens on the engines' usual proxy port is no part of this test.
DownloadSettings directDownloads(const testing::ReleaseServer& server, const testing::RefusedPort& noProxy) {
  DownloadSettings d;
  d.caFile = testing::testCA().caFile();
  d.xrayReleases = server.xrayReleases();
  d.internalProxy = noProxy.address();
  return d;
}

DeviceGroup everyDevice() {
  DeviceGroup all;
  all.id = 1;
  all.name = "所有设备";
  all.enabled = true;
  all.allDevices = true;
  return all;
}

TEST(ProvisionEngineUpgrade, TheRestartAfterAnUpgradeRunsTheNewBuild) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  testing::XrayRouter router;
  DelegateEnv delegate;
  testing::ReleaseServer server;
  server.latestXray("v26.3.27");
  server.xrayAsset("v26.3.27", "Xray-" + xrayAssetArch(testing::releaseMachine()) + ".zip",
                   testing::zipArchive("xray", testing::releaseEngine("26.3.27")));
  testing::RefusedPort noProxy;
  const DownloadSettings downloads = directDownloads(server, noProxy);
  XrayManager xray(&router.cfg, XrayEngineDeps::forEnv(router.root.env(), nullptr, downloads));
  CapturedLog log;
  const DeviceGroup all = everyDevice();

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

// The live processes whose program is path (their first argument).
std::vector<pid_t> processesRunning(const std::string& path) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(e.path() / "cmdline");
    std::string argv0;
    if (!std::getline(cmdline, argv0, '\0') || argv0 != path) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') continue;
    out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// kill -9 of the service while it checks a new build ("xray.new version",
// which here never answers): the check dies with it, and the next start
// removes the staged build and says so. The engine in place is untouched.
TEST(ProvisionEngineUpgrade, AServiceKilledDuringTheCheckOfANewBuildLeavesNothingBehind) {
  // Nothing of this process has looked at the root yet: the provisioning
  // built after the kill is the first start there, as in a new process.
  testing::TempRoot root;
  root.write("/usr/bin/xray", "#!/bin/sh\necho 'Xray 26.1.23 (Xray, Penetrates Everything.) Custom (test)'\n", 0755);
  testing::ReleaseServer server;
  server.latestXray("v26.3.27");
  server.xrayAsset("v26.3.27", "Xray-" + xrayAssetArch(testing::releaseMachine()) + ".zip",
                   testing::zipArchive("xray", testing::releaseEngine("HANG")));
  testing::RefusedPort noProxy;
  const DownloadSettings downloads = directDownloads(server, noProxy);
  const std::string staged = root.at("/usr/bin/xray.new");
  const std::string before = root.read("/usr/bin/xray");
  struct Reaper {
    std::string staged;
    ~Reaper() {
      for (pid_t p : processesRunning(staged)) ::kill(p, SIGKILL);
    }
  } reaper{staged};

  // The service, as far as an upgrade goes: a process of its own.
  const pid_t service = ::fork();
  ASSERT_GE(service, 0);
  if (service == 0) {
    XrayProvisioner provisioner(root.env(), downloads);
    (void)provisioner.upgrade("", CallContext::withTimeout(std::chrono::seconds(90)));
    ::_exit(0);
  }
  std::vector<pid_t> trial;
  const bool checking = testing::waitUntil(
      [&] {
        trial = processesRunning(staged);
        return !trial.empty();
      },
      std::chrono::seconds(60));
  ::kill(service, SIGKILL);
  int status = 0;
  ::waitpid(service, &status, 0);
  ASSERT_TRUE(checking) << "the new build was never checked";
  ASSERT_TRUE(isNonDirectory(staged));

  EXPECT_TRUE(testing::waitUntil([&] { return processesRunning(staged).empty(); }, std::chrono::seconds(5)))
      << "the check of the new build outlived the service";

  CapturedLog log;
  XrayProvisioner restarted(root.env(), downloads);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(staged)));
  EXPECT_TRUE(log.contains("[下载] 已删除中断升级留下的 " + staged)) << joinedLines(log.matching("[下载]"));
  EXPECT_TRUE(processesRunning(staged).empty());
  EXPECT_EQ(root.read("/usr/bin/xray"), before);
}

// Bytes in use on the file system of fd.
int64_t usedBytes(int fd) {
  struct statvfs fs {};
  if (::fstatvfs(fd, &fs) != 0) return -1;
  return static_cast<int64_t>((fs.f_blocks - fs.f_bfree) * fs.f_frsize);
}

// What fn saw of a tmpfs of sizeMiB mounted over dir in a mount namespace
// of a thread of its own (the rest of the process, the engine included,
// keeps the real dir): the usage when fn began, its peak while fn ran and
// the usage after; "" as problem, or why the namespace could not be made.
struct TmpfsRun {
  std::string problem;
  int64_t before = 0, peak = 0, after = 0;
};
TmpfsRun onSmallTmpfs(const std::string& dir, int sizeMiB, const std::function<void()>& fn) {
  TmpfsRun run;
  std::thread ns([&] {
    // Mount namespaces are per thread: what this one mounts, its children
    // (the unzip tool) see, and nobody else.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      run.problem = strf("no mount namespace: %s", errnoText(errno));
      return;
    }
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, strf("size=%dm,mode=0755", static_cast<int64_t>(sizeMiB)).c_str()) !=
        0) {
      run.problem = strf("mount tmpfs on %s: %s", dir, errnoText(errno));
      return;
    }
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    run.before = run.peak = usedBytes(fd);
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        run.peak = std::max(run.peak, usedBytes(fd));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    fn();
    done = true;
    sampler.join();
    run.after = usedBytes(fd);
    ::close(fd);
  });
  ns.join();
  return run;
}

TEST(ProvisionEngineUpgrade, AZipBombOrALinkIsRefusedOnASmallTmpfsAndTheEngineRunsOn) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  if (!SystemCommandRunner().lookPath("unzip")) GTEST_SKIP() << "no unzip tool (apt-get install unzip)";
  testing::XrayRouter router;
  testing::RefusedPort noProxy;  // the engine has no node: the downloads go direct
  testing::ReleaseServer server;
  server.latestXray("v26.3.27");
  const std::string asset = "Xray-" + xrayAssetArch(testing::releaseMachine()) + ".zip";
  const DownloadSettings downloads = directDownloads(server, noProxy);
  XrayManager xray(&router.cfg, XrayEngineDeps::forEnv(router.root.env(), nullptr, downloads));
  CapturedLog log;
  const DeviceGroup all = everyDevice();
  auto started = xray.StartWithRetry({}, nullptr, {all}, {}, {}, testing::startContext());
  ASSERT_TRUE(started.has_value()) << started.error().message();
  const pid_t engine = lastStartedPid(log);
  const std::string installed = testing::sourcePath("tests/engines/xray-standin.sh");

  const int64_t cap = int64_t{64} << 20;
  struct Case {
    const char* name;
    std::string archive;
    std::string error;
  } cases[] = {
      // The directory tells: nothing is unpacked.
      {"3 GiB of xray in 3 MB", testing::zipOfZeros("xray", uint64_t{3} << 30),
       "解压失败: xray 超过大小上限 (67108864 字节)"},
      // The directory lies: the unzip tool inflates until the cap stops it.
      {"3 GiB of xray declaring 2 MiB", testing::zipOfZeros("xray", uint64_t{3} << 30, 2 << 20),
       "解压失败: xray 超过大小上限 (67108864 字节)"},
      {"xray links to the installed engine",
       testing::zipArchive(
           {{"README.md", std::string(3u << 20, 'r')}, {"xray", router.root.at("/usr/bin/xray"), 0120777}}),
       "解压失败: zip 中的 xray 是符号链接"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.xrayAsset("v26.3.27", asset, c.archive);
    Status st;
    // 80 MiB: room for the archive and the cap, far from the 3 GiB.
    TmpfsRun run = onSmallTmpfs(router.root.at("/tmp"), 80, [&] { st = xray.Upgrade(nullptr); });
    if (!run.problem.empty()) GTEST_SKIP() << run.problem;
    ASSERT_FALSE(st.has_value()) << "the upgrade went through";
    EXPECT_EQ(st.error().message(), c.error) << joinedLines(log.matching("[Xray升级]"));
    const auto archive = static_cast<int64_t>(c.archive.size());
    // tmpfs counts whole pages: a few of them on top.
    EXPECT_LE(run.peak - run.before, archive + cap + (64 << 10)) << "/tmp rose by more than the archive and the cap";
    EXPECT_LE(run.after - run.before, 64 << 10) << "the upgrade left files in /tmp";
    // The engine runs on, from the executable it had.
    EXPECT_TRUE(xray.IsRunning());
    EXPECT_EQ(lastStartedPid(log), engine);
    EXPECT_EQ(::kill(engine, 0), 0);
    char link[4096] = {};
    ASSERT_GT(::readlink(router.root.at("/usr/bin/xray").c_str(), link, sizeof link - 1), 0);
    EXPECT_EQ(std::string(link), installed);
    EXPECT_FALSE(fileExists(router.root.at("/usr/bin/xray.new")));
    EXPECT_FALSE(fileExists(router.root.at("/usr/bin/xray.bak")));
  }
  xray.Stop();
}

}  // namespace
}  // namespace korb
