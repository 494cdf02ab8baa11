// This router's share on a self-hosted server, written into the server's
// Xray configuration: the router's korb-share worker connects to a
// VLESS-REALITY entry inbound as a client that registers a reverse tunnel,
// a probe client and a loopback probe inbound carry the worker's end-to-end
// health check, and the management record lists the share so the worker
// finds its entry again.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/error.h"
#include "core/store/records.h"

namespace korb {

struct PreparedSelfHostedShare {
  nlohmann::json config;  // the edited copy; equal to the input when the share was intact
  SelfHostedNetworkShare share;
};

// Edits a copy of config (never config itself) for this router's share:
// an existing share of this device whose account is still there is
// returned unchanged; otherwise the first manageable VLESS-REALITY inbound
// (else a new one, "korb-share-entry-" and the device ID, on the first free
// port from 24443) gets the device and probe clients, a probe inbound takes
// the first free port from 42000, the three probe rules go in front of the
// routing rules, and the share joins the management record. Fails with
// "无效的共享设备标识", "远端共享账号已变化，请重新连接此设备",
// "无法创建共享入口", "共享入口配置不完整", or the key or build error.
Result<PreparedSelfHostedShare> prepareSelfHostedNetworkShare(const nlohmann::json& config,
                                                              const SelfHostedServer& server, std::string_view deviceId,
                                                              std::string_view deviceName, std::string_view shareUUID);

// Makes sure the outbounds hold "korb-sharing-block" (a blackhole), with a
// "direct" freedom outbound first when there were none (the first outbound
// is the default route). Writes nothing when the block is there.
void ensureSharingBlock(nlohmann::json& config);

}  // namespace korb
