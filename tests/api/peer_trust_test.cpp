// Who is a trusted peer: the firewall's zones as ubus gives them, the inner
// side they make with the routes, and the reading that must never keep a
// listener's event loop waiting.
#include "api/peer_trust.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/captured_log.h"
#include "support/ubus_standin.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A zone section as `ubus call uci get` writes it.
Json zone(const std::string& name, Json network, const char* masq = nullptr, Json device = nullptr) {
  Json z = {{".anonymous", true}, {".type", "zone"}, {"name", name}, {"input", "ACCEPT"}, {"forward", "REJECT"}};
  if (!network.is_null()) z["network"] = std::move(network);
  if (masq) z["masq"] = masq;
  if (!device.is_null()) z["device"] = std::move(device);
  return z;
}

std::string zonesAnswer(std::initializer_list<Json> zones) {
  Json values = Json::object();
  int n = 0;
  for (const auto& z : zones) values["cfg0" + std::to_string(++n) + "dc81"] = z;
  return Json{{"values", values}}.dump(1, '\t');
}

// netifd's dump: logical name, layer-3 device, configured device.
std::string dumpAnswer(std::initializer_list<std::array<const char*, 3>> interfaces) {
  Json list = Json::array();
  for (const auto& [name, l3, device] : interfaces) {
    Json i = {{"interface", name}, {"up", *l3 != 0}, {"proto", "static"}, {"ipv4-address", Json::array()}};
    if (*l3) i["l3_device"] = l3;
    if (*device) i["device"] = device;
    list.push_back(i);
  }
  return Json{{"interface", list}}.dump(1, '\t');
}

const std::string kDump = dumpAnswer({{"lan", "br-lan", "br-lan"},
                                      {"guest", "br-guest", "br-guest"},
                                      {"wan", "pppoe-wan", "eth0.2"},
                                      {"wan6", "pppoe-wan", "eth0.2"},
                                      {"vpnc", "wgc", "wgc"},
                                      {"roadwarrior", "wg0", "wg0"},
                                      {"iot", "", "br-iot"}});

using Devices = std::vector<std::string>;

TEST(FirewallZones, InsideAndOutsideDevicesAsUbusGivesThem) {
  struct Case {
    const char* what;
    std::string zones;
    Devices inside, outside;
  } cases[] = {
      {"a plain router: lists, the PPPoE link's both devices outside",
       zonesAnswer({zone("lan", {"lan"}), zone("wan", {"wan", "wan6"}, "1")}),
       {"br-lan"},
       {"pppoe-wan", "eth0.2"}},
      {"networks as one text of words; a VPN client added to the masquerading zone",
       zonesAnswer({zone("lan", "lan roadwarrior"), zone("wan", "wan wan6 vpnc", "1")}),
       {"br-lan", "wg0"},
       {"pppoe-wan", "eth0.2", "wgc"}},
      {"a guest zone of its own is inside; a VPN client zone that masquerades is outside",
       zonesAnswer({zone("lan", {"lan"}), zone("guest", {"guest"}, "0"), zone("vpn", {"vpnc"}, "true")}),
       {"br-lan", "br-guest"},
       {"wgc"}},
      {"a wan zone without masquerading still faces the internet",
       zonesAnswer({zone("lan", {"lan"}), zone("WAN", {"wan"})}),
       {"br-lan"},
       {"pppoe-wan", "eth0.2"}},
      {"device entries count as written, a negated one names nothing",
       zonesAnswer({zone("lan", {"lan"}, nullptr, {"tap0", "!br-x"}), zone("wan", nullptr, "1", "tun+")}),
       {"br-lan", "tap0"},
       {"tun+"}},
      {"a down interface is known by its configured device; unknown networks give nothing",
       zonesAnswer({zone("lan", {"iot", "nowhere"})}),
       {"br-iot"},
       {}},
  };
  for (const auto& c : cases) {
    auto z = firewallZonesOf(c.zones, kDump);
    ASSERT_TRUE(z) << c.what << ": " << z.error().message();
    EXPECT_EQ(z->inside, c.inside) << c.what;
    EXPECT_EQ(z->outside, c.outside) << c.what;
  }
}

TEST(FirewallZones, AnswersThatAreNotUbusOnesFail) {
  const std::string zones = zonesAnswer({zone("lan", {"lan"})});
  struct Case {
    const char* what;
    std::string zones, dump;
  } cases[] = {
      {"empty zones answer", "", kDump},
      {"zones not JSON", "Command failed: Not found", kDump},
      {"no values", R"({"value":{}})", kDump},
      {"values a list", R"({"values":[]})", kDump},
      {"no zone at all", R"({"values":{}})", kDump},
      {"dump not JSON", zones, "{"},
      {"dump without its list", zones, R"({"interfaces":[]})"},
      {"zones nested past the reader's bound", std::string(100000, '[') + std::string(100000, ']'), kDump},
  };
  for (const auto& c : cases) EXPECT_FALSE(firewallZonesOf(c.zones, c.dump)) << c.what;
}

// Read through ubus for real: a busy one that takes seconds a call to
// answer (as netifd does while a reload it was asked for runs) still gives
// the zones; a hung one is given up at the one bound both calls share.
TEST(FirewallZones, ReadThroughUbusBusyOrHung) {
  testing::UbusStandIn ubus;
  const Env env(nullptr, nullptr, "/");
  auto quick = readFirewallZones(env, nullptr);
  ASSERT_TRUE(quick) << quick.error().message();
  EXPECT_NE(std::find(quick->inside.begin(), quick->inside.end(), "br-lan"), quick->inside.end());

  ubus.mode("slow");
  auto busy = readFirewallZones(env, nullptr);
  ASSERT_TRUE(busy) << busy.error().message();
  EXPECT_EQ(busy->inside, quick->inside);
  EXPECT_EQ(busy->outside, quick->outside);

  ubus.mode("sleep");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(readFirewallZones(env, nullptr));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kZoneReadBound + 2s);
}

TEST(FirewallZones, DeviceEntriesWithWildcards) {
  EXPECT_TRUE(zoneDeviceMatches("tun+", "tun0"));
  EXPECT_TRUE(zoneDeviceMatches("wg*", "wg"));
  EXPECT_FALSE(zoneDeviceMatches("tun+", "tap0"));
  EXPECT_FALSE(zoneDeviceMatches("br-lan", "br-lan2"));
  EXPECT_FALSE(zoneDeviceMatches("", "eth0"));
}

SystemInterface iface(std::string name, std::vector<std::string> addrs, bool up = true) {
  return SystemInterface{std::move(name), up, std::move(addrs)};
}

// A router with a LAN, a guest network, a road-warrior VPN server, an IoT
// bridge in a zone of its own, a WAN and a VPN client, and the engines'
// tunnel.
const std::vector<SystemInterface> kRouter = {
    iface("lo", {"127.0.0.1/8", "::1/128"}),
    iface("br-lan", {"192.168.1.1/24", "fd00::1/64", "fe80::1/64", "169.254.7.2/30"}),
    iface("br-guest", {"192.168.3.1/24"}),
    iface("wg0", {"10.9.0.1/24"}),
    iface("br-iot", {"192.168.4.1/24"}),
    iface("eth1", {"100.64.3.7/22", "2001:db8:1::7/64", "fe80::7/64", "169.254.0.9/16"}),
    iface("wgc", {"10.66.0.2/24"}),
    iface("utun", {"198.18.0.1/16"}),
    iface("br-old", {"192.168.9.1/24"}, false),
};

FirewallZones routerZones() {
  return FirewallZones{{"br-lan", "br-guest", "wg0", "br-iot", "utun+", "br-old"}, {"eth1", "wgc"}};
}

TEST(InnerSide, ClientsInsideOnlyBehindInsideInterfacesThatHoldNoDefaultRoute) {
  // The full-tunnel VPN client holds the default route, the WAN none;
  // the IoT bridge holds one of a policy table.
  const InnerSide side = innerSideOf(kRouter, routerZones(), Devices{"wgc", "br-iot"});
  EXPECT_EQ(side.fallback, "");
  EXPECT_EQ(side.inside, (Devices{"br-lan", "br-guest", "wg0", "br-old"}));
  struct Case {
    const char* client;
    bool inner;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.8.8.8", true},
      {"::1", true},
      {"192.168.1.77", true},
      {"::ffff:192.168.1.77", true},
      {"fd00::99", true},
      {"192.168.3.20", true},  // guest network
      {"10.9.0.5", true},      // road-warrior peer
      {"100.64.3.7", true},    // the router's own WAN address
      {"100.64.3.9", false},   // a CGNAT neighbour on the WAN side
      {"2001:db8:1::9", false},
      {"10.66.0.1", false},     // the VPN client's far end
      {"192.168.4.20", false},  // behind an interface that holds a default route
      {"198.18.0.2", false},    // the engine's tunnel
      {"192.168.9.5", false},   // a link that is down
      {"192.168.2.1", false},   // behind no interface at all
      // Link-local clients: only the interface they came by tells.
      {"fe80::99%br-lan", true},
      {"fe80::99%eth1", false},
      {"fe80::99", false},
      {"fe80::1", true},  // the router's own
      // The router answers by the longest network: br-lan's /30 inside the
      // WAN's /16.
      {"169.254.7.1", true},
      {"169.254.9.9", false},
      {"garbage", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isInnerClient(c.client, side), c.inner) << c.client;
}

TEST(InnerSide, WithoutZonesOrRoutesOnlyBrLanIsInside) {
  const Result<FirewallZones> noZones = fail("ubus 读取防火墙区域失败: exit status 4");
  const Result<Devices> noRoutes = fail("rtnetlink recv: timeout");
  struct Case {
    const char* what;
    Result<FirewallZones> zones;
    Result<Devices> routes;
    std::string fallback;
  } cases[] = {
      {"no zones", noZones, Devices{"eth1"}, "ubus 读取防火墙区域失败: exit status 4"},
      {"no routes", routerZones(), noRoutes, "rtnetlink recv: timeout"},
  };
  for (const auto& c : cases) {
    const InnerSide side = innerSideOf(kRouter, c.zones, c.routes);
    EXPECT_EQ(side.fallback, c.fallback) << c.what;
    EXPECT_EQ(side.inside, Devices{"br-lan"}) << c.what;
    EXPECT_TRUE(isInnerClient("192.168.1.77", side)) << c.what;
    EXPECT_TRUE(isInnerClient("100.64.3.7", side)) << c.what;
    EXPECT_FALSE(isInnerClient("192.168.3.20", side)) << c.what;
    EXPECT_FALSE(isInnerClient("100.64.3.9", side)) << c.what;
  }
  // br-lan holding a default route is not inside even then.
  EXPECT_EQ(innerSideOf(kRouter, noZones, Devices{"br-lan"}).inside, Devices{});
}

// Zones come from a source the test holds up at will.
struct HeldZones {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  int reads = 0;
  // Readings still to fail before the answer comes again.
  int failing = 0;
  Result<FirewallZones> answer = FirewallZones{{"br-lan"}, {"eth1"}};

  Result<FirewallZones> read(const StopSignal& cancel) {
    std::unique_lock lk(mu);
    ++reads;
    while (held && !cancel.stopped()) cv.wait_for(lk, 10ms);
    if (failing > 0) {
      --failing;
      return fail("Command failed: Permission denied");
    }
    return answer;
  }
  void failNext(int n) {
    std::lock_guard lk(mu);
    failing = n;
  }
  void set(Result<FirewallZones> a) {
    std::lock_guard lk(mu);
    answer = std::move(a);
  }
  void hold(bool on) {
    std::lock_guard lk(mu);
    held = on;
    cv.notify_all();
  }
  int readCount() {
    std::lock_guard lk(mu);
    return reads;
  }
};

// The verdict a listener ends with: at once, or once the reading it waits
// for is in.
Peer verdictOf(PeerTrust& trust, std::string_view address) {
  if (auto peer = trust.request(address)) return *peer;
  auto verdict = std::make_shared<std::promise<Peer>>();
  auto heard = verdict->get_future();
  trust.await(address, [verdict](Peer p) { verdict->set_value(p); });
  return heard.get();
}

struct TrustRig {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  HeldZones zones;
  std::atomic<int> interfaceReads{0};
  std::vector<SystemInterface> interfaces = {iface("br-lan", {"192.168.1.1/24"}), iface("eth1", {"100.64.3.7/22"})};
  std::mutex ifMu;
  PeerTrust trust{std::make_shared<Env>(nullptr, clock, ""),
                  PeerTrustSources{[this] {
                                     ++interfaceReads;
                                     std::lock_guard lk(ifMu);
                                     return interfaces;
                                   },
                                   [] { return Result<Devices>(Devices{}); },
                                   [this](const StopSignal& cancel) { return zones.read(cancel); }}};
};

// What fn gives when it does not wait for zones held up: nothing when it
// is still waiting long after (the zones are let go then, so it ends).
// They are held for as long as the test likes, so any bound tells.
template <class F>
auto whileHeld(HeldZones& zones, F fn) -> std::optional<decltype(fn())> {
  auto heard = std::async(std::launch::async, fn);
  if (heard.wait_for(20s) == std::future_status::ready) return heard.get();
  zones.hold(false);
  heard.wait();
  return std::nullopt;
}

TEST(PeerTrust, ReadsAtMostOnceASecondAndNeverWaitsForTheZones) {
  TrustRig rig;
  rig.trust.start();
  EXPECT_EQ(rig.zones.readCount(), 1);
  EXPECT_EQ(verdictOf(rig.trust, "192.168.1.5"), Peer::Trusted);
  EXPECT_EQ(verdictOf(rig.trust, "100.64.3.9"), Peer::Untrusted);
  EXPECT_EQ(rig.interfaceReads.load(), 1);

  // A bridge that comes up counts from the next reading, a second on.
  {
    std::lock_guard lk(rig.ifMu);
    rig.interfaces.push_back(iface("br-guest", {"192.168.3.1/24"}));
  }
  rig.zones.set(FirewallZones{{"br-lan", "br-guest"}, {"eth1"}});
  EXPECT_EQ(verdictOf(rig.trust, "192.168.3.5"), Peer::Untrusted);
  rig.clock->advance(PeerTrust::kReadEvery);
  // The zones are read on a thread of their own: until they are in, the
  // new bridge is in no zone.
  rig.zones.hold(true);
  EXPECT_EQ(whileHeld(rig.zones, [&] { return verdictOf(rig.trust, "192.168.3.5"); }), Peer::Untrusted)
      << "a caller waited for the zones";
  EXPECT_EQ(rig.interfaceReads.load(), 2);
  ASSERT_TRUE(testing::waitUntil([&] { return rig.zones.readCount() == 2; }, 20s));
  rig.zones.hold(false);
  EXPECT_TRUE(testing::waitUntil([&] { return verdictOf(rig.trust, "192.168.3.5") == Peer::Trusted; }, 20s));
  // Asked again and again within the second, nothing is read anew.
  const int reads = rig.interfaceReads.load();
  for (int i = 0; i < 100; ++i) verdictOf(rig.trust, "192.168.1.5");
  EXPECT_EQ(rig.interfaceReads.load(), reads);
  EXPECT_EQ(rig.zones.readCount(), 2);
}

TEST(PeerTrust, AStopCutsAHeldZoneReadingShort) {
  TrustRig rig;
  rig.trust.start();
  rig.zones.hold(true);
  rig.clock->advance(PeerTrust::kReadEvery);
  verdictOf(rig.trust, "192.168.1.5");
  ASSERT_TRUE(testing::waitUntil([&] { return rig.zones.readCount() == 2; }, 20s));
  EXPECT_TRUE(whileHeld(rig.zones, [&] { return (rig.trust.stop(), true); })) << "the stop waited for the reading";
}

// A reading older than a second may refuse, but trusts nothing beyond
// br-lan, loopback and the router's own addresses: an owner who moves the
// guest network out of the inside is obeyed from the first request after
// an idle spell, not from the one after the next reading. Those who must
// wait share one reading; the rest are answered at once.
TEST(PeerTrust, AfterAnIdleSpellOnlyAFreshReadingTrustsBeyondBrLan) {
  TrustRig rig;
  {
    std::lock_guard lk(rig.ifMu);
    rig.interfaces.push_back(iface("br-guest", {"192.168.3.1/24"}));
  }
  const FirewallZones guestInside{{"br-lan", "br-guest"}, {"eth1"}};
  const FirewallZones guestOutside{{"br-lan"}, {"eth1", "br-guest"}};
  rig.zones.set(guestInside);
  rig.trust.start();
  EXPECT_EQ(verdictOf(rig.trust, "192.168.3.5"), Peer::Trusted);

  rig.clock->advance(2 * PeerTrust::kReadEvery);
  rig.zones.set(guestOutside);
  EXPECT_EQ(verdictOf(rig.trust, "192.168.3.5"), Peer::Untrusted) << "trusted on the reading from before the move";
  EXPECT_EQ(rig.zones.readCount(), 2);

  // Back inside: trusted again from the reading after the move. Then, after
  // another idle spell and with ubus slow to answer, the guest waits for
  // the reading, however many ask at once, while br-lan, the router itself
  // and strangers are answered from the old one.
  rig.clock->advance(2 * PeerTrust::kReadEvery);
  rig.zones.set(guestInside);
  EXPECT_TRUE(testing::waitUntil([&] { return verdictOf(rig.trust, "192.168.3.5") == Peer::Trusted; }, 20s));
  const int readsBefore = rig.zones.readCount();
  rig.clock->advance(2 * PeerTrust::kReadEvery);
  rig.zones.hold(true);
  std::vector<std::future<Peer>> guests;
  for (int i = 0; i < 8; ++i) {
    guests.push_back(std::async(std::launch::async, [&] { return verdictOf(rig.trust, "192.168.3.5"); }));
  }
  ASSERT_TRUE(testing::waitUntil([&] { return rig.zones.readCount() == readsBefore + 1; }, 20s));
  const std::map<std::string, Peer> quick = {{"192.168.1.5", Peer::Trusted},
                                             {"100.64.3.7", Peer::Trusted},
                                             {"127.0.0.1", Peer::Trusted},
                                             {"100.64.3.9", Peer::Untrusted}};
  for (const auto& [client, verdict] : quick) {
    EXPECT_EQ(whileHeld(rig.zones, [&] { return verdictOf(rig.trust, client); }), verdict)
        << client << ": answered from the old reading only after the new";
  }
  std::this_thread::sleep_for(200ms);
  for (auto& g : guests) EXPECT_EQ(g.wait_for(0ms), std::future_status::timeout) << "trusted on an old reading";
  rig.zones.hold(false);
  for (auto& g : guests) EXPECT_EQ(g.get(), Peer::Trusted);
  EXPECT_EQ(rig.zones.readCount(), readsBefore + 1) << "each waiting request asked ubus anew";

  // A stop ends the wait: without a fresh reading the guest is a stranger.
  rig.clock->advance(2 * PeerTrust::kReadEvery);
  rig.zones.hold(true);
  auto waiting = std::async(std::launch::async, [&] { return verdictOf(rig.trust, "192.168.3.5"); });
  ASSERT_TRUE(testing::waitUntil([&] { return rig.zones.readCount() == readsBefore + 2; }, 20s));
  rig.trust.stop();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), Peer::Untrusted);
}

// ubus stumbles while the firewall reloads. A reading that failed, and the
// ones after it, refuse no one the last good reading called inside: they
// wait for the next good one, within their bound, while ubus is asked again
// after a pause that grows, and are trusted when it comes. Those the last
// good reading called outside, and all beyond br-lan when no reading was
// ever good, are refused at once; while no one waits, a ubus that keeps
// failing is asked no more than once a second.
TEST(PeerTrust, AFailedReadingRefusesNoOneTheLastGoodOneCalledInside) {
  const FirewallZones guestInside{{"br-lan", "br-guest"}, {"eth1"}};
  const FirewallZones guestOutside{{"br-lan"}, {"eth1", "br-guest"}};
  auto withGuests = [](TrustRig& rig) {
    std::lock_guard lk(rig.ifMu);
    rig.interfaces.push_back(iface("br-guest", {"192.168.3.1/24"}));
  };
  {
    TrustRig rig;
    withGuests(rig);
    rig.zones.set(guestInside);
    rig.trust.start();
    ASSERT_EQ(verdictOf(rig.trust, "192.168.3.5"), Peer::Trusted);
    // One failed reading, then good ones.
    rig.clock->advance(2 * PeerTrust::kReadEvery);
    rig.zones.failNext(1);
    EXPECT_EQ(rig.trust.request("192.168.3.5"), std::nullopt);
    // Its new connections keep a trusted peer's room meanwhile.
    EXPECT_EQ(rig.trust.connection(-1, "192.168.3.5").peer, Peer::Trusted);
    EXPECT_EQ(verdictOf(rig.trust, "192.168.3.5"), Peer::Trusted);
    EXPECT_EQ(rig.zones.readCount(), 3);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(verdictOf(rig.trust, "192.168.3.5"), Peer::Trusted) << i;

    // The failed reading is the last one: the guest still waits for the
    // next, strangers do not.
    rig.clock->advance(2 * PeerTrust::kReadEvery);
    rig.zones.hold(true);
    rig.zones.failNext(1);
    EXPECT_EQ(rig.trust.request("192.168.3.5"), std::nullopt);
    ASSERT_TRUE(testing::waitUntil([&] { return rig.zones.readCount() == 4; }, 20s));
    EXPECT_EQ(rig.trust.request("100.64.3.9"), Peer::Untrusted);
    rig.zones.hold(false);
    EXPECT_EQ(verdictOf(rig.trust, "192.168.3.5"), Peer::Trusted);
    EXPECT_EQ(rig.zones.readCount(), 5);

    // ubus keeps failing: the guest waits through failure after failure,
    // and so does one who comes just after a failure; ubus is asked again
    // after 0.1 s, 0.2 s, 0.4 s, 0.4 s…, and br-lan and strangers are
    // answered meanwhile. The first good reading lets both guests in.
    auto awaited = [&](const char* client) {
      return std::async(std::launch::async, [&rig, client] { return verdictOf(rig.trust, client); });
    };
    rig.clock->advance(2 * PeerTrust::kReadEvery);
    rig.zones.failNext(1000);
    const auto asked = std::chrono::steady_clock::now();
    auto first = awaited("192.168.3.5");
    ASSERT_TRUE(testing::waitUntil([&] { return rig.zones.readCount() >= 7; }, 20s));
    auto second = awaited("192.168.3.5");
    ASSERT_TRUE(testing::waitUntil([&] { return rig.zones.readCount() >= 10; }, 20s));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 3 * PeerTrust::kRetryFirst + 2 * PeerTrust::kRetryMost)
        << "ubus asked in a loop";
    EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout) << "judged by a failed reading";
    EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout) << "judged by a failed reading";
    EXPECT_EQ(rig.trust.request("192.168.1.5"), Peer::Trusted);
    EXPECT_EQ(rig.trust.request("100.64.3.9"), Peer::Untrusted);
    rig.zones.failNext(0);
    for (auto* guest : {&first, &second}) {
      ASSERT_EQ(guest->wait_for(20s), std::future_status::ready) << "no verdict once ubus answered again";
      EXPECT_EQ(guest->get(), Peer::Trusted);
    }

    // A guest waits no longer than its bound; then ubus is left alone.
    rig.clock->advance(2 * PeerTrust::kReadEvery);
    rig.zones.failNext(1000);
    const int readsBefore = rig.zones.readCount();
    auto bounded = awaited("192.168.3.5");
    ASSERT_TRUE(testing::waitUntil([&] { return rig.zones.readCount() >= readsBefore + 2; }, 20s));
    rig.clock->advance(kZoneReadBound);
    ASSERT_EQ(bounded.wait_for(20s), std::future_status::ready) << "waited past its bound";
    EXPECT_EQ(bounded.get(), Peer::Untrusted);
    const int readsAfter = rig.zones.readCount();
    std::this_thread::sleep_for(3 * PeerTrust::kRetryMost);
    EXPECT_EQ(rig.zones.readCount(), readsAfter) << "ubus asked again with no one waiting";
    // Asked for by those who need no fresh zones, a failing ubus is asked
    // once a second.
    rig.clock->advance(2 * PeerTrust::kReadEvery);
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(rig.trust.request("192.168.1.5"), Peer::Trusted);
      EXPECT_EQ(rig.trust.request("100.64.3.9"), Peer::Untrusted);
      std::this_thread::sleep_for(PeerTrust::kRetryMost / 4);
    }
    EXPECT_EQ(rig.zones.readCount(), readsAfter + 1);
  }
  {
    // The last good reading called the guest outside.
    TrustRig rig;
    withGuests(rig);
    rig.zones.set(guestOutside);
    rig.trust.start();
    rig.clock->advance(2 * PeerTrust::kReadEvery);
    rig.zones.failNext(100);
    EXPECT_EQ(rig.trust.request("192.168.1.5"), Peer::Trusted);
    EXPECT_EQ(rig.trust.request("192.168.3.5"), Peer::Untrusted);
    EXPECT_EQ(rig.trust.connection(-1, "192.168.3.5").peer, Peer::Untrusted);
  }
  {
    // No good reading ever.
    TrustRig rig;
    withGuests(rig);
    rig.zones.set(guestInside);
    rig.zones.failNext(100);
    rig.trust.start();
    EXPECT_EQ(rig.trust.request("192.168.3.5"), Peer::Untrusted);
    EXPECT_EQ(rig.trust.request("192.168.1.5"), Peer::Trusted);
  }
}

// A reading that took long is fresh from when it ended: the requests that
// follow it within the second are answered at once, not each after a
// reading of its own.
TEST(PeerTrust, AReadingIsFreshFromItsEnd) {
  TrustRig rig;
  {
    std::lock_guard lk(rig.ifMu);
    rig.interfaces.push_back(iface("br-guest", {"192.168.3.1/24"}));
  }
  rig.zones.set(FirewallZones{{"br-lan", "br-guest"}, {"eth1"}});
  rig.trust.start();
  rig.clock->advance(2 * PeerTrust::kReadEvery);
  rig.zones.hold(true);
  auto waiting = std::async(std::launch::async, [&] { return verdictOf(rig.trust, "192.168.3.5"); });
  ASSERT_TRUE(testing::waitUntil([&] { return rig.zones.readCount() == 2; }, 20s));
  rig.clock->advance(std::chrono::seconds(6));  // a slow ubus
  rig.zones.hold(false);
  EXPECT_EQ(waiting.get(), Peer::Trusted);
  for (int i = 0; i < 4; ++i) {
    rig.clock->advance(200ms);
    EXPECT_EQ(rig.trust.request("192.168.3.5"), Peer::Trusted) << i;
  }
  EXPECT_EQ(rig.zones.readCount(), 2);
}

// Who made a connection of this host that carries no engine's mark is
// looked for in the process table on a thread of its own: the listener is
// answered at once, the connection counts by its address meanwhile, and
// its requests wait for the walk. All asked before a walk begins share it.
TEST(PeerTrust, WhoMadeAnUnmarkedLocalConnectionIsFoundApartFromTheListener) {
  struct Walks {
    std::mutex mu;
    std::condition_variable cv;
    bool held = true;
    std::vector<std::vector<uint32_t>> batches;
    std::vector<uint32_t> children;
  } walks;
  // A socket number stands for its connection; the inode is 100 times it.
  std::mutex makersMu;
  std::map<int, ConnectionMaker> makers = {
      {10, {ConnectionMaker::Kind::Unmarked, 1000}}, {11, {ConnectionMaker::Kind::Unmarked, 1100}},
      {12, {ConnectionMaker::Kind::Unmarked, 1200}}, {13, {ConnectionMaker::Kind::ServiceChild}},
      {14, {ConnectionMaker::Kind::Other}},          {15, {ConnectionMaker::Kind::Unmarked, 1500}}};
  auto clock = std::make_shared<FakeClock>();
  const std::vector<SystemInterface> interfaces = {iface("br-lan", {"192.168.1.1/24"}),
                                                   iface("eth1", {"100.64.3.7/22"})};
  PeerTrust trust(std::make_shared<Env>(nullptr, clock, ""),
                  PeerTrustSources{[&] { return interfaces; }, [] { return Result<Devices>(Devices{}); },
                                   [](const StopSignal&) {
                                     return Result<FirewallZones>(FirewallZones{{"br-lan"}, {}});
                                   },
                                   [&](int fd) {
                                     std::lock_guard lk(makersMu);
                                     return makers.at(fd);
                                   },
                                   [&](const std::vector<uint32_t>& inodes, const StopSignal& cancel) {
                                     std::unique_lock lk(walks.mu);
                                     walks.batches.push_back(inodes);
                                     walks.cv.notify_all();
                                     while (walks.held && !cancel.stopped()) walks.cv.wait_for(lk, 10ms);
                                     std::vector<SocketHolder> out;
                                     for (uint32_t inode : inodes) {
                                       const bool child = std::find(walks.children.begin(), walks.children.end(),
                                                                    inode) != walks.children.end();
                                       out.push_back(child ? SocketHolder::Descendant : SocketHolder::Other);
                                     }
                                     return out;
                                   }});
  trust.start();
  auto release = [&](bool held) {
    std::lock_guard lk(walks.mu);
    walks.held = held;
    walks.cv.notify_all();
  };
  auto batches = [&] {
    std::lock_guard lk(walks.mu);
    return walks.batches;
  };
  {
    std::lock_guard lk(walks.mu);
    walks.children = {1100};
  }
  auto awaited = [&](int fd, const char* address) {
    auto heard = std::make_shared<std::promise<Peer>>();
    auto verdict = heard->get_future();
    trust.await(fd, address, [heard](Peer p) { heard->set_value(p); });
    return verdict;
  };

  // The walks are held for as long as the test likes: what does not wait
  // for them is done long before a wide bound.
  auto whileHeld = [&](auto fn) {
    auto done = std::async(std::launch::async, fn);
    const bool quick = done.wait_for(20s) == std::future_status::ready;
    if (!quick) release(false);
    done.wait();
    return quick;
  };
  EXPECT_TRUE(whileHeld([&] {
    const ConnectionJudgement first = trust.connection(10, "127.0.0.1");
    EXPECT_EQ(first.peer, Peer::Trusted);
    EXPECT_FALSE(first.forLife);
    const ConnectionJudgement marked = trust.connection(13, "127.0.0.1");
    EXPECT_EQ(marked.peer, Peer::Untrusted);
    EXPECT_TRUE(marked.forLife);
    EXPECT_EQ(trust.connection(14, "192.168.1.5").peer, Peer::Trusted);
    EXPECT_EQ(trust.request(10, "127.0.0.1"), std::nullopt);
    EXPECT_EQ(trust.request(14, "192.168.1.5"), Peer::Trusted);
  })) << "the listener waited for the walk";
  EXPECT_TRUE(trust.byServiceChild(13));
  EXPECT_FALSE(trust.byServiceChild(10));

  // The walk for the first is under way; two more come meanwhile and share
  // the next.
  ASSERT_TRUE(testing::waitUntil([&] { return batches().size() == 1; }, 20s));
  EXPECT_EQ(trust.connection(11, "127.0.0.1").peer, Peer::Trusted);
  EXPECT_EQ(trust.connection(12, "192.168.1.1").peer, Peer::Trusted);
  auto v10 = awaited(10, "127.0.0.1");
  auto v11 = awaited(11, "127.0.0.1");
  auto v12 = awaited(12, "192.168.1.1");
  EXPECT_EQ(v10.wait_for(100ms), std::future_status::timeout);
  release(false);
  EXPECT_EQ(v10.get(), Peer::Trusted);
  EXPECT_EQ(v11.get(), Peer::Untrusted);
  EXPECT_EQ(v12.get(), Peer::Trusted);
  EXPECT_EQ(batches(), (std::vector<std::vector<uint32_t>>{{1000}, {1100, 1200}}));
  // The verdicts hold for the connections' lives.
  EXPECT_EQ(trust.request(10, "127.0.0.1"), Peer::Trusted);
  EXPECT_EQ(trust.request(11, "127.0.0.1"), Peer::Untrusted);
  EXPECT_TRUE(trust.byServiceChild(11));
  // A new connection on the same socket number is judged anew.
  {
    std::lock_guard lk(makersMu);
    makers[11] = {ConnectionMaker::Kind::Other};
  }
  EXPECT_EQ(trust.connection(11, "127.0.0.1").peer, Peer::Trusted);
  EXPECT_EQ(trust.request(11, "127.0.0.1"), Peer::Trusted);
  EXPECT_FALSE(trust.byServiceChild(11));

  // A stop ends a walk under way: who waits for it is a stranger.
  release(true);
  trust.connection(15, "127.0.0.1");
  ASSERT_TRUE(testing::waitUntil([&] { return batches().size() == 3; }, 20s));
  auto v15 = awaited(15, "127.0.0.1");
  EXPECT_TRUE(whileHeld([&] { trust.stop(); })) << "the stop waited for the walk";
  // The stop has given it.
  ASSERT_EQ(v15.wait_for(0ms), std::future_status::ready);
  EXPECT_EQ(v15.get(), Peer::Untrusted);
}

// ubus slow (3 s a call, so a reading takes 6 s) and then hung, on the real
// clock. Guests, whom only a fresh reading lets in, wait for the reading
// under way, however late in it they come: one reading for all of them.
// The slow reading comes in time and trusts them. The hung one ends at its
// bound and refuses the guest who waited that long; the one who came later
// waits for another reading, cut short at its own bound. br-lan and
// strangers never wait.
TEST(PeerTrust, GuestsJoinTheReadingUnderWayAndWaitNoLongerThanTheirBound) {
  testing::UbusStandIn ubus;
  // The interfaces of the stand-in's router: its guest zone is inside.
  const std::vector<SystemInterface> router = {iface("br-lan", {"192.168.7.1/24"}), iface("guest0", {"10.9.0.1/24"}),
                                               iface("eth-wan", {"203.0.113.2/24"})};
  PeerTrust trust(std::make_shared<Env>(nullptr, nullptr, "/"),
                  PeerTrustSources{[&] { return router; }, [] { return Result<Devices>(Devices{}); }});
  trust.start();
  ASSERT_EQ(trust.request("10.9.0.5"), Peer::Trusted);

  using Clock = std::chrono::steady_clock;
  using Heard = std::pair<Peer, Clock::time_point>;
  struct Waiting {
    Clock::time_point asked;
    std::future<Heard> verdict;
  };
  auto ask = [&](const char* guest) {
    Waiting w{Clock::now(), {}};
    EXPECT_EQ(trust.request(guest), std::nullopt) << "judged on a stale reading";
    auto heard = std::make_shared<std::promise<Heard>>();
    w.verdict = heard->get_future();
    trust.await(guest, [heard](Peer p) { heard->set_value({p, Clock::now()}); });
    return w;
  };
  auto ubusCalls = [&] {
    const auto lines = ubus.calls();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("call "); });
  };
  const struct {
    const char* mode;
    Peer guests;
    // The zones call and the dump call of one reading; under the hung ubus
    // the zones call of the reading both waited for, and of the one for the
    // later guest (none when the first ended past its bound already).
    int mostCalls;
  } phases[] = {{"slow", Peer::Trusted, 2}, {"sleep", Peer::Untrusted, 2}};
  for (const auto& phase : phases) {
    SCOPED_TRACE(phase.mode);
    std::this_thread::sleep_for(PeerTrust::kReadEvery + 200ms);  // idle: the zones are stale
    ubus.mode(phase.mode);
    const auto callsBefore = ubusCalls();
    Waiting first = ask("10.9.0.5");
    ASSERT_TRUE(testing::waitUntil([&] { return ubusCalls() > callsBefore; }, 20s));
    // Answered while the reading is under way: from the old one.
    EXPECT_EQ(trust.request("192.168.7.5"), Peer::Trusted);
    EXPECT_EQ(trust.request("203.0.113.9"), Peer::Untrusted);
    EXPECT_EQ(first.verdict.wait_for(0ms), std::future_status::timeout) << "answered only after the reading";
    std::this_thread::sleep_for(1s);  // well into the reading
    Waiting late = ask("10.9.0.6");
    for (Waiting* w : {&first, &late}) {
      ASSERT_EQ(w->verdict.wait_for(kZoneReadBound + 20s), std::future_status::ready);
      const auto [peer, at] = w->verdict.get();
      EXPECT_EQ(peer, phase.guests);
      EXPECT_LT(at - w->asked, kZoneReadBound + 3s) << "waited past the bound";
      if (w == &late && phase.guests == Peer::Trusted) {
        EXPECT_LT(at - w->asked, kZoneReadBound) << "waited for a reading of its own";
      }
    }
    EXPECT_LE(ubusCalls() - callsBefore, phase.mostCalls) << "a reading for each guest";
    ubus.mode("");
  }
}

TEST(PeerTrust, SaysOnceWhyOnlyBrLanIsTrusted) {
  testing::CapturedLog log;
  TrustRig rig;
  rig.zones.set(fail("ubus 读取防火墙区域失败: exec: \"ubus\": executable file not found in $PATH"));
  rig.trust.start();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(verdictOf(rig.trust, "192.168.1.5"), Peer::Trusted);
    EXPECT_EQ(verdictOf(rig.trust, "100.64.3.9"), Peer::Untrusted);
    // A reading is counted as it begins; one asked for before the last was
    // stored is not asked again, and a stored one is fresh as of the clock
    // at its end. So the clock moves on until the next reading begins.
    ASSERT_TRUE(testing::waitUntil(
        [&] {
          rig.clock->advance(PeerTrust::kReadEvery);
          verdictOf(rig.trust, "192.168.1.5");
          return rig.zones.readCount() >= 2 + i;
        },
        20s));
  }
  EXPECT_EQ(log.matching("只信任 br-lan、本机地址和回环").size(), 1u) << log.text();
  EXPECT_TRUE(log.contains("executable file not found")) << log.text();
}

// ubus answering random bytes fails every reading with another byte quoted:
// the log says why once for each kind of cause, not once for each detail.
TEST(PeerTrust, SaysWhyOncePerKindOfCauseWhateverItsDetail) {
  testing::CapturedLog log;
  TrustRig rig;
  const std::string zones = zonesAnswer({zone("lan", {"lan"})});
  const struct {
    std::string zones, dump;
  } readings[] = {
      {"\x8f\x01\x02", kDump}, {"{\"values\":\x7f}", kDump}, {"\x01", kDump},
      {"]q", kDump},           {zones, "\x9c\xff"},          {zones, "{\"interface\":[\x05"},
  };
  auto reading = [&](size_t i) {
    auto r = firewallZonesOf(readings[i].zones, readings[i].dump);
    EXPECT_FALSE(r) << i;
    return r;
  };
  rig.zones.set(reading(0));
  rig.trust.start();
  for (size_t i = 1; i < std::size(readings); ++i) {
    rig.zones.set(reading(i));
    // Read twice: the first of them is judged by before the second begins.
    const int before = rig.zones.readCount();
    ASSERT_TRUE(testing::waitUntil(
        [&] {
          rig.clock->advance(PeerTrust::kReadEvery);
          verdictOf(rig.trust, "192.168.1.5");
          return rig.zones.readCount() > before + 1;
        },
        20s));
  }
  const auto lines = log.matching("只信任 br-lan、本机地址和回环");
  ASSERT_EQ(lines.size(), 2u) << log.text();
  EXPECT_NE(lines[0].find("防火墙区域无法解析"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("接口列表无法解析"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace korb
