// Which networks count as LAN, from netifd's interface dump and the dhcp
// and firewall configuration as ubus gives them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "tproxy/openwrt_lan_devices.h"

namespace korb {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Builds the path from the source directory, so the test does not depend on where it is started.
// An unreadable file gives an empty text, which the scope treats like a silent ubus, so a missing
// fixture shows up as a wrong scope.
std::string fixture(const std::string& name) {
  return readFile(std::string(TANDU_SOURCE_DIR) + "/tests/fixtures/ubus/router/" + name).value_or("");
}

// The three answers as raw text, because openWrtLANScope parses them itself and has to cope with
// broken ones.
struct Router {
  std::string dump = fixture("network.interface.dump.json");
  std::string dhcp = fixture("uci.dhcp.json");
  std::string zones = fixture("uci.firewall.json");
};

// The kernel's own LAN bridge, for the fallback.
const std::vector<SystemInterface> kBridgeUp = {{"lo", true, {"127.0.0.1/8"}},
                                                {"br-lan", true, {"192.168.1.1/24", "fe80::1/64", "192.168.2.1/24"}},
                                                {"lan", false, {"10.1.1.1/24"}}};

TEST(OpenWrtLANScope, RouterWithGuestWANAndModem) {
  Router r;
  LANDeviceScope s = openWrtLANScope(r.dump, r.dhcp, r.zones, kBridgeUp);
  // lan and guest count; iot is down; wan and modem are in the zone named
  // "WAN" (any case), modem although dhcp serves it; wan6 and wwan are
  // served too but carry WAN names; loopback is served by nobody.
  EXPECT_THAT(s.networks(), UnorderedElementsAre(Pair("br-lan", ElementsAre(IPv4Net{0xc0a80700, 24})),
                                                 Pair("guest0", ElementsAre(IPv4Net{0x0a090000, 24}))));
  EXPECT_TRUE(s.contains("192.168.7.20", "br-lan"));
  EXPECT_FALSE(s.contains("192.168.7.1", ""));
  EXPECT_FALSE(s.contains("100.64.0.9", ""));
  EXPECT_FALSE(s.contains("198.51.100.9", ""));
  EXPECT_FALSE(s.contains("172.16.5.9", ""));
}

// What counts is whether the dump names an interface, not whether a LAN results. An interface that
// is listed but down leaves the scope empty, whereas no answer, a malformed one or an empty list
// turns to the kernel's bridge.
TEST(OpenWrtLANScope, FallbackOnlyWhenTheDumpListsNothing) {
  Router r;
  const char* lanDown = R"({"interface":[{"interface":"lan","up":false,"device":"br-lan",
                            "ipv4-address":[{"address":"192.168.7.1","mask":24}]}]})";
  struct Case {
    const char* name;
    std::string dump, dhcp, zones;
    std::vector<SystemInterface> interfaces;
    bool fallback;  // br-lan's own networks instead of the dump's
    bool empty;
  } cases[] = {
      {"ubus silent", "", "", "", kBridgeUp, true, false},
      {"dump does not parse", "{\"interface\": [", r.dhcp, r.zones, kBridgeUp, true, false},
      {"dump with a field of the wrong type", R"({"interface":[{"interface":"lan","up":"yes"}]})", "", "", kBridgeUp,
       true, false},
      {"dump without interfaces", R"({"interface":[]})", "", "", kBridgeUp, true, false},
      {"the only LAN interface is down", lanDown, "", "", kBridgeUp, false, true},
      {"no LAN bridge up either",
       "",
       "",
       "",
       {{"br-lan", false, {"192.168.1.1/24"}}, {"eth0", true, {"10.0.0.2/8"}}},
       false,
       true},
      {"broken uci answers leave just lan", R"({"interface":[{"interface":"lan","up":true,"l3_device":"br-lan",
          "ipv4-address":[{"address":"192.168.7.1","mask":24}]}]})",
       "not json", R"({"values":[]})", kBridgeUp, false, false},
  };
  for (const auto& c : cases) {
    LANDeviceScope s = openWrtLANScope(c.dump, c.dhcp, c.zones, c.interfaces);
    EXPECT_EQ(s.empty(), c.empty) << c.name;
    EXPECT_EQ(s.contains("192.168.1.20", "br-lan"), c.fallback) << c.name;
    EXPECT_EQ(s.contains("192.168.2.20", "br-lan"), c.fallback) << c.name;
    EXPECT_FALSE(s.contains("10.1.1.20", "")) << c.name;  // "lan" is down
    // The bridge's own address stays outside the scope even when the fallback takes the network
    // around it.
    EXPECT_FALSE(s.contains("192.168.1.1", "")) << c.name;
  }
}

TEST(OpenWrtLANScope, ZonesAndDHCPSections) {
  // The four interfaces are up and none has a WAN name, so the dhcp sections and the zones alone
  // decide which of them join lan.
  const char* dump = R"({"interface":[
      {"interface":"lan","up":true,"device":"br-lan","ipv4-address":[{"address":"192.168.7.1","mask":24}]},
      {"interface":"office","up":true,"device":"br-office","ipv4-address":[{"address":"10.1.0.1","mask":16}]},
      {"interface":"iot","up":true,"device":"br-iot","ipv4-address":[{"address":"10.2.0.1","mask":16}]},
      {"interface":"lab","up":true,"device":"br-lab","ipv4-address":[{"address":"10.3.0.1","mask":16}]}]})";
  // A network joins through a zone named lan in any case or through a dhcp section, and a WAN zone
  // takes it out again even if both name it. In the fourth case lab counts through dhcp, because
  // its ignore is the number 1 and not a text, and iot through the LAN zone.
  struct Case {
    const char* name;
    const char* dhcp;
    const char* zones;
    std::vector<std::string> devices;
  } cases[] = {
      {"nothing but lan", "", "", {"br-lan"}},
      {"a LAN zone with a list and a text of networks",
       "",
       R"({"values":{"a":{"name":"Lan","network":["office"]},"b":{"name":"lan","network":"iot  lab"}}})",
       {"br-iot", "br-lab", "br-lan", "br-office"}},
      {"a WAN zone overrides the LAN zone and dhcp",
       R"({"values":{"x":{"interface":"office"}}})",
       R"({"values":{"a":{"name":"lan","network":["office","lan"]},"b":{"name":"wan","network":["office"]}}})",
       {"br-lan"}},
      {"other zones and non-text network elements count for nothing",
       R"({"values":{"x":{"interface":"iot","ignore":"1"},"y":{"interface":"lab","ignore":1}}})",
       R"({"values":{"a":{"name":"guest","network":["office"]},"b":{"name":"lan","network":[7,"iot"]}}})",
       {"br-iot", "br-lab", "br-lan"}},
      {"a section that is no object spoils the whole answer",
       R"({"values":{"x":{"interface":"office"},"y":"oops"}})",
       "",
       {"br-lan"}},
  };
  for (const auto& c : cases) {
    // No system interfaces are given, so the fallback cannot supply a device that the
    // configuration failed to.
    LANDeviceScope s = openWrtLANScope(dump, c.dhcp, c.zones, {});
    std::vector<std::string> devices;
    for (const auto& [name, nets] : s.networks()) devices.push_back(name);
    // The lists are compared in order, so the expected devices are written sorted by name, as
    // networks() yields them.
    EXPECT_EQ(devices, c.devices) << c.name;
  }
}

TEST(OpenWrtLANScope, NetworkNamesOfAZone) {
  using Json = nlohmann::json;
  // Elements that are not text are skipped one by one, and the names around them are kept.
  EXPECT_THAT(uciNetworkNames(Json::parse(R"(["lan", 3, "guest", null])")), ElementsAre("lan", "guest"));
  // In the text form, runs of spaces and tabs separate names, and those at the ends produce no
  // empty name.
  EXPECT_THAT(uciNetworkNames(Json(" lan\tguest  iot ")), ElementsAre("lan", "guest", "iot"));
  // A value that is neither a list nor a text names no network and raises no error.
  EXPECT_THAT(uciNetworkNames(Json(5)), IsEmpty());
  EXPECT_THAT(uciNetworkNames(Json::object()), IsEmpty());
}

}  // namespace
}  // namespace korb
