// Self-hosted servers: the list of servers as the page shows them (no
// secret ever leaves the service) and the check of an uploaded certificate
// and key, made on the router before a server sees them.
#include "api/json_response.h"
#include "api/request_body.h"
#include "api/routes.h"
#include "core/app/app.h"
#include "core/store/store.h"
#include "self_hosted/self_hosted_certificate.h"
#include "self_hosted/self_hosted_view.h"

namespace korb {

namespace {

constexpr const char* kCertificateBodyError = "证书文件参数错误或过大";

void handleServers(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  if (req.method != "GET") return jsonError(res, 503, "该功能尚未开放");
  res.setHeader("Cache-Control", "no-store");
  jsonResponse(res, 200, selfHostedServersResponse(d.app.store().GetSelfHostedServers()));
}

void handleCertificateCheck(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  if (req.body.size() > kCertificateCheckBodyLimit) return jsonError(res, 400, kCertificateBodyError);
  auto body = decodeRequestObject(req.body);
  if (!body) return jsonError(res, 400, kCertificateBodyError);
  Store& store = d.app.store();
  CertificateCheckAnswer answer = checkSelfHostedCertificate(
      *body, [&store](int32_t id) { return store.GetSelfHostedServer(id); }, d.env->clock());
  jsonResponse(res, answer.status, answer.body);
}

}  // namespace

void addSelfHostedRoutes(RouteTable& t, const RouteDeps& d) {
  t.add("/api/self-hosted/servers", crudMethods(MethodRule::Other::Bare405), withDeps(d, handleServers));
  t.add("/api/self-hosted/certificate/check", bare405("POST"), withDeps(d, handleCertificateCheck));
}

void answerOversizeCertificateCheck(const RouteTable& t, const WebRequest& req, WebResponse& res) {
  const Route* route = t.find(req.path);
  if (route && !route->rule.takes(req.method)) return route->rule.refuse(res);
  jsonError(res, 400, kCertificateBodyError);
}

}  // namespace korb
