// Network sharing: its settings and status, and the channel of each
// self-hosted server.
#include "api/json_response.h"
#include "api/request_body.h"
#include "api/routes.h"
#include "base/json_fields.h"
#include "base/strings.h"
#include "network_sharing/network_sharing_service.h"

namespace korb {

namespace {

// Settings are a few short values; anything longer is refused as unreadable.
constexpr size_t kSharingBodyLimit = 8192;

std::optional<nlohmann::json> smallBody(const WebRequest& req) {
  if (req.body.size() > kSharingBodyLimit) return std::nullopt;
  auto body = decodeRequestObject(req.body);
  if (!body) return std::nullopt;
  return std::move(*body);
}

void notReady(WebResponse& res) { jsonError(res, 503, "网络共享服务尚未就绪"); }

void handleSharing(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  NetworkSharing* sharing = d.sharing;
  if (!sharing) return notReady(res);
  if (req.method == "GET") return jsonResponse(res, 200, sharing->statusJSON());
  if (req.method != "PUT") {
    res.status = 405;
    return;
  }
  auto body = smallBody(req);
  bool enabled = false, allowLan = false;
  std::string lan;
  if (!body || !jsonf::read(*body, "enabled", enabled, "enabled") ||
      !jsonf::read(*body, "allow_lan", allowLan, "allow_lan") ||
      !jsonf::read(*body, "lan_networks", lan, "lan_networks")) {
    return jsonError(res, 400, "共享设置格式错误");
  }
  // Typed into a text box, the list may run over lines; anything else that
  // is no text has no place in a list of networks, whether sharing the LAN
  // is on now or only later.
  if (!isCleanOutsideText(lan, OutsideText::Lines)) {
    return jsonError(res, 409, "局域网网段必须是私有 CIDR，例如 192.168.8.0/24");
  }
  if (auto st = sharing->update(enabled, allowLan, lan); !st) return jsonError(res, 409, st.error().message());
  jsonResponse(res, 200, sharing->statusJSON());
}

void handleSharingNode(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  if (!d.sharing) return notReady(res);
  auto body = smallBody(req);
  int32_t id = 0;
  bool enabled = false;
  if (!body || !jsonf::read(*body, "id", id, "id") || !jsonf::read(*body, "enabled", enabled, "enabled") || id < 1) {
    return jsonError(res, 400, "参数错误");
  }
  const SelfHostedAnswer a = d.selfHosted.setSharingChannel(id, enabled, req.gone);
  jsonResponse(res, a.status, a.body);
}

}  // namespace

void addNetworkSharingRoutes(RouteTable& t, const RouteDeps& d) {
  // Switching sharing on checks the exit first; a channel talks to its server.
  t.add("/api/network-sharing", anyMethod(), withDeps(d, handleSharing), longWorkFor({"PUT"}));
  t.add("/api/network-sharing/node", bare405("PUT"), withDeps(d, handleSharingNode), longWork());
}

}  // namespace korb
