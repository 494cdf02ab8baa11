/*
 * Sends single HTTP requests to the controller and reports the outcome in two styles. The general
 * call runs under the caller's context and returns whatever answer arrives, error statuses
 * included; the JSON getter has a plain timeout and turns a status above 299 into an error. Both
 * put the token in through the same header function.
 */
#include "mihomo/controller_client.h"

#include "base/strf.h"
#include "core/engine/engine_process.h"

namespace korb::mihomo {

HttpHeaders controllerHeaders(const std::string& secret) {
  HttpHeaders h;
  if (!secret.empty()) h.emplace_back("Authorization", "Bearer " + secret);
  return h;
}

Result<HttpResponse> controllerRequest(const ClashProxyConfig& clash, const CallContext& ctx, const std::string& method,
                                       const std::string& pathAndQuery, std::optional<std::string> body,
                                       size_t maxBody) {
  const std::string addr = normalizeLocalListenAddress(clash.externalController);
  if (addr.empty()) return fail("controller not configured");
  // Checked before the remaining time is used as the timeout, so a finished context opens no
  // connection.
  if (ctx.done()) return fail("context deadline exceeded");
  HttpClientOptions opts;
  opts.timeout = ctx.remaining();
  opts.connectTimeout = kControllerConnectTimeout;
  // A redirect status is handed back to the caller as the answer.
  opts.followRedirects = false;
  opts.maxBody = maxBody;
  HttpRequest req;
  req.method = method;
  req.url = "http://" + addr + pathAndQuery;
  req.headers = controllerHeaders(clash.secret);
  req.cancel = ctx.cancel;
  // An empty string still counts as a body and sends the content type; only nullopt leaves both
  // out.
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(*body);
  }
  return HttpClient(opts).send(req);
}

Result<std::string> getControllerJSON(const ClashProxyConfig& clash, const std::string& path,
                                      std::chrono::milliseconds timeout) {
  if (clash.externalController.empty()) return fail("controller 未配置");
  HttpClientOptions opts;
  opts.timeout = timeout;
  HttpRequest req;
  req.url = "http://" + clash.externalController + path;
  req.headers = controllerHeaders(clash.secret);
  auto resp = HttpClient(opts).send(req);
  if (!resp) return fail(resp.error());
  if (resp->status > 299) return fail(strf("controller HTTP %d", static_cast<int64_t>(resp->status)));
  return std::move(resp->body);
}

}  // namespace korb::mihomo
