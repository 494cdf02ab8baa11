// The owner's stop of the real service, under both engines' stand-ins, is
// obeyed at once and holds:
// - a reload that leaves a dozen refused nodes out, one slow engine run
//   each, is cut short by /api/stop: the stop answers within seconds, no
//   engine run begins after it, and the status says stopped;
// - a refresh of a changing subscription that waits for its turn behind a
//   reload does not start the proxy the owner stopped meanwhile;
// - reloads that wait for their turn behind a slow start when the stop
//   comes are turned away, and none starts the proxy after it;
// - an owner's change that replaces nothing (a switch to an engine that is
//   not there, the LAN proxy switched off while off) leaves a reload's
//   search alone: it is not cancelled, and recovery has nothing to mend;
// - twenty reloads waiting behind a held one from the owner's address, more
//   than its share of connections: every one is answered, and the stop
//   from that address gets through and holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/strf.h"
#include "core/links/link_helpers.h"
#include "refusing_engine.h"
#include "service_harness.h"
#include "subscription_server.h"
#include "support/wait_until.h"
#include "xray_test_env.h"

namespace korb::owner_stop_service {
namespace {

using namespace std::chrono_literals;
using testing::ServiceHarness;

constexpr const char* kRefusedServer = "refused.example";

std::string engineFile(const std::string& engine) { return engine == "clash" ? "mihomo" : "xray"; }

// Puts a wrapper in front of the engine's executable: each run (not a
// version or a check) notes when it began in /runs, waits delay seconds as
// a slow router's engine takes to start, and, while /hold exists, waits
// for it to go (20 s at most) after saying so by creating /held.
void wrapEngineRuns(const testing::TempRoot& root, const std::string& engine, int delay) {
  testing::wrapEngine(root, engine, "' version '* | ' -v '* | ' -t '*",
                      strf("  date +%%s.%%N >>'%s'\n  sleep %d\n", root.at("/runs"), static_cast<int64_t>(delay)) +
                          testing::waitWhileHeld(root));
}

// When each engine run began, in seconds since the epoch.
std::vector<double> runsBegun(const ServiceHarness& svc) {
  std::vector<double> out;
  std::istringstream in(svc.root().read("/runs"));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(std::stod(line));
  }
  return out;
}

double epochSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

nlohmann::json status(const ServiceHarness& svc) { return ServiceHarness::json(svc.call("GET", "/api/status")); }

class OwnerStop : public ::testing::TestWithParam<std::string> {};

// Twelve nodes the engine refuses beside a good one, four seconds an engine
// run: the reload's search would take a minute. The stop comes while it
// searches.
TEST_P(OwnerStop, EndsTheSearchOfAReloadAtOnce) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  const std::string engine = GetParam();
  testing::ServiceOptions o = testing::refusingEngineRouter(engine, kRefusedServer);
  o.prepare = [engine](const testing::TempRoot& root) { wrapEngineRuns(root, engineFile(engine), 4); };
  ServiceHarness svc(o);
  START_OR_SKIP(svc);
  const testing::GoodNode good(svc);
  ASSERT_TRUE(good.launchAndAdd(svc));
  constexpr int kRefused = 12;
  ASSERT_TRUE(testing::addRefusedNodes(svc, kRefusedServer, kRefused));

  const size_t before = runsBegun(svc).size();
  testing::CurlAnswer reload;
  std::thread reloader([&] { reload = svc.call("POST", "/api/reload"); });
  // The search is under way once its second run began.
  ASSERT_TRUE(testing::waitUntil([&] { return runsBegun(svc).size() >= before + 2; }, 60s)) << svc.log();

  const auto sent = std::chrono::system_clock::now();
  auto stopped = svc.call("POST", "/api/stop");
  const auto answered = std::chrono::system_clock::now();
  reloader.join();
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(ServiceHarness::json(stopped).value("message", ""), "代理已停止");
  // A search left to run would hold the stop for most of a minute.
  EXPECT_LT(answered - sent, 15s);
  EXPECT_EQ(reload.status, 500) << reload.body;
  EXPECT_NE(reload.body.find("代理启动已取消"), std::string::npos) << reload.body;

  // Longer than a run takes to begin after the one before ended.
  std::this_thread::sleep_for(6s);
  const std::vector<double> runs = runsBegun(svc);
  int afterSent = 0;
  for (size_t i = before; i < runs.size(); ++i) {
    EXPECT_LT(runs[i], epochSeconds(answered)) << "run " << i << " began after the stop's answer";
    afterSent += runs[i] > epochSeconds(sent);
  }
  // One run may begin while the stop is on its way to the service.
  EXPECT_LE(afterSent, 1) << svc.log();
  EXPECT_LT(runs.size() - before, static_cast<size_t>(kRefused)) << svc.log();
  const nlohmann::json st = status(svc);
  EXPECT_EQ(st.value("engine_status", ""), "stopped") << st.dump();
  EXPECT_FALSE(st.value("engine_running", true)) << st.dump();
}

// A link that is another node for the engine each round (its cipher).
std::string roundLink(const std::string& base, int round) {
  auto payload = nlohmann::json::parse(base64Decode(base.substr(8)).value_or("{}"));
  payload["scy"] = round % 2 ? "aes-128-gcm" : "chacha20-poly1305";
  payload["ps"] = strf("订阅%d", static_cast<int64_t>(round));
  return "vmess://" + testing::base64(payload.dump());
}

// The link the subscription source holds in data.json, as the service last
// wrote it.
std::string storedSourceLink(const ServiceHarness& svc) {
  const nlohmann::json data = svc.data();
  if (!data.contains("sub_sources") || data["sub_sources"].empty()) return "";
  const nlohmann::json& nodes = data["sub_sources"][0]["nodes"];
  return nodes.empty() ? "" : nodes[0].value("link", "");
}

// A reload is held in its engine start; a refresh of a subscription that a
// device group uses brings a changed list and waits for its turn; the owner
// stops the proxy. Nothing runs afterwards, three rounds in a row.
TEST_P(OwnerStop, HoldsAgainstARefreshThatWaitedForItsTurn) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  const std::string engine = GetParam();
  std::unique_ptr<testing::VmessServer> server;
  std::unique_ptr<testing::SubscriptionServer> subs;
  std::string link;
  testing::ServiceOptions o = testing::runningRouter();
  if (engine == "clash") {
    o.config = {{"proxy_engine", "clash"}, {"proxy_engine_pinned", true}};
    o.xrayEngine.clear();
    o.mihomoEngine = true;
  }
  o.prepare = [engine](const testing::TempRoot& root) { wrapEngineRuns(root, engineFile(engine), 0); };
  o.beforeStart = [&](const testing::NetNamespace& ns, const testing::TempRoot& root, auto&) {
    server = std::make_unique<testing::VmessServer>(&ns);
    subs = std::make_unique<testing::SubscriptionServer>(&ns);
    link = roundLink(server->link("sub"), 0);
    subs->content(link + "\n");
    auto data = nlohmann::json::parse(root.read("/etc/tandu-proxy/data.json"));
    data["sub_sources"] = {{{"id", 1},
                            {"name", "机场"},
                            {"url", subs->url("/sub")},
                            {"nodes",
                             {{{"name", "订阅0"},
                               {"protocol", "vmess"},
                               {"link", link},
                               {"ping_ok", true},
                               {"ping_latency", 4},
                               {"test_result", "untested"}}}}}};
    data["next_sub_source_id"] = 2;
    data["groups"][0]["outbound_tag"] = "";
    data["groups"][0]["sub_source_id"] = 1;
    root.write("/etc/tandu-proxy/data.json", data.dump(2), 0600);
  };
  ServiceHarness svc(o);
  START_OR_SKIP(svc);
  ASSERT_EQ(status(svc).value("engine_status", ""), "running") << svc.log();

  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    const std::string hold = svc.root().at("/hold"), held = svc.root().at("/held");
    ::unlink(held.c_str());
    svc.root().write("/hold", "", 0644);
    testing::CurlAnswer reload, refresh;
    std::thread reloader([&] { reload = svc.call("POST", "/api/reload"); });
    ASSERT_TRUE(testing::waitUntil([&] { return ::access(held.c_str(), F_OK) == 0; }, 30s)) << svc.log();

    const std::string next = roundLink(server->link("sub"), round);
    subs->content(next + "\n");
    std::thread refresher([&] { refresh = svc.call("POST", "/api/sub-sources/refresh", R"({"id":1})"); });
    // The refresh has stored the new list: what is left of it is its apply,
    // which waits for the held reload.
    ASSERT_TRUE(testing::waitUntil([&] { return storedSourceLink(svc) == next; }, 30s)) << svc.log();
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(svc.call("POST", "/api/stop").status, 200);
    const size_t runsAtStop = runsBegun(svc).size();
    ::unlink(hold.c_str());
    reloader.join();
    refresher.join();
    EXPECT_EQ(refresh.status, 200) << refresh.body;

    // Long past the refresh's own wait for its turn.
    std::this_thread::sleep_for(20s);
    const nlohmann::json st = status(svc);
    EXPECT_EQ(st.value("engine_status", ""), "stopped") << st.dump() << svc.log();
    EXPECT_FALSE(st.value("engine_running", true)) << st.dump();
    EXPECT_FALSE(st.value("proxy_enabled", true)) << st.dump();
    EXPECT_EQ(runsBegun(svc).size(), runsAtStop) << svc.log();

    // The owner starts it again for the next round.
    auto restarted = svc.call("POST", "/api/reload");
    ASSERT_EQ(restarted.status, 200) << restarted.body << svc.log();
  }
}

// The status, asked from another address of the router (loopback is the
// inner side): the owner's own address may still be full of changes.
nlohmann::json statusFromAside(const ServiceHarness& svc) {
  std::vector<std::string> args = svc.luciHeaders();
  args.insert(args.end(), {"--interface", "127.0.0.2"});
  return ServiceHarness::json(svc.curl(args, svc.url("/api/status")));
}

// A reload is held in its engine run and twenty more come from the same
// address, more than it may hold connections; then the owner's stop comes
// from there too.
TEST(OwnerStopBehindChanges, GetsThroughTwentyReloadsWaitingFromItsAddress) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  testing::ServiceOptions o = testing::runningRouter();
  o.prepare = [](const testing::TempRoot& root) { wrapEngineRuns(root, "xray", 0); };
  ServiceHarness svc(o);
  START_OR_SKIP(svc);
  ASSERT_EQ(status(svc).value("engine_status", ""), "running") << svc.log();

  // The address's share of connections: the held reload and fifteen
  // waiting fill it, and the rest are told at once.
  constexpr int kWaiting = 20, kShare = 16;
  testing::CurlAnswer held;
  std::vector<testing::CurlAnswer> reloads(kWaiting);
  std::atomic<int> done{0};
  // Joined however the test ends; each waits a bounded time.
  std::vector<std::jthread> reloaders;

  svc.root().write("/hold", "", 0644);
  reloaders.emplace_back([&] { held = svc.call("POST", "/api/reload"); });
  ASSERT_TRUE(testing::waitUntil([&] { return ::access(svc.root().at("/held").c_str(), F_OK) == 0; }, 30s))
      << svc.log();
  for (int i = 0; i < kWaiting; ++i) {
    reloaders.emplace_back([&, i] {
      reloads[i] = svc.call("POST", "/api/reload");
      ++done;
    });
  }
  ASSERT_TRUE(testing::waitUntil([&] { return done.load() >= kWaiting - (kShare - 1); }, 10s));
  EXPECT_LT(done.load(), kWaiting) << "the reloads did not wait";

  auto stopped = svc.call("POST", "/api/stop");
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_NE(stopped.body.find("代理已停止"), std::string::npos) << stopped.body;
  auto noEngineRuns = [&] {
    for (pid_t pid : svc.enginePIDs()) {
      if (::kill(pid, 0) == 0) return false;
    }
    return true;
  };
  auto stoppedNow = [&](const char* when) {
    const nlohmann::json st = statusFromAside(svc);
    ASSERT_TRUE(st.is_object()) << when;
    EXPECT_EQ(st.value("engine_status", ""), "stopped") << when << ": " << st.dump();
    EXPECT_FALSE(st.value("engine_running", true)) << when << ": " << st.dump();
    EXPECT_FALSE(st.value("proxy_enabled", true)) << when << ": " << st.dump();
    EXPECT_TRUE(noEngineRuns()) << when;
  };
  stoppedNow("after the stop");

  ::unlink(svc.root().at("/hold").c_str());
  for (auto& t : reloaders) t.join();
  EXPECT_NE(held.status, 0) << held.body;
  int busy = 0;
  for (int i = 0; i < kWaiting; ++i) {
    EXPECT_NE(reloads[i].status, 0) << "reload " << i << ": " << reloads[i].body;
    busy += reloads[i].status == 503;
  }
  EXPECT_GE(busy, kWaiting - (kShare - 1));
  // The changes that came before the stop do not undo it.
  stoppedNow("once every reload was answered");
}

INSTANTIATE_TEST_SUITE_P(BothEngines, OwnerStop, ::testing::Values("xray", "clash"),
                         [](const auto& info) { return info.param == "xray" ? "Xray" : "Mihomo"; });

std::string engineLabel(const std::string& engine) { return engine == "xray" ? "Xray" : "Mihomo"; }

// The connections to the API the service holds open now, as the kernel of
// its namespace lists them: a request sent on one of them has reached it.
int apiConnections(ServiceHarness& svc) {
  char port[8];
  std::snprintf(port, sizeof port, ":%04X", ServiceHarness::kPort);
  std::ifstream in(strf("/proc/%d/net/tcp", static_cast<int64_t>(svc.process().pid())));
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    n += local.ends_with(port) && state == "01";  // established
  }
  return n;
}

std::string answerText(const testing::CurlAnswer& a) {
  const nlohmann::json body = ServiceHarness::json(a);
  std::string text = body.is_object() ? body.value("error", a.body) : a.body;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return strf("%d %s", static_cast<int64_t>(a.status), text);
}

// A router that runs under engine's stand-in, each engine run slowed by
// runSeconds.
testing::ServiceOptions slowRouter(const std::string& engine, int runSeconds) {
  testing::ServiceOptions o = testing::runningRouter();
  if (engine == "clash") {
    o.config = {{"proxy_engine", "clash"}, {"proxy_engine_pinned", true}};
    o.xrayEngine.clear();
    o.mihomoEngine = true;
  }
  o.prepare = [engine, runSeconds](const testing::TempRoot& root) {
    wrapEngineRuns(root, engineFile(engine), runSeconds);
  };
  return o;
}

// One reload is in a slow engine run and more wait for their turn behind
// it when the owner stops the proxy (at most 8, all from the page's own
// address: the per-address connection cap is not what is looked at here).
class OwnerStopWaitingReloads : public ::testing::TestWithParam<std::tuple<std::string, int>> {};

TEST_P(OwnerStopWaitingReloads, AreTurnedAwayAndStartNothing) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  const auto& [engine, waiting] = GetParam();
  // Long enough that the held reload is still in its run when the stop
  // comes, short enough that a waiting reload's start shows in the stop's
  // answer time.
  constexpr int kRunSeconds = 5;
  ServiceHarness svc(slowRouter(engine, kRunSeconds));
  START_OR_SKIP(svc);
  ASSERT_EQ(status(svc).value("engine_status", ""), "running") << svc.log();

  const size_t before = runsBegun(svc).size();
  testing::CurlAnswer held;
  std::vector<testing::CurlAnswer> answers(static_cast<size_t>(waiting));
  std::vector<std::jthread> clients;
  clients.emplace_back([&] { held = svc.call("POST", "/api/reload"); });
  ASSERT_TRUE(testing::waitUntil([&] { return runsBegun(svc).size() > before; }, 30s)) << svc.log();
  for (auto& a : answers) clients.emplace_back([&] { a = svc.call("POST", "/api/reload"); });
  // Every reload has reached the service before the stop does: one that
  // came after the stop would rightly start the proxy again.
  ASSERT_TRUE(testing::waitUntil([&] { return apiConnections(svc) >= waiting + 1; }, 20s)) << svc.log();
  std::this_thread::sleep_for(300ms);  // for the service to read their heads

  const auto sent = std::chrono::system_clock::now();
  const testing::CurlAnswer stopped = svc.call("POST", "/api/stop");
  const auto answered = std::chrono::system_clock::now();
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_LT(answered - sent, 20s) << "the stop waited for the reloads' starts";
  std::cout << "[ STOPPED  ] " << engineLabel(engine) << ", " << waiting << " waiting: the stop answered "
            << answerText(stopped) << " after " << std::chrono::duration<double>(answered - sent).count() << " s\n";

  clients.clear();  // every reload has its answer
  EXPECT_NE(held.status, 200) << held.body;
  std::map<std::string, int> tally;
  for (const auto& a : answers) {
    ++tally[answerText(a)];
    EXPECT_EQ(a.status, 409) << a.body;
    EXPECT_NE(a.body.find("代理已于本次请求之后停止，本次更改未应用"), std::string::npos) << a.body;
  }
  std::cout << "[ ANSWERS  ] held reload: " << answerText(held) << "\n";
  for (const auto& [text, n] : tally) std::cout << "[ ANSWERS  ] " << n << " waiting: " << text << "\n";

  // Past every waiting reload's own wait for its turn (30 s from its
  // arrival): what is left for later would have started by then.
  std::this_thread::sleep_until(answered + 40s);
  // The held reload's run stays the only one: no waiting reload began a
  // start, neither while the stop was on its way (the stop would have
  // waited for it) nor after its answer.
  const std::vector<double> runs = runsBegun(svc);
  for (size_t i = before + 1; i < runs.size(); ++i) {
    ADD_FAILURE() << "run " << i << " began " << runs[i] - epochSeconds(sent) << " s after the stop was sent, "
                  << runs[i] - epochSeconds(answered) << " s after its answer";
  }
  const nlohmann::json st = status(svc);
  EXPECT_EQ(st.value("engine_status", ""), "stopped") << st.dump() << svc.log();
  EXPECT_FALSE(st.value("engine_running", true)) << st.dump();
}

INSTANTIATE_TEST_SUITE_P(BothEngines, OwnerStopWaitingReloads,
                         ::testing::Combine(::testing::Values("xray", "clash"), ::testing::Values(2, 8)),
                         [](const auto& info) {
                           return strf("%s_%dWaiting", engineLabel(std::get<0>(info.param)),
                                       static_cast<int64_t>(std::get<1>(info.param)));
                         });

// An owner's change that arrives while a reload searches for the nodes
// the engine refuses, and replaces nothing that search works on.
struct SideChange {
  const char* name;
  const char* path;
  // The request's body, given the engine that runs.
  std::string (*body)(const std::string& engine);
  // Refused at once (waiting for nothing) with 409 and this code; none:
  // the change waits for its turn, and its answer is its own.
  const char* refusedAs;
};

const SideChange kSideChanges[] = {
    // The other engine, not installed, and no install asked for.
    {"SwitchToAMissingEngine", "/api/engine/switch",
     [](const std::string& engine) -> std::string {
       return nlohmann::json{{"engine", engine == "xray" ? "clash" : "xray"}, {"install", false}}.dump();
     },
     "engine_missing"},
    // The LAN proxy was never on.
    {"LanProxyOffWhileOff", "/api/http-proxy/stop", [](const std::string&) -> std::string { return ""; }, nullptr},
};

void PrintTo(const SideChange& c, std::ostream* out) { *out << c.name; }

class OwnerChangeBesideASearch : public ::testing::TestWithParam<std::tuple<std::string, SideChange>> {};

TEST_P(OwnerChangeBesideASearch, LeavesTheReloadAlone) {
  if (!testing::haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
  const auto& [engine, change] = GetParam();
  // A run for each refused node and one more: the change comes with two
  // runs left at least.
  constexpr int kRefused = 3;
  testing::ServiceOptions o = testing::refusingEngineRouter(engine, kRefusedServer);
  o.prepare = [engine](const testing::TempRoot& root) { wrapEngineRuns(root, engineFile(engine), 3); };
  ServiceHarness svc(o);
  START_OR_SKIP(svc);
  const testing::GoodNode good(svc);
  ASSERT_TRUE(good.launchAndAdd(svc));
  ASSERT_TRUE(testing::addRefusedNodes(svc, kRefusedServer, kRefused));

  const size_t before = runsBegun(svc).size();
  testing::CurlAnswer reload;
  std::jthread reloader([&] { reload = svc.call("POST", "/api/reload"); });
  ASSERT_TRUE(testing::waitUntil([&] { return runsBegun(svc).size() >= before + 2; }, 60s)) << svc.log();

  const auto sent = std::chrono::steady_clock::now();
  const testing::CurlAnswer changed = svc.call("POST", change.path, change.body(engine));
  const auto took = std::chrono::steady_clock::now() - sent;
  reloader.join();
  std::cout << "[ ANSWERS  ] " << change.name << ": " << answerText(changed) << " after "
            << std::chrono::duration<double>(took).count() << " s; the reload: " << answerText(reload) << "\n";
  if (change.refusedAs) {
    EXPECT_EQ(changed.status, 409) << changed.body;
    EXPECT_EQ(ServiceHarness::json(changed).value("code", ""), change.refusedAs) << changed.body;
    EXPECT_LT(took, 5s) << "the refusal waited for the reload";
  }
  EXPECT_EQ(reload.status, 200) << reload.body << svc.log();
  EXPECT_EQ(reload.body.find("代理启动已取消"), std::string::npos) << reload.body;

  const nlohmann::json st = status(svc);
  EXPECT_EQ(st.value("engine_status", ""), "running") << st.dump() << svc.log();
  EXPECT_TRUE(st.value("engine_running", false)) << st.dump();
  EXPECT_EQ(st.value("engine", ""), engine) << st.dump();
  EXPECT_EQ(svc.logCount("[Recovery] 第"), 0u) << svc.log();
}

INSTANTIATE_TEST_SUITE_P(BothEngines, OwnerChangeBesideASearch,
                         ::testing::Combine(::testing::Values("xray", "clash"), ::testing::ValuesIn(kSideChanges)),
                         [](const auto& info) {
                           return engineLabel(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace korb::owner_stop_service
