// "/api/check-update" and "/api/promotions": the center service's answers
// passed on to the pages.
#include "api/api_server.h"
#include "api/center_envelope.h"
#include "api/json_response.h"
#include "api/plugin_package.h"
#include "api/plugin_upgrader.h"
#include "api/request_body.h"
#include "base/strings.h"
#include "core/app/app.h"
#include "core/links/link_url.h"
#include "provisioning/binary_arch.h"
#include "subscriptions/center_client.h"

namespace korb {

namespace {

void rawJSON(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "application/json");
}

}  // namespace

Result<CenterReply> APIServer::centerGet(const std::string& path) const {
  if (CenterClient* center = app_.center()) return center->ProxyGet(path);
  return NewCenterClient("").ProxyGet(path);
}

void APIServer::handleCheckUpdate(const httplib::Request&, httplib::Response& res) {
  const std::string format = getPackageFormat(*env_);
  const std::string version = app_.cfg().read([](const Config& c) { return c.version; });
  // A build without an architecture name asks as "unknown" rather than
  // with an empty name.
  const std::string_view arch = buildArch().empty() ? std::string_view("unknown") : buildArch();
  auto reply = centerGet(strf("/client/check-update?platform=openwrt&arch=%s&current_version=%s&format=%s",
                              queryEscape(arch), queryEscape(version), queryEscape(format)));
  if (!reply) {
    jsonError(res, 500, "检查更新失败: " + reply.error().message());
    return;
  }
  // An error page is no update document, whatever its body says.
  if (reply->status < 200 || reply->status > 299) {
    jsonError(res, 500, strf("检查更新失败: HTTP状态码: %d", static_cast<int64_t>(reply->status)));
    return;
  }
  std::string document = std::move(reply->body);
  if (auto env = readCenterEnvelope(document); env && env->code == 0 && env->data && !env->data->empty()) {
    document = std::string(*env->data);
  }
  offered_.replace(document);
  rawJSON(res, 200, std::move(document));
}

void APIServer::handlePromotions(const httplib::Request& req, httplib::Response& res) {
  std::string locale(trimSpace(req.get_param_value("locale")));
  if (locale.empty()) locale = "zh";
  auto reply = centerGet("/client/promotions?platform=openwrt&locale=" + queryEscape(locale));
  if (!reply) {
    jsonError(res, 502, reply.error().message());
    return;
  }
  auto data = unwrapCenterResponse(reply->body);
  if (!data) {
    jsonError(res, 502, data.error().message());
    return;
  }
  rawJSON(res, 200, std::move(*data));
}

// The package is run as root: it is fetched only when the last update check
// offered it, and only over https with the server's certificate verified.
void APIServer::handleUpgradePlugin(const httplib::Request& req, httplib::Response& res) {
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
  if (!isPluginPackageURL(url) || !offered_.offers(url)) {
    jsonError(res, 400, "下载地址无效");
    return;
  }
  if (!upgrader_->begin(url)) {
    jsonError(res, 409, "插件升级正在进行中，请等待完成后再试");
    return;
  }
  jsonResponse(res, 200, nlohmann::json{{"message", "升级中，请等待..."}});
}

}  // namespace korb
