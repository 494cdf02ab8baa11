// The owner's page keeps answering, whatever strangers on the WAN side do
// with their connections and whatever long work runs: the real service
// behind a router namespace with a LAN and a WAN side.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/files.h"
#include "base/strf.h"
#include "core/store/store.h"
#include "hostile_peers.h"
#include "service_harness.h"
#include "support/local_http.h"
#include "support/raw_client.h"
#include "support/silent_listener.h"
#include "support/store_edits.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::kMiB;
using testing::NetNamespace;
using testing::Poller;
using testing::ServiceHarness;
using testing::SidedRouter;
using testing::Swarm;

// Where what the owner must never wait for lasts far longer than a second,
// the bar is the poller's answer wait: strangers are cut only once their
// connection is a second old (an owner among fresh ones waits about that
// second, more on a loaded machine), while a stall would wait out a
// stranger's 10 s head deadline, long work that never ends, or a refresh
// of a 2,000-node source (3.5 to 4.7 s each on a quiet machine, several
// times that with every core busy, when the owner's page once took 1.4 s).
constexpr auto kStallBar = 3s;
// How long each load is kept up while the owner polls.
constexpr auto kLoadTime = 4s;

// A sanitizer build keeps freed memory aside for a while to catch late
// uses; that would count as growth here, so it is told not to.
const std::map<std::string, std::string> kFlatMemory = {
    {"ASAN_OPTIONS", "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}};

// A request of the LuCI pages of the router's LAN address.
std::string luci(int port, const std::string& method, const std::string& path, const std::string& body = "") {
  const char* host = SidedRouter::kLANAddress;
  return strf(
      "%s %s HTTP/1.1\r\nHost: %s:%d\r\nX-LuCI-Request: 1\r\nOrigin: http://%s:%d\r\nContent-Type: "
      "application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
      method, path, host, port, host, port, static_cast<int64_t>(body.size()), body);
}

// The router's interfaces are read by the listeners at most once a second:
// sides set up after start-up count from the next reading.
void letTheListenersSeeTheSides() { std::this_thread::sleep_for(1200ms); }

int64_t rssKiB(ServiceHarness& svc) { return testing::procStatusKiB(svc.process().pid(), "VmRSS"); }

TEST(APIOwnerFirst, StrangersHoldingConnectionsNeverStallTheOwnersPage) {
  ServiceHarness svc({.luciPages = true, .env = kFlatMemory});
  START_OR_SKIP(svc);
  SidedRouter sides(svc.ns(), 1, 200);
  ASSERT_TRUE(sides.ok()) << sides.problem();
  letTheListenersSeeTheSides();
  const int api = svc.port();
  const int phone = api + 1;
  auto strangers = [](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(SidedRouter::wanClient(i));
    return out;
  };
  auto head = [](int port, const std::string& path) {
    return strf("GET %s HTTP/1.1\r\nHost: %s:%d\r\n", path, SidedRouter::kWANAddress, port);
  };
  const std::string loginHead = strf(
      "POST /api/mobile/login HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: application/json\r\nContent-Length: "
      "1000\r\n\r\n",
      SidedRouter::kWANAddress, api);
  const Poller::Request status{"status", api, luci(api, "GET", "/api/status")};
  const Poller::Request phonePage{
      "phone page", phone,
      strf("GET / HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n", SidedRouter::kLANAddress, phone)};

  struct Row {
    const char* what;
    int addresses;
    int perAddress;
    int port;
    std::string opening;
    std::string drip;
    std::vector<Poller::Request> owner;
  } rows[] = {
      {"128 slow login bodies from 8 WAN addresses, a byte every 2 s", 8, 16, api, loginHead, "x", {status}},
      {"200 slow heads from 200 addresses, reopened when cut",
       200,
       1,
       api,
       head(api, "/api/status"),
       "X-Slow: 1\r\n",
       {status}},
      {"128 slow heads from 8 addresses, reopened when cut",
       8,
       16,
       api,
       head(api, "/api/status"),
       "X-Slow: 1\r\n",
       {status}},
      {"the phone port: 32 slow heads from 4 addresses",
       4,
       8,
       phone,
       head(phone, "/"),
       "X-Slow: 1\r\n",
       {phonePage, status}},
  };
  const pid_t pid = svc.process().pid();
  for (const Row& row : rows) {
    Swarm swarm(sides.wan(), {.from = strangers(row.addresses),
                              .perAddress = row.perAddress,
                              .to = SidedRouter::kWANAddress,
                              .port = row.port,
                              .opening = row.opening,
                              .drip = row.drip,
                              .pause = 2s,
                              .reopen = true});
    // The strangers take what they can before the owner comes.
    std::this_thread::sleep_for(1s);
    const int64_t rss = rssKiB(svc);
    testing::resetPeak(pid);
    Poller owner(sides.lan(), SidedRouter::lanClient(0), SidedRouter::kLANAddress, row.owner);
    std::this_thread::sleep_for(kLoadTime);
    const auto samples = owner.finish();
    // Rounds all through the load, not one lucky answer.
    EXPECT_GE(samples.size(), 3u * row.owner.size()) << row.what;
    EXPECT_EQ(testing::slowSamples(samples, kStallBar).rfind("0 of", 0), 0u)
        << row.what << ": " << testing::slowSamples(samples, kStallBar);
    EXPECT_GE(swarm.opened(), row.addresses * row.perAddress) << row.what;
    EXPECT_LE(testing::peakRise(pid, rss), testing::riseBound(4 * kMiB)) << row.what;
  }
  EXPECT_TRUE(svc.running());
}

// A provider of subscriptions of n nodes each; when told to drip, every
// answer comes a byte every half second instead, for as long as it is read.
class OwnerProvider {
 public:
  OwnerProvider(const NetNamespace& ns, int sources, int nodes, bool drip) : dripping_(drip) {
    for (int s = 1; s <= sources; ++s) {
      std::string links;
      for (int n = 0; n < nodes; ++n) links += link(s, n) + "\n";
      bodies_.push_back(std::move(links));
    }
    http_.server().Get(R"(/sub(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits_;
      const size_t s = std::stoul(req.matches[1]);
      if (s == 0 || s > bodies_.size()) return void(res.status = 404);
      if (!dripping_) return res.set_content(bodies_[s - 1], "text/plain");
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        if (closing_) return false;
        std::this_thread::sleep_for(500ms);
        return sink.write("v", 1);
      });
    });
    ns.onThread([this] { http_.start(); });
  }
  ~OwnerProvider() {
    closing_ = true;
    http_.stop();
  }
  static std::string link(int source, int node) {
    return strf("vless://b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:%d?encryption=none#s%d-%d",
                static_cast<int64_t>(10000 + node), static_cast<int64_t>(source), static_cast<int64_t>(node));
  }
  std::string url(int source) const { return http_.url(strf("/sub%d", static_cast<int64_t>(source))); }
  int sources() const { return static_cast<int>(bodies_.size()); }
  int hits() const { return hits_.load(); }

 private:
  std::vector<std::string> bodies_;
  testing::LocalHttpServer http_;
  const bool dripping_;
  std::atomic<bool> closing_{false};
  std::atomic<int> hits_{0};
};

// 2,000 nodes of the owner's and the provider's sources with the nodes it
// serves (perSource of them), refreshed a moment ago: the schedule leaves
// them be.
std::string storeWithSources(const OwnerProvider& provider, int perSource) {
  testing::TempDir dir;
  Store store(dir.file("data.json"), systemClock());
  testing::edit(store, [&](StoreEdit& e) {
    for (int i = 0; i < 2000; ++i) {
      ProxyNode n;
      n.name = "节点 " + std::to_string(i);
      n.protocol = "vless";
      n.link = strf("vless://0b4f8f6e-1c2d-4e5f-8a9b-%012d@node%d.example.net:443?encryption=none&security=tls#%s",
                    static_cast<int64_t>(i), static_cast<int64_t>(i), n.name);
      n.enabled = true;
      e.AddNode(std::move(n));
    }
    for (int s = 1; s <= provider.sources(); ++s) {
      SubSource source;
      source.name = strf("机场 %d", static_cast<int64_t>(s));
      source.url = provider.url(s);
      source.refreshIntervalMinutes = 1440;
      source.updatedAt = Time::now();
      for (int n = 0; n < perSource; ++n) {
        SubNode node;
        node.name = strf("s%d-%d", static_cast<int64_t>(s), static_cast<int64_t>(n));
        node.protocol = "vless";
        node.link = OwnerProvider::link(s, n);
        source.nodes.push_back(std::move(node));
      }
      e.AddSubSource(std::move(source));
    }
  });
  EXPECT_TRUE(store.Save());
  return readFile(dir.file("data.json")).value_or("");
}

// The service with the provider's sources in its store, the provider
// serving in the service's namespace.
struct SourcesRig {
  std::unique_ptr<OwnerProvider> provider;
  ServiceHarness svc;
  SourcesRig(int sources, int nodes, bool drip)
      : svc({.luciPages = true,
             .env = kFlatMemory,
             .beforeStart = [this, sources, nodes, drip](const NetNamespace& ns, const testing::TempRoot& root,
                                                         std::map<std::string, std::string>&) {
               provider = std::make_unique<OwnerProvider>(ns, sources, nodes, drip);
               root.write("/etc/tandu-proxy/data.json", storeWithSources(*provider, nodes), 0600);
             }}) {}
  std::vector<Poller::Request> quickRoutes() const {
    const int port = svc.port();
    return {{"status", port, luci(port, "GET", "/api/status")}, {"nodes", port, luci(port, "GET", "/api/nodes")}};
  }
};

TEST(APIOwnerFirst, RefreshesOfLargeSourcesNeverStallTheQuickRoutes) {
  SourcesRig rig(10, 2000, false);
  ServiceHarness& svc = rig.svc;
  START_OR_SKIP(svc);
  SidedRouter sides(svc.ns(), 12, 0);
  ASSERT_TRUE(sides.ok()) << sides.problem();
  letTheListenersSeeTheSides();
  const int port = svc.port();
  // Each source refreshed back to back by a client of its own.
  std::vector<std::unique_ptr<Poller>> refreshers;
  for (int s = 1; s <= rig.provider->sources(); ++s) {
    const std::string body = strf(R"({"id":%d})", static_cast<int64_t>(s));
    refreshers.push_back(std::make_unique<Poller>(
        sides.lan(), SidedRouter::lanClient(s), SidedRouter::kLANAddress,
        std::vector<Poller::Request>{{"refresh", port, luci(port, "POST", "/api/sub-sources/refresh", body)}}, 0ms,
        120s));
  }
  std::this_thread::sleep_for(1s);
  const int64_t rss = rssKiB(svc);
  Poller owner(sides.lan(), SidedRouter::lanClient(0), SidedRouter::kLANAddress, rig.quickRoutes());
  std::this_thread::sleep_for(kLoadTime);
  const auto samples = owner.finish();
  const int64_t grown = (rssKiB(svc) - rss) * 1024;
  refreshers.clear();
  EXPECT_GE(rig.provider->hits(), 4) << "refreshes were under way";
  EXPECT_EQ(testing::slowSamples(samples, kStallBar).rfind("0 of", 0), 0u) << testing::slowSamples(samples, kStallBar);
  EXPECT_LE(grown, testing::riseBound(24 * kMiB));
}

TEST(APIOwnerFirst, SixteenLongOperationsNeverStallTheQuickRoutes) {
  SourcesRig rig(8, 20, true);
  ServiceHarness& svc = rig.svc;
  START_OR_SKIP(svc);
  SidedRouter sides(svc.ns(), 20, 0);
  ASSERT_TRUE(sides.ok()) << sides.problem();
  letTheListenersSeeTheSides();
  const int port = svc.port();
  // Servers whose SSH port takes connections and never says a word.
  testing::SilentListener silent(svc.ns());
  ASSERT_GT(silent.port(), 0);
  std::vector<std::string> longWork;
  for (int s = 1; s <= 8; ++s) {
    // The provider drips: each refresh waits for its download.
    longWork.push_back(luci(port, "POST", "/api/sub-sources/refresh", strf(R"({"id":%d})", static_cast<int64_t>(s))));
    nlohmann::json server = {{"name", strf("vps %d", static_cast<int64_t>(s))},
                             {"host", strf("127.0.0.%d", static_cast<int64_t>(s))},
                             {"ssh_port", silent.port()},
                             {"ssh_user", "root"},
                             {"ssh_password", "secret"},
                             {"xray_port", 443},
                             {"sni", "www.example.com"}};
    auto added = svc.call("POST", "/api/self-hosted/servers", server.dump());
    ASSERT_EQ(added.status, 200) << added.body;
    const int id = ServiceHarness::json(added).value("id", 0);
    longWork.push_back(luci(port, "POST", strf("/api/self-hosted/test?id=%d", static_cast<int64_t>(id))));
  }
  std::vector<std::unique_ptr<Client>> waiting;
  sides.lan().onThread([&] {
    for (size_t i = 0; i < longWork.size(); ++i) {
      waiting.push_back(std::make_unique<Client>(port, SidedRouter::lanClient(1 + static_cast<int>(i % 4)),
                                                 SidedRouter::kLANAddress));
      EXPECT_TRUE(waiting.back()->send(longWork[i]));
    }
  });
  std::this_thread::sleep_for(1s);
  const pid_t pid = svc.process().pid();
  const int64_t rss = rssKiB(svc);
  testing::resetPeak(pid);
  Poller owner(sides.lan(), SidedRouter::lanClient(0), SidedRouter::kLANAddress, rig.quickRoutes());
  std::this_thread::sleep_for(kLoadTime);
  const auto samples = owner.finish();
  // The provider drips and the SSH servers never speak: long work that
  // blocked the quick routes would hold them for the whole load.
  EXPECT_EQ(testing::slowSamples(samples, kStallBar).rfind("0 of", 0), 0u) << testing::slowSamples(samples, kStallBar);
  int answered = 0;
  for (auto& c : waiting) answered += c->readAnswer(10ms) != 0;
  EXPECT_EQ(answered, 0) << "the long work was still under way, none refused";
  // Four at a time, in whatever order the connections were read: each
  // refresh waits for its download, each test for its SSH server.
  EXPECT_GE(static_cast<size_t>(rig.provider->hits()) + silent.connections(), 4u)
      << rig.provider->hits() << " downloads, " << silent.connections() << " SSH dials";
  EXPECT_LE(testing::peakRise(pid, rss), testing::riseBound(8 * kMiB));
}

// The login throttle's budget for strangers: 25 wrong passwords from 25
// WAN addresses in a moment, and the owner at home still logs in.
TEST(APIOwnerFirst, StrangersFailingLoginsNeverLockTheOwnerOut) {
  ServiceHarness svc({.luciPages = true});
  START_OR_SKIP(svc);
  SidedRouter sides(svc.ns(), 1, 26);
  ASSERT_TRUE(sides.ok()) << sides.problem();
  letTheListenersSeeTheSides();
  ASSERT_EQ(svc.call("POST", "/api/mobile/enable", R"({"username":"owner","password":"a-long-secret"})").status, 200);
  const int port = svc.port();
  auto login = [&](const NetNamespace& side, const std::string& from, const char* to, const std::string& password) {
    return side.onThread([&] {
      const std::string body = nlohmann::json{{"username", "owner"}, {"password", password}}.dump();
      Client c(port, from, to);
      std::string answer;
      int status = c.send(strf("POST /api/mobile/login HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: "
                               "application/json\r\nContent-Length: %d\r\n\r\n%s",
                               to, port, static_cast<int64_t>(body.size()), body))
                       ? c.readAnswer(5s, nullptr, &answer)
                       : 0;
      return std::pair{status, answer};
    });
  };
  for (int i = 0; i < 25; ++i) {
    auto [status, answer] = login(sides.wan(), SidedRouter::wanClient(i), SidedRouter::kWANAddress, "guess");
    // Past the strangers' budget they are not even checked.
    EXPECT_EQ(status, i < 20 ? 401 : 429) << i << ": " << answer;
  }
  auto [status, answer] = login(sides.lan(), SidedRouter::lanClient(0), SidedRouter::kLANAddress, "a-long-secret");
  EXPECT_EQ(status, 200) << answer;
  EXPECT_NE(answer.find("\"token\""), std::string::npos) << answer;
  std::tie(status, answer) = login(sides.wan(), SidedRouter::wanClient(25), SidedRouter::kWANAddress, "a-long-secret");
  EXPECT_EQ(status, 429);
  EXPECT_NE(answer.find("尝试次数过多，请稍后再试"), std::string::npos) << answer;
}

}  // namespace
}  // namespace korb
