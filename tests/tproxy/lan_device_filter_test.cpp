// The LAN scope and the device list built from dnsmasq's leases and the
// kernel's ARP table.
#include "tproxy/lan_device_filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korb {
namespace {

using ::testing::ElementsAreArray;

// Checks how addresses, MACs, lease lines and ARP lines become a list of LAN devices. A scope is
// filled with the router's interface addresses and decides which addresses can be devices at all;
// the collector reads leases and ARP text against it, keeps one entry per MAC and sorts the
// result. The time is passed in as this fixed value, so expiry can be tested to the second without
// a clock.
constexpr int64_t kNow = 1700000000;

// br-lan 192.168.7.0/24 and a point-to-point /31, guest0 10.9.0.0/24 and a
// /32 tunnel address; the router holds .1, .9, 10.9.0.1 and 10.0.0.5.
LANDeviceScope testScope() {
  LANDeviceScope s;
  s.add("br-lan", "192.168.7.1/24");
  // A /31 is just the pair .8 and .9. The router holds .9, which leaves .8 as the one possible
  // device.
  s.add("br-lan", "192.168.50.9/31");
  s.add("guest0", "10.9.0.1/24");
  // A /32 covers only the router's own address, so no device can come from it.
  s.add("wg0", "10.0.0.5/32");
  s.add("", "1.2.3.4/24");        // no interface: ignored
  s.add("br-lan", "fd00::1/64");  // not IPv4: ignored
  s.add("br-lan", "garbage");
  return s;
}

TEST(LANDeviceScope, WhichAddressesAreDevices) {
  LANDeviceScope s = testScope();
  struct Case {
    const char* ip;
    const char* iface;
    bool want;
  } cases[] = {
      {"192.168.7.20", "br-lan", true}, {"192.168.7.20", "", true},
      {"192.168.7.1", "", false},    // the router itself
      {"192.168.7.0", "", false},    // network address
      {"192.168.7.255", "", false},  // broadcast address
      {"192.168.50.8", "", true},    // a /31 has no network or broadcast address
      {"192.168.50.9", "", false},   // but the router's own still counts
      {"10.0.0.5", "", false},          {"10.9.0.5", "guest0", true},
      {"10.9.0.5", "br-lan", false},  // lies only in another device's network
      {"192.168.7.20", "eth9", false},  {"1.2.3.5", "", false},
      {"127.0.0.5", "", false},         {"169.254.3.4", "", false},
      {"224.0.0.251", "", false},       {"255.255.255.255", "", false},
      {"0.0.0.0", "", false},           {"::ffff:192.168.7.20", "", false},
      {"fd00::20", "br-lan", false},    {"bogus", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(s.contains(c.ip, c.iface), c.want) << c.ip << " on '" << c.iface << "'";
  EXPECT_EQ(s.networks().size(), 3u);
  EXPECT_TRUE(LANDeviceScope().empty());
}

TEST(LANDeviceScope, MACNotations) {
  struct Case {
    // Three notations are taken, and all come out in lower case with colons, so one device
    // compares equal wherever it was read. Anything else gives an empty string. The lowest bit of
    // the first octet marks a multicast address: 01 has it set and is refused, 02 has it clear and
    // passes.
    const char* in;
    const char* want;
  } cases[] = {
      {"aa:bb:cc:dd:ee:f0", "aa:bb:cc:dd:ee:f0"},
      {"AA-BB-CC-DD-EE-F0", "aa:bb:cc:dd:ee:f0"},
      {"aabb.ccdd.eef0", "aa:bb:cc:dd:ee:f0"},
      {"  02:11:22:33:44:55\t", "02:11:22:33:44:55"},
      {"ff:ff:ff:ff:ff:ff", ""},  // broadcast
      {"01:00:5e:00:00:01", ""},  // multicast
      {"00:00:00:00:00:00", ""},
      {"aa:bb:cc:dd:ee", ""},
      {"aa:bb:cc:dd:ee:f0:01:02", ""},  // EUI-64
      {"aa:bb-cc:dd:ee:f0", ""},        // mixed separators
      {"a:bb:cc:dd:ee:f0", ""},
      {"aa:bb:cc:dd:ee:fg", ""},
      {"aabbccddeef0", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizedDeviceMAC(c.in), c.want) << c.in;
}

// The name defaults to empty, which is also what a lease with "*" as its host name gives.
DeviceGroupMember dev(const char* ip, const char* mac, const char* name = "") { return {ip, mac, name}; }

TEST(LANDevices, LeasePrecedenceAndExpiry) {
  // The first field of a lease line is its expiry in seconds since the epoch, and 0 there means it
  // never expires. These two lie 10 minutes and 2 hours after kNow.
  const std::string later = std::to_string(kNow + 600), muchLater = std::to_string(kNow + 7200);
  struct Case {
    const char* name;
    // Most cases give one MAC several leases, since the MAC is what identifies a device. In the
    // first, 0 must win over kNow + 7200 although it is the smaller number, and the later 0 does
    // not displace it, so .10 stays. An expiry has to lie after kNow: kNow + 1 counts, kNow does
    // not.
    std::string leases;
    std::vector<DeviceGroupMember> want;
  } cases[] = {
      {"a lease that never expires is never replaced",
       "0 02:00:00:00:00:01 192.168.7.10 first *\n" + muchLater + " 02:00:00:00:00:01 192.168.7.11 second *\n" +
           "0 02:00:00:00:00:01 192.168.7.12 third *",
       {dev("192.168.7.10", "02:00:00:00:00:01", "first")}},
      {"a finite lease gives way to one that never expires",
       later + " 02:00:00:00:00:01 192.168.7.10 first *\n0 02:00:00:00:00:01 192.168.7.11 second *",
       {dev("192.168.7.11", "02:00:00:00:00:01", "second")}},
      {"a finite lease gives way to a later expiry",
       later + " 02:00:00:00:00:01 192.168.7.10 first *\n" + muchLater + " 02:00:00:00:00:01 192.168.7.11 second *",
       {dev("192.168.7.11", "02:00:00:00:00:01", "second")}},
      {"but not to an earlier one",
       muchLater + " 02:00:00:00:00:01 192.168.7.10 first *\n" + later + " 02:00:00:00:00:01 192.168.7.11 second *",
       {dev("192.168.7.10", "02:00:00:00:00:01", "first")}},
      {"equal expiries keep the first line",
       later + " 02:00:00:00:00:01 192.168.7.10 first *\n" + later + " 02-00-00-00-00-01 192.168.7.11 second *",
       {dev("192.168.7.10", "02:00:00:00:00:01", "first")}},
      {"an expired lease counts for nothing",
       std::to_string(kNow - 1) + " 02:00:00:00:00:01 192.168.7.10 gone *\n" + later +
           " 02:00:00:00:00:01 192.168.7.11 back *",
       {dev("192.168.7.11", "02:00:00:00:00:01", "back")}},
      {"a lease that expires this very second has expired",
       std::to_string(kNow) + " 02:00:00:00:00:01 192.168.7.10 gone *",
       {}},
      {"one second left is enough",
       std::to_string(kNow + 1) + " AABB.CCDD.EE02 192.168.7.10 * 01:aa:bb",
       {dev("192.168.7.10", "aa:bb:cc:dd:ee:02")}},
      {"the router, network and broadcast addresses are no devices",
       later + " 02:00:00:00:00:01 192.168.7.1 router *\n" + later + " 02:00:00:00:00:02 192.168.7.0 net *\n" + later +
           " 02:00:00:00:00:03 192.168.7.255 bcast *\n" + later + " 02:00:00:00:00:04 10.77.0.4 elsewhere *",
       {}},
      {"IPv6 leases, DUID lines, short and broken lines yield nothing",
       "duid 00:01:00:01:2c:aa:bb:cc:02:00:00:00:00:09\n" + later + " 1834758 fd3c::5 phone 000100012caabbcc\n" +
           later + " 02:00:00:00:00:05 192.168.7.50\n" + "soon 02:00:00:00:00:06 192.168.7.51 x *\n" + later +
           " ff:ff:ff:ff:ff:ff 192.168.7.52 x *\n\n",
       {}},
  };
  LANDeviceScope s = testScope();
  for (const auto& c : cases) {
    // With no ARP text the result comes from the leases alone. An unusable line is passed over
    // without ending the read: the expired lease for .10 is dropped and the next line still yields
    // .11.
    EXPECT_THAT(collectOpenWrtLANDevices(c.leases, "", s, kNow), ElementsAreArray(c.want)) << c.name;
  }
}

TEST(LANDevices, ARPFlagsAddressesAndDevices) {
  // The kernel's table starts with this heading, which must not be taken for an entry, so it
  // stands before the line of each case.
  const std::string header = "IP address       HW type     Flags       HW address            Mask     Device\n";
  struct Case {
    // An entry needs bit 0x2 in its flags, which the kernel sets once the address is resolved: 0x6
    // is 4 + 2 and passes, 0x4 alone does not. The number's base follows its prefix, so 02 is
    // octal and 09 is no number. 0x100000002 has to be refused as too large, because cut to 32
    // bits it would read as 2.
    const char* line;
    bool taken;
  } cases[] = {
      {"192.168.7.20 0x1 0x2 02:00:00:00:00:20 * br-lan", true},
      {"192.168.7.20 0x1 0x6 02:00:00:00:00:20 * br-lan", true},
      {"192.168.7.20 0x1 0X6 02:00:00:00:00:20 * br-lan", true},
      {"192.168.7.20 0x1 6 02:00:00:00:00:20 * br-lan", true},   // decimal
      {"192.168.7.20 0x1 02 02:00:00:00:00:20 * br-lan", true},  // octal
      {"192.168.7.20 0x1 0x0 02:00:00:00:00:20 * br-lan", false},
      {"192.168.7.20 0x1 0x4 02:00:00:00:00:20 * br-lan", false},  // permanent but never resolved
      {"192.168.7.20 0x1 0x 02:00:00:00:00:20 * br-lan", false},
      {"192.168.7.20 0x1 09 02:00:00:00:00:20 * br-lan", false},
      {"192.168.7.20 0x1 0x100000002 02:00:00:00:00:20 * br-lan", false},  // over 32 bits
      {"192.168.7.20 0x1 0x2 00:00:00:00:00:00 * br-lan", false},
      {"192.168.7.20 0x1 0x2 01:00:5e:00:00:01 * br-lan", false},
      {"192.168.7.20 0x1 0x2 02:00:00:00:00:20 * guest0", false},
      {"10.9.0.20 0x1 0x2 02:00:00:00:00:20 * guest0", true},
      {"10.9.0.20 0x1 0x2 02:00:00:00:00:20 * br-lan", false},
      {"192.168.7.1 0x1 0x2 02:00:00:00:00:20 * br-lan", false},
      {"192.168.7.20 0x1 0x2 02:00:00:00:00:20 *", false},  // five fields
  };
  LANDeviceScope s = testScope();
  for (const auto& c : cases) {
    auto got = collectOpenWrtLANDevices("", header + c.line + "\n", s, kNow);
    EXPECT_EQ(got.size(), c.taken ? 1u : 0u) << c.line;
    // The expectation above does not stop the test when it fails, so the size is checked again
    // before the first element is read.
    if (c.taken && got.size() == 1) {
      EXPECT_EQ(got[0].mac, "02:00:00:00:00:20");
    }
  }
}

TEST(LANDevices, LeaseBeatsARPAndTheListIsSortedByAddress) {
  // The lease puts this MAC at .121 while the ARP table below has it at .21. Only .121 may appear.
  std::string leases = std::to_string(kNow + 600) + " 02:00:00:00:00:21 192.168.7.121 laptop *\n";
  // Five ARP lines and one lease make four devices. The MAC ending in 30 stands at .20 and again
  // at .22, and keeps .20. Two MACs share .20 and both stay, with 1f sorted before 30 although its
  // line comes later.
  std::string arp =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "192.168.7.21     0x1         0x2         02:00:00:00:00:21     *        br-lan\n"
      "192.168.7.20     0x1         0x2         02:00:00:00:00:30     *        br-lan\n"
      "192.168.7.22     0x1         0x2         02:00:00:00:00:30     *        br-lan\n"
      "192.168.7.20     0x1         0x2         02:00:00:00:00:1f     *        br-lan\n"
      "10.9.0.6         0x1         0x6         02:00:00:00:00:06     *        guest0\n";
  auto got = collectOpenWrtLANDevices(leases, arp, testScope(), kNow);
  // By address as numbers (.20 before .121), then by MAC; the first ARP line
  // of a MAC wins, and a lease beats ARP whatever the address.
  EXPECT_THAT(got, ElementsAreArray({dev("10.9.0.6", "02:00:00:00:00:06"), dev("192.168.7.20", "02:00:00:00:00:1f"),
                                     dev("192.168.7.20", "02:00:00:00:00:30"),
                                     dev("192.168.7.121", "02:00:00:00:00:21", "laptop")}));
  EXPECT_TRUE(collectOpenWrtLANDevices("", "", testScope(), kNow).empty());
}

}  // namespace
}  // namespace korb
