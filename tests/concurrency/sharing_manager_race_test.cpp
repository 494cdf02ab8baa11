// The sharing manager's loop starting and probing workers while settings
// change and readers ask, then shut-down in the middle of it all (this
// folder also runs under ThreadSanitizer). korb-share is the stand-in over
// v2ray; the router's default route is scripted.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/command.h"
#include "core/store/store.h"
#include "network_sharing/network_sharing.h"
#include "support/scripted_runner.h"
#include "support/share_standin.h"
#include "support/store_edits.h"
#include "support/test_support.h"
#include "support/wait_until.h"

namespace korb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SharingManagerRace, SettingsReadersAndCloseAgainstTheLoop) {
  if (!SystemCommandRunner().lookPath("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  testing::TempRoot root;
  testing::TempDir runs;
  ::setenv("KORB_SHARE_STANDIN_DIR", runs.path().c_str(), 1);
  ASSERT_TRUE(testing::installShareStandIn(root));
  auto runner = std::make_shared<testing::ScriptedRunner>();
  runner->on("ip", [](const Command& c) {
    CommandResult r;
    r.exitCode = 0;
    // Only the IPv4 query gets a default route, on the same eth9 that the interface list below
    // reports; other ip commands succeed with empty output.
    if (c.argv.at(1) == "-4") r.out = "default via 192.0.2.1 dev eth9\n";
    return r;
  });
  std::shared_ptr<Store> store = NewStore(root.at("/etc/tandu-proxy/data.json"));
  SystemInfo info;
  info.mac = "02:00:00:00:00:03";
  NetworkSharingOptions o{root.envWith(runner), info, store};
  o.interfaces = [] { return std::vector<SystemInterface>{{"eth9", true, {"192.0.2.5/24"}}}; };
  o.period = 200ms;
  NetworkSharingManager mgr(o);
  std::vector<int32_t> ids;
  for (int i = 0; i < 3; ++i) {
    SelfHostedServer s;
    s.host = "198.51.100." + std::to_string(i + 1);
    // Each share carries this manager's own device id, and the loop index ends its uuid, so the
    // three differ.
    s.networkShares = {{.deviceId = mgr.deviceId(),
                        .uuid = "0d6b5a33-2a3c-4f76-9a0e-6f2b7c1d9e4" + std::to_string(i),
                        .port = 8443,
                        .publicKey = "k",
                        .shortId = "ab",
                        .sni = "example.net"}};
    ids.push_back(testing::edit(*store, &StoreEdit::AddSelfHostedServer, s));
  }
  ASSERT_TRUE(mgr.update(true, false, ""));
  for (int32_t id : ids) ASSERT_TRUE(mgr.setNode(id, true));
  mgr.Start();

  std::atomic<bool> done{false};
  std::thread toggler([&] {
    // Only the middle node flips; the other two stay enabled, so the loop keeps work throughout.
    for (int i = 0; !done; ++i) {
      (void)mgr.setNode(ids[1], i % 2 == 0);
      std::this_thread::sleep_for(30ms);
    }
  });
  std::thread updater([&] {
    while (!done) {
      (void)mgr.update(true, false, "");
      std::this_thread::sleep_for(120ms);
    }
  });
  std::thread reader([&] {
    while (!done) {
      (void)mgr.status();
      (void)mgr.canUse(ids[0], mgr.deviceId());
      (void)mgr.workerCount();
    }
  });
  // The race is about workers the loop has started: on a loaded machine
  // the first start alone can outlast the race's own time.
  auto recorded = [&] {
    for (const auto& e : fs::directory_iterator(runs.path())) {
      if (e.path().extension() == ".json") return true;
    }
    return false;
  };
  EXPECT_TRUE(testing::waitUntil(recorded, 60s)) << "the loop started no worker within a minute";
  // Leaves room for up to about 80 toggles (2500 / 30) and 20 updates (2500 / 120) before the
  // close.
  std::this_thread::sleep_for(2500ms);
  // Close comes before done is set, so the three threads are still calling into the manager during
  // and after it.
  mgr.Close();
  done = true;
  toggler.join();
  updater.join();
  reader.join();
  ::unsetenv("KORB_SHARE_STANDIN_DIR");

  EXPECT_EQ(mgr.workerCount(), 0u);
  size_t started = 0;
  for (const auto& e : fs::directory_iterator(runs.path())) {
    if (e.path().extension() != ".json") continue;
    ++started;
    // The file stem is the worker's pid; signal 0 delivers nothing and only asks whether the
    // process exists, so a worker that ended but was not reaped would fail here too.
    const pid_t pid = std::stoi(e.path().stem().string());
    EXPECT_NE(::kill(pid, 0), 0) << "korb-share " << pid << " still runs";
  }
  // Without this count, an empty directory would pass the loop above unchecked.
  EXPECT_GT(started, 0u) << "the loop started no worker at all";
}

}  // namespace
}  // namespace korb
