// Start-up and idle memory of the service with a large data file (2,000
// nodes, 50 device groups of 20 members, 20 node groups, 10 subscriptions of
// 200 nodes, 5 custom policies).
//
// In-process: a child process loads the store and runs the first run
// (startServices) with an engine stand-in that is ready at once, then idles
// with its six loops and reports its resident memory.
// Real binary (when a path is given as the first argument, or ./tandu-proxy
// exists): the service itself in a sandbox root with the same data file;
// its resident memory after the first run, while idle.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/env.h"
#include "base/files.h"
#include "core/app/app.h"
#include "core/store/store.h"
#include "large_store.h"
#include "proc_status.h"

namespace {

using namespace korb;
using namespace std::chrono_literals;
using Ms = std::chrono::duration<double, std::milli>;

void buildDataFile(const std::string& path) {
  Store s(path, systemClock());
  bench::fillLargeStore(s);
  if (auto st = s.Save(); !st) {
    std::fprintf(stderr, "save failed: %s\n", st.error().message().c_str());
    std::exit(1);
  }
}

// An engine that is ready the moment it is asked.
class InstantKernel : public Kernel {
 public:
  void FillTrafficStats(std::vector<NodeTraffic>&) override {}
  bool IsRunning() override { return running_; }
  std::string Name() override { return "xray"; }
  void SetHTTPProxy(std::optional<HttpProxy>) override {}
  Status StartWithRetry(const std::vector<ProxyNode>&, const Policy*, const std::vector<DeviceGroup>&, const PolicyMap&,
                        const std::vector<NodeGroup>&, const CallContext&) override {
    running_ = true;
    return {};
  }
  void Stop() override { running_ = false; }
  bool SupportsUpgrade() override { return false; }
  NodeTestResult TestNode(const ProxyNode&, const std::vector<ProxyNode>&, const StopSignal* = nullptr) override {
    return {"fail", "", 0};
  }
  bool UpdateGeoData() override { return false; }
  Status Upgrade(const StopSignal*) override { return {}; }
  std::string Version() override { return ""; }

 private:
  std::atomic<bool> running_{false};
};

class AcceptingProxy : public ProxyController {
 public:
  void Disable() override {}
  Status Enable(const std::vector<DeviceGroup>&) override { return {}; }
  bool IsEnabled() override { return true; }
};

using bench::statusKB;

long vmRSSkB(pid_t pid) { return statusKB(pid, "VmRSS"); }

std::string rssParts(pid_t pid) {
  return "anonymous " + std::to_string(statusKB(pid, "RssAnon")) + " kB, file-backed " +
         std::to_string(statusKB(pid, "RssFile")) + " kB";
}

// Runs in a fresh process of its own (see main), so the generator's memory
// does not count.
void inProcessChild(const std::string& root) {
  {
    auto t0 = std::chrono::steady_clock::now();
    auto env = std::make_shared<const Env>(nullptr, nullptr, root);
    Logger logger(env->fixed("/var/log/tandu-proxy.log"), 1000);
    logger.setEcho(nullptr);
    setProcessLogger(&logger);
    SharedConfig cfg;
    std::shared_ptr<Store> store = NewStore(env->fixed(kDataFilePath));
    // The load's extra peak: the high-water mark it adds above what the
    // process held before it, against the file's size.
    const long before = vmRSSkB(getpid());
    if (auto loaded = store->Load(); !loaded) std::fprintf(stderr, "load: %s\n", loaded.error().message().c_str());
    auto t1 = std::chrono::steady_clock::now();
    const long fileKB = static_cast<long>(std::filesystem::file_size(env->fixed(kDataFilePath)) / 1024);
    std::printf("in-process: load peak above the start %ld kB (file %ld kB), held after it %ld kB\n",
                statusKB(getpid(), "VmHWM") - before, fileKB, vmRSSkB(getpid()) - before);
    AppDeps deps;
    deps.env = env;
    deps.cfg = &cfg;
    deps.store = store;
    deps.kernel = std::make_shared<InstantKernel>();
    deps.proxy = std::make_shared<AcceptingProxy>();
    deps.logger = &logger;
    auto app = NewApp(std::move(deps));
    app->startServices();
    auto t2 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    long rss = vmRSSkB(getpid());
    std::printf("in-process: store load %.1f ms, startServices %.1f ms, total %.1f ms; status %s\n",
                Ms(t1 - t0).count(), Ms(t2 - t1).count(), Ms(t2 - t0).count(), app->engineStatus().status.c_str());
    std::printf("in-process: VmRSS idle after start-up %ld kB (%.2f MiB; %s)\n", rss, rss / 1024.0,
                rssParts(getpid()).c_str());
    app->stopServices();
    setProcessLogger(nullptr);
    std::fflush(stdout);
  }
}

void inProcess(const std::string& root) {
  pid_t pid = fork();
  if (pid == 0) {
    execl("/proc/self/exe", "app_startup_bench", "--in-process", root.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

void realBinary(const std::string& exe, const std::string& root) {
  (void)writeFile(root + "/etc/tandu-proxy/config.json", R"({"api_port": 19380})", 0600);
  std::string log = root + "/var/log/tandu-proxy.log";
  ::unlink(log.c_str());
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setenv("TANDU_ROOT", root.c_str(), 1);
    setenv("TANDU_PUBLIC_IP_SERVICES", "", 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execl(exe.c_str(), exe.c_str(), nullptr);
    _exit(127);
  }
  bool started = false;
  for (int i = 0; i < 2000 && !started; ++i) {
    auto text = readFile(log);
    started = text && text->find("========== 启动完成 ==========") != std::string::npos;
    if (!started) std::this_thread::sleep_for(5ms);
  }
  auto t1 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  long rss = vmRSSkB(pid);
  long hwm = statusKB(pid, "VmHWM");
  std::string parts = rssParts(pid);
  auto text = readFile(log);
  std::string applied = "?";
  if (text) {
    auto at = text->find("✓ 配置已应用");
    if (at == std::string::npos) at = text->find("⚠ 应用配置失败");
    if (at != std::string::npos) applied = text->substr(at, text->find('\n', at) - at);
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::printf("real binary %s: first run done after %.1f ms (%s); apply: %s\n", exe.c_str(), Ms(t1 - t0).count(),
              started ? "seen" : "NOT seen", applied.c_str());
  std::printf("real binary: VmRSS idle after start-up %ld kB (%.2f MiB; %s)\n", rss, rss / 1024.0, parts.c_str());
  std::printf("real binary: VmHWM %ld kB (%.2f MiB), peak above idle %ld kB (%.2f MiB)\n", hwm, hwm / 1024.0, hwm - rss,
              (hwm - rss) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--in-process") {
    inProcessChild(argv[2]);
    return 0;
  }
  char tmpl[] = "/tmp/app-startup-bench-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  (void)makeDirs(root + "/etc/tandu-proxy");
  (void)makeDirs(root + "/var/log");
  buildDataFile(root + "/etc/tandu-proxy/data.json");
  std::string pristine = *readFile(root + "/etc/tandu-proxy/data.json");
  std::printf("data.json: %zu bytes\n", pristine.size());
  std::fflush(stdout);

  inProcess(root);
  std::string exe = argc > 1 ? argv[1] : "./tandu-proxy";
  if (fileExists(exe)) {
    (void)writeFile(root + "/etc/tandu-proxy/data.json", pristine, 0600);
    realBinary(exe, root);
  }
  std::filesystem::remove_all(root);
  return 0;
}
