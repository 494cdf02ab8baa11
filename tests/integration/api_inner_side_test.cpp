// Who the real service trusts, on routers set up the ways owners set them
// up: the default route on the WAN, on a VPN client, in policy tables or
// nowhere, a guest bridge and a VPN server of the inside, and no firewall
// configuration at all. In every one a WAN neighbour is a stranger (the
// gated routes answer 401, it gets a stranger's connections and its failed
// logins count against the strangers' budget) and the clients inside are
// not. The firewall's zones come from the ubus stand-in, its interface dump
// from the namespace's live interfaces.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/default_routes.h"
#include "api/firewall_zones.h"
#include "base/strf.h"
#include "service_harness.h"
#include "support/raw_client.h"
#include "support/ubus_standin.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::NetNamespace;
using testing::ServiceHarness;
using testing::UbusZone;

using IPCommands = std::vector<std::vector<std::string>>;

constexpr const char* kLANRouter = "192.168.50.1";
constexpr const char* kLANClient = "192.168.50.20";
constexpr const char* kGuestRouter = "192.168.60.1";
constexpr const char* kGuestClient = "192.168.60.20";
constexpr const char* kVPNRouter = "10.9.0.1";
constexpr const char* kVPNPeer = "10.9.0.2";
constexpr const char* kWANRouter = "100.64.0.2";
constexpr const char* kWANNeighbour = "100.64.0.1";
// More addresses of the WAN neighbour, for a burst of failed logins from
// many: on the WAN's own network, so answers go back by the WAN whatever the
// default routes say.
std::string wanAddress(int n) { return strf("100.64.0.%d", 10 + n); }

// The ways owners set their routers up, on one topology: br-lan with a LAN
// client, a WAN link with its neighbour, a VPN client interface (wgc), a
// second WAN (wanb), and where a row wants them a guest bridge and a VPN
// server interface (wg0) with a client behind each.
struct Row {
  const char* what;
  IPCommands routes;
  std::vector<UbusZone> zones;  // none: ubus has no firewall configuration
  bool guest = false;
  bool vpnServer = false;
};

const std::vector<std::pair<std::string, std::string>> kNetworks = {
    {"lan", "br-lan"}, {"guest", "br-guest"}, {"roadwarrior", "wg0"}, {"wan", "wan"},
    {"wan6", "wan"},   {"wanb", "wanb"},      {"vpnc", "wgc"}};

const UbusZone kLANZone{"lan", {"lan"}};
const UbusZone kWANZone{"wan", {"wan", "wan6"}, true};

// A guest bridge in a zone of its own, the default route via the WAN.
Row guestInItsOwnZone() {
  return {"a guest bridge in a zone of its own",
          {{"route", "add", "default", "via", kWANNeighbour}},
          {kLANZone, {"guest", {"guest"}}, kWANZone},
          true};
}

std::vector<Row> rows() {
  return {
      {"default route via the WAN", {{"route", "add", "default", "via", kWANNeighbour}}, {kLANZone, kWANZone}},
      {"default route via a VPN client in the wan zone",
       {{"route", "add", "default", "via", kWANNeighbour, "metric", "100"}, {"route", "add", "default", "dev", "wgc"}},
       {kLANZone, {"wan", {"wan", "wan6", "vpnc"}, true, {}, true}}},
      {"default route via a VPN client of its own zone, the WAN holding none",
       {{"route", "add", "default", "dev", "wgc"}},
       {kLANZone, kWANZone, {"vpn", {"vpnc"}, true}}},
      {"a WAN that lost its lease: no default route anywhere", {}, {kLANZone, kWANZone}},
      {"multi-WAN with default routes only in tables 1 and 2",
       {{"route", "add", "default", "via", kWANNeighbour, "table", "1"},
        {"route", "add", "default", "dev", "wanb", "table", "2"},
        {"rule", "add", "from", kWANRouter, "table", "1"},
        {"rule", "add", "from", "100.65.0.2", "table", "2"}},
       {kLANZone, {"wan", {"wan", "wan6", "wanb"}, true}}},
      guestInItsOwnZone(),
      {"a VPN server interface in the lan zone",
       {{"route", "add", "default", "dev", "wgc"}},
       {{"lan", {"lan", "roadwarrior"}, false, {}, true}, kWANZone},
       false,
       true},
      {"no firewall configuration: br-lan alone", {{"route", "add", "default", "dev", "wgc"}}, {}, true, true},
  };
}

// The clients of a row, each in a namespace behind its interface.
struct Sides {
  NetNamespace lan, wan, guest, vpn;

  Status build(const NetNamespace& router, const Row& row) {
    std::vector<std::string> wanAddrs = {std::string(kWANNeighbour) + "/24"};
    for (int n = 0; n < 6; ++n) wanAddrs.push_back(wanAddress(n) + "/24");
    IPCommands own = {{"link", "set", "lo", "up"},
                      {"link", "add", "br-lan", "type", "bridge"},
                      {"addr", "add", std::string(kLANRouter) + "/24", "dev", "br-lan"},
                      {"link", "set", "br-lan", "up"},
                      // The VPN client and the second WAN lead nowhere: a
                      // veth pair each, both ends in the router.
                      {"link", "add", "wgc", "type", "veth", "peer", "name", "wgc-far"},
                      {"addr", "add", "10.66.0.2/24", "dev", "wgc"},
                      {"link", "set", "wgc-far", "up"},
                      {"link", "set", "wgc", "up"},
                      {"link", "add", "wanb", "type", "veth", "peer", "name", "wanb-far"},
                      {"addr", "add", "100.65.0.2/24", "dev", "wanb"},
                      {"link", "set", "wanb-far", "up"},
                      {"link", "set", "wanb", "up"}};
    for (const auto& step : own) {
      if (auto st = router.ip(step); !st) return st;
    }
    if (auto st = testing::vethLink(router, "lanport", "", lan, {std::string(kLANClient) + "/24"}); !st) return st;
    if (auto st = router.ip({"link", "set", "lanport", "master", "br-lan"}); !st) return st;
    if (auto st = testing::vethLink(router, "wan", std::string(kWANRouter) + "/24", wan, wanAddrs); !st) return st;
    if (row.guest) {
      if (auto st = router.ip({"link", "add", "br-guest", "type", "bridge"}); !st) return st;
      if (auto st = router.ip({"addr", "add", std::string(kGuestRouter) + "/24", "dev", "br-guest"}); !st) return st;
      if (auto st = router.ip({"link", "set", "br-guest", "up"}); !st) return st;
      if (auto st = testing::vethLink(router, "guestport", "", guest, {std::string(kGuestClient) + "/24"}); !st)
        return st;
      if (auto st = router.ip({"link", "set", "guestport", "master", "br-guest"}); !st) return st;
    }
    if (row.vpnServer) {
      if (auto st =
              testing::vethLink(router, "wg0", std::string(kVPNRouter) + "/24", vpn, {std::string(kVPNPeer) + "/24"});
          !st) {
        return st;
      }
    }
    for (const auto& step : row.routes) {
      if (auto st = router.ip(step); !st) return st;
    }
    return {};
  }
};

// One client of a row: where it sits and the router's address it asks.
struct Asker {
  const char* what;
  const NetNamespace* ns;
  std::string from, to;
};

// The service on a router set up as row says, its zones in ubus (no
// firewall configuration when the row has none).
struct RowService {
  explicit RowService(Row r) : row(std::move(r)), svc(options()) {}

  Row row;
  Sides sides;
  testing::TempDir ubus;
  Status built;  // how building the row's interfaces went
  ServiceHarness svc;

  // The row's clients.
  Asker lanClient() const { return {"the LAN client", &sides.lan, kLANClient, kLANRouter}; }
  Asker wanNeighbour() const { return {"the WAN neighbour", &sides.wan, kWANNeighbour, kWANRouter}; }
  Asker guestClient() const { return {"the guest client", &sides.guest, kGuestClient, kGuestRouter}; }

  // How many times the service has called ubus so far.
  size_t ubusCalls() const {
    const std::string log = readFile(ubus.file("calls")).value_or("");
    size_t n = 0;
    for (size_t at = log.find("call "); at != std::string::npos; at = log.find("call ", at + 1)) {
      n += at == 0 || log[at - 1] == '\n';
    }
    return n;
  }

 private:
  testing::ServiceOptions options() {
    if (!row.zones.empty()) testing::writeUbusRouter(ubus.path(), row.zones, kNetworks);
    auto env = testing::ubusEnvironment(ubus.path());
    env["TANDU_UBUS_LOG"] = ubus.file("calls");
    return {.env = std::move(env),
            .beforeStart = [this](const NetNamespace& router, const testing::TempRoot&,
                                  std::map<std::string, std::string>&) { built = sides.build(router, row); }};
  }
};

struct Answer {
  int status = 0;
  std::string body;
};

Answer ask(const Asker& p, int port, const std::string& method, const std::string& path, const std::string& body,
           bool luci) {
  return p.ns->onThread([&] {
    const std::string host = strf("%s:%d", p.to, port);
    std::string head = strf("%s %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n", method, path, host);
    if (luci) head += strf("X-LuCI-Request: 1\r\nOrigin: http://%s\r\n", host);
    if (!body.empty()) {
      head += strf("Content-Type: application/json\r\nContent-Length: %d\r\n", static_cast<int64_t>(body.size()));
    }
    Client c(port, p.from, p.to);
    Answer a;
    if (c.connected() && c.send(head + "\r\n" + body)) a.status = c.readAnswer(10s, nullptr, &a.body);
    return a;
  });
}

Answer login(const Asker& p, int port, const std::string& password) {
  return ask(p, port, "POST", "/api/mobile/login", nlohmann::json{{"username", "owner"}, {"password", password}}.dump(),
             false);
}

// How many of nine connections from one address, opened at once, the API
// listener shuts: a stranger keeps 8, a trusted peer 16. A connection
// refused is shut as soon as it is accepted, so a request on it gets no
// answer, while each kept one answers (and stays open, so that the
// address keeps its nine). For the inside the nine come as a page's do,
// just after its first request, which after an idle spell waits for a
// fresh reading: they are judged while that reading is fresh, or, when it
// is no longer, keep the room the last one gives.
int shutOfNine(const Asker& p, int port, bool inside) {
  if (inside) {
    std::this_thread::sleep_for(1100ms);
    (void)ask(p, port, "GET", "/api/mobile/status", "", false);
  }
  return p.ns->onThread([&] {
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 9; ++i) held.push_back(std::make_unique<Client>(port, p.from, p.to));
    const std::string request = strf("GET /api/mobile/status HTTP/1.1\r\nHost: %s:%d\r\n\r\n", p.to, port);
    int shut = 0;
    for (auto& c : held) shut += !c->connected() || !c->send(request) || c->readAnswer(10s) == 0;
    return shut;
  });
}

TEST(APIInnerSide, OnlyTheRoutersInsideIsTrustedWhateverTheRoutesSay) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.what);
    RowService r(row);
    ServiceHarness& svc = r.svc;
    START_OR_SKIP(svc);
    ASSERT_TRUE(r.built) << r.built.error().message();
    Sides& sides = r.sides;
    const int port = svc.port();
    const Asker wan = r.wanNeighbour();
    std::vector<Asker> inside = {r.lanClient()};
    if (row.guest && !row.zones.empty()) inside.push_back(r.guestClient());
    if (row.vpnServer && !row.zones.empty())
      inside.push_back({"the VPN server's peer", &sides.vpn, kVPNPeer, kVPNRouter});
    // Without zones the guest network and the VPN server are strangers too.
    std::vector<Asker> strangers = {wan};
    if (row.guest && row.zones.empty()) strangers.push_back(r.guestClient());
    if (row.vpnServer && row.zones.empty())
      strangers.push_back({"the VPN server's peer", &sides.vpn, kVPNPeer, kVPNRouter});

    // The gated routes, as the LuCI pages ask them.
    const std::string takeover = R"({"username":"mallory","password":"x"})";
    for (const Asker& p : strangers) {
      EXPECT_EQ(ask(p, port, "POST", "/api/mobile/enable", takeover, true).status, 401) << p.what;
      EXPECT_EQ(ask(p, port, "GET", "/api/self-hosted/servers", "", true).status, 401) << p.what;
    }
    for (const Asker& p : inside) {
      auto enabled =
          ask(p, port, "POST", "/api/mobile/enable", R"({"username":"owner","password":"a-long-secret"})", true);
      EXPECT_EQ(enabled.status, 200) << p.what << ": " << enabled.body;
      EXPECT_EQ(ask(p, port, "GET", "/api/self-hosted/servers", "", true).status, 200) << p.what;
    }
    auto takeoverAgain = ask(wan, port, "POST", "/api/mobile/enable", takeover, true);
    EXPECT_EQ(takeoverAgain.status, 401);
    EXPECT_NE(takeoverAgain.body.find("请先登录"), std::string::npos) << takeoverAgain.body;
    EXPECT_EQ(ServiceHarness::json(svc.call("GET", "/api/mobile/status"))["username"], "owner");

    // The connection budget: a stranger keeps 8 connections of an address.
    for (const Asker& p : strangers) EXPECT_EQ(shutOfNine(p, port, false), 1) << p.what;
    for (const Asker& p : inside) EXPECT_EQ(shutOfNine(p, port, true), 0) << p.what;

    // A burst of failed logins: those of the inside never count against the
    // strangers' budget, which 20 failures from five WAN addresses spend.
    for (const Asker& p : inside) {
      for (int i = 0; i < 4; ++i) EXPECT_EQ(login(p, port, "guess").status, 401) << p.what;
    }
    for (int n = 0; n < 5; ++n) {
      const Asker from{"a WAN address", &sides.wan, wanAddress(n), kWANRouter};
      for (int i = 0; i < 4; ++i) EXPECT_EQ(login(from, port, "guess").status, 401) << from.from;
    }
    EXPECT_EQ(login(Asker{"a fresh WAN address", &sides.wan, wanAddress(5), kWANRouter}, port, "a-long-secret").status,
              429);
    for (const Asker& p : inside) {
      auto in = login(p, port, "a-long-secret");
      EXPECT_EQ(in.status, 200) << p.what << ": " << in.body;
    }
    EXPECT_EQ(svc.logCount("只信任 br-lan、本机地址和回环"), row.zones.empty() ? 1u : 0u) << svc.log();
  }
}

// The owner moves the guest network into a masquerading zone while the API
// sits idle for longer than a reading lasts: the first request after the
// move is judged by the zones as they are then, not by the reading from
// before the idle spell.
TEST(APIInnerSide, AZoneMoveAfterAnIdleSpellHoldsFromTheFirstRequest) {
  RowService r(guestInItsOwnZone());
  START_OR_SKIP(r.svc);
  ASSERT_TRUE(r.built) << r.built.error().message();
  const Asker guest = r.guestClient();
  auto status = [&] { return ask(guest, r.svc.port(), "GET", "/api/self-hosted/servers", "", true).status; };
  ASSERT_EQ(status(), 200);
  std::this_thread::sleep_for(1500ms);  // idle, past the re-read interval
  testing::writeUbusRouter(r.ubus.path(), {kLANZone, {"guest", {"guest"}, true}, kWANZone}, kNetworks);
  EXPECT_EQ(status(), 401) << "trusted on the reading from before the move";
  EXPECT_EQ(status(), 401);
}

// The zones are read anew after an idle spell, and ubus is slow (3 s a call,
// as netifd and rpcd are during a reload) or hung. Guests, whom only a fresh
// reading lets in, wait for it: all of them for the one reading, none for
// longer than its bound, and the LAN client and the WAN neighbour behind
// them not at all. Under the slow ubus the reading comes in time and the
// guests are trusted; under the hung one they are refused at the bound.
TEST(APIInnerSide, GuestsWaitingForTheZonesHoldNoOneElse) {
  const Row row{"a lan zone holding the guest bridge",
                {{"route", "add", "default", "via", kWANNeighbour}},
                {{"lan", {"lan", "guest"}}, kWANZone},
                true};
  RowService r(row);
  START_OR_SKIP(r.svc);
  ASSERT_TRUE(r.built) << r.built.error().message();
  const int port = r.svc.port();
  const Asker lan = r.lanClient(), wan = r.wanNeighbour(), guest = r.guestClient();
  ASSERT_EQ(ask(guest, port, "GET", "/api/nodes", "", true).status, 200);

  using Clock = std::chrono::steady_clock;
  struct Sent {
    std::unique_ptr<Client> client;
    Clock::time_point at;
  };
  auto send = [&](const Asker& p) {
    Sent s{p.ns->onThread([&] { return std::make_unique<Client>(port, p.from, p.to); }), Clock::now()};
    const std::string host = strf("%s:%d", p.to, port);
    EXPECT_TRUE(
        s.client->send(strf("GET /api/nodes HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n"
                            "X-LuCI-Request: 1\r\nOrigin: http://%s\r\n\r\n",
                            host, host)))
        << p.what;
    return s;
  };
  struct Heard {
    int status = 0;
    Clock::duration after{};
  };
  auto hear = [](Sent& s) {
    return std::async(std::launch::async, [&s] {
      Heard h;
      h.status = s.client->readAnswer(30s);
      h.after = Clock::now() - s.at;
      return h;
    });
  };
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };

  const struct {
    const char* mode;
    int guests;
  } phases[] = {{"slow", 200}, {"sleep", 401}};
  for (const auto& phase : phases) {
    SCOPED_TRACE(phase.mode);
    std::this_thread::sleep_for(2s);  // idle: the last reading is stale
    testing::setUbusMode(r.ubus.path(), phase.mode);
    const size_t callsBefore = r.ubusCalls();
    std::vector<Sent> guests;
    for (int i = 0; i < 4; ++i) guests.push_back(send(guest));
    // The reading the guests wait for is under way.
    ASSERT_TRUE(testing::waitUntil([&] { return r.ubusCalls() > callsBefore; }, 20s));
    Sent inside = send(lan);
    Sent outside = send(wan);
    std::vector<std::future<Heard>> guestAnswers;
    for (auto& g : guests) guestAnswers.push_back(hear(g));
    auto wanHeard = hear(outside);
    const Heard lanAnswer = hear(inside).get();
    const Heard wanAnswer = wanHeard.get();
    EXPECT_EQ(lanAnswer.status, 200);
    EXPECT_EQ(wanAnswer.status, 401);
    // Behind the guests they would wait for the reading: 6 s or more.
    EXPECT_LT(lanAnswer.after, 3s) << "the LAN client waited behind the guests";
    EXPECT_LT(wanAnswer.after, 3s) << "the WAN neighbour waited behind the guests";
    std::string figures = strf("br-lan %d after %.2f s, WAN %d after %.2f s; guests", lanAnswer.status,
                               seconds(lanAnswer.after), wanAnswer.status, seconds(wanAnswer.after));
    for (auto& f : guestAnswers) {
      const Heard h = f.get();
      EXPECT_EQ(h.status, phase.guests) << "0: no answer";
      EXPECT_LT(h.after, kZoneReadBound + 4s) << "waited past the bound of one reading";
      figures += strf(" %d after %.2f s", h.status, seconds(h.after));
    }
    std::printf("ubus %s: %s\n", phase.mode, figures.c_str());
    testing::setUbusMode(r.ubus.path(), "");
  }
  // Once ubus answers again, so do the zones: a reading that failed may
  // refuse the guest only until the next one is in.
  EXPECT_TRUE(testing::waitUntil([&] { return ask(guest, port, "GET", "/api/nodes", "", true).status == 200; }, 20s))
      << "not trusted once ubus answers again";
}

// ubus stumbles (as it does while the firewall or network reloads) and then
// answers again. The reading that failed refuses no guest that the last
// good one called inside: each waits for the next reading, on a quick ubus
// and on a slow one, while the WAN neighbour is refused throughout.
TEST(APIInnerSide, AFailedReadingLocksOutNoGuest) {
  RowService r(guestInItsOwnZone());
  START_OR_SKIP(r.svc);
  ASSERT_TRUE(r.built) << r.built.error().message();
  const int port = r.svc.port();
  const Asker guest = r.guestClient(), wan = r.wanNeighbour();
  using Clock = std::chrono::steady_clock;
  auto timed = [&](const Asker& p) {
    const auto asked = Clock::now();
    const int status = ask(p, port, "GET", "/api/self-hosted/servers", "", true).status;
    return std::make_pair(status, Clock::now() - asked);
  };
  ASSERT_EQ(timed(guest).first, 200);

  const struct {
    const char* what;
    const char* mode;  // the ubus stand-in's, once a reading has failed
  } phases[] = {{"a quick ubus", ""}, {"a slow ubus", "slow"}};
  for (const auto& phase : phases) {
    SCOPED_TRACE(phase.what);
    std::this_thread::sleep_for(1500ms);  // idle: the last reading is stale
    testing::setUbusMode(r.ubus.path(), strf("fail-once %s", phase.mode));
    std::string figures;
    for (int i = 0; i < 4; ++i) {
      const auto [status, after] = timed(guest);
      // A 200 comes within the listener's bound of the request; the
      // margin is the answer's way back on a busy machine.
      EXPECT_EQ(status, 200) << "request " << i;
      EXPECT_LT(after, kZoneReadBound + 4s) << "request " << i;
      figures += strf(" %d after %.2f s", status, std::chrono::duration<double>(after).count());
      EXPECT_EQ(timed(wan).first, 401);
    }
    std::printf("%s: guests%s\n", phase.what, figures.c_str());
    testing::setUbusMode(r.ubus.path(), "");
  }
}

// ubus stumbling as it does while the firewall or network reloads (which
// this service itself causes): down for a moment, then answering, then
// down again. A guest that the last good reading called inside gets 200
// within 9 s of every request, asking every 0.25 s, one request at a time:
// through one stumble of 0.6 s or 0.9 s, and 0.25 s after ubus answers
// again; and through 30 s of ubus failing for 0.2 s of every second. The
// WAN neighbour is refused and the LAN client let in throughout, and ubus
// is asked a few times a second at most.
TEST(APIInnerSide, AStumblingUbusLocksOutNoGuest) {
  RowService r(guestInItsOwnZone());
  START_OR_SKIP(r.svc);
  ASSERT_TRUE(r.built) << r.built.error().message();
  const int port = r.svc.port();
  const Asker guest = r.guestClient(), wan = r.wanNeighbour(), lan = r.lanClient();
  using Clock = std::chrono::steady_clock;
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  constexpr auto kWithin = 9s;
  const auto began = Clock::now();
  struct Tally {
    int asked = 0;
    Clock::duration slowest{};
    std::string wrong;  // the answers other than the one wanted, or too late
  };
  auto timed = [&](const Asker& p, int want, Tally& t) {
    const auto asked = Clock::now();
    const int status = ask(p, port, "GET", "/api/self-hosted/servers", "", true).status;
    const auto after = Clock::now() - asked;
    ++t.asked;
    t.slowest = std::max(t.slowest, after);
    if (status != want || after >= kWithin) {
      t.wrong += strf(" %d after %.2f s at %.2f s;", status, seconds(after), seconds(asked - began));
    }
  };
  // Asks as p every 0.25 s, one request at a time, until stop.
  auto keepAsking = [&](const Asker& p, int want, const std::atomic<bool>& stop) {
    return std::async(std::launch::async, [&, want] {
      Tally t;
      for (auto next = Clock::now(); !stop;) {
        timed(p, want, t);
        next = std::max(next + 250ms, Clock::now());
        std::this_thread::sleep_until(next);
      }
      return t;
    });
  };
  struct Askers {
    std::atomic<bool> stop{false};
    std::future<Tally> guest, wan, lan;
  };
  auto startAsking = [&](Askers& a) {
    a.guest = keepAsking(guest, 200, a.stop);
    a.wan = keepAsking(wan, 401, a.stop);
    a.lan = keepAsking(lan, 200, a.stop);
  };
  auto stopAsking = [&](Askers& a) {
    a.stop = true;
    std::string figures;
    const std::pair<const char*, std::future<Tally>*> all[] = {{"guest", &a.guest}, {"WAN", &a.wan}, {"LAN", &a.lan}};
    for (const auto& [who, tally] : all) {
      const Tally t = tally->get();
      EXPECT_GT(t.asked, 0) << who;
      EXPECT_EQ(t.wrong, "") << who;
      figures += strf(" %s %d, slowest %.2f s;", who, t.asked, seconds(t.slowest));
    }
    return figures;
  };
  ASSERT_EQ(ask(guest, port, "GET", "/api/self-hosted/servers", "", true).status, 200);

  for (const auto stumble : {600ms, 900ms}) {
    SCOPED_TRACE(strf("a stumble of %d ms", static_cast<int64_t>(stumble.count())));
    std::this_thread::sleep_for(1500ms);  // idle: the last reading is stale
    testing::setUbusMode(r.ubus.path(), "fail");
    Askers askers;
    startAsking(askers);
    std::this_thread::sleep_for(stumble);
    testing::setUbusMode(r.ubus.path(), "");
    std::this_thread::sleep_for(250ms);
    Tally after;
    timed(guest, 200, after);
    EXPECT_EQ(after.wrong, "") << "0.25 s after ubus answered again";
    std::this_thread::sleep_for(1s);
    const std::string figures = stopAsking(askers);
    std::printf("a stumble of %.1f s:%s 0.25 s after it: %.2f s\n", seconds(stumble), figures.c_str(),
                seconds(after.slowest));
  }

  const size_t callsBefore = r.ubusCalls();
  const auto flapping = Clock::now();
  testing::setUbusMode(r.ubus.path(), "flaky 200 1000");
  Askers askers;
  startAsking(askers);
  std::this_thread::sleep_for(30s);
  const std::string figures = stopAsking(askers);
  testing::setUbusMode(r.ubus.path(), "");
  const double took = seconds(Clock::now() - flapping);
  const size_t calls = r.ubusCalls() - callsBefore;
  std::printf("ubus failing 0.2 s of every second for %.1f s:%s ubus called %zu times\n", took, figures.c_str(), calls);
  EXPECT_LT(static_cast<double>(calls), 6 * took) << "ubus asked more than a few times a second";
}

// Under a slow ubus (3 s a call, so a reading takes 6 s) a guest waits for
// one reading after an idle spell; the reading is fresh from when it ended,
// so the requests that follow it within a second are answered at once.
TEST(APIInnerSide, UnderASlowUbusAGuestWaitsForOneReadingNotOneEach) {
  RowService r(guestInItsOwnZone());
  START_OR_SKIP(r.svc);
  ASSERT_TRUE(r.built) << r.built.error().message();
  const int port = r.svc.port();
  const Asker guest = r.guestClient();
  using Clock = std::chrono::steady_clock;
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  auto timed = [&] {
    const auto asked = Clock::now();
    const int status = ask(guest, port, "GET", "/api/self-hosted/servers", "", true).status;
    return std::make_pair(status, Clock::now() - asked);
  };
  ASSERT_EQ(timed().first, 200);
  std::this_thread::sleep_for(1500ms);
  testing::setUbusMode(r.ubus.path(), "slow");
  const auto [firstStatus, firstAfter] = timed();
  ASSERT_EQ(firstStatus, 200);
  EXPECT_GT(firstAfter, 5s) << "not judged by a reading under the slow ubus";
  const auto landed = Clock::now();
  std::string figures = strf("first %d after %.2f s; then", firstStatus, seconds(firstAfter));
  // At once, while the reading is younger than a second: well within it,
  // the way back of the first answer on a busy machine counted in.
  for (int i = 0; i < 3 && (i == 0 || Clock::now() - landed < 300ms); ++i) {
    const auto [status, after] = timed();
    EXPECT_EQ(status, 200) << "request " << i;
    // A reading of its own would take 6 s or more.
    EXPECT_LT(after, 3s) << "request " << i << " waited for a reading of its own";
    figures += strf(" %d after %.2f s", status, seconds(after));
  }
  std::printf("slow ubus: %s\n", figures.c_str());
  testing::setUbusMode(r.ubus.path(), "");
}

// The default routes as the kernel holds them, in every table: unicast ones
// only, each next hop of a multipath one, loopback never.
TEST(DefaultRoutes, EveryTableAndEveryNextHopUnicastOnly) {
  NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << ns.error();
  IPCommands steps = {{"link", "set", "lo", "up"}};
  for (const char* device : {"eth0", "eth1", "eth2", "lan0", "wan6"}) {
    const std::string far = std::string(device) + "-far";
    steps.push_back({"link", "add", device, "type", "veth", "peer", "name", far});
    steps.push_back({"link", "set", far, "up"});
    steps.push_back({"link", "set", device, "up"});
  }
  steps.insert(steps.end(), {
                                {"addr", "add", "10.1.0.2/24", "dev", "eth1"},
                                {"addr", "add", "10.2.0.2/24", "dev", "eth2"},
                                {"addr", "add", "192.168.1.1/24", "dev", "lan0"},
                                {"route", "add", "default", "dev", "eth0", "table", "1"},
                                {"route", "add", "default", "table", "2", "nexthop", "via", "10.1.0.1", "dev", "eth1",
                                 "nexthop", "via", "10.2.0.1", "dev", "eth2"},
                                {"route", "add", "10.0.0.0/8", "dev", "lan0"},
                                {"route", "add", "local", "default", "dev", "lo", "table", "100"},
                                {"route", "add", "unreachable", "default", "table", "5"},
                                {"-6", "route", "add", "default", "dev", "wan6", "table", "106"},
                            });
  for (const auto& step : steps) {
    auto done = ns.ip(step);
    ASSERT_TRUE(done) << done.error().message();
  }
  auto devices = ns.inside([] {
    auto d = readDefaultRouteDevices();
    if (!d) return "error: " + d.error().message();
    std::string out;
    for (const auto& name : *d) out += name + " ";
    return out;
  });
  ASSERT_TRUE(devices);
  EXPECT_EQ(*devices, "eth0 eth1 eth2 wan6 ");
}

}  // namespace
}  // namespace korb
