// Device-group members follow their devices to new addresses: matched by
// MAC, written back without undoing other edits, saved once and logged.
#include "tproxy/member_ips.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "core/store/store.h"
#include "support/captured_log.h"
#include "support/store_edits.h"
#include "support/test_support.h"
#include "support/ubus_standin.h"

namespace korb {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Counts the saves of data.json in a directory: each one is an atomic rename
// onto the file.
class SaveCounter {
 public:
  // The descriptor is non-blocking so that reading an empty queue returns at once instead of
  // hanging the test. IN_MOVED_TO reports a name at the end of a rename, so writing a temporary
  // file beforehand adds no event.
  explicit SaveCounter(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO);
  }
  ~SaveCounter() { ::close(fd_); }
  // Drains the events queued since the last call and adds them to a running total. A second call
  // with no save in between returns the same number, not zero.
  int saves() {
    // The kernel fills the buffer with inotify_event records, so it must have that type's
    // alignment for the cast below.
    alignas(inotify_event) char buf[4096];
    // One read may return several events, and the queue may need several reads. The loop ends when
    // read gives -1 because nothing is pending.
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        // An event without a name has len 0, and its name field must not be read then. Renames
        // onto other files in the directory are not counted.
        if (e->len && std::string(e->name) == "data.json") ++count_;
        // Records differ in length: a fixed header, then len bytes of padded name. Stepping by the
        // header alone would land inside a name.
        p += sizeof(inotify_event) + e->len;
      }
    }
    return count_;
  }
  // Counts from now on.
  void restart() {
    // Events already queued have to be read before the reset, or the next saves() would still
    // count them.
    saves();
    count_ = 0;
  }

 private:
  int fd_;
  int count_ = 0;
};

struct Fixture {
  // The order of the members matters: the store and the counter both take their path from dir, and
  // the watch starts after the store is opened. Destruction runs backwards, so the store goes
  // before its directory.
  testing::TempDir dir;
  std::unique_ptr<Store> store = NewStore(dir.file("data.json"));
  SaveCounter saves{dir.path()};
  testing::CapturedLog log;

  // Stores a group named "g" and returns the id under which members() finds it again. The save
  // made by adding it is dropped from the count.
  int32_t addGroup(std::vector<DeviceGroupMember> members, bool enabled = true) {
    DeviceGroup g;
    g.name = "g";
    g.enabled = enabled;
    g.members = std::move(members);
    const int32_t id = testing::edit(*store, &StoreEdit::AddGroup, g);
    // The tests count the refresh's saves.
    saves.restart();
    return id;
  }
  // Reads the group afresh from the store, so a test sees what the refresh wrote. An unknown id
  // gives an empty list, which fails a comparison instead of crashing.
  std::vector<DeviceGroupMember> members(int32_t id) const {
    for (const auto& g : store->GetGroups()) {
      if (g.id == id) return g.members;
    }
    return {};
  }
  // The refresh's messages without the log line's prefix.
  std::vector<std::string> moves() const {
    std::vector<std::string> out;
    for (auto line : log.matching("[IP刷新]")) {
      line.erase(0, line.find("[IP刷新]"));
      while (!line.empty() && line.back() == '\n') line.pop_back();
      out.push_back(line);
    }
    return out;
  }
};

// The keys are in lower case with colons. Device 01 is now at .50 and device 03 at .12, so a
// member of device 01 stored at .10 has moved, while one of device 03 stored at .12 is up to date.
const MACToIP kLAN = {{"aa:bb:cc:00:00:01", "192.168.1.50"}, {"aa:bb:cc:00:00:03", "192.168.1.12"}};

// The four members end differently: an upper-case MAC still matches the lower-case key, a member
// without a MAC is passed over, one at its current address stays, and a MAC written with dashes is
// not matched although its digits are those of device 03.
TEST(MemberIPRefresh, AMovedDeviceTakesItsMemberAlong) {
  Fixture f;
  int32_t id = f.addGroup({{"192.168.1.10", "AA:BB:CC:00:00:01", "tablet"},
                           {"192.168.1.11", "", "tv"},
                           {"192.168.1.12", "aa:bb:cc:00:00:03", "phone"},
                           {"192.168.1.13", "aa-bb-cc-00-00-03", "typed by hand"}});
  EXPECT_TRUE(refreshGroupMemberIPs(*f.store, kLAN));
  // Only the address is replaced. The MAC keeps the spelling the user stored, and the log line
  // below shows that spelling too.
  EXPECT_THAT(f.members(id), ElementsAre(DeviceGroupMember{"192.168.1.50", "AA:BB:CC:00:00:01", "tablet"},
                                         DeviceGroupMember{"192.168.1.11", "", "tv"},
                                         DeviceGroupMember{"192.168.1.12", "aa:bb:cc:00:00:03", "phone"},
                                         DeviceGroupMember{"192.168.1.13", "aa-bb-cc-00-00-03", "typed by hand"}));
  EXPECT_THAT(f.moves(), ElementsAre("[IP刷新] tablet (AA:BB:CC:00:00:01): 192.168.1.10 → 192.168.1.50"));
  EXPECT_EQ(f.saves.saves(), 1);
}

// A device missing from the discovered map is no reason to clear or change its member's address.
// The result is false, and the log and the file stay untouched.
TEST(MemberIPRefresh, NothingMovedNothingSaved) {
  struct Case {
    const char* name;
    MACToIP lan;
  } cases[] = {
      {"devices where they were", kLAN},
      {"devices offline", {{"aa:bb:cc:00:00:77", "192.168.1.77"}}},
      {"nothing discovered", {}},
  };
  // A fresh fixture per case keeps the saves and log lines of one case out of the next.
  for (const auto& c : cases) {
    Fixture f;
    int32_t id = f.addGroup({{"192.168.1.50", "aa:bb:cc:00:00:01", "tablet"}, {"192.168.1.99", "", "tv"}});
    auto before = f.members(id);
    EXPECT_FALSE(refreshGroupMemberIPs(*f.store, c.lan)) << c.name;
    EXPECT_EQ(f.members(id), before) << c.name;
    EXPECT_THAT(f.moves(), IsEmpty()) << c.name;
    // Zero is stricter than equal members: writing the same data again would also be counted here.
    EXPECT_EQ(f.saves.saves(), 0) << c.name;
  }
}

// Four members in two groups move, yet the file is written once, so the changes have to be
// gathered before saving. The second group is disabled and is refreshed all the same.
TEST(MemberIPRefresh, EveryOccurrenceMovesWithOneSave) {
  Fixture f;
  // The phone has a MAC but no address yet. The refresh fills it in, and its log line has nothing
  // before the arrow.
  int32_t a = f.addGroup({{"192.168.1.10", "aa:bb:cc:00:00:01", "tablet"}, {"", "aa:bb:cc:00:00:03", "phone"}});
  int32_t b = f.addGroup({{"192.168.1.10", "aa:bb:cc:00:00:01", "tablet"}, {"192.168.1.10", "aa:bb:cc:00:00:01", "t2"}},
                         /*enabled=*/false);
  EXPECT_TRUE(refreshGroupMemberIPs(*f.store, kLAN));
  EXPECT_THAT(f.members(a), ElementsAre(DeviceGroupMember{"192.168.1.50", "aa:bb:cc:00:00:01", "tablet"},
                                        DeviceGroupMember{"192.168.1.12", "aa:bb:cc:00:00:03", "phone"}));
  EXPECT_THAT(f.members(b), ElementsAre(DeviceGroupMember{"192.168.1.50", "aa:bb:cc:00:00:01", "tablet"},
                                        DeviceGroupMember{"192.168.1.50", "aa:bb:cc:00:00:01", "t2"}));
  // There is one line per member, not per device: device 01 appears three times. The lines follow
  // the order of the groups and of the members in them.
  EXPECT_THAT(f.moves(), ElementsAre("[IP刷新] tablet (aa:bb:cc:00:00:01): 192.168.1.10 → 192.168.1.50",
                                     "[IP刷新] phone (aa:bb:cc:00:00:03):  → 192.168.1.12",
                                     "[IP刷新] tablet (aa:bb:cc:00:00:01): 192.168.1.10 → 192.168.1.50",
                                     "[IP刷新] t2 (aa:bb:cc:00:00:01): 192.168.1.10 → 192.168.1.50"));
  EXPECT_EQ(f.saves.saves(), 1);
}

TEST(MemberIPRefresh, WriteBackLeavesEditedMembersAlone) {
  DeviceGroup stored;
  stored.members = {{"192.168.1.10", "AA:BB:CC:00:00:01", "tablet"},    // as read: moves
                    {"192.168.1.30", "AA:BB:CC:00:00:01", "re-typed"},  // edited since: keeps its address
                    {"192.168.1.10", "aa:bb:cc:00:00:01", "added"},     // other spelling: not the member read
                    {"192.168.1.10", "", "no mac"}};
  // A change holds the name, the MAC as read, the old address and the new one. Discovery ignores
  // the case of a MAC, but here its text and the old address must both still be the same, so of
  // the four members just the first goes from .10 to .50.
  applyMemberIPChanges(stored, {{"tablet", "AA:BB:CC:00:00:01", "192.168.1.10", "192.168.1.50"}});
  EXPECT_THAT(stored.members, ElementsAre(DeviceGroupMember{"192.168.1.50", "AA:BB:CC:00:00:01", "tablet"},
                                          DeviceGroupMember{"192.168.1.30", "AA:BB:CC:00:00:01", "re-typed"},
                                          DeviceGroupMember{"192.168.1.10", "aa:bb:cc:00:00:01", "added"},
                                          DeviceGroupMember{"192.168.1.10", "", "no mac"}));
}

TEST(MemberIPRefresh, AFailedSaveIsLoggedAndTheChangeKept) {
  testing::TempDir dir;
  testing::CapturedLog log;
  const std::string blocked = dir.file("not-a-dir");
  auto store = NewStore(blocked + "/data.json");
  DeviceGroup g;
  g.members = {{"192.168.1.10", "aa:bb:cc:00:00:01", "tablet"}};
  // The group is added while its path can still be used, so the failure checked below belongs to
  // the refresh.
  int32_t id = testing::edit(*store, &StoreEdit::AddGroup, g);
  // From here on the data file's directory is a regular file.
  testing::removeTree(blocked);
  // A regular file in the middle of a path makes opening anything below it fail, even for root,
  // whom permission bits would not stop.
  ASSERT_TRUE(writeFile(blocked, "", 0644));
  // True means that members changed in the store, not that the change reached the disk.
  EXPECT_TRUE(refreshGroupMemberIPs(*store, kLAN));
  EXPECT_EQ(store->GetGroups()[0].id, id);
  EXPECT_EQ(store->GetGroups()[0].members[0].ip, "192.168.1.50");
  auto failed = log.matching("[IP刷新] 保存失败: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0], ::testing::HasSubstr("not a directory"));
}

// The whole road: ubus (the stand-in) for the scope, the lease file and the
// ARP table under the sandbox root.
TEST(MemberIPRefresh, FromTheRoutersLeasesAndARPTable) {
  testing::TempRoot root;
  testing::UbusStandIn ubus;
  auto clock = std::make_shared<FakeClock>();
  // The lease times are built from the same fake clock that Env receives. The first lease then has
  // 3600 seconds left and the second ended 5 seconds ago, whenever the test runs.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch()).count();
  root.write("/tmp/dhcp.leases", std::to_string(now + 3600) + " 02:00:00:00:00:21 192.168.7.121 laptop 01:02:00\n" +
                                     std::to_string(now - 5) + " 02:00:00:00:00:22 192.168.7.122 gone *\n");
  root.write("/proc/net/arp",
             "IP address       HW type     Flags       HW address            Mask     Device\n"
             "192.168.7.20     0x1         0x2         02:00:00:00:00:20     *        br-lan\n"
             "10.9.0.5         0x1         0x2         02:00:00:00:00:05     *        guest0\n");
  Env env(nullptr, clock, root.path());
  // Device 21 comes from its running lease, devices 20 and 05 from the ARP table. Device 22 is
  // absent because its lease has expired.
  EXPECT_EQ(ResolveMAC2IP(env), (MACToIP{{"02:00:00:00:00:05", "10.9.0.5"},
                                         {"02:00:00:00:00:20", "192.168.7.20"},
                                         {"02:00:00:00:00:21", "192.168.7.121"}}));

  Fixture f;
  // The laptop moves from .21 to .121 by its lease and the nameless member from .9 to .20 by the
  // ARP table. The member "gone" keeps its address, since nothing current is known of its device.
  int32_t id = f.addGroup({{"192.168.7.21", "02:00:00:00:00:21", "laptop"},
                           {"192.168.7.122", "02:00:00:00:00:22", "gone"},
                           {"192.168.7.9", "02:00:00:00:00:20", ""}});
  EXPECT_TRUE(UpdateGroupMemberIPs(env, *f.store));
  EXPECT_THAT(f.members(id), ElementsAre(DeviceGroupMember{"192.168.7.121", "02:00:00:00:00:21", "laptop"},
                                         DeviceGroupMember{"192.168.7.122", "02:00:00:00:00:22", "gone"},
                                         DeviceGroupMember{"192.168.7.20", "02:00:00:00:00:20", ""}));
  EXPECT_EQ(f.saves.saves(), 1);
  EXPECT_FALSE(UpdateGroupMemberIPs(env, *f.store));  // a second look finds nothing new
}

}  // namespace
}  // namespace korb
