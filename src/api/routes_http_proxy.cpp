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
#include "base/strf.h"
#include "core/app/app.h"
#include "core/store/store.h"
#include "core/system/logger.h"
#include "core/system/own_addresses.h"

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

// Whether the running engine serves the LAN proxy otherwise than set (it
// fell back on the file of an earlier start): what it serves, as
// lanProxyListenText gives it, into running.
bool lanProxyNotAsSet(const App& app, const HttpProxy& wanted, std::string& running) {
  std::shared_ptr<Kernel> k = app.kernel();
  auto* reporter = kernelAbility<RunningFileReporter>(k);
  if (!reporter || !k->IsRunning()) return false;
  running = lanProxyListenText(reporter->RunningHTTPProxy());
  return running != lanProxyListenText(wanted);
}

// The stored setting; beside it, only while the running engine serves the
// LAN proxy otherwise (after a fall back on an earlier file), where that
// one listens ("" for nowhere).
void handleHttpProxyStatus(const RouteDeps& d, const WebRequest&, WebResponse& res) {
  const HttpProxy stored = d.app.store().GetHttpProxy();
  nlohmann::ordered_json j = stored;
  if (std::string running; lanProxyNotAsSet(d.app, stored, running)) j["engine_listen"] = running;
  jsonResponse(res, 200, j);
}

// An apply that ended with the engine on an earlier file is no switch done:
// 500 with what listens, and the notice of the fall back.
bool answeredNotAsSet(const RouteDeps& d, const HttpProxy& wanted, const std::string& notice, WebResponse& res) {
  std::string running;
  if (!lanProxyNotAsSet(d.app, wanted, running)) return false;
  const std::string why = running.empty() ? "内网代理未开启" : strf("内网代理仍在 %s 监听", running);
  KLOG("[HTTP代理] ⚠ %s: %s", why, notice);
  nlohmann::json answer = {{"error", "重载失败: " + why + (notice.empty() ? "" : "；" + notice)}};
  if (!notice.empty()) answer["notice"] = notice;
  jsonResponse(res, 500, answer);
  return true;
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
  if (!turn.taken()) return answerFailedApply(res, d.app.noTurn(turn), "重载失败: ");
  // Open to other hosts only behind the kernel's guard: without it the
  // setting is not kept as on.
  if (lanProxyOpenToOthers(*setting)) {
    if (Status guarded = d.app.proxy().EnsureLanGuard(); !guarded) {
      KLOG("[HTTP代理] ⚠ %s: %v", App::kLanProxyUnguarded, guarded.error());
      jsonError(res, 500, strf("%s (%s)", App::kLanProxyUnguarded, guarded.error().message()));
      return;
    }
  }
  Status saved = d.app.store().update([&](StoreEdit& e) -> Status {
    e.SetHttpProxy(*setting);
    return {};
  });
  if (!saved) return answerFailedUpdate(res, saved.error(), 500);
  std::string notice;
  if (auto applied = d.app.applyConfig(turn, &notice); !applied) {
    return answerFailedApply(res, applied.error(), "重载失败: ");
  }
  if (answeredNotAsSet(d, *setting, notice, res)) return;
  KLOG("[HTTP代理] 已开启: %s:%d", setting->listenAddr, setting->port);
  answerApplied(res, {{"message", "内网代理已开启"}}, std::move(notice));
}

void handleHttpProxyStop(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  // While the LAN proxy is on (set so, or served by the running engine), a
  // start in progress would open what the owner is closing: the stop takes
  // the next turn and cancels that start. Off already, it cancels nothing
  // and re-applies in its turn.
  std::string running;
  const bool on = d.app.store().GetHttpProxy().enabled || lanProxyNotAsSet(d.app, HttpProxy{}, running);
  const RequestStop stop(d.stop, req);
  App::ReloadingFlag turn(d.app, on ? App::ReloadingFlag::Use::OwnerFirst : App::ReloadingFlag::Use::Owner,
                          &stop.signal(), req.arrivedAt);
  if (!turn.taken()) return answerFailedApply(res, d.app.noTurn(turn), "重载失败: ");
  HttpProxy off;
  Status saved = d.app.store().update([&off](StoreEdit& e) -> Status {
    off = e.data().httpProxy;
    off.enabled = false;
    e.SetHttpProxy(off);
    return {};
  });
  if (!saved) return answerFailedUpdate(res, saved.error(), 500);
  std::string notice;
  if (auto applied = d.app.applyConfig(turn, &notice); !applied) {
    return answerFailedApply(res, applied.error(), "重载失败: ");
  }
  if (answeredNotAsSet(d, off, notice, res)) return;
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
