// Self-hosted servers: the list (no secret ever leaves the service), add,
// edit and delete of records, the deploy log, the server test, the deploy,
// and the check of an uploaded certificate and key, made on the router
// before a server sees them.
#include "api/json_response.h"
#include "api/request_body.h"
#include "api/routes.h"
#include "self_hosted/self_hosted_service.h"

namespace korb {

namespace {

constexpr const char* kCertificateBodyError = "证书文件参数错误或过大";

// The largest body the servers API reads: a certificate chain and a key
// with room to spare.
constexpr size_t kServerBodyLimit = 786432;

void answer(WebResponse& res, const SelfHostedAnswer& a) { jsonResponse(res, a.status, a.body); }

void handleServers(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  SelfHostedService& servers = d.selfHosted;
  if (req.method == "GET") {
    res.setHeader("Cache-Control", "no-store");
    return answer(res, servers.list());
  }
  if (req.method == "DELETE") return answer(res, servers.remove(queryID(req), req.param("delete_links"), req.gone));
  std::optional<nlohmann::json> body;
  if (req.body.size() <= kServerBodyLimit) {
    if (auto decoded = decodeRequestObject(req.body)) body = std::move(*decoded);
  }
  const nlohmann::json* b = body ? &*body : nullptr;
  answer(res, req.method == "POST" ? servers.add(b) : servers.update(b));
}

void handleLog(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  answer(res, d.selfHosted.log(queryID(req)));
}

void handleTest(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  answer(res, d.selfHosted.test(queryID(req), req.gone));
}

void handleDeploy(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  answer(res, d.selfHosted.deploy(queryID(req)));
}

// The body of the link routes, or null when it cannot be read.
std::optional<nlohmann::json> linkBody(const WebRequest& req) {
  if (req.body.size() > kServerBodyLimit) return std::nullopt;
  auto decoded = decodeRequestObject(req.body);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

void handleGenerate(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  auto body = linkBody(req);
  answer(res, d.selfHosted.generate(body ? &*body : nullptr, req.gone));
}

void handleLinks(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  auto body = linkBody(req);
  answer(res, d.selfHosted.links(req.method, body ? &*body : nullptr, req.gone));
}

void handleCertificateCheck(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  if (req.body.size() > kCertificateCheckBodyLimit) return jsonError(res, 400, kCertificateBodyError);
  auto body = decodeRequestObject(req.body);
  if (!body) return jsonError(res, 400, kCertificateBodyError);
  answer(res, d.selfHosted.checkCertificate(*body));
}

}  // namespace

// Everything but the list, the log and the certificate check may talk to
// the server over SSH; that work ends when its client goes (the service
// links the request's signal with its own shut-down). A deploy runs on by
// itself: its client only starts it.
void addSelfHostedRoutes(RouteTable& t, const RouteDeps& d) {
  t.add("/api/self-hosted/servers", crudMethods(MethodRule::Other::Bare405), withDeps(d, handleServers),
        longWorkFor({"POST", "PUT", "DELETE"}));
  t.add("/api/self-hosted/certificate/check", bare405("POST"), withDeps(d, handleCertificateCheck));
  t.add("/api/self-hosted/test", bare405("POST"), withDeps(d, handleTest), longWork());
  t.add("/api/self-hosted/deploy", bare405("POST"), withDeps(d, handleDeploy), longWork());
  t.add("/api/self-hosted/log", bare405("GET"), withDeps(d, handleLog));
  t.add("/api/self-hosted/generate", bare405("POST"), withDeps(d, handleGenerate), longWork());
  t.add("/api/self-hosted/links", MethodRule::only({"POST", "PUT", "DELETE"}, MethodRule::Other::Bare405),
        withDeps(d, handleLinks), longWork());
}

void answerOversizeSelfHosted(const RouteTable& t, const WebRequest& req, WebResponse& res) {
  const Route* route = t.find(req.path);
  if (route && !route->rule.takes(req.method)) return route->rule.refuse(res);
  jsonError(res, 400, req.path == "/api/self-hosted/certificate/check" ? kCertificateBodyError : "参数错误");
}

}  // namespace korb
