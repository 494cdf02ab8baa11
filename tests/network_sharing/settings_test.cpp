// The sharing settings file and what a start makes of it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "network_sharing/sharing_identity.h"
#include "network_sharing/sharing_state.h"
#include "support/captured_log.h"
#include "support/test_support.h"

namespace korb {
namespace {

constexpr const char* kMAC = "aa:bb:cc:dd:ee:ff";
constexpr const char* kID = "34c1c475-7005-5d98-98ff-582fc559a655";  // of kMAC

// Paths of a pretend router below a temporary directory. The members build on one another, so dir
// must stay ahead of data, and data ahead of settingsPath. The data directory does not exist until
// writeSettings or a save creates it.
struct Router {
  testing::TempDir dir;
  std::string data = dir.file("etc/tandu-proxy");
  std::string settingsPath = data + "/network-sharing.json";
  // The machine-id path names a file that is never created, so the device ID here rests on the MAC
  // alone.
  SharingStartInputs inputs(std::string mac = kMAC) const {
    return {.routerName = "客厅路由", .mac = std::move(mac), .machineIdPath = dir.file("machine-id"), .dataDir = data};
  }
  void writeSettings(const std::string& text) const {
    // A failed ASSERT returns from this helper only; the calling test is marked failed but runs
    // on.
    ASSERT_TRUE(makeDirs(data, 0700));
    ASSERT_TRUE(writeFile(settingsPath, text, 0600));
  }
};

// Compares the file byte for byte: two-space indent, fixed key order, servers in the order given
// and no newline at the end. Saving also creates the missing data directory, private to its owner.
TEST(SharingSettings, FileFormat) {
  Router r;
  NetworkSharingSettings s{
      .deviceId = kID, .enabled = true, .allowLan = true, .lanNetworks = "192.168.1.0/24", .servers = {3, 1}};
  ASSERT_TRUE(saveSharingSettings(r.settingsPath, s));
  EXPECT_EQ(*readFile(r.settingsPath),
            std::string("{\n  \"device_id\": \"") + kID +
                "\",\n  \"enabled\": true,\n  \"allow_lan\": true,\n"
                "  \"lan_networks\": \"192.168.1.0/24\",\n  \"servers\": [\n    3,\n    1\n  ]\n}");
  struct stat st {};
  ASSERT_EQ(::stat(r.settingsPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(r.data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*decodeSharingSettings(*readFile(r.settingsPath)), s);
  // With no servers the list is written as [], not null, though null is accepted when reading.
  EXPECT_EQ(encodeSharingSettings({}),
            "{\n  \"device_id\": \"\",\n  \"enabled\": false,\n  \"allow_lan\": false,\n  \"lan_networks\": \"\",\n"
            "  \"servers\": []\n}");
  // A value of the wrong type fails the whole decode instead of falling back to a default. Unknown
  // keys are ignored.
  EXPECT_FALSE(decodeSharingSettings(R"({"servers": ["3"]})"));
  EXPECT_FALSE(decodeSharingSettings(R"({"enabled": "yes"})"));
  EXPECT_FALSE(decodeSharingSettings("{"));
  EXPECT_TRUE(decodeSharingSettings(R"({"servers": null, "other": 1})"));
}

// The device_id in the file ties the settings to one router. load() works out its own ID from the
// inputs and takes the settings over only when the two match.
TEST(SharingSettings, AStartTakesOnlyItsOwnSettings) {
  Router r;
  r.writeSettings(std::string(R"({"device_id":")") + kID +
                  R"(","enabled":true,"allow_lan":false,"lan_networks":"","servers":[2,5]})");
  SharingState own = SharingState::load(r.inputs());
  EXPECT_EQ(own.deviceId(), kID);
  EXPECT_EQ(own.deviceName(), "客厅路由");
  EXPECT_TRUE(own.settings().enabled);
  EXPECT_EQ(own.settings().servers, (std::vector<int32_t>{2, 5}));
  EXPECT_EQ(own.lastError(), "");

  // Another MAC is another router: the file is not its to act on, and no
  // error is shown for it.
  SharingState other = SharingState::load(r.inputs("11:22:33:44:55:66"));
  EXPECT_NE(other.deviceId(), kID);
  EXPECT_FALSE(other.settings().enabled);
  EXPECT_TRUE(other.settings().servers.empty());
  EXPECT_EQ(other.lastError(), "");
}

// Each start below meets a different obstacle, and in each load() still returns a usable state
// with a device ID. What changes is whether sharing is on and which error is shown.
TEST(SharingSettings, ProblemsAtStartLeaveSharingOff) {
  Router r;
  r.writeSettings("{not json");
  testing::CapturedLog log;
  SharingState broken = SharingState::load(r.inputs());
  EXPECT_TRUE(log.contains("[网络共享] ⚠ 共享设置无法解析，已另存为 " + r.settingsPath + ".bad"));
  EXPECT_FALSE(broken.settings().enabled);
  EXPECT_EQ(broken.deviceId(), kID);
  EXPECT_EQ(broken.lastError(), "共享设置读取失败，已停止共享");
  // What could not be read is kept aside before anything writes over it.
  EXPECT_EQ(*readFile(r.settingsPath + ".bad"), "{not json");

  // The device ID matches and the JSON is valid, so only the public LAN range is at fault. Sharing
  // is switched off, while allowLan keeps its stored value for the user to correct.
  r.writeSettings(std::string(R"({"device_id":")") + kID +
                  R"(","enabled":true,"allow_lan":true,"lan_networks":"8.8.8.0/24","servers":[1]})");
  SharingState badLan = SharingState::load(r.inputs());
  EXPECT_FALSE(badLan.settings().enabled);
  EXPECT_TRUE(badLan.settings().allowLan);
  EXPECT_EQ(badLan.lastError(), "仅允许明确的私有局域网网段");
  // Server 1 is listed but has no node record; with sharing off it is still reported, as "off".
  EXPECT_EQ(badLan.status().nodes.at(1).state, "off");

  // With no hardware identity the fallback ID must be stored; when it cannot
  // be, stored settings are not trusted either.
  ASSERT_TRUE(writeFile(r.dir.file("blocked"), "", 0600));
  SharingState unsaved =
      SharingState::load({.routerName = "r", .mac = "", .machineIdPath = "", .dataDir = r.dir.file("blocked/x")});
  EXPECT_EQ(unsaved.lastError(), "无法保存共享设备标识");
  EXPECT_FALSE(unsaved.deviceId().empty());

  // A data directory that does not exist is an ordinary first start, so no error is shown.
  SharingState missing =
      SharingState::load({.routerName = "", .mac = kMAC, .machineIdPath = "", .dataDir = r.dir.file("none")});
  EXPECT_EQ(missing.lastError(), "");
  EXPECT_FALSE(missing.deviceName().empty());  // the host name stands in
}

TEST(SharingSettings, StatusAndUse) {
  Router r;
  SharingState st = SharingState::load(r.inputs());
  // The order is deliberately not numeric. "servers" keeps it in the JSON, while the node keys are
  // strings sorted by byte, which puts "10" before "4" and "9".
  st.settings().servers = {4, 10, 9};
  NetworkSharingStatus off = st.status();
  EXPECT_EQ(off.nodes.size(), 3u);
  // The true here comes from the server being listed; it does not mean that sharing is on.
  EXPECT_EQ(off.nodes.at(4), (SharingNodeState{true, "off", ""}));

  st.settings().enabled = true;
  // The stored flag is false, yet the status reports true, because status() sets it from the
  // server list and takes only state and error from the record.
  st.nodes()[4] = {false, "online", ""};
  st.nodes()[9] = {false, "offline", "通道离线 · 自动重试"};
  st.nodes()[77] = {true, "online", ""};  // not listed: not reported
  st.setInterface("eth1");
  NetworkSharingStatus on = st.status();
  EXPECT_EQ(on.nodes.at(4), (SharingNodeState{true, "online", ""}));
  // Server 10 is listed but has no record yet, which shows as connecting once sharing is enabled.
  EXPECT_EQ(on.nodes.at(10).state, "connecting");
  EXPECT_EQ(on.nodes.count(77), 0u);
  // The "error" key is left out when the error is empty, so only node 9 carries one.
  EXPECT_EQ(networkSharingStatusJSON(on).dump(),
            std::string(R"({"device_id":")") + kID +
                R"(","enabled":true,"allow_lan":false,"lan_networks":"","servers":[4,10,9],"device_name":"客厅路由",)"
                R"("interface":"eth1","nodes":{"10":{"enabled":true,"state":"connecting"},"4":{"enabled":true,)"
                R"("state":"online"},"9":{"enabled":true,"state":"offline","error":"通道离线 · 自动重试"}}})");

  // A server is usable only when its node is online, the caller names this router's device ID and
  // the last argument is true. The calls below break one condition at a time.
  EXPECT_TRUE(st.canUse(4, kID, true));
  EXPECT_FALSE(st.canUse(4, kID, false));  // its worker has died since
  EXPECT_FALSE(st.canUse(4, "another-router", true));
  EXPECT_FALSE(st.canUse(9, kID, true));
  // Closing overrides everything else: the call that succeeded above now fails.
  st.markClosed();
  EXPECT_FALSE(st.canUse(4, kID, true));

  // Saving still works after markClosed and writes the server list in its original order.
  ASSERT_TRUE(st.save());
  EXPECT_EQ(decodeSharingSettings(*readFile(r.settingsPath))->servers, (std::vector<int32_t>{4, 10, 9}));
}

}  // namespace
}  // namespace korb
