// The LAN HTTP proxy: an extra HTTP listener the active engine opens for
// devices set up with an explicit proxy. Its one setting lives in data.json;
// starting and stopping wait for their turn at the apply, save it and
// re-apply at once, so that no other apply comes between the setting and
// the engine.
#include "api/handler_support.h"
#include "api/json_response.h"
#include "api/lan_proxy_ports.h"
#include "api/request_body.h"
#include "api/routes.h"
#include "base/json_fields.h"
#include "core/app/app.h"
#include "core/store/store.h"

namespace korb {

namespace {

Result<HttpProxy> decodeStartRequest(std::string_view body) {
  auto obj = decodeRequestObject(body);
  if (!obj) return fail(obj.error());
  HttpProxy p;
  for (auto s :
       {jsonf::read(*obj, "listen_addr", p.listenAddr, "listen_addr"), jsonf::read(*obj, "port", p.port, "port"),
        jsonf::read(*obj, "outbound_tag", p.outboundTag, "outbound_tag"),
        jsonf::read(*obj, "node_group_id", p.nodeGroupId, "node_group_id"),
        jsonf::read(*obj, "policy_id", p.policyId, "policy_id")}) {
    if (!s) return fail(s.error());
  }
  return p;
}

void handleHttpProxyStatus(const RouteDeps& d, const WebRequest&, WebResponse& res) {
  nlohmann::ordered_json j = d.app.store().GetHttpProxy();
  jsonResponse(res, 200, j);
}

void handleHttpProxyStart(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  auto setting = decodeStartRequest(req.body);
  if (!setting) {
    jsonError(res, 400, "参数错误");
    return;
  }
  if (setting->port == 0) setting->port = kDefaultLanProxyPort;
  if (setting->listenAddr.empty()) setting->listenAddr = "0.0.0.0";
  if (auto ok = checkLanProxyListener(d.app.engines(), *d.app.cfg().get(), setting->listenAddr, setting->port); !ok) {
    jsonError(res, 400, ok.error().message());
    return;
  }
  setting->enabled = true;
  const RequestStop stop(d.stop, req);
  App::ReloadingFlag turn(d.app, App::ReloadingFlag::Use::Owner, &stop.signal(), req.arrivedAt);
  if (!turn.taken()) return answerFailedApply(res, d.app.noTurn(), "重载失败: ");
  Status saved = d.app.store().update([&](StoreEdit& e) -> Status {
    e.SetHttpProxy(*setting);
    return {};
  });
  if (!saved) return answerFailedUpdate(res, saved.error(), 500);
  std::string notice;
  if (auto applied = d.app.applyConfig(turn, &notice); !applied) {
    return answerFailedApply(res, applied.error(), "重载失败: ");
  }
  KLOG("[HTTP代理] 已开启: %s:%d", setting->listenAddr, setting->port);
  answerApplied(res, {{"message", "内网代理已开启"}}, std::move(notice));
}

void handleHttpProxyStop(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  const RequestStop stop(d.stop, req);
  App::ReloadingFlag turn(d.app, App::ReloadingFlag::Use::Owner, &stop.signal(), req.arrivedAt);
  if (!turn.taken()) return answerFailedApply(res, d.app.noTurn(), "重载失败: ");
  Status saved = d.app.store().update([](StoreEdit& e) -> Status {
    HttpProxy setting = e.data().httpProxy;
    setting.enabled = false;
    e.SetHttpProxy(setting);
    return {};
  });
  if (!saved) return answerFailedUpdate(res, saved.error(), 500);
  std::string notice;
  if (auto applied = d.app.applyConfig(turn, &notice); !applied) {
    return answerFailedApply(res, applied.error(), "重载失败: ");
  }
  KLOG("[HTTP代理] 已关闭");
  answerApplied(res, {{"message", "内网代理已关闭"}}, std::move(notice));
}

}  // namespace

void addHttpProxyRoutes(RouteTable& t, const RouteDeps& d) {
  t.add("/api/http-proxy/status", anyMethod(), withDeps(d, handleHttpProxyStatus));
  // Both apply, as the owner's changes.
  t.add("/api/http-proxy/start", bare405("POST"), withDeps(d, handleHttpProxyStart),
        ownerChange(d.app.ownerApplyWait()));
  t.add("/api/http-proxy/stop", bare405("POST"), withDeps(d, handleHttpProxyStop), ownerChange(d.app.ownerApplyWait()));
}

}  // namespace korb
