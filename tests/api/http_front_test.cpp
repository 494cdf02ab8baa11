// The HTTP front in this process on loopback, where 127.0.0.1 stands for
// the owner's side, 127.0.0.9 for a client only a reading still to come can
// judge, and every other loopback address for a stranger: long work on a
// pool of its own with a bounded queue, a wait bounded from the request's
// arrival, urgent work past the long, the room kept for trusted peers and
// the spare room past an owner's address's share, the wait for a verdict
// apart from the event loop, and the short body deadline of a request let
// in without credentials.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "api/handler_pool.h"
#include "api/http_server.h"
#include "api/json_response.h"
#include "api_rig.h"
#include "base/clock.h"
#include "base/strf.h"
#include "support/blocked_listener.h"
#include "support/child_process.h"
#include "support/held_verdicts.h"
#include "support/raw_client.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::Client;

constexpr const char* kUndecided = "127.0.0.9";

// Who the clients are, as the test says; the verdicts on 127.0.0.9 come
// when the test gives them.
struct ScriptedPeers : testing::HeldVerdicts {
  std::atomic<int> connections{0};
  std::atomic<int> requests{0};
  // Connections made meanwhile are strangers for their whole life.
  std::atomic<bool> forLife{false};
  // Trusted by await itself, as when the reading came in meanwhile.
  std::atomic<bool> trustedAtOnce{false};

  ScriptedPeers() { bound = 10s; }
  ConnectionJudgement connection(int, std::string_view address) override {
    ++connections;
    if (forLife) return {Peer::Untrusted, true};
    return {judge(address), false};
  }
  std::optional<Peer> request(int, std::string_view address) override {
    ++requests;
    return judge(address);
  }
  void await(int fd, std::string_view address, std::function<void(Peer)> done) override {
    if (trustedAtOnce) return done(Peer::Trusted);
    HeldVerdicts::await(fd, address, std::move(done));
  }

  static std::optional<Peer> judge(std::string_view address) {
    if (address == "127.0.0.1") return Peer::Trusted;
    if (address == kUndecided) return std::nullopt;
    return Peer::Untrusted;
  }
};

// How long "/bounded" may wait for a thread, from its arrival.
constexpr auto kBoundedWait = 500ms;

struct Front {
  ScriptedPeers peers;
  HandlerPool pool{4, 30s};
  HandlerPool longPool{1, 30s, 1};
  HandlerPool urgentPool{1, 30s, 1};
  std::promise<void> releaser;
  std::shared_future<void> released = releaser.get_future().share();
  bool releasedYet = false;
  std::atomic<int> longStarted{0};
  std::atomic<int> urgentStarted{0};
  std::atomic<int> clientGoneSeen{0};
  int port = testing::freePortPair();
  std::unique_ptr<HttpServer> server;

  explicit Front(HttpLimits limits = {}, std::chrono::milliseconds verdictBound = 10s) {
    peers.bound = verdictBound;
    HttpServer::Callbacks cb;
    // A request with the key counts as one with credentials.
    cb.gate = [](WebRequest& req, WebResponse&) {
      if (req.header("X-Key") == "k") req.admission = Admission::Token;
      return true;
    };
    cb.serve = [this](const WebRequest& req, WebResponse& res) {
      if (req.path == "/long") {
        ++longStarted;
        released.wait();
      }
      if (req.path == "/until-client-goes") {
        ++longStarted;
        if (req.gone && req.gone->waitFor(10s)) ++clientGoneSeen;
      }
      if (req.path == "/urgent-held") {
        ++urgentStarted;
        released.wait();
      }
      if (req.path == "/bounded") {
        // Whether its time had gone when it ran.
        const bool late = req.arrivedAt && std::chrono::steady_clock::now() >= *req.arrivedAt + kBoundedWait;
        return plainTextResponse(res, 200, late ? "late" : "in time");
      }
      if (req.path == "/peer") {
        return plainTextResponse(res, 200, req.peer == Peer::Trusted ? "trusted" : "untrusted");
      }
      jsonResponse(res, 200, nlohmann::json{{"path", req.path}});
    };
    cb.peers = &peers;
    cb.workFor = [](const WebRequest& req) -> WorkPlan {
      if (req.path == "/long" || req.path == "/until-client-goes") return {WorkLane::Long, {}};
      if (req.path == "/bounded") return {WorkLane::Long, kBoundedWait};
      if (req.path.starts_with("/urgent")) return {WorkLane::Urgent, {}};
      return {};
    };
    server = std::make_unique<HttpServer>(limits, std::move(cb), pool, &longPool, &urgentPool);
    EXPECT_TRUE(server->start("127.0.0.1", port));
  }
  void release() {
    if (!releasedYet) releaser.set_value();
    releasedYet = true;
  }
  ~Front() {
    release();
    pool.stop();
    longPool.stop();
    urgentPool.stop();
    server->stop();
  }
  static std::string get(const std::string& path, const std::string& extra = "") {
    return strf("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n", path, extra);
  }
  // Sends "/long" on c and waits until it holds the long work's thread.
  bool holdsLongThread(Client& c) {
    return c.send(get("/long")) && testing::waitUntil([&] { return longStarted.load() == 1; }, 5s);
  }
  // Whether a request for path on c is answered busy at once.
  static ::testing::AssertionResult answeredBusy(Client& c, const std::string& path) {
    if (!c.send(get(path))) return ::testing::AssertionFailure() << "not sent";
    std::string body;
    const int status = c.readAnswer(5s, nullptr, &body);
    if (status != 503 || body.find(kServerBusyText) == std::string::npos) {
      return ::testing::AssertionFailure() << status << " " << body;
    }
    return ::testing::AssertionSuccess();
  }
  // Whether n quick requests sent together, each on a connection of its
  // own, are all answered.
  ::testing::AssertionResult quickOnesAnswered(int n) const {
    std::vector<std::unique_ptr<Client>> quick;
    for (int i = 0; i < n; ++i) {
      quick.push_back(std::make_unique<Client>(port));
      if (!quick.back()->send(get("/status"))) return ::testing::AssertionFailure() << "request " << i << " not sent";
    }
    for (size_t i = 0; i < quick.size(); ++i) {
      if (const int status = quick[i]->readAnswer(5s); status != 200) {
        return ::testing::AssertionFailure() << "request " << i << ": " << status;
      }
    }
    return ::testing::AssertionSuccess();
  }
};

TEST(HttpFront, LongWorkRunsApartAndPastItsRoomIsAnsweredBusyAtOnce) {
  Front f({.perAddress = 16});
  Client running(f.port), queued(f.port), refused(f.port);
  ASSERT_TRUE(f.holdsLongThread(running));
  ASSERT_TRUE(queued.send(Front::get("/long")));
  // The queued one is in the pool's queue before the next arrives.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(Front::answeredBusy(refused, "/long"));

  // More quick requests than the quick pool has threads, while the long
  // work waits.
  EXPECT_TRUE(f.quickOnesAnswered(8));
  EXPECT_EQ(f.longStarted.load(), 1) << "one long job at a time";

  f.release();
  EXPECT_EQ(running.readAnswer(5s), 200);
  EXPECT_EQ(queued.readAnswer(5s), 200);
}

// Pages give up on long work (a browser's own time-out, a closed tab):
// work still queued for a client that has gone leaves the queue at once,
// and running work is told through its signal, so the few long-work
// threads go to requests someone still waits for.
TEST(HttpFront, LongWorkWhoseClientHasGoneIsDropped) {
  Front f({.perAddress = 16});
  auto running = std::make_unique<Client>(f.port);
  ASSERT_TRUE(running->send(Front::get("/until-client-goes")));
  ASSERT_TRUE(testing::waitUntil([&] { return f.longStarted.load() == 1; }, 5s));
  auto queued = std::make_unique<Client>(f.port);
  ASSERT_TRUE(queued->send(Front::get("/long")));
  ASSERT_TRUE(testing::waitUntil([&] { return f.longPool.queued() == 1; }, 5s));

  queued.reset();
  EXPECT_TRUE(testing::waitUntil([&] { return f.longPool.queued() == 0; }, 3s))
      << "the queue keeps work nobody waits for";
  Client next(f.port);
  ASSERT_TRUE(next.send(Front::get("/long")));
  ASSERT_TRUE(testing::waitUntil([&] { return f.longPool.queued() == 1; }, 5s)) << "its room is free again";

  running.reset();
  EXPECT_TRUE(testing::waitUntil([&] { return f.clientGoneSeen.load() == 1; }, 3s)) << "running work never heard";
  // The thread goes to the next request, which still has its client.
  ASSERT_TRUE(testing::waitUntil([&] { return f.longStarted.load() == 2; }, 5s));
  f.release();
  EXPECT_EQ(next.readAnswer(5s), 200);
  EXPECT_EQ(f.longStarted.load(), 2) << "the abandoned one never ran";
}

// An owner's change waits for its turn a bounded time from its arrival,
// also when all of it goes by in the queue: behind long work that holds
// every thread, it runs at its time anyway and finds its time gone.
TEST(HttpFront, WorkWithABoundedWaitRunsAtItsTimeBehindBusyThreads) {
  Front f({.perAddress = 16});
  Client running(f.port), bounded(f.port);
  ASSERT_TRUE(f.holdsLongThread(running));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(bounded.send(Front::get("/bounded")));
  std::string body;
  EXPECT_EQ(bounded.readAnswer(10s, nullptr, &body), 200);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, kBoundedWait);
  EXPECT_EQ(body, "late\n");
  EXPECT_EQ(f.longStarted.load(), 1) << "the long work still holds the thread";
  f.release();
  EXPECT_EQ(running.readAnswer(5s), 200);
}

// The owner's stop never queues behind long work (owner's changes waiting
// for their turn), and a flood of it is held to its own small room: past
// that it hears "busy", and quick requests still find their threads.
TEST(HttpFront, UrgentWorkPassesLongWorkWithinARoomOfItsOwn) {
  Front f({.perAddress = 16});
  Client running(f.port), queued(f.port);
  ASSERT_TRUE(f.holdsLongThread(running));
  ASSERT_TRUE(queued.send(Front::get("/long")));
  ASSERT_TRUE(testing::waitUntil([&] { return f.longPool.queued() == 1; }, 5s));

  Client stop(f.port);
  ASSERT_TRUE(stop.send(Front::get("/urgent")));
  EXPECT_EQ(stop.readAnswer(5s), 200);

  Client held(f.port), waiting(f.port), refused(f.port);
  ASSERT_TRUE(held.send(Front::get("/urgent-held")));
  ASSERT_TRUE(testing::waitUntil([&] { return f.urgentStarted.load() == 1; }, 5s));
  ASSERT_TRUE(waiting.send(Front::get("/urgent-held")));
  ASSERT_TRUE(testing::waitUntil([&] { return f.urgentPool.queued() == 1; }, 5s));
  EXPECT_TRUE(Front::answeredBusy(refused, "/urgent-held"));
  EXPECT_TRUE(f.quickOnesAnswered(8));

  f.release();
  for (Client* c : {&running, &queued, &held, &waiting}) EXPECT_EQ(c->readAnswer(5s), 200);
}

// The owner's address whose share is held by waiting work (changes waiting
// for their turn) still gets its stop through: past the share a connection
// carries one request, urgent work is served there, anything else is told
// "busy" at once, and each is closed after its answer. Past that spare
// room, and for a stranger past its share, the connection is shut.
TEST(HttpFront, PastItsShareTheOwnersStopIsServedAndTheRestHearsBusy) {
  HttpLimits limits;
  limits.perAddress = 2;
  limits.untrustedPerAddress = 1;
  limits.sparePerAddress = 2;
  limits.spareConnections = 2;
  Front f(limits);
  Client running(f.port), queued(f.port);
  ASSERT_TRUE(f.holdsLongThread(running));
  ASSERT_TRUE(queued.send(Front::get("/long")));
  ASSERT_TRUE(testing::waitUntil([&] { return f.longPool.queued() == 1; }, 5s));

  for (const char* path : {"/status", "/long", "/bounded"}) {
    Client past(f.port);
    EXPECT_TRUE(Front::answeredBusy(past, path)) << path;
    EXPECT_TRUE(past.closedWithin(2s)) << path << " was kept open";
  }
  Client stop(f.port);
  ASSERT_TRUE(stop.send(Front::get("/urgent")));
  EXPECT_EQ(stop.readAnswer(5s), 200);
  EXPECT_TRUE(stop.closedWithin(2s));
  EXPECT_EQ(f.longStarted.load(), 1);

  // Two that have sent nothing yet hold the spare room.
  Client idle(f.port), idleToo(f.port), beyond(f.port);
  EXPECT_TRUE(beyond.closedWithin(2s)) << "the spare room has no bound";
  EXPECT_FALSE(idleToo.closedWithin(100ms));
  Client stranger(f.port, "127.0.0.2"), strangerPast(f.port, "127.0.0.2");
  EXPECT_TRUE(strangerPast.closedWithin(2s)) << "a stranger got spare room";
  EXPECT_FALSE(stranger.closedWithin(100ms));

  f.release();
  EXPECT_EQ(running.readAnswer(5s), 200);
  EXPECT_EQ(queued.readAnswer(5s), 200);
}

TEST(HttpFront, EachRequestCarriesItsPeerAndOpenBodiesHaveAShortDeadline) {
  HttpLimits limits;
  limits.openBodyDeadline = 300ms;
  Front f(limits);
  for (const auto& [from, peer] : {std::pair{"127.0.0.1", "trusted"}, std::pair{"127.0.0.2", "untrusted"}}) {
    Client c(f.port, from);
    ASSERT_TRUE(c.send(Front::get("/peer")));
    std::string body;
    EXPECT_EQ(c.readAnswer(5s, nullptr, &body), 200);
    EXPECT_EQ(body, std::string(peer) + "\n") << from;
  }

  // One byte of ten, then nothing: cut at the short deadline without
  // credentials, waited for with them.
  auto slowBody = [&](const std::string& extra) {
    auto c = std::make_unique<Client>(f.port);
    EXPECT_TRUE(c->send(strf("POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n%s\r\n{", extra)));
    return c;
  };
  auto open = slowBody("");
  auto keyed = slowBody("X-Key: k\r\n");
  EXPECT_TRUE(open->closedWithin(5s));
  EXPECT_FALSE(keyed->closedWithin(1s));
  ASSERT_TRUE(keyed->send("\"a\":1}   "));
  EXPECT_EQ(keyed->readAnswer(5s), 200);
}

// A request whose client only a reading still to come can judge waits for
// the verdict apart from the one event loop: the owner and strangers behind
// it are answered meanwhile. It goes on with the verdict when it comes, and
// as a stranger's at the bound when none does.
TEST(HttpFront, ARequestWaitsForItsVerdictOffTheEventLoop) {
  HttpLimits limits;
  limits.ioThreads = 1;
  Front f(limits, 3s);
  Client undecided(f.port, kUndecided);
  ASSERT_TRUE(undecided.send(Front::get("/peer")));
  ASSERT_TRUE(testing::waitUntil([&] { return f.peers.waits() == 1; }, 5s));
  for (const char* from : {"127.0.0.1", "127.0.0.3"}) {
    Client behind(f.port, from);
    ASSERT_TRUE(behind.send(Front::get("/status")));
    EXPECT_EQ(behind.readAnswer(2s), 200) << from << " waited behind the undecided client";
  }
  f.peers.give(Peer::Trusted);
  std::string body;
  EXPECT_EQ(undecided.readAnswer(5s, nullptr, &body), 200);
  EXPECT_EQ(body, "trusted\n");

  // The next request of the kept-alive connection is judged anew; this
  // time no verdict comes.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(undecided.send(Front::get("/peer")));
  EXPECT_EQ(undecided.readAnswer(5s, nullptr, &body), 200);
  EXPECT_EQ(body, "untrusted\n");
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 2900ms) << "not held to the bound";
  // A verdict after the bound finds the request gone on, and touches nothing.
  f.peers.give(Peer::Trusted);

  // A verdict there already when the request comes to wait for it.
  f.peers.trustedAtOnce = true;
  ASSERT_TRUE(undecided.send(Front::get("/peer")));
  EXPECT_EQ(undecided.readAnswer(5s, nullptr, &body), 200);
  EXPECT_EQ(body, "trusted\n");
}

// Until its first request is judged, a client only a reading can judge
// holds a stranger's room; judged trusted, it hands the room back.
TEST(HttpFront, UndecidedClientsCountAsStrangersUntilJudged) {
  HttpLimits limits;
  limits.maxConnections = 8;
  limits.perAddress = 4;
  limits.untrustedConnections = 2;
  limits.untrustedPerAddress = 2;
  limits.evictableAfter = 60s;
  Front f(limits);
  Client first(f.port, kUndecided), second(f.port, kUndecided);
  ASSERT_TRUE(first.send("GET /status HTTP/1.1\r\n"));
  ASSERT_TRUE(second.send("GET /status HTTP/1.1\r\n"));
  {
    Client stranger(f.port, "127.0.0.3");
    EXPECT_TRUE(!stranger.connected() || stranger.closedWithin(1s)) << "the undecided took no stranger's room";
  }
  ASSERT_TRUE(first.send("Host: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(testing::waitUntil([&] { return f.peers.waits() == 1; }, 5s));
  f.peers.give(Peer::Trusted);
  EXPECT_EQ(first.readAnswer(5s), 200);
  Client stranger(f.port, "127.0.0.4");
  ASSERT_TRUE(stranger.send(Front::get("/status")));
  EXPECT_EQ(stranger.readAnswer(5s), 200) << "the room was not handed back";
}

// A connection judged for its whole life when it opened (one of the
// service's own children made it) stays a stranger: its requests are not
// judged again, whatever address it comes from.
TEST(HttpFront, AConnectionJudgedForLifeIsNotJudgedAgain) {
  Front f;
  f.peers.forLife = true;
  Client child(f.port);
  ASSERT_TRUE(testing::waitUntil([&] { return f.peers.connections.load() == 1; }, 5s));
  f.peers.forLife = false;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(child.send(Front::get("/peer")));
    std::string body;
    EXPECT_EQ(child.readAnswer(5s, nullptr, &body), 200);
    EXPECT_EQ(body, "untrusted\n");
  }
  EXPECT_EQ(f.peers.requests.load(), 0);
}

TEST(HttpFront, AFullListenerKeepsRoomForTrustedPeers) {
  HttpLimits limits;
  limits.maxConnections = 6;
  limits.perAddress = 4;
  limits.untrustedConnections = 3;
  limits.untrustedPerAddress = 1;
  limits.evictableAfter = 300ms;
  Front f(limits);
  // Strangers from six addresses, each with half a head.
  std::vector<std::unique_ptr<Client>> strangers;
  for (int i = 0; i < 6; ++i) {
    strangers.push_back(std::make_unique<Client>(f.port, strf("127.0.0.%d", i + 2)));
    ASSERT_TRUE(strangers.back()->send("GET /status HTTP/1.1\r\n"));
  }
  // Three are held; the others, too young to make anyone give way, are
  // shut at once.
  int shut = 0;
  for (auto& c : strangers) shut += c->closedWithin(300ms);
  EXPECT_EQ(shut, 3);

  // The owner's side has the rest of the listener.
  std::vector<std::unique_ptr<Client>> owner;
  for (int i = 0; i < 3; ++i) {
    owner.push_back(std::make_unique<Client>(f.port));
    ASSERT_TRUE(owner.back()->send(Front::get("/status")));
  }
  for (auto& c : owner) EXPECT_EQ(c->readAnswer(5s), 200);

  // Once old enough, the half-sent head that has waited longest gives way
  // to a new stranger.
  std::this_thread::sleep_for(400ms);
  Client late(f.port, "127.0.0.20");
  ASSERT_TRUE(late.send(Front::get("/status")));
  EXPECT_EQ(late.readAnswer(5s), 200);
  EXPECT_TRUE(strangers.front()->closedWithin(2s));
}

// A port pair chosen free but bound by another test process before the
// server binds it: the test's server moves to another pair, where before
// the test asked whoever held the port (and got its 404).
TEST(HttpFront, ATestServerMovesOnFromAPortTakenMeanwhile) {
  testing::BlockedListener taken;
  ASSERT_GT(taken.port(), 0);
  testing::AppSandbox box;
  box.make();
  APIServerOptions o;
  o.env = box.env();
  o.bindHost = "127.0.0.1";
  testing::APIServing s;
  s.start(*box.app, o, false, taken.port());
  ASSERT_TRUE(s.api->serving());
  EXPECT_NE(s.port, taken.port());
}

// What waits on the network, a child process or an apply runs as long work;
// reads and edits of the store, and refused methods, stay quick. The
// owner's changes wait no longer than their turn's bound from arrival, and
// the owner's stop runs apart from all of them.
TEST(HttpFront, RoutesThatWaitAreLongWork) {
  testing::APIRig rig;
  rig.start();
  const RouteTable& table = rig.api->routes();
  const auto turn = rig.box.app->ownerApplyWait();
  constexpr auto kQuick = WorkLane::Quick, kLong = WorkLane::Long;
  const struct {
    const char* method;
    const char* path;
    WorkLane lane;
    bool bounded = false;  // by the owner's turn
  } cases[] = {
      {"GET", "/api/status", kQuick},
      {"GET", "/api/nodes", kQuick},
      {"DELETE", "/api/nodes", kLong},  // may delete an account on a server
      {"POST", "/api/nodes/test", kLong},
      {"POST", "/api/node-groups/test", kLong},
      {"GET", "/api/sub-sources", kQuick},
      {"POST", "/api/sub-sources", kLong},  // downloads
      {"POST", "/api/sub-sources/refresh", kLong},
      {"POST", "/api/sub-sources/test-all", kLong},
      {"POST", "/api/sub-sources/add-node", kQuick},
      {"GET", "/api/self-hosted/servers", kQuick},
      {"PUT", "/api/self-hosted/servers", kLong},
      {"POST", "/api/self-hosted/test", kLong},
      {"POST", "/api/reload", kLong, true},
      {"POST", "/api/engine/switch", kLong, true},
      {"POST", "/api/policy/switch", kLong, true},
      {"POST", "/api/custom-policies/activate", kLong, true},
      {"POST", "/api/http-proxy/start", kLong, true},
      {"POST", "/api/http-proxy/stop", kLong, true},
      {"GET", "/api/stop", WorkLane::Urgent},
      {"GET", "/api/engine/status", kQuick},
      {"POST", "/api/engine/upgrade", kLong},
      {"GET", "/api/engine/upgrade", kQuick},  // refused at once
      {"GET", "/api/check-update", kLong},
      {"POST", "/api/mobile/login", kQuick},
      {"GET", "/no/such/page", kQuick},
  };
  for (const auto& c : cases) {
    WebRequest req;
    req.method = c.method;
    req.path = c.path;
    const WorkPlan plan = table.workFor(req);
    EXPECT_EQ(plan.lane, c.lane) << c.method << " " << c.path;
    EXPECT_EQ(plan.waitBound, c.bounded ? turn : 0ms) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace korb
