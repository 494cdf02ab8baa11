// The network-sharing routes over HTTP where no server is contacted: the
// answers without a manager, the body limit, the refusals of the settings
// and of a channel, and the limit of 32 channels.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api_rig.h"
#include "network_sharing/network_sharing.h"
#include "network_sharing/sharing_identity.h"
#include "network_sharing/sharing_settings.h"
#include "support/store_edits.h"

namespace korb {
namespace {

using testing::APIRig;

// Sends requests to the sharing routes of a running test server and compares the status and the
// error text in the JSON answers. SharingRig writes a settings file if one is wanted, then makes
// the manager, then starts the server, so the manager can find the file. A body that is not JSON
// is parsed to a discarded value instead of throwing. The result is dereferenced unchecked, so
// each test asserts that a reply came before reading it.
nlohmann::json answer(const httplib::Result& r) { return nlohmann::json::parse(r->body, nullptr, false); }

TEST(NetworkSharingRoutes, WithoutAManager) {
  APIRig rig;
  rig.start();
  for (const char* method : {"GET", "PUT", "POST"}) {
    auto r = rig.luci(method, "/api/network-sharing", "{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503) << method;
    EXPECT_EQ(answer(r)["error"], "网络共享服务尚未就绪");
  }
  // The method is checked before the manager: a GET on the node route gives 405 here, not 503.
  EXPECT_EQ(rig.luci("GET", "/api/network-sharing/node")->status, 405);
}

// A server with a manager behind it. By default no settings file is written, so the manager starts
// with sharing off and no servers.
struct SharingRig {
  APIRig rig;
  std::shared_ptr<NetworkSharingManager> sharing;

  // Settings as a file left them: sharing on with the given servers.
  explicit SharingRig(std::vector<int32_t> servers = {}, bool enabled = false) {
    // Must be the same MAC as in the text hashed below, because the device ID in the file is
    // derived from it.
    rig.box.sysInfo.mac = "02:00:00:00:00:07";
    if (enabled || !servers.empty()) {
      // A version 5 UUID depends only on its input, so this gives the same ID on each run.
      const std::string id = sharingUUIDv5("korb-router-device:02:00:00:00:00:07");
      (void)saveSharingSettings(rig.box.root.at("/etc/tandu-proxy/network-sharing.json"),
                                {.deviceId = id, .enabled = enabled, .servers = servers});
    }
    sharing =
        std::make_shared<NetworkSharingManager>(NetworkSharingOptions{rig.box.env(), rig.box.sysInfo, rig.box.store});
    rig.box.sharing = sharing;
    rig.startWith(sharing);
  }
};

TEST(NetworkSharingRoutes, SettingsAndChannelRefusals) {
  SharingRig s;
  auto status = s.rig.luci("GET", "/api/network-sharing");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(answer(status)["enabled"], false);
  EXPECT_EQ(answer(status)["servers"], nlohmann::json::array());

  // In the NUL row the escape becomes a real NUL only once the JSON is parsed. The text before it
  // is a valid private range, so a reader that stopped at the NUL would wrongly accept it.
  struct Case {
    const char* what;
    const char* method;
    const char* path;
    // The long body is valid JSON with 8200 spaces in it, more than the 8192 bytes of 8 KiB, so
    // its size is what gets it refused.
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"a body over 8 KiB", "PUT", "/api/network-sharing",
       R"({"enabled": false, "lan_networks": ")" + std::string(8200, ' ') + R"("})", 400, "共享设置格式错误"},
      {"not JSON", "PUT", "/api/network-sharing", "{", 400, "共享设置格式错误"},
      {"a LAN range that is not private", "PUT", "/api/network-sharing",
       R"({"enabled": true, "allow_lan": true, "lan_networks": "8.8.8.0/24"})", 409, "仅允许明确的私有局域网网段"},
      {"a NUL among the LAN ranges, while the LAN is not shared", "PUT", "/api/network-sharing",
       R"({"enabled": false, "lan_networks": "192.168.8.0/24\u0000x"})", 409,
       "局域网网段必须是私有 CIDR，例如 192.168.8.0/24"},
      {"no korb-share", "PUT", "/api/network-sharing", R"({"enabled": true})", 409,
       "缺少 Xray 26.3.27 共享组件，请安装包含共享组件的完整 Korb 包"},
      {"server 0", "PUT", "/api/network-sharing/node", R"({"id": 0, "enabled": true})", 400, "参数错误"},
      {"opening while off", "PUT", "/api/network-sharing/node", R"({"id": 3, "enabled": true})", 409,
       "请先开启共享本机网络"},
  };
  // All rows share one rig, so each refused change must leave sharing off. The last row depends on
  // that: it expects to be told to turn sharing on first.
  for (const auto& c : cases) {
    auto r = s.rig.luci(c.method, c.path, c.body);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(answer(r)["error"], c.error) << c.what;
  }
  // Closing works while sharing is off.
  auto closed = s.rig.luci("PUT", "/api/network-sharing/node", R"({"id": 3})");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, 200);
  // The request named no enabled value, and leaving it out counts as false.
  EXPECT_FALSE(answer(closed)["enabled"]);
}

TEST(NetworkSharingRoutes, AtMost32Channels) {
  std::vector<int32_t> listed;
  // IDs 1 to 32 fill the limit exactly.
  for (int32_t i = 1; i <= 32; ++i) listed.push_back(i);
  SharingRig s(listed, true);
  // No server 33 is stored either, so the 409 shows that the limit is checked before the server is
  // looked up.
  auto r = s.rig.luci("PUT", "/api/network-sharing/node", R"({"id": 33, "enabled": true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(answer(r)["error"], "最多连接 32 个共享节点");
  // One of the 32 may be opened again (here it is not a stored server).
  r = s.rig.luci("PUT", "/api/network-sharing/node", R"({"id": 5, "enabled": true})");
  ASSERT_TRUE(r);
  // ID 5 is already listed, so it passes the limit and fails only at the lookup.
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(answer(r)["error"], "服务器不存在");
}

// A server being deployed answers with the one busy text every
// self-hosted route gives.
TEST(NetworkSharingRoutes, ChannelOfAServerBeingDeployed) {
  SelfHostedServer server;
  server.name = "vps";
  server.host = "192.0.2.9";
  server.status = "deploying";
  // Sharing is on, since otherwise the channel would be refused for that reason first.
  SharingRig s({}, true);
  // The server is added after the rig has started, so the route has to see the store as it is at
  // the time of the request.
  const int32_t id = testing::edit(*s.rig.box.store, &StoreEdit::AddSelfHostedServer, server);
  auto r = s.rig.luci("PUT", "/api/network-sharing/node", R"({"id": )" + std::to_string(id) + R"(, "enabled": true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(answer(r)["error"], "服务器正在部署中");
}

}  // namespace
}  // namespace korb
