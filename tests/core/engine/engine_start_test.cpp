// The engines' common start and the kernel's guard of the LAN HTTP proxy:
// while the guard does not stand, no file that opens the proxy to other
// hosts runs, neither the new one nor the kept file of an earlier start
// that a failed start falls back on. The engine here is sh or this test
// binary, and the file it is given says how its run goes.
#include "core/engine/engine_start.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strf.h"
#include "core/engine/engine_test_support.h"
#include "support/captured_log.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace korb::engine_start {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassedOver = "[Test] 上次成功启动的配置开启了内网 HTTP 代理 ";
constexpr const char* kLeftOutOfNew =
    "[Test] 禁止内网 HTTP 代理连接路由器本机的防火墙规则未能加载，新配置不开启内网 HTTP 代理 ";

HttpProxy lanProxy(const std::string& listen) { return HttpProxy{.enabled = true, .listenAddr = listen, .port = 8118}; }

// A starter whose engine runs as the file written says: "listen" comes to
// listen on the test's port, "killed" dies of SIGKILL before it listens (as
// the OOM killer ends an engine), "refuse" ends with status 23, the status
// this engine gives a file it refuses.
class GuardedStart : public ::testing::Test {
 protected:
  GuardedStart() : port_(testing::freeListenPort()), starter_(steps()) {}
  ~GuardedStart() override { slot_.stop(); }

  Status start(const std::string& run) {
    nextRun_ = run;
    return starter_.start({}, nullptr, {}, {}, {}, CallContext::withTimeout(60s));
  }
  // A start that runs and keeps a file holding kept as its LAN proxy.
  void keepFileWith(const HttpProxy& kept) {
    starter_.setLanGuard(true);
    starter_.setHttpProxy(kept);
    ASSERT_TRUE(start("listen"));
    ASSERT_EQ(starter_.runningHttpProxy(), kept);
    runs_ = 0;
  }

  EngineStartSteps steps() {
    EngineStartSteps s;
    s.words = {"[Test]",
               "Test",
               "启动 test 失败: %w",
               "test 启动失败: %v\n%s",
               "[Test] 跳过 %v",
               "[Test] 重试 %s %d",
               "test 启动失败: 重试次数过多",
               "分类过多"};
    s.geoRetries = {.limit = 5};
    s.env = Env::process();
    s.slot = &slot_;
    s.readyTimeout = 20s;
    s.prepare = [this](const CallContext&) {
      slot_.stop();
      return Status{};
    };
    s.stop = [this] { slot_.stop(); };
    s.configFile = [this] { return dir_.file("test.json"); };
    s.binary = [] { return std::string("/bin/sh"); };
    s.writeFile = [this](const EngineConfigInputs& in, WrittenEngineFile&) {
      written_.push_back(in.httpProxy);
      return writeFileAtomic(dir_.file("test.json"), nextRun_, 0600);
    };
    s.command = [this](const std::string& file, std::shared_ptr<LogTail> output) {
      ++runs_;
      const std::string run = readFile(file).value_or("");
      if (run == "killed") return EngineCommand{"/bin/sh", {"-c", "kill -KILL $$"}, {}, output};
      if (run == "refuse") return EngineCommand{"/bin/sh", {"-c", "echo 'cannot load the file'; exit 23"}, {}, output};
      return EngineCommand{testing::selfExe(),
                           {},
                           {strf("TANDU_ENGINE_TEST_HELPER=listen:%d:0", port_), "ASAN_OPTIONS=detect_leaks=0"},
                           output};
    };
    s.readyAddress = [this] { return strf("127.0.0.1:%d", port_); };
    s.refusedItsFile = [](std::optional<int> status, std::string_view) { return status == 23; };
    s.refusedNode = [](std::string_view, const std::vector<ProxyNode>&, const WrittenEngineFile&) {
      return std::optional<EngineRefusal>();
    };
    return s;
  }

  testing::TempDir dir_;
  int port_;
  EngineSlot slot_;
  std::string nextRun_;
  int runs_ = 0;
  std::vector<std::optional<HttpProxy>> written_;
  EngineStarter starter_;
};

// The owner's router at a start after a reboot, or at a recovery: the kept
// file opened the LAN proxy while the guard stood, the apply already left
// the proxy out of the new file, and the new file's run fails.
TEST_F(GuardedStart, TheKeptFileRunsOnlyWhenItOpensNothingUnguarded) {
  struct Case {
    std::string name;
    std::string keptListen;
    bool guard;
    std::string newRun;  // how the new file's run goes
    bool keptRuns;
  };
  const std::vector<Case> cases = {
      {"open to others, no guard", "0.0.0.0", false, "killed", false},
      {"open on every address (no address), no guard", "", false, "killed", false},
      {"open to others, no guard, the new file refused", "0.0.0.0", false, "refuse", false},
      {"open to others, guarded", "0.0.0.0", true, "killed", true},
      {"loopback only, no guard", "127.0.0.1", false, "killed", true},
      {"loopback only, guarded", "127.0.0.1", true, "killed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log;
    const HttpProxy kept = lanProxy(c.keptListen);
    keepFileWith(kept);

    starter_.setLanGuard(c.guard);
    starter_.setHttpProxy(std::nullopt);
    Status started = start(c.newRun);
    EXPECT_EQ(slot_.isRunning(), c.keptRuns);
    if (c.keptRuns) {
      ASSERT_TRUE(started) << started.error().message();
      EXPECT_EQ(runs_, 2) << "the new file, then the kept one";
      EXPECT_EQ(starter_.runningHttpProxy(), kept);
      EXPECT_TRUE(starter_.notice().starts_with("新配置未能启动，内核仍按上次成功启动的配置运行: "))
          << starter_.notice();
      EXPECT_TRUE(log.matching(kPassedOver).empty()) << log.text();
      continue;
    }
    ASSERT_FALSE(started);
    EXPECT_EQ(runs_, 1) << "the kept file must not run";
    EXPECT_TRUE(started.error().message().starts_with("test 启动失败: ")) << started.error().message();
    // Not the engine's verdict on the kept file: recovery and the next
    // apply try again, and may find the guard standing.
    EXPECT_EQ(started.error().find<EngineRefusedFile>(), nullptr);
    EXPECT_EQ(starter_.runningHttpProxy(), std::nullopt);
    EXPECT_EQ(log.matching(kPassedOver).size(), 1u) << log.text();
    EXPECT_EQ(log.matching(strf("%s%s:8118，而禁止其连接路由器本机的防火墙规则未能加载，不予采用", kPassedOver,
                                c.keptListen.empty() ? "0.0.0.0" : c.keptListen))
                  .size(),
              1u)
        << log.text();
    EXPECT_TRUE(log.matching("改用上次成功启动的配置").empty()) << log.text();
  }
}

// The new file holds a LAN proxy open to others only where the guard
// stands, whatever the caller asked; a loopback one is the router's own.
// What it holds is kept with it, so a later fall back on it is judged by
// what it opens.
TEST_F(GuardedStart, TheNewFileOpensNothingUnguarded) {
  struct Case {
    std::string name;
    std::string listen;
    bool guard;
    bool inFile;
    bool runsLaterUnguarded;  // as the kept file of a later start without the guard
  };
  const std::vector<Case> cases = {
      {"open to others, no guard", "0.0.0.0", false, false, true},
      {"open to others, guarded", "0.0.0.0", true, true, false},
      {"loopback only, no guard", "127.0.0.1", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log;
    written_.clear();
    const HttpProxy asked = lanProxy(c.listen);
    starter_.setLanGuard(c.guard);
    starter_.setHttpProxy(asked);
    ASSERT_TRUE(start("listen"));
    const std::optional<HttpProxy> expected = c.inFile ? std::optional(asked) : std::nullopt;
    ASSERT_EQ(written_.size(), 1u);
    EXPECT_EQ(written_[0], expected);
    EXPECT_EQ(starter_.runningHttpProxy(), expected);
    EXPECT_EQ(log.matching(kLeftOutOfNew).size(), c.inFile ? 0u : 1u) << log.text();

    // The file that ran is the one kept, judged by what it holds.
    starter_.setLanGuard(false);
    starter_.setHttpProxy(std::nullopt);
    runs_ = 0;
    Status again = start("killed");
    EXPECT_EQ(again.has_value(), c.runsLaterUnguarded) << (again ? "" : again.error().message());
    if (again) {
      EXPECT_EQ(starter_.runningHttpProxy(), expected);
    }
  }
}

}  // namespace
}  // namespace korb::engine_start
