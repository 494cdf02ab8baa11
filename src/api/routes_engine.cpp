// Driving the proxy as a whole: re-apply, stop, the engine list, switching
// engines (with an install on request) and upgrading the active engine.
// Every action is one call into the App or the active engine adapter.
#include "api/engine_upgrade.h"
#include "api/handler_support.h"
#include "api/json_response.h"
#include "api/request_body.h"
#include "api/routes.h"
#include "base/json_fields.h"
#include "core/app/app.h"
#include "core/engine/engine_registry.h"
#include "core/engine/engine_runtime.h"

namespace korb {

namespace {

// The re-apply after an upgrade waits this long, so the answer reaches the
// page before the engine restarts under it.
constexpr auto kReapplyDelay = std::chrono::milliseconds(500);

struct SwitchRequest {
  std::string engine;
  bool install = false;
};

Result<SwitchRequest> decodeSwitchRequest(std::string_view body) {
  auto obj = decodeRequestObject(body);
  if (!obj) return fail(obj.error());
  SwitchRequest r;
  if (auto s = jsonf::read(*obj, "engine", r.engine, "engine"); !s) return fail(s.error());
  if (auto s = jsonf::read(*obj, "install", r.install, "install"); !s) return fail(s.error());
  return r;
}

void handleReload(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  const RequestStop stop(d.stop, req);
  std::string notice;
  if (auto applied = d.app.applyConfigWhenFree(&stop.signal(), &notice, req.arrivedAt); !applied) {
    return answerFailedApply(res, applied.error(), "");
  }
  answerApplied(res, {{"message", "配置已重新加载"}}, std::move(notice));
}

void handleStop(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  if (!d.app.StopProxy(req.arrivedAt)) {
    jsonError(res, 500, "代理内核未能停止");
    return;
  }
  jsonResponse(res, 200, nlohmann::json{{"message", "代理已停止"}});
}

void handleEngineStatus(const RouteDeps& d, const WebRequest&, WebResponse& res) {
  jsonResponse(res, 200, d.app.GetEngineStatus());
}

void handleEngineSwitch(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  auto request = decodeSwitchRequest(req.body);
  if (!request) {
    jsonError(res, 400, "参数错误");
    return;
  }
  const EngineDescriptor* engine = lookupEngineDescriptor(request->engine);
  const std::string id = engine ? engine->id : "xray";
  const std::string name = engine ? engine->name : "Xray";

  const RequestStop stop(d.stop, req);
  std::string notice;
  if (auto switched = d.app.SwitchEngine(id, request->install, &stop.signal(), &notice, req.arrivedAt); !switched) {
    if (const auto* missing = switched.error().find<EngineMissingError>()) {
      jsonResponse(res, 409,
                   nlohmann::json{{"error", missing->text()},
                                  {"code", "engine_missing"},
                                  {"engine", missing->engine},
                                  {"name", missing->name}});
      return;
    }
    return answerFailedApply(res, switched.error(), "");
  }
  answerApplied(res, {{"message", name + " 已切换，正在应用配置..."}, {"engine", id}, {"name", name}},
                std::move(notice));
}

void handleEngineUpgrade(const RouteDeps& d, const WebRequest&, WebResponse& res) {
  // The adapter of this moment: a switch during the upgrade does not move
  // the upgrade to the other engine.
  std::shared_ptr<Kernel> kernel = d.app.kernel();
  const std::string name = d.app.cfg().get()->ActiveEngineName();
  if (!kernel || !kernel->SupportsUpgrade()) {
    jsonError(res, 400, name + " 当前不支持在线升级");
    return;
  }
  if (!d.engineUpgrades.tryTake()) {
    jsonError(res, 409, name + " 正在升级，请等待当前升级完成");
    return;
  }
  KLOG("[API] 手动触发内核升级: %s", name);
  if (!kernel->IsRunning()) {
    d.engineUpgrades.release();
    jsonError(res, 400, name + " 未运行，请先启动代理后再升级");
    return;
  }
  if (auto upgraded = kernel->Upgrade(&d.stop); !upgraded) {
    d.engineUpgrades.release();
    jsonError(res, 500, "升级失败: " + upgraded.error().message());
    return;
  }
  // The pipeline logs and records its own outcome, also the skip when
  // another apply is running at that moment.
  d.engineUpgrades.releaseAfter(kReapplyDelay, [&app = d.app] { (void)app.applyConfig(); });
  jsonResponse(res, 200, nlohmann::json{{"message", name + " 已升级，正在重载配置..."}});
}

}  // namespace

// An apply, a stop (which waits for the engine to stop), a switch (with
// its install) and an upgrade (a download) take seconds to minutes. The
// stop has a lane of its own: owner's changes waiting for their turn must
// not hold it back.
void addEngineRoutes(RouteTable& t, const RouteDeps& d) {
  t.add("/api/reload", anyMethod(), withDeps(d, handleReload), ownerChange(d.app.ownerApplyWait()));
  t.add("/api/stop", anyMethod(), withDeps(d, handleStop), urgentWork());
  t.add("/api/engine/status", anyMethod(), withDeps(d, handleEngineStatus));
  t.add("/api/engine/switch", bare405("POST"), withDeps(d, handleEngineSwitch), ownerChange(d.app.ownerApplyWait()));
  t.add("/api/engine/upgrade", bare405("POST"), withDeps(d, handleEngineUpgrade), longWork());
  t.add("/api/upgrade-xray", bare405("POST"), withDeps(d, handleEngineUpgrade), longWork());
}

}  // namespace korb
