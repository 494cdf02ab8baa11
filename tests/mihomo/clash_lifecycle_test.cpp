// The mihomo adapter's life cycle with scripted engines (shell scripts that
// answer as the engine would in one situation), the version and the node
// test's configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/files.h"
#include "base/strf.h"
#include "mihomo/clash_manager.h"
#include "mihomo/node_test_config.h"
#include "support/captured_log.h"
#include "support/child_process.h"
#include "support/geodata.h"
#include "support/scripted_runner.h"
#include "support/test_support.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

TEST(MihomoVersion, Parse) {
  struct Case {
    std::string out, want;
  };
  std::vector<Case> cases = {
      {"Mihomo Meta v1.19.2 linux arm64 with go1.23.4 Thu Jan  2 2025\nUse tags: with_gvisor\n", "1.19.2"},
      {"Clash Meta 1.18.10 linux mipsle\n", "1.18.10"},
      {"Mihomo Meta v1.19 linux arm64\n", ""},
      {"Mihomo Meta alpha-1.19.2a linux\n", ""},
      {"first line\n  v2.0.0.1  \n", "2.0.0.1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseMihomoVersion(c.out), c.want) << c.out;
}

// A sandbox whose engine is a shell script. deps is built from root's environment, so root must be
// declared before it. Tests adjust deps before they build the ClashManager from it.
struct ScriptedEngine {
  testing::TempRoot root;
  SharedConfig cfg;
  ClashEngineDeps deps = ClashEngineDeps::forEnv(root.env());

  explicit ScriptedEngine(const std::string& script) {
    install(script);
    testing::writeDefaultGeoData(root.at("/tmp/tandu-proxy/geodata"));
    cfg.update([&](Config& w) {
      w.clash.dnsPort = testing::freeListenPort();
      w.clash.externalController = strf("127.0.0.1:%d", static_cast<int64_t>(testing::freeListenPort()));
    });
  }
  void install(const std::string& script, const std::string& where = "/usr/bin/mihomo") const {
    root.write(where, "#!/bin/sh\n" + script, 0755);
  }
  // Counts the lines a script has added to /runs; without the file nothing has run and the count
  // is 0.
  int runs() const {
    auto text = readFile(root.at("/runs"));
    return text ? static_cast<int>(std::count(text->begin(), text->end(), '\n')) : 0;
  }
};

TEST(MihomoVersion, AskedOncePerBinaryFile) {
  ScriptedEngine e("");
  // Each run adds its arguments as one line. The rig is first made with an empty script because
  // the record's path is known only once its root exists.
  const std::string record = "echo \"$@\" >> " + e.root.at("/runs") + "\n";
  e.install(record + "echo 'Mihomo Meta v1.19.2 linux amd64'\n");
  ClashManager clash(&e.cfg, e.deps);
  EXPECT_EQ(clash.Version(), "1.19.2");
  EXPECT_EQ(clash.Version(), "1.19.2");
  EXPECT_EQ(e.runs(), 1);

  // A new binary is asked again; one that refuses "-v" answers "version".
  e.install(record + "[ \"$1\" = -v ] && exit 2\necho 'Mihomo Meta v1.19.30 linux amd64'\n");
  EXPECT_EQ(clash.Version(), "1.19.30");
  // One run for the old binary, then two for the new one: the refused "-v" and "version".
  EXPECT_EQ(e.runs(), 3);
  EXPECT_EQ(clash.Version(), "1.19.30");
  EXPECT_EQ(e.runs(), 3);

  // A run that gave no answer is not kept: the same file is asked again.
  e.install(record + "exit 1\n");
  // How many runs a failed ask takes is measured, not fixed. With two runs per ask, the count
  // would go from 3 to 5 and then to 7.
  const int before = e.runs();
  EXPECT_EQ(clash.Version(), "");
  const int failedRuns = e.runs() - before;
  EXPECT_GT(failedRuns, 0);
  EXPECT_EQ(clash.Version(), "");
  EXPECT_EQ(e.runs(), before + 2 * failedRuns);
}

TEST(MihomoStart, AnEngineThatNeverListensIsStoppedAfterTheWait) {
  ScriptedEngine e("");
  // exec keeps the shell's process ID, so the number in /pid is that of the sleeping engine. The
  // line on stderr must come back at the end of the start's error.
  e.install("echo $$ > " + e.root.at("/pid") + "\necho 'still loading' >&2\nexec sleep 600\n");
  e.deps.readyTimeout = 1200ms;
  ClashManager clash(&e.cfg, e.deps);
  auto st = clash.StartWithRetry({}, nullptr, {}, {}, {}, CallContext::withTimeout(30s));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "mihomo 启动失败: 等待监听 " + e.cfg.get()->clash.externalController + " 超时\nstill loading\n");
  EXPECT_FALSE(clash.IsRunning());
  pid_t pid = std::atoi(e.root.read("/pid").c_str());
  ASSERT_GT(pid, 0);
  // Signal 0 only tests whether the process exists. An ended child that was not yet waited for
  // still exists, so this also shows that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the engine still runs";
}

// Shut-down during a start ends it at once, with no engine left behind.
TEST(MihomoStart, ShutDownDuringTheWaitCancelsTheStart) {
  ScriptedEngine e("");
  e.install("echo $$ > " + e.root.at("/pid") + "\nexec sleep 600\n");
  ClashManager clash(&e.cfg, e.deps);
  // Passed into the call's context; the second start below uses the same signal, which by then is
  // already stopped.
  StopSignal shutDown;
  // The stop comes once the engine runs, while the start waits for it.
  std::thread stopper([&] {
    testing::waitUntil([&] { return !e.root.read("/pid").empty(); }, 30s);
    shutDown.stop();
  });
  const auto begin = std::chrono::steady_clock::now();
  auto st = clash.StartWithRetry({}, nullptr, {}, {}, {}, CallContext::withTimeout(60s, &shutDown));
  // Joined before the first ASSERT: a fatal assertion returns from the test, and destroying a
  // thread that is still joinable ends the whole program.
  stopper.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "代理启动已取消");
  // Measured from before the start, so the 5 s cover launching the engine as well as cancelling
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_FALSE(clash.IsRunning());
  pid_t pid = std::atoi(e.root.read("/pid").c_str());
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0) << "the engine still runs";
  // A start asked after shut-down began starts nothing.
  EXPECT_EQ(clash.StartWithRetry({}, nullptr, {}, {}, {}, CallContext::withTimeout(60s, &shutDown)).error().message(),
            "代理启动已取消");
}

TEST(MihomoStart, TheBinaryComesFromThePackagesInOrder) {
  ScriptedEngine e("");
  ::unlink(e.root.at("/usr/bin/mihomo").c_str());
  auto runner = std::make_shared<testing::ScriptedRunner>();
  // Three arguments mean an install. Only clash-meta can be installed, and it puts an engine at
  // its own path; "opkg update" has two arguments and gets the default result.
  runner->on("opkg", [&](const Command& cmd) {
    CommandResult r;
    if (cmd.argv.size() == 3 && cmd.argv[2] == "clash-meta") {
      e.install("echo 'clash-meta gives up' >&2\nexit 3\n", "/usr/sbin/clash-meta");
    } else if (cmd.argv.size() == 3) {
      r.exitCode = 255;
      r.err = "Unknown package '" + cmd.argv[2] + "'.";
    }
    return r;
  });
  // The runner goes in before the adapter is built, which takes its environment from deps.
  e.deps.env = e.root.envWith(runner);
  ClashManager clash(&e.cfg, e.deps);
  testing::CapturedLog log;
  auto st = clash.StartWithRetry({}, nullptr, {}, {}, {}, CallContext::withTimeout(30s));
  ASSERT_FALSE(st.has_value());
  // The installed engine exits with 3 at once, so the error shows that the start went on from
  // installing it to running it.
  EXPECT_EQ(st.error().message(), "mihomo 启动失败: exit status 3\nclash-meta gives up\n");
  // The path where the engine was found is stored in the settings.
  EXPECT_EQ(e.cfg.get()->clash.binPath, "/usr/sbin/clash-meta");
  std::vector<std::vector<std::string>> opkg;
  for (const auto& c : runner->calls()) {
    if (c[0] == "opkg") opkg.push_back(c);
  }
  // The package lists are updated before each install, and clash-meta is tried only after mihomo
  // was refused.
  EXPECT_EQ(
      opkg,
      (std::vector<std::vector<std::string>>{
          {"opkg", "update"}, {"opkg", "install", "mihomo"}, {"opkg", "update"}, {"opkg", "install", "clash-meta"}}));
}

// A node whose tag and server follow from its ID: trojan(1, 2) is "proxy-1" at t1.example.com and
// dials through node 2. A chain of 0 means no further hop.
ProxyNode trojan(int32_t id, int32_t chain = 0, bool enabled = true) {
  ProxyNode n;
  n.id = id;
  n.name = strf("n%d", static_cast<int64_t>(id));
  n.outboundTag = strf("proxy-%d", static_cast<int64_t>(id));
  n.link = strf("trojan://pw@t%d.example.com:443#n", static_cast<int64_t>(id));
  n.chainProxyId = chain;
  n.enabled = enabled;
  return n;
}

TEST(MihomoNodeTestConfig, HopsDialThroughEachOther) {
  // 1 dials through 2, which dials through 3: 3 first, then 2, then 1.
  std::vector<ProxyNode> all = {trojan(1, 2), trojan(2, 3), trojan(3)};
  auto doc = mihomo::buildNodeTestConfig(all[0], all, 4567);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["mixed-port"], 4567);
  EXPECT_EQ((*doc)["allow-lan"], false);
  EXPECT_EQ((*doc)["mode"], "rule");
  EXPECT_EQ((*doc)["log-level"], "error");
  EXPECT_EQ((*doc)["ipv6"], false);
  // All traffic goes to the tested node; the other hops are used only through dialer-proxy.
  EXPECT_EQ((*doc)["rules"], nlohmann::json::array({"MATCH,proxy-1"}));
  const auto& proxies = (*doc)["proxies"];
  ASSERT_EQ(proxies.size(), 3u);
  EXPECT_EQ(proxies[0]["name"], "proxy-3");
  EXPECT_FALSE(proxies[0].contains("dialer-proxy"));
  EXPECT_EQ(proxies[1]["name"], "proxy-2");
  EXPECT_EQ(proxies[1]["dialer-proxy"], "proxy-3");
  EXPECT_EQ(proxies[2]["name"], "proxy-1");
  EXPECT_EQ(proxies[2]["dialer-proxy"], "proxy-2");
  // The seven keys checked above are the whole document.
  EXPECT_EQ(doc->size(), 7u);

  // A disabled hop ends the chain; a hop no reader can use fails the test.
  all[1].enabled = false;
  doc = mihomo::buildNodeTestConfig(all[0], all, 4567);
  ASSERT_TRUE(doc.has_value());
  // Node 1 still names node 2 as its hop, but with 2 disabled it dials directly, and node 3 drops
  // out as well.
  ASSERT_EQ((*doc)["proxies"].size(), 1u);
  EXPECT_FALSE((*doc)["proxies"][0].contains("dialer-proxy"));
  all[1].enabled = true;
  // An enabled hop without a usable link fails the whole document: a shorter chain would test a
  // different route.
  all[1].link = "trojan://";
  EXPECT_FALSE(mihomo::buildNodeTestConfig(all[0], all, 4567).has_value());
}

TEST(MihomoNodeTestConfig, FilesAreOwnerOnlyAndNeverShared) {
  testing::TempRoot root;
  (void)makeDirs(root.at("/tmp"));
  auto a = mihomo::writeNodeTestConfig(*root.env(), "proxies: []\n");
  auto b = mihomo::writeNodeTestConfig(*root.env(), "proxies: []\n");
  ASSERT_TRUE(a.has_value() && b.has_value());
  // The same text written twice still gets two files, so tests running side by side cannot
  // overwrite each other's configuration.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->rfind(root.at("/tmp/tandu-proxy-test-mihomo-"), 0), 0u) << *a;
  struct stat st {};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  // The mask leaves out the file type bits. Only the owner may read the file, since a node's
  // configuration holds its password.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*readFile(*a), "proxies: []\n");
}

}  // namespace
}  // namespace korb
