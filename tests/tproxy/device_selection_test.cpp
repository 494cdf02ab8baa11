// Which sources the firewall selects from the device groups.
#include "tproxy/device_selection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/captured_log.h"

namespace korb {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;

// Runs lists of device groups through parseGroups and compares the resulting selection with the
// expected one. One table covers which groups and members count; its cases build their input from
// a few shared members, some well-formed, some empty, some ill-formed. A second test leaves the
// selection aside and reads the captured log for the wording of rejected values.
DeviceGroup group(std::string name, std::vector<DeviceGroupMember> members, bool enabled = true, bool all = false) {
  DeviceGroup g;
  g.name = std::move(name);
  g.enabled = enabled;
  g.allDevices = all;
  g.members = std::move(members);
  return g;
}

TEST(ParseGroups, SelectionFromTheGroups) {
  struct Case {
    const char* name;
    std::vector<DeviceGroup> groups;
    bool allDevices;
    bool global;
    std::vector<GroupItem> items;
  };
  const DeviceGroupMember macAndIP{"192.168.1.20", "aa:bb:cc:dd:ee:01", "pc"};
  const DeviceGroupMember ipOnly{"192.168.1.30", "", "tv"};
  const DeviceGroupMember v6Only{"2001:db8::20", "", "phone"};
  // Empty values are not ill-formed ones. A group of such members yields no item, so the selection
  // stays global, while a group of badMAC and badIP yields an empty item and is not global.
  const DeviceGroupMember nothing{"", "", "ghost"};
  const DeviceGroupMember badMAC{"", "aa:bb:cc:dd:ee", "broken"};
  const DeviceGroupMember badIP{"1.2.3.4;nft flush ruleset", "", "evil"};
  // nft reads "/024" as octal (/20): the group would capture other devices.
  const DeviceGroupMember octalPrefix{"192.168.1.0/024", "", "octal"};
  Case cases[] = {
      {"no groups: global", {}, false, true, {}},
      {"members without values: global", {group("g", {nothing})}, false, true, {}},
      {"all devices wins over members",
       {group("g", {macAndIP}), group("all", {}, true, true)},
       true,
       true,
       {{{"aa:bb:cc:dd:ee:01"}, {"192.168.1.20"}}}},
      {"disabled all-devices group adds nothing", {group("all", {ipOnly}, false, true)}, false, true, {}},
      {"disabled group adds nothing",
       {group("off", {macAndIP}, false), group("on", {ipOnly})},
       false,
       false,
       {{{}, {"192.168.1.30"}}}},
      {"mixed members keep member order",
       {group("mixed", {macAndIP, ipOnly, v6Only})},
       false,
       false,
       {{{"aa:bb:cc:dd:ee:01"}, {"192.168.1.20", "192.168.1.30", "2001:db8::20"}}}},
      {"ill-formed values are left out, the group still selects",
       {group("g", {badMAC, ipOnly, badIP})},
       false,
       false,
       {{{}, {"192.168.1.30"}}}},
      // Every value ill-formed: the group selects nothing rather than every
      // source.
      {"only ill-formed values select nothing", {group("g", {badMAC, badIP})}, false, false, {{{}, {}}}},
      {"a prefix with a leading zero is ill-formed",
       {group("g", {octalPrefix, ipOnly})},
       false,
       false,
       {{{}, {"192.168.1.30"}}}},
      {"one item per group, in group order",
       {group("a", {ipOnly}), group("b", {macAndIP})},
       false,
       false,
       {{{}, {"192.168.1.30"}}, {{"aa:bb:cc:dd:ee:01"}, {"192.168.1.20"}}}},
  };
  for (const auto& c : cases) {
    testing::CapturedLog log;
    GroupSelection sel = parseGroups(c.groups);
    EXPECT_EQ(sel.allDevices, c.allDevices) << c.name;
    // Global holds without items and also with all devices, even where a member filled an item as
    // well.
    EXPECT_EQ(sel.global(), c.global) << c.name;
    // An item whose two lists are empty still counts, so {{{}, {}}} expects true here.
    EXPECT_EQ(sel.hasItems, !c.items.empty()) << c.name;
    EXPECT_EQ(sel.items, c.items) << c.name;
  }
}

TEST(ParseGroups, RejectedValuesAreLoggedQuoted) {
  testing::CapturedLog log;
  // The line break inside the address has to come out escaped, or one rejected value would spread
  // over two log lines. The MAC is reported before the address.
  parseGroups({group("书房", {{"1.2.3.4\nnft flush ruleset", "zz:bb:cc:dd:ee:ff", ""}})});
  EXPECT_THAT(
      log.messages(),
      ElementsAre(EndsWith(": [Proxy] 设备组「书房」的成员 MAC 无效，已忽略: \"zz:bb:cc:dd:ee:ff\"\n"),
                  EndsWith(": [Proxy] 设备组「书房」的成员 IP 无效，已忽略: \"1.2.3.4\\nnft flush ruleset\"\n")));
}

}  // namespace
}  // namespace korb
