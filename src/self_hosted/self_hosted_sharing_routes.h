// Routes of the self-hosted links bound to a sharing exit: the traffic of
// such a link's users leaves the server through the reverse tunnel of the
// router it names instead of the server's own network, and goes nowhere
// while the link is switched off.
#pragma once

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/store/records.h"

namespace korb {

// Rewrites config in place so its link routes (rules tagged
// "korb-sharing-link-" and a link's uuid) match the server's links: one
// route per link with an egress device, first among the rules, to that
// device's tunnel ("korb-sharing-block" while the link is disabled); a VLESS
// link is told apart by its account's e-mail, which is set to "korb-" and
// its uuid, any other link by its own inbound. Every other rule keeps its
// place, and so does the block route the server-side configuration writes
// for a disabled link without an egress device (it keeps that link out of
// service). With no route to write and none to drop the document is not
// touched. Fails with "无效的共享设备标识", "共享链接监听不存在或不唯一",
// "共享链接账号不存在", "此协议的共享链接必须使用独立端口" or
// "共享监听缺少标识"; account e-mails may then be changed already, and the
// caller drops the document.
Status synchronizeSelfHostedSharingRoutes(nlohmann::json& config, const SelfHostedServer& server);

}  // namespace korb
