// Per-node traffic of the mihomo adapter from the controller's connection
// list: attribution by the chain read from its end, growth since the last
// good sample, and a snapshot that only good samples of the current engine
// replace.
#include "mihomo/clash_traffic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <set>

#include "mihomo/clash_manager.h"
#include "mihomo/controller_fakes.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using mihomo::attributeConnectionTraffic;
using mihomo::ConnectionSnapshot;
using mihomo::ControllerConnection;
using testing::CannedAnswer;
using testing::FakeEndpoint;

ProxyNode node(const std::string& tag) {
  ProxyNode n;
  n.outboundTag = tag;
  return n;
}

// A connection's counts at the previous sample, by its ID.
struct Counts {
  std::string id;
  int64_t upload = 0;
  int64_t download = 0;
};

TEST(ClashTraffic, Attribution) {
  struct Case {
    std::string name;
    std::vector<ProxyNode> nodes;
    std::vector<Counts> previous;
    std::vector<ControllerConnection> conns;
    std::vector<NodeTraffic> want;
    std::vector<std::string> kept;  // connection IDs in the new snapshot
  };
  std::vector<Case> cases = {
      {"a group's name after the node is passed over",
       {node("proxy-1")},
       {},
       {{"c1", {"proxy-1", "group-3"}, 10, 20}},
       {{"proxy-1", 10, 20, 30}},
       {"c1"}},
      {"the hop nearest the end wins",
       {node("proxy-1"), node("proxy-2")},
       {},
       {{"c1", {"proxy-2", "proxy-1"}, 5, 5}},
       {{"proxy-1", 5, 5, 10}, {"proxy-2", 0, 0, 0}},
       {"c1"}},
      {"growth since the previous sample",
       {node("proxy-1")},
       {{"c1", 100, 1000}},
       {{"c1", {"proxy-1"}, 150, 1400}},
       {{"proxy-1", 50, 400, 450}},
       {"c1"}},
      {"a count that went down started again",
       {node("proxy-1")},
       {{"c1", 1000, 1000}},
       {{"c1", {"proxy-1"}, 400, 1000}},
       {{"proxy-1", 400, 0, 400}},
       {"c1"}},
      {"a new connection counts whole, closed ones drop out",
       {node("proxy-1")},
       {{"old", 7, 7}},
       {{"new", {"proxy-1"}, 3, 4}},
       {{"proxy-1", 3, 4, 7}},
       {"new"}},
      {"direct traffic and unknown nodes count nowhere",
       {node("proxy-1")},
       {},
       {{"d", {"DIRECT"}, 9, 9}, {"u", {"proxy-9"}, 9, 9}, {"e", {}, 9, 9}},
       {{"proxy-1", 0, 0, 0}},
       {}},
      {"two nodes with one tag both get it",
       {node("proxy-1"), node("proxy-1")},
       {},
       {{"c1", {"proxy-1"}, 1, 2}},
       {{"proxy-1", 1, 2, 3}, {"proxy-1", 1, 2, 3}},
       {"c1"}},
      {"no nodes", {}, {{"c1", 1, 1}}, {{"c1", {"proxy-1"}, 5, 5}}, {}, {}},
      {"an empty tag is no node", {node("")}, {}, {{"c1", {""}, 5, 5}}, {{"", 0, 0, 0}}, {}},
  };
  for (const auto& c : cases) {
    ConnectionSnapshot previous, next;
    for (const auto& p : c.previous) previous.push_back({mihomo::connectionKey(p.id), p.upload, p.download});
    std::ranges::sort(previous, {}, &mihomo::ConnectionCounts::key);
    std::vector<NodeTraffic> sample;
    for (const auto& n : c.nodes) sample.push_back({n.outboundTag, 0, 0, 0});
    attributeConnectionTraffic(sample, c.conns, previous, next);
    EXPECT_EQ(sample, c.want) << c.name;
    std::vector<mihomo::ConnectionKey> kept, want;
    for (const auto& counts : next) kept.push_back(counts.key);
    for (const auto& id : c.kept) want.push_back(mihomo::connectionKey(id));
    std::ranges::sort(want);
    EXPECT_EQ(kept, want) << c.name;
  }
}

// Connections are told apart by their IDs without keeping them: a UUID by
// its bits (any letter case), anything else by a hash; a connection listed
// twice keeps its later counts.
TEST(ClashTraffic, ConnectionKeys) {
  using mihomo::connectionKey;
  EXPECT_EQ(connectionKey("0b4f8f6e-1c2d-4e5f-8a9b-5c6d7e8f9a0b"),
            (mihomo::ConnectionKey{0x0b4f8f6e1c2d4e5fULL, 0x8a9b5c6d7e8f9a0bULL}));
  EXPECT_EQ(connectionKey("0B4F8F6E-1C2D-4E5F-8A9B-5C6D7E8F9A0B"),
            connectionKey("0b4f8f6e-1c2d-4e5f-8a9b-5c6d7e8f9a0b"));
  const std::string ids[] = {"",
                             "c1",
                             "c2",
                             "0b4f8f6e-1c2d-4e5f-8a9b-5c6d7e8f9a0c",
                             "0b4f8f6e-1c2d-4e5f-8a9b-5c6d7e8f9a0g",
                             "0b4f8f6e+1c2d-4e5f-8a9b-5c6d7e8f9a0b",
                             "0b4f8f6e-1c2d-4e5f-8a9b-5c6d7e8f9a0b"};
  std::set<std::pair<uint64_t, uint64_t>> keys;
  for (const auto& id : ids) keys.insert({connectionKey(id).high, connectionKey(id).low});
  EXPECT_EQ(keys.size(), std::size(ids));

  ConnectionSnapshot next;
  std::vector<NodeTraffic> sample = {{"proxy-1", 0, 0, 0}};
  attributeConnectionTraffic(sample, {{"c1", {"proxy-1"}, 5, 5}, {"c1", {"proxy-1"}, 8, 9}}, {}, next);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].upload, 8);
  EXPECT_EQ(next[0].download, 9);
}

TEST(ClashTraffic, ControllerAnswers) {
  EXPECT_TRUE(mihomo::parseControllerConnections(R"({"connections":null})")->empty());
  EXPECT_TRUE(mihomo::parseControllerConnections(R"({"downloadTotal":5})")->empty());
  auto parsed = mihomo::parseControllerConnections(
      R"({"connections":[{"id":"a","chains":["proxy-1","group-2"],"upload":1,"download":2,"rule":"Match","metadata":{}}]})");
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ((*parsed)[0].chains, (std::vector<std::string>{"proxy-1", "group-2"}));
  EXPECT_EQ((*parsed)[0].download, 2);
  for (const char* bad : {"", "[]", R"({"connections":{}})", R"({"connections":[{"id":5}]})",
                          R"({"connections":[{"upload":"5"}]})", R"({"connections":[{"chains":[1]}]})"}) {
    EXPECT_FALSE(mihomo::parseControllerConnections(bad).has_value()) << bad;
  }
}

std::string connections(int64_t up, int64_t down) {
  return nlohmann::json{{"connections", {{{"id", "c1"}, {"chains", {"proxy-1"}}, {"upload", up}, {"download", down}}}}}
      .dump();
}

struct TrafficRig {
  testing::TempRoot root;
  SharedConfig cfg;
  FakeEndpoint controller;
  std::unique_ptr<ClashManager> clash;
  const std::vector<ProxyNode> nodes = {node("proxy-1")};

  TrafficRig() {
    controller.answer("GET", "/connections", {200, connections(100, 1000)});
    controller.answer("PUT", "/configs", {204});
    controller.answer("DELETE", "/connections", {204});
    controller.start();
    cfg.update(
        [&](Config& w) { w.clash.externalController = strf("127.0.0.1:%d", static_cast<int64_t>(controller.port())); });
    clash = std::make_unique<ClashManager>(&cfg, ClashEngineDeps::forEnv(root.env()));
    root.write("/etc/tandu-proxy/mihomo.yaml", "mode: rule\n");
  }
  ~TrafficRig() { controller.release(); }
  void serve(CannedAnswer a) { controller.answer("GET", "/connections", std::move(a)); }
  NodeTraffic sample() { return clash->GetTrafficStats(nodes).at(0); }
};

TEST(ClashTraffic, AFailedSampleKeepsTheSnapshot) {
  TrafficRig rig;
  rig.cfg.update([&](Config& w) { w.clash.secret = "tok"; });
  EXPECT_EQ(rig.sample(), (NodeTraffic{"proxy-1", 100, 1000, 1100}));
  EXPECT_EQ(rig.controller.authorizations().back(), "Bearer tok");
  for (CannedAnswer down : {CannedAnswer{500, "{}"}, CannedAnswer{200, "not json"}}) {
    rig.serve(down);
    EXPECT_EQ(rig.sample(), (NodeTraffic{"proxy-1", 0, 0, 0}));
  }
  rig.serve({200, connections(150, 1500)});
  EXPECT_EQ(rig.sample(), (NodeTraffic{"proxy-1", 50, 500, 550}));

  // No controller: zeros, and nobody is asked.
  const size_t asked = rig.controller.requests().size();
  rig.cfg.update([&](Config& w) { w.clash.externalController = ""; });
  EXPECT_EQ(rig.sample(), (NodeTraffic{"proxy-1", 0, 0, 0}));
  EXPECT_EQ(rig.controller.requests().size(), asked);
}

TEST(ClashTraffic, AReloadStartsTheCountAgainUnlessItFailed) {
  TrafficRig rig;
  (void)rig.sample();
  rig.controller.answer("DELETE", "/connections", {404});
  EXPECT_FALSE(rig.clash->ReloadRuntime(CallContext::withTimeout(10s)).has_value());
  EXPECT_EQ(rig.sample(), (NodeTraffic{"proxy-1", 0, 0, 0}));  // snapshot kept
  rig.controller.answer("DELETE", "/connections", {204});
  ASSERT_TRUE(rig.clash->ReloadRuntime(CallContext::withTimeout(10s)).has_value());
  EXPECT_EQ(rig.sample(), (NodeTraffic{"proxy-1", 100, 1000, 1100}));
  rig.clash->Stop();
  EXPECT_EQ(rig.sample(), (NodeTraffic{"proxy-1", 100, 1000, 1100}));
}

// A sample on its way while Stop resets the snapshot belongs to the engine
// before the reset: it reports nothing and must not become the snapshot,
// or the next engine's first sample would lose its counts.
TEST(ClashTraffic, ASampleInFlightDuringStopDoesNotWriteBack) {
  TrafficRig rig;
  rig.serve({200, connections(100, 1000), "", true});
  auto inFlight = std::async(std::launch::async, [&] { return rig.sample(); });
  testing::waitUntil([&] { return !rig.controller.requests().empty(); }, 5s);
  rig.clash->Stop();
  rig.controller.release();
  EXPECT_EQ(inFlight.get(), (NodeTraffic{"proxy-1", 0, 0, 0}));
  EXPECT_EQ(rig.sample(), (NodeTraffic{"proxy-1", 100, 1000, 1100}));
}

}  // namespace
}  // namespace korb
