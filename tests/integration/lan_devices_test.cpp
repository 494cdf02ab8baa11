// LAN discovery against a real kernel: a router in a network namespace of
// the test's own (a br-lan bridge with a veth port, guest, WAN and modem
// links, neighbour entries in the ARP table), the lease file under the
// sandbox root and the ubus stand-in answering from the router fixture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "base/strf.h"
#include "core/store/store.h"
#include "support/netns.h"
#include "support/store_edits.h"
#include "support/test_support.h"
#include "support/ubus_standin.h"
#include "tproxy/lan_network.h"
#include "tproxy/member_ips.h"
#include "tproxy/openwrt_lan_devices.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Devices = std::vector<DeviceGroupMember>;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Writes one "ip mac name" line per device, with "-" for an empty name so that each line always
// has three words. devicesOf() reads it back, which works only for names without spaces.
std::string linesOf(const Devices& devices) {
  std::string out;
  for (const auto& d : devices) out += strf("%s %s %s\n", d.ip, d.mac, d.deviceName.empty() ? "-" : d.deviceName);
  return out;
}

Devices devicesOf(const std::string& lines) {
  Devices out;
  std::istringstream in(lines);
  for (std::string ip, mac, name; in >> ip >> mac >> name;) out.push_back({ip, mac, name == "-" ? "" : name});
  return out;
}

// Gives each test a fresh router with the same links, ARP entries and leases. What varies is
// whether ubus answers and which links are up, so differences between the expected lists come from
// those alone.
class LANRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns_.ok()) GTEST_SKIP() << "cannot create a network namespace here: " << ns_.error();
    // Every link is a veth, whose other end stays in the namespace unused.
    const std::vector<std::vector<std::string>> setup = {
        {"link", "add", "br-lan", "type", "bridge"},
        {"link", "add", "lan0", "type", "veth", "peer", "name", "lan0p"},
        {"link", "set", "lan0", "master", "br-lan"},
        {"link", "add", "guest0", "type", "veth", "peer", "name", "guest0p"},
        {"link", "add", "eth-wan", "type", "veth", "peer", "name", "eth-wanp"},
        {"link", "add", "eth-modem", "type", "veth", "peer", "name", "eth-modemp"},
        {"addr", "add", "192.168.7.1/24", "dev", "br-lan"},
        {"addr", "add", "10.9.0.1/24", "dev", "guest0"},
        {"addr", "add", "203.0.113.2/24", "dev", "eth-wan"},
        {"addr", "add", "100.64.0.2/24", "dev", "eth-modem"},
    };
    // Run in the order listed: a link must exist before it can join the bridge or take an address.
    for (const auto& args : setup) ASSERT_TRUE(ns_.ip(args)) << args[0] << " " << args[1] << " " << args[2];
    // The peer ends are raised too, because a veth has carrier only while both of its ends are up.
    for (const char* l :
         {"br-lan", "lan0", "lan0p", "guest0", "guest0p", "eth-wan", "eth-wanp", "eth-modem", "eth-modemp"}) {
      ASSERT_TRUE(ns_.ip({"link", "set", l, "up"})) << l;
    }
    struct Neighbour {
      const char* ip;
      const char* mac;  // none: an unresolved entry
      const char* dev;
      const char* nud;
    } neighbours[] = {
        {"192.168.7.20", "02:00:00:00:00:20", "br-lan", "permanent"},
        {"192.168.7.21", "02:00:00:00:00:21", "br-lan", "permanent"},  // the lease knows better
        {"192.168.7.22", "02:00:00:00:00:22", "br-lan", "stale"},      // complete, not permanent
        {"192.168.7.30", nullptr, "br-lan", "incomplete"},             // flags 0x0
        {"192.168.7.40", "01:00:5e:00:00:01", "br-lan", "permanent"},  // multicast MAC
        {"192.168.7.255", "02:00:00:00:00:ff", "br-lan", "permanent"},
        {"10.9.0.5", "02:00:00:00:00:05", "br-lan", "permanent"},  // the guest network's, seen on br-lan
        {"10.9.0.6", "02:00:00:00:00:06", "guest0", "permanent"},
        {"203.0.113.9", "02:00:00:00:00:09", "eth-wan", "permanent"},
        {"100.64.0.9", "02:00:00:00:00:19", "eth-modem", "permanent"},
    };
    for (const auto& n : neighbours) {
      std::vector<std::string> args = {"neigh", "add", n.ip};
      if (n.mac) args.insert(args.end(), {"lladdr", n.mac});
      args.insert(args.end(), {"dev", n.dev, "nud", n.nud});
      ASSERT_TRUE(ns_.ip(args)) << n.ip;
    }
    int64_t now = unixNow();
    root_.write("/tmp/dhcp.leases", strf("%d 02-00-00-00-00-21 192.168.7.121 laptop 01:02:00:00:00:00:21\n"
                                         "0 02:00:00:00:00:31 192.168.7.31 * *\n"
                                         "%d 02:00:00:00:00:32 192.168.7.32 old-phone *\n"
                                         "%d 02:00:00:00:00:33 192.168.7.1 ghost *\n"
                                         "duid 00:01:00:01:2c:aa:bb:cc:02:00:00:00:00:01\n",
                                         now + 3600, now - 60, now + 3600));
  }

  // The discovery as the service runs it, inside the namespace.
  Devices discover() {
    // The sandbox root makes the discovery read the lease file written in SetUp(), while links and
    // ARP entries come from the namespace's kernel.
    Env env(nullptr, nullptr, root_.path());
    auto out = ns_.inside([&] { return linesOf(getOpenWrtLANDevices(env)); });
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    // A failed run returns an empty list, which a test expecting no devices would accept; the
    // EXPECT above still marks that test as failed.
    return out ? devicesOf(*out) : Devices{};
  }

  testing::NetNamespace ns_;
  testing::TempRoot root_;
};

const DeviceGroupMember kGuest{"10.9.0.6", "02:00:00:00:00:06", ""};
const DeviceGroupMember kArpOnly{"192.168.7.20", "02:00:00:00:00:20", ""};
const DeviceGroupMember kStale{"192.168.7.22", "02:00:00:00:00:22", ""};
// Known from its lease alone: there is no ARP entry for .31.
const DeviceGroupMember kPrinter{"192.168.7.31", "02:00:00:00:00:31", ""};
const DeviceGroupMember kLaptop{"192.168.7.121", "02:00:00:00:00:21", "laptop"};

TEST_F(LANRouter, DevicesInsideTheScopeUbusDescribes) {
  testing::UbusStandIn ubus;
  // ElementsAre also checks the order, which is by numeric address: .31 comes before .121, where
  // sorting as text would put .121 first.
  EXPECT_THAT(discover(), ElementsAre(kGuest, kArpOnly, kStale, kPrinter, kLaptop));
}

TEST_F(LANRouter, WithoutUbusTheLANBridgeStandsIn) {
  struct Case {
    const char* mode;
    std::chrono::milliseconds atLeast, atMost;
  } cases[] = {
      // Three calls, each cut at 2 s (a hung one would hang for good); the
      // upper bounds leave a loaded machine its margin.
      {"fail", 0ms, 20000ms},
      {"sleep", 6000ms, 40000ms},
  };
  for (const auto& c : cases) {
    testing::UbusStandIn ubus;
    ubus.mode(c.mode);
    auto start = std::chrono::steady_clock::now();
    // The guest network is unknown without netifd.
    EXPECT_THAT(discover(), ElementsAre(kArpOnly, kStale, kPrinter, kLaptop)) << c.mode;
    auto took = std::chrono::steady_clock::now() - start;
    // For "sleep" the lower bound is 3 calls times 2 s, which shows that each call was really
    // waited for and cut, not skipped.
    EXPECT_GE(took, c.atLeast) << c.mode;
    EXPECT_LE(took, c.atMost) << c.mode;
  }
  // No ubus at all, and the bridge down: nothing is LAN.
  const char* path = std::getenv("PATH");
  // Copied before setenv(), which may invalidate the pointer getenv() returned.
  std::string saved = path ? path : "";
  ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
  // The leases and addresses are still there, so the empty result shows that a lease alone does
  // not make a device LAN.
  ASSERT_TRUE(ns_.ip({"link", "set", "br-lan", "down"}));
  EXPECT_THAT(discover(), IsEmpty());
  ::setenv("PATH", saved.c_str(), 1);
}

TEST_F(LANRouter, LANInterfacesAndTheirNetworks) {
  // Puts the interface names and their networks into one string, "names | address/prefix", so a
  // single comparison covers both. If the namespace run fails, its error message takes the
  // string's place and shows up in the mismatch.
  auto look = [&] {
    auto out = ns_.inside([] {
      std::string text;
      for (const auto& name : detectLANInterfaces()) text += name + " ";
      text += "|";
      for (const auto& n : getLANIPv4Nets()) text += strf(" %s/%d", ipv4Text(n.addr), n.prefix);
      return text;
    });
    return out ? *out : out.error().message();
  };
  EXPECT_EQ(look(), "br-lan | 192.168.7.1/24");
  ASSERT_TRUE(ns_.ip({"link", "add", "lan", "type", "veth", "peer", "name", "lanp"}));
  ASSERT_TRUE(ns_.ip({"addr", "add", "10.50.3.1/16", "dev", "lan"}));
  ASSERT_TRUE(ns_.ip({"addr", "add", "192.168.7.2/24", "dev", "br-lan"}));
  EXPECT_EQ(look(), "br-lan | 192.168.7.1/24 192.168.7.2/24");  // "lan" is still down
  // The peer lanp stays down, so lan is up without carrier, and that is enough for it to be
  // listed.
  ASSERT_TRUE(ns_.ip({"link", "set", "lan", "up"}));
  EXPECT_EQ(look(), "br-lan lan | 192.168.7.1/24 192.168.7.2/24 10.50.3.1/16");
  // Both addresses stay assigned to br-lan; they drop out of the result because the link is down.
  ASSERT_TRUE(ns_.ip({"link", "set", "br-lan", "down"}));
  EXPECT_EQ(look(), "lan | 10.50.3.1/16");
}

// The group is saved to data.json, updated inside the namespace through a second store, and
// checked through a third that loads the file again.
TEST_F(LANRouter, MembersFollowTheirDevices) {
  testing::UbusStandIn ubus;
  testing::TempDir dir;
  std::string data = dir.file("data.json");
  {
    auto store = NewStore(data);
    DeviceGroup g;
    g.name = "家人";
    g.enabled = true;
    // Members are matched by MAC. The laptop goes from .21 to .121, the offline one is not
    // discovered and keeps its address, and the desk keeps its name although discovery finds none
    // for it. Their order in the group stays as it was.
    g.members = {{"192.168.7.21", "02:00:00:00:00:21", "laptop"},  // moved to .121 by DHCP
                 {"192.168.7.60", "02:00:00:00:00:60", "offline"},
                 {"192.168.7.20", "02:00:00:00:00:20", "desk"}};
    testing::edit(*store, &StoreEdit::AddGroup, g);
    ASSERT_TRUE(store->Save());
  }
  Env env(nullptr, nullptr, root_.path());
  auto changed = ns_.inside([&] {
    // Nothing here calls Save(), so the reload below also shows that UpdateGroupMemberIPs() wrote
    // the change to the file itself.
    auto store = NewStore(data);
    // A text of its own, so a store that cannot be loaded is not mistaken for "unchanged".
    if (!store->Load()) return std::string("load failed");
    return std::string(UpdateGroupMemberIPs(env, *store) ? "changed" : "unchanged");
  });
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, "changed");
  auto store = NewStore(data);
  ASSERT_TRUE(store->Load());
  EXPECT_THAT(store->GetGroups()[0].members,
              ElementsAre(DeviceGroupMember{"192.168.7.121", "02:00:00:00:00:21", "laptop"},
                          DeviceGroupMember{"192.168.7.60", "02:00:00:00:00:60", "offline"},
                          DeviceGroupMember{"192.168.7.20", "02:00:00:00:00:20", "desk"}));
}

}  // namespace
}  // namespace korb
