// The server in this process on loopback: the mobile-access flow end to end,
// the gate in front of it, and what happens when a listener cannot bind.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "api/api_server.h"
#include "api/mobile_access.h"
#include "base/strf.h"
#include "core/app/app_test_support.h"
#include "network_sharing/network_sharing.h"
#include "support/api_serving.h"
#include "support/child_process.h"
#include "support/raw_client.h"
#include "support/silent_listener.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

struct Server {
  testing::AppSandbox box;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<NetworkSharingManager> sharing;
  APIServerOptions options;
  // Declared after the App it serves, so it stops first.
  testing::APIServing serving;
  int port = 0;
  APIServer* api = nullptr;

  explicit Server(std::string defaultHash = "") {
    box.cfg.update([&](Config& c) { c.mobileDefaultPasswordHash = std::move(defaultHash); });
    sharing = std::make_shared<NetworkSharingManager>(NetworkSharingOptions{box.env(), box.sysInfo, box.store});
    box.sharing = sharing;
    box.make();
    options.env = std::make_shared<Env>(nullptr, clock, box.root.path());
    options.bindHost = "127.0.0.1";
    options.interfaces = [] { return std::vector<SystemInterface>{{"br-lan", true, {"192.168.5.1/24"}}}; };
    options.sharing = sharing;
  }
  // Serves both listeners on a free pair of ports (firstPort first), moving
  // on to another pair when a test process elsewhere took one meanwhile.
  void start(bool phone = true, int firstPort = 0) {
    serving.start(*box.app, options, phone, firstPort);
    port = serving.port;
    api = serving.api.get();
  }
  // The server on the given pair, not started.
  void make(int at) {
    serving.port = port = at;
    serving.api = std::make_unique<APIServer>(*box.app, at, options);
    api = serving.api.get();
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5s);
    c.set_read_timeout(5s);
    return c;
  }
  // A request of the LuCI pages.
  httplib::Result luci(const std::string& method, const std::string& path, const std::string& body = "{}") {
    auto c = client();
    httplib::Headers h{{"X-LuCI-Request", "1"}, {"Origin", "http://127.0.0.1:" + std::to_string(port)}};
    if (method == "POST") return c.Post(path, h, body, "application/json");
    return c.Get(path, h);
  }
  httplib::Result withToken(const std::string& path, const std::string& token) {
    return client().Get(path, httplib::Headers{{"Authorization", "Bearer " + token}});
  }
  httplib::Result login(const std::string& user, const std::string& password) {
    nlohmann::json body{{"username", user}, {"password", password}};
    return client().Post("/api/mobile/login", body.dump(), "application/json");
  }
  std::string loginToken(const std::string& user, const std::string& password) {
    auto r = login(user, password);
    if (!r || r->status != 200) return "";
    return nlohmann::json::parse(r->body).value("token", "");
  }
};

nlohmann::json body(const httplib::Result& r) { return nlohmann::json::parse(r->body); }
std::string errorOf(const httplib::Result& r) { return body(r).value("error", ""); }

TEST(MobileAccessFlow, EnableLoginUseAndEveryWayATokenEnds) {
  Server s;
  s.start();
  ASSERT_TRUE(s.api->serving());

  auto status = s.client().Get("/api/mobile/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(body(status), (nlohmann::json{{"enabled", false},
                                          {"username", ""},
                                          {"access_url", "http://192.168.5.1:" + std::to_string(s.port)},
                                          {"lan_ip", "192.168.5.1"},
                                          {"port", s.port},
                                          {"password_hint", "••••••"}}));
  EXPECT_EQ(s.login("admin", "x")->status, 403);

  auto enabled = s.luci("POST", "/api/mobile/enable", R"({"username":"owner","password":"secret"})");
  ASSERT_EQ(enabled->status, 200);
  EXPECT_EQ(body(enabled)["message"], "手机访问已开启");
  EXPECT_EQ(s.box.store->GetMobileAccess().passwordHash, hashPassword("secret"));
  EXPECT_NE(s.box.root.read("/etc/tandu-proxy/data.json").find(hashPassword("secret")), std::string::npos);

  for (auto [user, pw] : {std::pair{"Owner", "secret"}, {" owner", "secret"}, {"owner", "Secret"}}) {
    auto r = s.login(user, pw);
    EXPECT_EQ(r->status, 401) << user << "/" << pw;
    EXPECT_EQ(body(r)["error"], "用户名或密码错误");
  }
  auto ok = s.login("owner", "secret");
  ASSERT_EQ(ok->status, 200);
  std::string token = body(ok)["token"];
  EXPECT_EQ(ok->get_header_value("Set-Cookie"),
            "tp_token=" + token + "; Path=/; Max-Age=604800; HttpOnly; SameSite=Strict");
  EXPECT_EQ(s.withToken("/api/status", token)->status, 200);

  // Logout takes the header or the cookie, never the query key.
  EXPECT_EQ(body(s.client().Get("/api/mobile/logout?token=" + token))["message"], "已登出");
  EXPECT_EQ(s.withToken("/api/status", token)->status, 200);
  auto out = s.withToken("/api/mobile/logout", token);
  EXPECT_EQ(body(out)["message"], "已登出");
  EXPECT_EQ(out->get_header_value("Set-Cookie"), "tp_token=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_EQ(s.withToken("/api/status", token)->status, 401);

  // A password change ends every session, the caller's own too.
  token = s.loginToken("owner", "secret");
  auto wrongOld = s.client().Post("/api/mobile/change-password", {{"Authorization", token}},
                                  R"({"old_password":"nope","new_password":"n"})", "application/json");
  EXPECT_EQ(wrongOld->status, 401);
  EXPECT_EQ(body(wrongOld)["error"], "原密码错误");
  auto changed = s.client().Post("/api/mobile/change-password", {{"Authorization", token}},
                                 R"({"old_password":"secret","new_password":"n2"})", "application/json");
  EXPECT_EQ(body(changed)["message"], "密码已修改，请重新登录");
  EXPECT_EQ(s.withToken("/api/status", token)->status, 401);

  // Enable again with the same credentials keeps sessions; new ones end them.
  token = s.loginToken("owner", "n2");
  s.luci("POST", "/api/mobile/enable", R"({"username":"owner","password":"n2"})");
  EXPECT_EQ(s.withToken("/api/status", token)->status, 200);
  s.luci("POST", "/api/mobile/enable", R"({"username":"owner","password":"n3"})");
  EXPECT_EQ(s.withToken("/api/status", token)->status, 401);

  // Disable ends every session, also after a new enable.
  token = s.loginToken("owner", "n3");
  EXPECT_EQ(body(s.luci("POST", "/api/mobile/disable"))["message"], "手机访问已关闭");
  s.luci("POST", "/api/mobile/enable", R"({"username":"owner","password":"n3"})");
  EXPECT_EQ(s.withToken("/api/status", token)->status, 401);

  // Seven days after its login a token is refused.
  token = s.loginToken("owner", "n3");
  s.clock->advance(kMobileTokenLifetime);
  EXPECT_EQ(s.withToken("/api/status", token)->status, 401);
}

TEST(MobileAccessFlow, EnableWithoutPasswordNeedsAConfiguredDefault) {
  {
    Server s;
    s.start();
    auto r = s.luci("POST", "/api/mobile/enable", "{}");
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(body(r)["error"], "未设置默认密码，请输入密码");
    EXPECT_FALSE(s.box.store->GetMobileAccess().enabled);
    EXPECT_EQ(s.luci("POST", "/api/mobile/enable", "")->status, 400);
  }
  Server s(hashPassword("factory"));
  s.start();
  auto r = s.luci("POST", "/api/mobile/enable", "{}");
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(body(r)["username"], "admin");
  EXPECT_EQ(s.login("admin", "factory")->status, 200);
  EXPECT_EQ(s.client().Get("/api/mobile/status")->body.find("factory"), std::string::npos);
}

TEST(MobileAccessFlow, RepeatedFailedLoginsAreThrottled) {
  Server s;
  s.start();
  s.luci("POST", "/api/mobile/enable", R"({"username":"owner","password":"secret"})");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s.login("owner", "guess")->status, 401);
  auto blocked = s.login("owner", "secret");
  EXPECT_EQ(blocked->status, 429) << "the right password is not even checked";
  EXPECT_EQ(body(blocked)["error"], "尝试次数过多，请稍后再试") << "not a wrong password";
  s.clock->advance(15min);
  EXPECT_EQ(s.login("owner", "secret")->status, 200);
}

TEST(MobileAccessFlow, AFailedSaveIsAnsweredAsAFailure) {
  Server s;
  s.start();
  s.luci("POST", "/api/mobile/enable", R"({"username":"owner","password":"secret"})");
  std::string token = s.loginToken("owner", "secret");
  // The data directory becomes a file: data.json cannot be replaced.
  testing::removeTree(s.box.root.at("/etc/tandu-proxy"));
  s.box.root.write("/etc/tandu-proxy", "");
  for (const char* path : {"/api/mobile/disable", "/api/mobile/enable"}) {
    auto r = s.luci("POST", path, R"({"username":"x","password":"y"})");
    EXPECT_EQ(r->status, 500) << path;
    EXPECT_EQ(body(r)["error"].get<std::string>().rfind("保存手机访问设置失败", 0), 0u) << r->body;
  }
  auto r = s.client().Post("/api/mobile/change-password", {{"Authorization", token}},
                           R"({"old_password":"secret","new_password":"n"})", "application/json");
  EXPECT_EQ(r->status, 500);
  MobileAccess kept = s.box.store->GetMobileAccess();
  EXPECT_TRUE(kept.enabled);
  EXPECT_EQ(kept.username, "owner");
  EXPECT_EQ(kept.passwordHash, hashPassword("secret"));
  EXPECT_EQ(s.withToken("/api/status", token)->status, 200);
}

// A phone session alone cannot set new credentials: it needs the current
// password, and wrong ones count against the login throttle.
TEST(MobileAccessFlow, APhoneSessionChangesCredentialsOnlyWithTheCurrentPassword) {
  Server s;
  s.start();
  s.luci("POST", "/api/mobile/enable", R"({"username":"owner","password":"secret"})");
  std::string token = s.loginToken("owner", "secret");
  ASSERT_FALSE(token.empty());
  auto enable = [&](const std::string& body) {
    return s.client().Post("/api/mobile/enable", {{"Authorization", token}}, body, "application/json");
  };
  for (const char* body : {R"({"username":"mallory","password":"x"})",
                           R"({"username":"mallory","password":"x","old_password":"guess"})"}) {
    auto r = enable(body);
    EXPECT_EQ(r->status, 401) << body;
    EXPECT_EQ(errorOf(r), "原密码错误") << body;
  }
  EXPECT_EQ(s.box.store->GetMobileAccess().username, "owner");
  // The same credentials again change nothing and need nothing.
  EXPECT_EQ(enable(R"({"username":"owner","password":"secret"})")->status, 200);
  auto changed = enable(R"({"username":"owner2","password":"new","old_password":"secret"})");
  EXPECT_EQ(changed->status, 200);
  EXPECT_EQ(s.box.store->GetMobileAccess().passwordHash, hashPassword("new"));

  // Wrong current passwords use up the address's tries: then even the right
  // one is not checked.
  token = s.loginToken("owner2", "new");
  auto change = [&](const std::string& old) {
    nlohmann::json body{{"old_password", old}, {"new_password", "n"}};
    return s.client().Post("/api/mobile/change-password", {{"Authorization", token}}, body.dump(), "application/json");
  };
  for (int i = 0; i < LoginThrottle::kMaxFailures; ++i) EXPECT_EQ(change("guess")->status, 401);
  auto throttled = change("new");
  EXPECT_EQ(throttled->status, 429);
  EXPECT_EQ(errorOf(throttled), "尝试次数过多，请稍后再试");
  EXPECT_EQ(s.box.store->GetMobileAccess().passwordHash, hashPassword("new"));
  s.clock->advance(15min);
  EXPECT_EQ(change("new")->status, 200);
}

// A connection that one of the service's own children made (an engine
// relaying a client, a sharing worker) speaks for whoever asked the child:
// from loopback, the router's own address, it is still a stranger. The LuCI
// pages' requests on it get 401, and it holds a stranger's room.
TEST(ServerTrust, AConnectionAChildMadeIsAStrangerFromLoopback) {
  std::atomic<bool> childMade{false};
  Server s;
  s.options.connectionMaker = [&childMade](int) {
    return ConnectionMaker{childMade ? ConnectionMaker::Kind::ServiceChild : ConnectionMaker::Kind::Other};
  };
  s.start();
  // How many of nine idle connections from loopback are shut at once: a
  // stranger keeps 8 of an address, a trusted peer 16.
  auto shutOfNine = [&] {
    std::vector<std::unique_ptr<testing::Client>> held;
    for (int i = 0; i < 9; ++i) held.push_back(std::make_unique<testing::Client>(s.port));
    int shut = 0;
    for (auto& c : held) shut += !c->connected() || c->closedWithin(300ms);
    return shut;
  };
  ASSERT_EQ(s.luci("GET", "/api/nodes")->status, 200);
  EXPECT_EQ(shutOfNine(), 0);

  childMade = true;
  // The nine just closed count for their address until the server's loop
  // has seen them go; a stranger's connection is shut while they do.
  std::optional<httplib::Result> asked;
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        asked.emplace(s.luci("GET", "/api/nodes"));
        return static_cast<bool>(*asked);
      },
      10s));
  EXPECT_EQ((*asked)->status, 401);
  EXPECT_EQ(errorOf(*asked), "未授权访问");
  // The request's own connection may still count as well.
  EXPECT_GE(shutOfNine(), 1);
}

TEST(ServerLimits, BodiesAboveOneMebibyteAreRefused) {
  Server s;
  s.start();
  auto r = s.client().Post("/api/mobile/login", std::string(kMaxRequestBody + 1, ' '), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
}

// The listener counts as running until its workers have finished their
// connections; the library aborts (where its assertions are on) when a
// server in that state is stopped again.
TEST(ServerStop, AListenerFinishingAnOpenConnectionIsStoppedOnce) {
  Server s;
  s.start();
  auto c = s.client();
  c.set_keep_alive(true);
  auto r = c.Get("/api/mobile/status");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  std::thread stopper([&] { s.api->Stop(); });
  std::this_thread::sleep_for(200ms);  // many rounds of the stop loop while the connection idles
  c.stop();
  stopper.join();
  EXPECT_FALSE(s.api->serving());
  EXPECT_FALSE(s.client().Get("/api/mobile/status"));
}

// Both listeners started and stopped over and over while clients keep
// connecting to them, so stops race new connections and answers under way.
// Asking the library to stop accepting by itself raced its own event loops
// for the listening socket, and now and then it aborted the process. Among
// the clients are pages that ask for long work (a download from a provider
// that never answers) and leave at once: such work leaves the long-work
// queue and is finished apart from the pools, and a stop that did not wait
// for it met a suspended connection, which also aborts.
TEST(ServerStop, ManyStartsAndStopsUnderLoadNeverAbort) {
  constexpr int kRounds = 2000;
  testing::AppSandbox box;
  box.make();
  APIServerOptions options;
  options.env = box.env();
  options.bindHost = "127.0.0.1";
  // The zones come from the test: asking ubus would cost a process a round.
  options.zones = [](const StopSignal&) -> Result<FirewallZones> { return FirewallZones{{"br-lan"}, {}}; };
  testing::APIServing serving;
  std::atomic<int> port{0};
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::atomic<int> left{0};
  testing::SilentListener provider;
  ASSERT_NE(provider.port(), 0);
  const std::string longWork =
      nlohmann::json{{"url", "http://" + provider.loopback() + "/sub"}, {"name", "never"}}.dump();
  std::vector<std::thread> clients;
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&] {
      while (!done) {
        const int p = port.load();
        if (p == 0) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        // Sent whole, then the page is gone.
        testing::Client c(p);
        if (!c.connected()) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        const std::string head = strf(
            "POST /api/sub-sources HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-LuCI-Request: 1\r\n"
            "Origin: http://127.0.0.1:%d\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n",
            p, p, static_cast<int64_t>(longWork.size()));
        if (c.send(head + longWork)) ++left;
      }
    });
  }
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] {
      while (!done) {
        const int p = port.load();
        if (p == 0) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        // Two on the API listener, two on the phone listener. The server
        // closes first, so the closed connections wait out their time on
        // its port and not on ports the machine hands out to everyone.
        testing::Client c(p + i % 2);
        if (!c.connected()) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        if (c.send("GET /api/mobile/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n") &&
            c.readAnswer(2s) != 0) {
          ++answered;
        }
        (void)c.closedWithin(2s);
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    serving.start(*box.app, options, true, port.load());
    if (!serving.api->serving() || !serving.api->mobileServing()) {
      ADD_FAILURE() << "round " << round << " did not serve";
      break;
    }
    port = serving.port;
    serving.stop();
    EXPECT_FALSE(serving.api->serving());
  }
  done = true;
  for (auto& t : clients) t.join();
  EXPECT_GT(answered.load(), kRounds / 10);
  EXPECT_GT(left.load(), kRounds / 10);
}

// A signal during start-up stops the service before the API task has run:
// a Start that comes after the stop serves nothing and returns at once.
TEST(ServerStop, AStartAfterTheStopServesNothing) {
  Server s;
  s.make(testing::freePortPair());
  s.api->Stop();
  std::thread task([&] { s.api->Start(); });
  task.join();  // returns by itself
  EXPECT_FALSE(s.api->serving());
  EXPECT_FALSE(s.api->mobileServing());
  EXPECT_FALSE(s.box.logged("[API] API 服务启动"));
  EXPECT_FALSE(s.client().Get("/api/mobile/status"));
}

bool waitLogged(const testing::AppSandbox& box, const std::string& text) {
  return testing::waitUntil([&] { return box.logged(text); }, 5s);
}

TEST(Listeners, ATakenPhonePortLeavesTheAPIServing) {
  Server s;
  // The squatter's port is taken on purpose; the API port beside it may be
  // taken by a test process elsewhere, and then both move on.
  std::unique_ptr<httplib::Server> squatter;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = testing::freePortPair();
    squatter = std::make_unique<httplib::Server>();
    if (!squatter->bind_to_port("127.0.0.1", port + 1)) continue;
    s.start(false, port);
    if (s.port == port) break;
    s.serving.stop();
  }
  ASSERT_TRUE(s.api && squatter->is_valid());
  EXPECT_TRUE(waitLogged(s.box, "[API] 手机服务启动失败: listen tcp 127.0.0.1:" + std::to_string(s.port + 1)));
  EXPECT_TRUE(s.api->serving());
  EXPECT_EQ(s.client().Get("/api/mobile/status")->status, 200);
}

TEST(Listeners, ATakenAPIPortIsLoggedAndStartReturns) {
  Server s;
  s.make(testing::freePortPair());
  httplib::Server squatter;
  ASSERT_TRUE(squatter.bind_to_port("127.0.0.1", s.port));
  std::thread t([&] { s.api->Start(); });
  t.join();  // returns by itself
  EXPECT_TRUE(s.box.logged("[API] 启动失败: listen tcp 127.0.0.1:" + std::to_string(s.port) + ": bind:"));
  EXPECT_TRUE(s.sharing->closed());
  std::vector<std::string> lines;
  for (const auto& e : s.box.logger->GetAll()) lines.push_back(e.message);
  auto at = [&](const std::string& text) {
    return std::find_if(lines.begin(), lines.end(), [&](auto& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_LT(at("[API] API 服务启动: http://127.0.0.1:"), at("[API] 启动失败"));
  EXPECT_NE(at("[API] 启动失败"), lines.end());
}

}  // namespace
}  // namespace korb
