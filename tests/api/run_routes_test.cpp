// The running-system routes on the server in this process, in front of a
// scripted engine: the log route's limits with a full log, and requests
// that meet an apply in progress.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "api/api_server.h"
#include "base/strf.h"
#include "core/app/app_test_support.h"
#include "support/api_serving.h"
#include "support/child_process.h"
#include "support/raw_client.h"
#include "support/store_edits.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

struct RunServer : testing::APIServing {
  testing::AppSandbox box;

  explicit RunServer(std::chrono::milliseconds ownerApplyWait = 10s) {
    box.ownerApplyWait = ownerApplyWait;
    box.installEngineBinary();
    box.addNode("香港", true);
    box.addGroup("所有设备");
    App& app = box.make();
    app.loadLocalPolicy();
    APIServerOptions o;
    o.env = box.env();
    o.bindHost = "127.0.0.1";
    // The test's own calls are not a child's. Asked of the kernel, the
    // first of them may add a line of its own to the log (where the kernel
    // has no socket diagnostics, as under an emulator), which the counts
    // here do not expect.
    o.connectionMaker = [](int) { return ConnectionMaker{}; };
    // Both listeners up: their start-up lines are in the log before a test
    // counts lines of its own.
    start(app, o, true);
  }
  // The server goes before the App it serves.
  ~RunServer() { stop(); }
  httplib::Result call(const std::string& method, const std::string& path, const std::string& body = "") const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(20s);
    httplib::Headers h{{"X-LuCI-Request", "1"}, {"Origin", "http://127.0.0.1:" + std::to_string(port)}};
    if (method == "POST") return c.Post(path, h, body, "application/json");
    if (method == "DELETE") return c.Delete(path, h);
    return c.Get(path, h);
  }
  nlohmann::json json(const std::string& method, const std::string& path, const std::string& body = "") const {
    auto r = call(method, path, body);
    return r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
  }
};

TEST(LogRoute, CountsOfAFullLog) {
  RunServer s;
  for (int i = 1; i <= 1200; ++i) KLOG("line %d", i);
  struct Case {
    const char* query;
    size_t count;
    const char* first;
  } cases[] = {
      {"", 100, "line 1101"},        {"?n=0", 100, "line 1101"},   {"?n=-5", 100, "line 1101"},
      {"?n=abc", 100, "line 1101"},  {"?n=7", 7, "line 1194"},     {"?n=1000", 1000, "line 201"},
      {"?n=5000", 1000, "line 201"}, {"?n=7&n=2", 7, "line 1194"},
  };
  for (const auto& c : cases) {
    auto logs = s.json("GET", std::string("/api/logs") + c.query)["logs"];
    ASSERT_EQ(logs.size(), c.count) << c.query;
    EXPECT_NE(std::string(logs.front()["message"]).find(c.first), std::string::npos) << c.query;
    EXPECT_NE(std::string(logs.back()["message"]).find("line 1200"), std::string::npos) << c.query;
  }
  auto del = s.call("DELETE", "/api/logs");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  auto logs = s.json("POST", "/api/logs")["logs"];
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(std::string(logs[0]["message"]).find("[API] 日志已清空"), std::string::npos);
}

// The owner's reload and LAN proxy start meet an apply under way (the
// address watch's, a refresh's): they wait for it, then each applies with
// its own result and the engine's notice; nothing of theirs is stored
// before their turn, and the stored listener is what the engine got last.
TEST(RunningApply, OwnersChangesWaitForItAndAnswerWithTheirOwnApply) {
  RunServer s;
  ASSERT_TRUE(s.box.app->applyConfig());
  s.box.kernel->holdStarts();
  std::thread watch([&] { (void)s.box.app->reapplyForOwnAddresses(); });
  ASSERT_TRUE(s.box.kernel->waitStartEntered());
  s.box.kernel->setStartNotice("内核拒绝的节点未使用: 坏节点 (proxy-2): x");

  std::optional<httplib::Result> reload, start;
  std::thread owner1([&] { reload.emplace(s.call("GET", "/api/reload")); });
  std::thread owner2(
      [&] { start.emplace(s.call("POST", "/api/http-proxy/start", R"({"port":18080,"node_group_id":3})")); });
  // Nothing tells from outside that both wait for their turn. Their
  // answers and the engine's starts are the same should one come only once
  // the held apply ended (each then waits for the other, or for none); the
  // pause makes waiting for the held one the likely way.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(s.json("GET", "/api/http-proxy/status")["enabled"], false);
  s.box.kernel->release();
  watch.join();
  owner1.join();
  owner2.join();

  ASSERT_TRUE(reload && *reload);
  EXPECT_EQ((*reload)->status, 200);
  EXPECT_EQ((*reload)->body,
            "{\"message\":\"配置已重新加载\",\"notice\":\"内核拒绝的节点未使用: 坏节点 (proxy-2): x\"}\n");
  ASSERT_TRUE(start && *start);
  EXPECT_EQ((*start)->status, 200);
  EXPECT_EQ((*start)->body,
            "{\"message\":\"内网代理已开启\",\"notice\":\"内核拒绝的节点未使用: 坏节点 (proxy-2): x\"}\n");
  EXPECT_EQ(s.call("GET", "/api/http-proxy/status")->body,
            "{\"enabled\":true,\"listen_addr\":\"0.0.0.0\",\"port\":18080,\"outbound_tag\":\"\","
            "\"node_group_id\":3,\"policy_id\":0}\n");
  // The watch's, the reload's and the start's: one start each, and the last
  // one the engine got holds the listener.
  EXPECT_EQ(s.box.kernel->startCount(), 4);
  std::string lastListener;
  for (const auto& c : s.box.calls->calls()) {
    if (c.rfind("SetHTTPProxy", 0) == 0) lastListener = c;
  }
  EXPECT_EQ(lastListener, "SetHTTPProxy(18080) [starting]");
}

// An owner's change and the answer it gets when its turn never comes: the
// changes are turned away unchanged, the reload is queued behind the apply.
struct TurnedAway {
  std::string method, path, body, answer;
};

std::vector<TurnedAway> changesTurnedAway() {
  const std::string unchanged = std::string("{\"error\":\"") + App::kBusyUnchanged + "\"}\n";
  return {
      {"POST", "/api/http-proxy/start", R"({"port":18080,"node_group_id":3})", unchanged},
      {"POST", "/api/http-proxy/stop", "", unchanged},
      {"POST", "/api/policy/switch", R"({"policy_id":3})", unchanged},
      {"POST", "/api/custom-policies/activate", R"({"use_custom":false,"policy_id":0})", unchanged},
      // One that must install first waits for its turn; one refused
      // outright (not installed, no install asked) answers at once.
      {"POST", "/api/engine/switch", R"({"engine":"mihomo","install":true})", unchanged},
      {"GET", "/api/reload", "", std::string("{\"error\":\"") + App::kApplyQueued + "\"}\n"},
  };
}

// When the apply under way outlasts the wait, the owner's changes are
// turned away unchanged and say so; the reload, which changes nothing,
// follows that apply once it ends.
TEST(RunningApply, ChangesWhoseTurnNeverComesAreNotMade) {
  RunServer s(300ms);
  s.box.kernel->holdStarts();
  std::thread busy([&] { (void)s.box.app->applyConfig(); });
  ASSERT_TRUE(s.box.kernel->waitStartEntered());
  const StoreData data = s.box.store->Read([](const StoreData& d) { return d; });
  for (const auto& r : changesTurnedAway()) {
    auto a = s.call(r.method, r.path, r.body);
    ASSERT_TRUE(a) << r.path;
    EXPECT_EQ(a->status, 409) << r.path;
    EXPECT_EQ(a->body, r.answer) << r.path;
  }
  EXPECT_TRUE(s.box.store->Read([](const StoreData& d) { return d; }) == data);
  EXPECT_EQ(s.box.cfg.get()->proxyEngine, "xray");

  s.box.kernel->release();
  busy.join();
  EXPECT_TRUE(testing::waitUntil([&] { return s.box.kernel->startCount() == 2 && !s.box.app->reloading(); }, 5s));
}

// Twenty owner's changes arrive while an apply holds the engine: the long
// routes' four threads take four of them and the rest wait in the queue.
// Each is answered when its own wait, counted from its arrival, runs out,
// never a wait later for every thread it queued behind; and the owner's
// stop, sent while they all wait, is not queued behind them. The apply is
// stood in for by the flag alone: how soon a stop ends a start under way is
// not what is measured here, only that the stop gets a thread.
TEST(RunningApply, ChangesQueuedBehindOthersAreAnsweredWithinTheirOwnWaitAndTheStopAtOnce) {
  constexpr auto kWait = 3s;
  // Far below the several waits the last of them would queue behind.
  constexpr auto kSlack = 5s;
  RunServer s(std::chrono::duration_cast<std::chrono::milliseconds>(kWait));
  App::ReloadingFlag apply(*s.box.app);
  ASSERT_TRUE(apply.taken());
  const StoreData data = s.box.store->Read([](const StoreData& d) { return d; });

  const std::vector<TurnedAway> changes = changesTurnedAway();
  struct Sent {
    const TurnedAway* change = nullptr;
    int status = 0;
    std::string body;
    std::chrono::steady_clock::duration took{};
  };
  // A few source addresses, as from a few pages: one address may hold only
  // so many connections.
  auto send = [&](const std::string& from, const std::string& method, const std::string& path, const std::string& body,
                  Sent& out) {
    testing::Client c(s.port, from);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        c.send(strf("%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-LuCI-Request: 1\r\n"
                    "Origin: http://127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                    "Content-Length: %d\r\nConnection: close\r\n\r\n%s",
                    method, path, s.port, s.port, body.size(), body)));
    out.status = c.readAnswer(40s, nullptr, &out.body);
    out.took = std::chrono::steady_clock::now() - began;
  };
  constexpr size_t kChanges = 20;
  std::vector<Sent> sent(kChanges);
  std::vector<std::thread> owners;
  for (size_t i = 0; i < kChanges; ++i) {
    sent[i].change = &changes[i % changes.size()];
    owners.emplace_back([&, i] {
      const TurnedAway& c = *sent[i].change;
      send(strf("127.0.0.%d", 1 + i % 3), c.method, c.path, c.body, sent[i]);
    });
  }
  // The stop comes while they wait.
  std::this_thread::sleep_for(1s);
  Sent stop;
  send("127.0.0.4", "POST", "/api/stop", "", stop);
  for (auto& t : owners) t.join();

  auto ms = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  EXPECT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(stop.body, "{\"message\":\"代理已停止\"}\n");
  EXPECT_LT(stop.took, kSlack) << "the stop took " << ms(stop.took) << " ms";
  const auto [first, last] =
      std::minmax_element(sent.begin(), sent.end(), [](const Sent& x, const Sent& y) { return x.took < y.took; });
  std::cout << "[ answers  ] changes after " << ms(first->took) << "-" << ms(last->took) << " ms, the stop after "
            << ms(stop.took) << " ms\n";
  for (size_t i = 0; i < kChanges; ++i) {
    const Sent& a = sent[i];
    EXPECT_EQ(a.status, 409) << i << " " << a.change->path << ": " << a.body << " after " << ms(a.took) << " ms";
    EXPECT_EQ(a.body, a.change->answer) << i << " " << a.change->path;
    EXPECT_GE(a.took, kWait) << i << " " << a.change->path << " did not wait its turn";
    EXPECT_LT(a.took, kWait + kSlack) << i << " " << a.change->path << " answered after " << ms(a.took) << " ms";
  }
  EXPECT_TRUE(s.box.store->Read([](const StoreData& d) { return d; }) == data);
  EXPECT_EQ(s.box.cfg.get()->proxyEngine, "xray");
}

// Switching the LAN proxy off while a start is under way: with the proxy
// on, that start would open what the owner closes, so it is cancelled and
// the switch applies next; with the proxy off already, the switch changes
// nothing the start does: it waits for its turn and re-applies after it,
// and the start runs to its end.
TEST(RunningApply, SwitchingTheLanProxyOffCancelsAStartOnlyWhileItIsOn) {
  for (const bool on : {false, true}) {
    RunServer s(5s);
    if (on) {
      HttpProxy p;
      p.enabled = true;
      p.listenAddr = "0.0.0.0";
      p.port = 18080;
      testing::edit(*s.box.store, &StoreEdit::SetHttpProxy, p);
    }
    s.box.kernel->holdStarts();
    s.box.kernel->honourCancel();
    Status first;
    std::atomic<bool> firstDone{false};
    std::thread held([&] {
      first = s.box.app->applyConfig();
      firstDone = true;
    });
    ASSERT_TRUE(s.box.kernel->waitStartEntered()) << on;
    // Held for a second, or until cancelled; later starts are not held.
    std::thread letGo([&] {
      (void)testing::waitUntil([&] { return firstDone.load(); }, 1s);
      s.box.kernel->release();
    });
    auto off = s.call("POST", "/api/http-proxy/stop");
    held.join();
    letGo.join();
    ASSERT_TRUE(off) << on;
    EXPECT_EQ(off->status, 200) << on << ": " << off->body;
    EXPECT_EQ(off->body, "{\"message\":\"内网代理已关闭\"}\n") << on;
    if (on) {
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error().message(), kStartCancelled);
    } else {
      EXPECT_TRUE(first) << first.error().message();
    }
    EXPECT_EQ(s.box.kernel->startCount(), 2) << on;
    EXPECT_TRUE(s.box.kernel->IsRunning()) << on;
    EXPECT_EQ(s.box.app->engineStatus().status, kEngineRunning) << on;
  }
}

// Every answer that applies says what the running engine does without,
// and none says anything when it does without nothing.
TEST(ApplyAnswers, EveryAnswerThatAppliesCarriesTheStartNotice) {
  RunServer s;
  s.box.kernel->setStartNotice("出口 proxy-2 不可用（内核拒绝了该节点），改用 proxy-1");
  struct Row {
    std::string method, path, body, message;
  } rows[] = {
      {"GET", "/api/reload", "", "配置已重新加载"},
      {"POST", "/api/http-proxy/start", "{}", "内网代理已开启"},
      {"POST", "/api/http-proxy/stop", "", "内网代理已关闭"},
      {"POST", "/api/policy/switch", R"({"policy_id":2})", "策略已切换"},
      {"POST", "/api/custom-policies/activate", R"({"use_custom":false,"policy_id":0})", "已切换到内置策略"},
  };
  for (const std::string notice : {"出口 proxy-2 不可用（内核拒绝了该节点），改用 proxy-1", ""}) {
    s.box.kernel->setStartNotice(notice);
    for (const auto& r : rows) {
      nlohmann::json want = {{"message", r.message}};
      if (!notice.empty()) want["notice"] = notice;
      EXPECT_EQ(s.json(r.method, r.path, r.body), want) << r.path;
    }
  }
}

}  // namespace
}  // namespace korb
