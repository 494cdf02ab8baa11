// The plugin's own update: "/api/check-update" and "/api/promotions" pass
// the center service's answers on to the pages; "/api/upgrade-plugin"
// installs a package the last check offered.
#include "api/json_response.h"
#include "api/request_body.h"
#include "api/routes.h"
#include "base/strings.h"
#include "core/app/app.h"
#include "provisioning/provisioning_service.h"
#include "subscriptions/subscription_service.h"

namespace korb {

namespace {

void rawJSON(WebResponse& res, int status, std::string body) {
  res.status = status;
  res.setContent(std::move(body), "application/json");
}

void handleCheckUpdate(const RouteDeps& d, const WebRequest&, WebResponse& res) {
  const std::string format = getPackageFormat(*d.env);
  const std::string version = d.app.cfg().get()->version;
  // A build without an architecture name asks as "unknown" rather than
  // with an empty name.
  const std::string_view arch = buildArch().empty() ? std::string_view("unknown") : buildArch();
  auto offer = fetchUpdateOffer(d.app.center(), arch, version, format);
  if (!offer) return jsonError(res, 500, "检查更新失败: " + offer.error().message());
  d.offeredPackages.replace(*offer);
  rawJSON(res, 200, std::move(*offer));
}

void handlePromotions(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  auto promotions = fetchPromotions(d.app.center(), trimSpace(req.param("locale")));
  if (!promotions) return jsonError(res, 502, promotions.error().message());
  rawJSON(res, 200, std::move(*promotions));
}

// The package is run as root: it is fetched only when the last update check
// offered it, and only over https with the server's certificate verified.
void handleUpgradePlugin(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  auto body = decodeRequestObject(req.body);
  std::string url;
  if (!body || !readTextField(*body, "url", url)) {
    jsonError(res, 400, "参数错误");
    return;
  }
  url = std::string(trimSpace(url));
  if (url.empty()) {
    jsonError(res, 400, "缺少下载地址");
    return;
  }
  if (!isPluginPackageURL(url) || !d.offeredPackages.offers(url)) {
    jsonError(res, 400, "下载地址无效");
    return;
  }
  if (!d.pluginUpgrader.begin(url)) {
    jsonError(res, 409, "插件升级正在进行中，请等待完成后再试");
    return;
  }
  jsonResponse(res, 200, nlohmann::json{{"message", "升级中，请等待..."}});
}

}  // namespace

// All three wait for the center service or a download.
void addPluginRoutes(RouteTable& t, const RouteDeps& d) {
  t.add("/api/check-update", oneMethod("GET", MethodRule::Other::JSON405, "method not allowed"),
        withDeps(d, handleCheckUpdate), longWork());
  t.add("/api/upgrade-plugin", oneMethod("POST", MethodRule::Other::JSON405, "method not allowed"),
        withDeps(d, handleUpgradePlugin), longWork());
  t.add("/api/promotions", oneMethod("GET", MethodRule::Other::JSON405, "method not allowed"),
        withDeps(d, handlePromotions), longWork());
}

}  // namespace korb
