// The operations on subscription sources against a sandboxed App (scripted
// engine and firewall, a local provider, a ping that always answers): a save
// of data.json that fails takes every change back and answers 500; work on
// a busy source or during an apply is refused at once while edits and
// copies go on; the configuration is applied again only for a source that
// an enabled group uses while proxying is on, and only when the engine
// would run with something else.
#include <gtest/gtest.h>

#include <thread>

#include "base/base64.h"
#include "base/files.h"
#include "base/time_text.h"
#include "core/app/app_test_support.h"
#include "subscriptions/answer_status.h"
#include "subscriptions/source_node_tests.h"
#include "subscriptions/subscription_content.h"
#include "subscriptions/subscription_manager.h"
#include "subscriptions/subscription_refresh.h"
#include "subscriptions/subscription_sources.h"
#include "support/local_http.h"
#include "support/store_edits.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

struct Rig {
  testing::AppSandbox sb;
  std::atomic<bool> failSaves{false};
  std::atomic<int> writes{0};
  testing::LocalHttpServer provider;
  std::mutex listMu;
  std::string list = "trojan://pw@127.0.0.1:1#一\ntrojan://pw@127.0.0.1:2#二\n";
  SourceActivity activity;
  StopSignal stop;
  std::unique_ptr<SubscriptionRun> run;
  App* app = nullptr;

  Rig() {
    sb.store = NewStore(sb.root.at("/etc/tandu-proxy/data.json"), sb.clock,
                        [this](const std::string& path, const std::string& text) {
                          if (failSaves) return Status(fail("disk full"));
                          ++writes;
                          return writeStoreFile(path, text);
                        });
    sb.installEngineBinary();
    provider.server().Get("/sub", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lk(listMu);
      res.set_content(list, "text/plain");
    });
    provider.start();
    app = &sb.make();
    NodePingTester pinger = [](const std::string&, std::chrono::milliseconds) {
      return std::pair<bool, int64_t>{true, 4};
    };
    // What the App's own expansion handed the engine, as the service's
    // routes and schedule see it.
    auto* subs = dynamic_cast<SubscriptionManager*>(app->subscriptionService());
    run = std::make_unique<SubscriptionRun>(
        SubscriptionRun{*app, activity, SubscriptionFetchOptions{}, pinger, stop, &subs->engineViews()});
  }
  int32_t addSource() {
    auto added = addSubSourceByURL(*run, provider.url("/sub"), "", 0);
    EXPECT_TRUE(added) << added.error().message();
    return added ? added->id : 0;
  }
  void serve(std::string text) {
    std::lock_guard lk(listMu);
    list = std::move(text);
  }
  std::string data() const {
    return sb.store->Read([](const StoreData& d) { return encodeStoreData(d); });
  }
};

template <class R>
std::pair<int, std::string> refusalOf(const R& r) {
  if (r) return {200, ""};
  return {answerStatusOf(r.error(), 0), r.error().message()};
}

TEST(SourceOperations, AFailedSaveTakesTheChangeBackAndAnswers500) {
  Rig rig;
  const int32_t id = rig.addSource();
  ASSERT_TRUE(copySourceNode(*rig.sb.store, id, 0));
  const std::string before = rig.data();
  rig.failSaves = true;
  struct Case {
    std::string what;
    std::function<std::pair<int, std::string>()> op;
    std::string text;
  } cases[] = {
      {"add by URL", [&] { return refusalOf(addSubSourceByURL(*rig.run, rig.provider.url("/sub"), "x", 0)); },
       "保存失败: disk full"},
      {"paste", [&] { return refusalOf(addSubSourceFromText(*rig.run, "trojan://pw@h:1", "")); },
       "保存失败: disk full"},
      {"rename",
       [&] {
         return refusalOf(editSubSource(*rig.sb.store, id, {"新名字", 60}));
       },
       "保存订阅设置失败"},
      {"delete", [&] { return refusalOf(deleteSubSource(*rig.sb.store, id)); }, "保存失败: disk full"},
      {"copy one", [&] { return refusalOf(copySourceNode(*rig.sb.store, id, 1)); }, "保存失败: disk full"},
      {"copy all", [&] { return refusalOf(copyUsableSourceNodes(*rig.sb.store, id)); }, "保存失败: disk full"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.op(), std::make_pair(500, c.text)) << c.what;
    EXPECT_TRUE(rig.data() == before) << c.what << ": the change was kept";
  }
  // A refresh and a node test keep their results in memory, as the next
  // save writes them, but do not answer success.
  EXPECT_EQ(refusalOf(refreshSubSource(*rig.run, id)).first, 500);
  EXPECT_EQ(refusalOf(testSourceNode(*rig.run, id, 0)), std::make_pair(500, std::string("保存测试结果失败")));
}

// data.json of a router with a few large subscriptions runs to megabytes:
// a refresh writes it once, the attempt's time together with its outcome.
TEST(SourceOperations, ARefreshWritesTheDataFileOnce) {
  Rig rig;
  const int32_t good = rig.addSource();
  const int32_t gone = rig.addSource();
  testing::edit(*rig.sb.store, &StoreEdit::UpdateSubSource, gone,
                [&](SubSource& s) { s.url = rig.provider.url("/gone"); });
  ASSERT_TRUE(rig.sb.store->Save());
  for (const int32_t id : {good, gone}) {
    rig.sb.clock.advance(1h);
    const int before = rig.writes.load();
    (void)refreshSubSource(*rig.run, id);
    EXPECT_EQ(rig.writes.load() - before, 1) << "source " << id;
    const nlohmann::json onDisk =
        nlohmann::json::parse(readFile(rig.sb.root.at("/etc/tandu-proxy/data.json")).value_or("{}"));
    const nlohmann::json source = onDisk.value("sub_sources", nlohmann::json::array()).at(id == good ? 0 : 1);
    EXPECT_EQ(source.value("last_attempt_at", ""), formatRFC3339(rig.sb.store->GetSubSource(id)->lastAttemptAt))
        << "source " << id;
    EXPECT_EQ(source.value("last_error", "").empty(), id == good) << source.dump();
  }
}

TEST(SourceOperations, BusySourcesAndAppliesRefuseAtOnceEditsDoNotWait) {
  Rig rig;
  const int32_t id = rig.addSource();
  {
    auto held = rig.activity.claim(id);
    ASSERT_TRUE(held);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(refusalOf(refreshSubSource(*rig.run, id)), std::make_pair(409, std::string(kSourceBusy)));
    EXPECT_EQ(refusalOf(testSourceNode(*rig.run, id, 0)), std::make_pair(409, std::string(kSourceBusy)));
    EXPECT_EQ(refusalOf(testAllSourceNodes(*rig.run, id)), std::make_pair(409, std::string(kSourceBusy)));
    EXPECT_TRUE(editSubSource(*rig.sb.store, id, {"改名", std::nullopt}));
    EXPECT_TRUE(copySourceNode(*rig.sb.store, id, 0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(refusalOf(testAllSourceNodes(*rig.run, id + 1)), std::make_pair(404, std::string("订阅不存在")));
  }
  EXPECT_TRUE(refreshSubSource(*rig.run, id)) << "free again once the work ended";

  rig.sb.kernel->holdStarts();
  std::thread apply([&] { (void)rig.app->applyConfig(); });
  ASSERT_TRUE(rig.sb.kernel->waitStartEntered());
  EXPECT_EQ(refusalOf(testSourceNode(*rig.run, id, 0)), std::make_pair(409, std::string(kTestWhileReloading)));
  EXPECT_EQ(refusalOf(testAllSourceNodes(*rig.run, id)), std::make_pair(409, std::string(kTestWhileReloading)));
  rig.sb.kernel->release();
  apply.join();
}

// A restart cuts every proxied connection: only a refresh that changes what
// the engine runs with, for a source an enabled group uses while proxying,
// restarts it.
TEST(SourceOperations, ReappliedOnlyWhenTheEngineWouldRunWithSomethingElse) {
  const std::string two = "trojan://pw@127.0.0.1:1#一\ntrojan://pw@127.0.0.1:2#二\n";
  struct Case {
    std::string what;
    bool group, enabled, proxying;
    std::string list;         // what the provider serves at the refresh
    std::string failedApply;  // the apply before the refresh fails so
    int starts;
  } cases[] = {
      {"no group uses it", false, false, true, two + "trojan://pw@127.0.0.1:3#三\n", "", 0},
      {"only a disabled group", true, false, true, two + "trojan://pw@127.0.0.1:3#三\n", "", 0},
      {"an enabled group, proxying stopped", true, true, false, two + "trojan://pw@127.0.0.1:3#三\n", "", 0},
      {"the same list", true, true, true, two, "", 0},
      {"the same links reordered, in base64", true, true, true,
       base64Encode("trojan://pw@127.0.0.1:2#二\r\ntrojan://pw@127.0.0.1:1#一\n"), "", 0},
      // Names that carry the traffic left change at every refresh; the
      // engine never sees them.
      {"every node renamed", true, true, true,
       "trojan://pw@127.0.0.1:1#剩余 9 GB\ntrojan://pw@127.0.0.1:2#到期 2030-01-01\n", "", 0},
      {"one server changed", true, true, true, "trojan://pw@127.0.0.1:1#一\ntrojan://pw@127.0.0.1:4#二\n", "", 1},
      {"a node more", true, true, true, two + "trojan://pw@127.0.0.1:3#三\n", "", 1},
      {"a node less", true, true, true, "trojan://pw@127.0.0.1:1#一\n", "", 1},
      {"the same list, the engine never got it", true, true, true, two, "engine refused", 1},
  };
  for (const auto& c : cases) {
    Rig rig;
    const int32_t id = rig.addSource();
    rig.sb.addNode("own", true);
    if (c.group) {
      DeviceGroup g;
      g.name = "g";
      g.enabled = c.enabled;
      g.allDevices = true;
      g.subSourceId = id;
      testing::edit(*rig.sb.store, &StoreEdit::AddGroup, g);
    }
    if (!c.proxying) {
      rig.app->StopProxy();
    } else if (c.failedApply.empty()) {
      ASSERT_TRUE(rig.app->applyConfig()) << c.what;
    } else {
      rig.sb.kernel->failStartWith(c.failedApply);
      ASSERT_FALSE(rig.app->applyConfig()) << c.what;
      rig.sb.kernel->failStartWith("");
    }
    rig.serve(c.list);
    const int before = rig.sb.kernel->startCount();
    auto r = refreshSubSource(*rig.run, id);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(rig.sb.kernel->startCount() - before, c.starts) << c.what;
    EXPECT_EQ(r->reloadError, "") << c.what;
    // Names follow the provider whether the engine restarted or not.
    std::vector<std::string> served, stored;
    const auto parsed = parseSubscriptionContent(c.list);
    ASSERT_TRUE(parsed) << c.what;
    for (const SubNode& n : *parsed) served.push_back(n.name);
    const auto source = rig.sb.store->GetSubSource(id);
    ASSERT_TRUE(source) << c.what;
    for (const SubNode& n : source->nodes) stored.push_back(n.name);
    EXPECT_EQ(stored, served) << c.what;
    // The next refresh of the list just applied changes nothing.
    if (c.starts > 0) {
      ASSERT_TRUE(refreshSubSource(*rig.run, id)) << c.what;
      EXPECT_EQ(rig.sb.kernel->startCount() - before, c.starts) << c.what << ", refreshed again";
    }
  }
}

TEST(SourceOperations, ASourceAnyGroupNamesStays) {
  Rig rig;
  const int32_t id = rig.addSource();
  auto group = [&](const std::string& name, bool enabled, int32_t source) {
    DeviceGroup g;
    g.name = name;
    g.enabled = enabled;
    g.subSourceId = source;
    return testing::edit(*rig.sb.store, &StoreEdit::AddGroup, g);
  };
  group("客厅", false, id);
  group("其他", true, 0);
  const int32_t study = group("书房", true, id);
  EXPECT_EQ(refusalOf(deleteSubSource(*rig.sb.store, id)),
            std::make_pair(409, std::string("订阅正在被设备组使用: 客厅、书房")))
      << "disabled groups count as well";
  EXPECT_EQ(refusalOf(deleteSubSource(*rig.sb.store, 0)), std::make_pair(404, std::string("订阅不存在")))
      << "groups without a source name no source 0";
  testing::edit(*rig.sb.store, &StoreEdit::DeleteGroup, study);
  testing::edit(*rig.sb.store, &StoreEdit::UpdateGroup, 1, [](DeviceGroup& g) { g.subSourceId = 0; });
  EXPECT_TRUE(deleteSubSource(*rig.sb.store, id));
  EXPECT_FALSE(rig.sb.store->GetSubSource(id));
}

// Names the service gives a source (the catalogue's, the URL's host) are
// held to what the owner may type: 100 characters, never a NUL.
TEST(BoundedSourceName, CutToWhatANameMayBe) {
  std::string hundred, hundredAndOne;
  for (int i = 0; i < 100; ++i) hundred += "免";
  hundredAndOne = hundred + "费";
  struct Case {
    std::string what, in, want;
  } cases[] = {
      {"short", "免费 1", "免费 1"},
      {"100 characters stay", hundred, hundred},
      {"101 are cut to 100", hundredAndOne, hundred},
      {"a NUL goes", std::string("a\0b", 3), "ab"},
      {"blanks count as stored", " " + hundred, " " + hundred.substr(0, 99 * 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(boundedSourceName(c.in), c.want) << c.what;
}

}  // namespace
}  // namespace korb
