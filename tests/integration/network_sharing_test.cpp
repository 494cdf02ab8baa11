// Network sharing at run time against the korb-share stand-in (v2ray under
// it) in namespaces of the test's own: the egress past the engines' tunnels,
// what a share user can and cannot reach, the manager keeping channels up
// without making anyone wait behind its passes, and SSH through a control
// forward to a real sshd.
#include "network_sharing/network_sharing.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/text_fields.h"
#include "core/store/store.h"
#include "integration/service_harness.h"
#include "integration/sharing_net.h"
#include "integration/sshd_server.h"
#include "network_sharing/sharing_egress.h"
#include "network_sharing/sharing_identity.h"
#include "network_sharing/sharing_settings.h"
#include "network_sharing/sharing_worker.h"
#include "self_hosted/self_hosted_dial.h"
#include "self_hosted/ssh_transport.h"
#include "support/scripted_runner.h"
#include "support/share_standin.h"
#include "support/store_edits.h"
#include "support/test_support.h"
#include "support/wait_until.h"

namespace korb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CountingListener;
using testing::SharingNet;
using testing::socksPing;

// Environment variables of the test process for one test, put back after.
class ScopedEnv {
 public:
  void set(const char* name, const std::string& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A root with the stand-in as /usr/bin/korb-share, and the directory where
// it records its runs.
struct ShareRoot {
  testing::TempRoot root;
  testing::TempDir runs;
  ScopedEnv env;
  ShareRoot() {
    EXPECT_TRUE(testing::installShareStandIn(root));
    env.set("KORB_SHARE_STANDIN_DIR", runs.path());
  }
  std::string core() const { return root.at(kKorbSharePath); }
  // The PIDs of the runs so far, in no order.
  std::set<pid_t> pids() const {
    std::set<pid_t> out;
    for (const auto& e : fs::directory_iterator(runs.path())) {
      if (e.path().extension() == ".json") out.insert(std::stoi(e.path().stem().string()));
    }
    return out;
  }
  std::string file(pid_t pid, const char* ext) const {
    return readFile(runs.file(std::to_string(pid) + ext)).value_or("");
  }
};

// Running, not a zombie waiting for its reaper.
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  auto stat = readFile(strf("/proc/%d/stat", static_cast<int>(pid)));
  if (!stat) return false;
  const size_t paren = stat->rfind(')');
  return paren == std::string::npos || paren + 2 >= stat->size() || (*stat)[paren + 2] != 'Z';
}

SelfHostedNetworkShare shareFor(const std::string& deviceId) {
  return {.deviceId = deviceId,
          .deviceName = "router",
          .uuid = "0d6b5a33-2a3c-4f76-9a0e-6f2b7c1d9e41",
          .probePort = 41001,
          .port = 8443,
          .publicKey = "pub",
          .shortId = "ab12",
          .sni = "www.example.net"};
}

TEST(SharingWorkers, AShareUserReachesTheInternetButNeverTheRouter) {
  SharingNet net;
  if (!net.error.empty()) GTEST_SKIP() << net.error;
  ShareRoot r;
  SelfHostedServer server;
  server.host = "198.51.100.7";
  const SelfHostedNetworkShare share = shareFor("dev-a");

  // The default routes of utun0, Mihomo and korb0 come first and are
  // passed over.
  auto egress = net.router.onThread([] {
    SystemCommandRunner runner;
    return physicalSharingNetwork(runner, listNetInterfaces());
  });
  ASSERT_TRUE(egress) << egress.error().message();
  EXPECT_EQ(egress->interface, "eth1");
  EXPECT_TRUE(egress->hasIPv4);
  EXPECT_TRUE(egress->hasIPv6);

  // The owner lets shares into the LAN, which holds the router's own LAN
  // address.
  auto worker = net.router.onThread([&] {
    return startSharingNodeWorker(*r.root.env(), r.core(), server, share, *egress, {"192.168.8.0/24"}, nullptr);
  });
  ASSERT_TRUE(worker) << worker.error().message();
  EXPECT_TRUE(net.router.onThread([&] { return (*worker)->probe(nullptr); })) << "the probe's round trip";
  ASSERT_EQ(r.pids().size(), 1u);
  const int sharePort = std::stoi(r.file(*r.pids().begin(), ".share"));

  auto routerV4 = net.router.onThread([] { return std::make_unique<CountingListener>("0.0.0.0"); });
  auto routerV6 = net.router.onThread([] { return std::make_unique<CountingListener>("::"); });
  auto peerV4 = net.internet.onThread([] { return std::make_unique<CountingListener>("0.0.0.0"); });
  auto peerV6 = net.internet.onThread([] { return std::make_unique<CountingListener>("::"); });
  struct Case {
    const char* host;
    int port;
    bool reaches;
  } cases[] = {
      {"192.168.8.1", routerV4->port(), false},         // LAN address, inside the allowed range
      {"203.0.113.2", routerV4->port(), false},         // WAN address
      {"127.0.0.1", routerV4->port(), false},           // loopback
      {"::ffff:203.0.113.2", routerV4->port(), false},  // the WAN address, IPv4-mapped
      {"fd00:8::1", routerV6->port(), false},
      {"2001:db8:1::2", routerV6->port(), false},
      {"::1", routerV6->port(), false},
      {"203.0.113.1", peerV4->port(), true},
      {"2001:db8:1::1", peerV6->port(), true},
  };
  for (const auto& c : cases) {
    const std::string got = net.router.onThread([&] { return socksPing(sharePort, c.host, c.port); });
    EXPECT_EQ(got, c.reaches ? "pong" : "") << c.host;
  }
  EXPECT_EQ(routerV4->accepted() + routerV6->accepted(), 0);
  EXPECT_EQ(peerV4->accepted() + peerV6->accepted(), 2);

  (*worker)->stop();
  EXPECT_FALSE((*worker)->running());
}

struct ManagedRouter {
  SharingNet net;
  ShareRoot r;
  std::shared_ptr<Store> store;
  std::unique_ptr<NetworkSharingManager> mgr;

  ManagedRouter() {
    if (!net.error.empty()) return;
    store = NewStore(r.root.at("/etc/tandu-proxy/data.json"));
    SystemInfo info;
    info.name = "router";
    info.mac = "02:00:00:00:00:01";
    NetworkSharingOptions o{r.root.env(), info, store};
    o.period = 500ms;
    mgr = std::make_unique<NetworkSharingManager>(o);
  }
  int32_t addServer(const std::string& host) {
    SelfHostedServer s;
    s.name = host;
    s.host = host;
    s.networkShares = {shareFor(mgr->deviceId())};
    return testing::edit(*store, &StoreEdit::AddSelfHostedServer, s);
  }
  std::string state(int32_t id) const {
    auto st = mgr->status();
    auto it = st.nodes.find(id);
    return it == st.nodes.end() ? "" : it->second.state;
  }
};

TEST(SharingManager, KeepsChannelsUpWithoutMakingAnyoneWait) {
  ManagedRouter m;
  if (!m.net.error.empty()) GTEST_SKIP() << m.net.error;
  m.r.env.set("HTTPS_PROXY", "http://proxy.invalid:3128");
  m.r.env.set("all_proxy", "socks5://proxy.invalid:1080");
  m.r.env.set("NO_PROXY", "localhost");
  const int32_t first = m.addServer("198.51.100.7");

  m.net.router.onThread([&] {
    m.mgr->Start();
    ASSERT_TRUE(m.mgr->update(true, false, ""));
  });
  ASSERT_TRUE(m.mgr->setNode(first, true));
  ASSERT_TRUE(testing::waitUntil([&] { return m.state(first) == "online"; }, 15s)) << m.state(first);
  EXPECT_TRUE(m.mgr->canUse(first, m.mgr->deviceId()));
  EXPECT_FALSE(m.mgr->canUse(first, "another-router"));
  EXPECT_EQ(m.mgr->status().interface, "eth1");

  const pid_t pid = *m.r.pids().begin();
  const std::string env = m.r.file(pid, ".env");
  EXPECT_EQ(env.find("HTTPS_PROXY="), std::string::npos);
  EXPECT_EQ(env.find("all_proxy="), std::string::npos);
  EXPECT_NE(env.find("NO_PROXY=localhost"), std::string::npos);

  // A killed worker is back within the loop's period.
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(testing::waitUntil([&] { return m.r.pids().size() == 2 && m.state(first) == "online"; }, 10s));
  EXPECT_FALSE(alive(pid));

  // A second server whose worker is slow to come up holds the loop in its
  // readiness wait; the operations and the status answer meanwhile.
  // Slow enough that nothing below can pass for waiting it out.
  m.r.env.set("KORB_SHARE_STANDIN_DELAY", "30");
  const int32_t second = m.addServer("198.51.100.8");
  ASSERT_TRUE(m.mgr->setNode(second, true));
  ASSERT_TRUE(testing::waitUntil([&] { return m.r.pids().size() == 3; }, 5s));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(m.state(second), "connecting");
  ASSERT_TRUE(m.mgr->setNode(first, false));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(m.mgr->status().settings.servers, std::vector<int32_t>{second});

  // Shut-down ends every worker, the slow one included, at once.
  t0 = std::chrono::steady_clock::now();
  m.mgr->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  for (pid_t p : m.r.pids()) EXPECT_TRUE(testing::waitUntil([&] { return !alive(p); }, 3s)) << p;
  EXPECT_EQ(m.mgr->workerCount(), 0u);
}

TEST(SharingManager, TurnedOnTwiceAServerIsListedOnceAtTheEnd) {
  ManagedRouter m;
  if (!m.net.error.empty()) GTEST_SKIP() << m.net.error;
  // Off: nothing may be switched on; switching off still saves.
  EXPECT_EQ(m.mgr->setNode(1, true).error().message(), "请先开启共享本机网络");
  EXPECT_TRUE(m.mgr->setNode(1, false));
  m.net.router.onThread([&] { ASSERT_TRUE(m.mgr->update(true, false, "")); });
  for (int32_t id : {1, 2, 1}) ASSERT_TRUE(m.mgr->setNode(id, true));
  EXPECT_EQ(m.mgr->status().settings.servers, (std::vector<int32_t>{2, 1}));
  // A server without a share of this router is offline with the reason.
  m.net.router.onThread([&] { m.mgr->refresh(); });
  EXPECT_EQ(m.mgr->status().nodes[2].error, "通道配置已变化，请重新开启节点通道");
  // The LAN list is checked before anything changes.
  EXPECT_EQ(m.mgr->update(true, true, "8.8.8.0/24").error().message(), "仅允许明确的私有局域网网段");
  EXPECT_TRUE(m.mgr->status().settings.enabled);
  m.mgr->Close();
  EXPECT_EQ(m.mgr->update(false, false, "").error().message(), "网络服务已停止");
}

// The router's routes and interfaces as a scripted "ip" shows them: SSH
// through the forward runs in the machine's own namespace, where the test's
// sshd listens on loopback.
struct ForwardingRouter {
  ShareRoot r;
  std::shared_ptr<testing::ScriptedRunner> runner = std::make_shared<testing::ScriptedRunner>();
  std::shared_ptr<Store> store;
  std::unique_ptr<NetworkSharingManager> mgr;

  ForwardingRouter() {
    runner->on("ip", [](const Command& c) {
      CommandResult res;
      res.exitCode = 0;
      if (c.argv.at(1) == "-4") res.out = "default via 192.0.2.1 dev eth9\n";
      return res;
    });
    store = NewStore(r.root.at("/etc/tandu-proxy/data.json"));
    NetworkSharingOptions o{r.root.envWith(runner), SystemInfo{}, store};
    o.interfaces = [] { return std::vector<SystemInterface>{{"eth9", true, {"192.0.2.5/24"}}}; };
    mgr = std::make_unique<NetworkSharingManager>(o);
  }
};

TEST(SharingDial, SSHGoesThroughTheForwardAndTheForwardEndsWithIt) {
  testing::TestSshd sshd;
  if (!sshd.error().empty()) GTEST_SKIP() << sshd.error();
  ForwardingRouter f;
  SelfHostedServer server = testing::loginRecord(sshd);
  server.id = 1;

  // Off: the direct dial, no worker.
  {
    SelfHostedSSHDial d = dialSelfHosted(server, f.mgr.get());
    ASSERT_TRUE(d.client) << d.error->message();
    EXPECT_TRUE(f.r.pids().empty());
  }
  ASSERT_TRUE(f.mgr->update(true, false, ""));
  {
    SelfHostedSSHDial d = dialSelfHosted(server, f.mgr.get());
    ASSERT_TRUE(d.client) << d.error->message();
    EXPECT_EQ(d.fingerprint, sshd.hostKeyFingerprint());
    auto out = runSelfHostedSSHCommand(*d.client, RemoteCommand{.script = "echo through", .timeout = 10s});
    EXPECT_EQ(out.output, "through\n");
    ASSERT_EQ(f.r.pids().size(), 1u);
    const std::string config = f.r.file(*f.r.pids().begin(), ".json");
    EXPECT_NE(config.find(strf(R"("port": %d)", sshd.port())), std::string::npos) << config;
    EXPECT_NE(config.find(R"("mark": 255)"), std::string::npos) << config;
    EXPECT_EQ(f.mgr->workerCount(), 1u);
  }
  // Dropping the client ended its forward.
  EXPECT_EQ(f.mgr->workerCount(), 0u);
  EXPECT_FALSE(alive(*f.r.pids().begin()));

  // A refused host key: the dial's own error and fingerprint, no worker left.
  server.hostKeyFingerprint = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  {
    SelfHostedSSHDial d = dialSelfHosted(server, f.mgr.get());
    ASSERT_FALSE(d.client);
    EXPECT_NE(d.error->message().find("SSH 主机密钥已变化"), std::string::npos) << d.error->message();
    EXPECT_EQ(d.fingerprint, sshd.hostKeyFingerprint());
  }
  EXPECT_EQ(f.mgr->workerCount(), 0u);

  // Switching sharing off ends an open connection through a forward.
  server.hostKeyFingerprint.clear();
  SelfHostedSSHDial open = dialSelfHosted(server, f.mgr.get());
  ASSERT_TRUE(open.client);
  ASSERT_TRUE(f.mgr->update(false, false, ""));
  auto broken = runSelfHostedSSHCommand(*open.client, RemoteCommand{.script = "echo still", .timeout = 10s});
  EXPECT_TRUE(broken.error.has_value());
  EXPECT_EQ(f.mgr->workerCount(), 0u);
}

TEST(SharingDial, AnOldKorbShareKeepsSharingOff) {
  ForwardingRouter f;
  f.r.env.set("KORB_SHARE_STANDIN_VERSION", "26.3.26");
  auto st = f.mgr->update(true, false, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "缺少 Xray 26.3.27 共享组件，请安装包含共享组件的完整 Korb 包");
  EXPECT_FALSE(f.mgr->status().settings.enabled);
}

// The real service in a namespace of its own whose default route leaves by
// eth1, with servers listed for sharing and korb-share as the stand-in. The
// test starts it.
struct SharingServiceRun {
  testing::TempDir runs;
  std::string error;
  testing::ServiceHarness service;

  explicit SharingServiceRun(int servers) : service(options(servers)) {}

  testing::ServiceOptions options(int servers) {
    testing::ServiceOptions o;
    o.start = false;
    o.env = {{"KORB_SHARE_STANDIN_DIR", runs.path()}};
    o.prepare = [this, servers](const testing::TempRoot& root) {
      // The router's identity comes from its WAN MAC, as the sandbox shows it.
      const std::string mac = "02:00:00:00:00:09";
      root.write("/sys/class/net/eth0/address", mac + "\n");
      const std::string deviceId = sharingUUIDv5("korb-router-device:" + mac);
      ASSERT_TRUE(testing::installShareStandIn(root));
      Store store(root.at("/etc/tandu-proxy/data.json"), systemClock());
      NetworkSharingSettings settings{.deviceId = deviceId, .enabled = true};
      for (int i = 0; i < servers; ++i) {
        SelfHostedServer server;
        server.name = strf("vps-%d", i);
        server.host = strf("198.51.100.%d", i + 1);
        server.networkShares = {shareFor(deviceId)};
        settings.servers.push_back(testing::edit(store, &StoreEdit::AddSelfHostedServer, server));
      }
      if (auto st = store.Save(); !st) error = st.error().message();
      if (auto st = saveSharingSettings(root.at("/etc/tandu-proxy/network-sharing.json"), settings); !st) {
        error = st.error().message();
      }
    };
    o.beforeStart = [this](const testing::NetNamespace& ns, const testing::TempRoot&, auto&) {
      error = testing::routeOutThroughEth1(ns);
    };
    return o;
  }
  // Why the run cannot go ahead here; empty when it can.
  std::string problem() const {
    if (!service.ns().ok()) return service.problem();
    return error;
  }
  pid_t pid() { return service.process().pid(); }
  std::vector<pid_t> workers() const {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator(runs.path())) {
      if (e.path().extension() == ".json") out.push_back(std::stoi(e.path().stem().string()));
    }
    return out;
  }
};

TEST(SharingService, NoWorkerOutlivesAKilledService) {
  SharingServiceRun run(1);
  if (!run.problem().empty()) GTEST_SKIP() << run.problem();
  run.service.launch();
  pid_t worker = 0;
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        auto w = run.workers();
        worker = w.empty() ? 0 : w.front();
        return worker > 0 && alive(worker);
      },
      20s))
      << run.service.log();

  run.service.process().signal(SIGKILL);
  ASSERT_TRUE(run.service.process().wait(5s));
  EXPECT_TRUE(testing::waitUntil([&] { return !alive(worker); }, 3s))
      << "korb-share " << worker << " outlived the service";
}

// A measurement, run by hand (--gtest_also_run_disabled_tests): the
// service's own CPU time over 60 s with 8 channels up, and its threads.
TEST(SharingService, DISABLED_IdleCostWithEightServers) {
  SharingServiceRun run(8);
  if (!run.problem().empty()) GTEST_SKIP() << run.problem();
  run.service.launch();
  ASSERT_TRUE(testing::waitUntil([&] { return run.workers().size() == 8; }, 60s)) << run.service.log();
  std::this_thread::sleep_for(10s);  // past the start-up work
  auto cpu = [&] {
    const std::string stat = readFile(strf("/proc/%d/stat", static_cast<int>(run.pid()))).value_or("");
    const auto fields = splitFields(std::string_view(stat).substr(stat.rfind(')') + 2));
    return std::stol(std::string(fields[11])) + std::stol(std::string(fields[12]));  // utime + stime, ticks
  };
  const long before = cpu();
  std::this_thread::sleep_for(60s);
  const long used = cpu() - before;
  const std::string status = readFile(strf("/proc/%d/status", static_cast<int>(run.pid()))).value_or("");
  const size_t at = status.find("Threads:");
  const std::vector<pid_t> workers = run.workers();
  std::cout << "service CPU over 60 s: " << used * 1000 / ::sysconf(_SC_CLK_TCK) << " ms; "
            << status.substr(at, status.find('\n', at) - at)
            << "; workers alive: " << std::count_if(workers.begin(), workers.end(), alive) << "\n";
  run.service.process().signal(SIGTERM);
  EXPECT_TRUE(run.service.process().wait(10s));
}

}  // namespace
}  // namespace korb
