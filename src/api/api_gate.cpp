/*
 * Admits or refuses requests on the API listener by LuCI trust, then by mobile token, then by a
 * short list of open paths and file endings. Admission is recorded in the request, and a refusal
 * leaves a finished answer in the response. The only state that changes between requests is the
 * set of refusals already logged, guarded by its own mutex.
 */
#include "api/api_gate.h"

#include "api/json_response.h"
#include "base/strf.h"
#include "core/store/store.h"
#include "core/system/logger.h"

namespace korb {

bool ApiGate::apiListener(WebRequest& req, WebResponse& res) {
  if (!mobileAuthMiddleware(req, res)) return false;
  // Only the LuCI and token branches set admission, so this cap of 4096 bytes covers what passed
  // without either: the open paths, OPTIONS and static files.
  if (req.admission == Admission::None) req.maxBody = kOpenRequestMaxBody;
  return sameHostCheck(req, res) == SameHost::Pass;
}

bool ApiGate::phoneListener(WebRequest& req, WebResponse& res) { return sameHostCheck(req, res) == SameHost::Pass; }

void ApiGate::logLuCIRefusal(LuCIVerdict verdict, const WebRequest& req) {
  if (verdict != LuCIVerdict::ForeignHost && verdict != LuCIVerdict::OuterClient) return;
  const std::string host = hostWithoutPort(req.header("Host"));
  {
    // A bounded memory of what was said: a client can send any Host.
    constexpr size_t kRemembered = 64;
    std::lock_guard lk(logMu_);
    // Tested before the insert, so the set stops at 64 entries; after that no new refusal is
    // logged for the life of this object.
    if (refusalsLogged_.size() >= kRemembered) return;
    // The key joins verdict, origin and host: ForeignHost is 2, so host "a.lan" gives "2a.lan", or
    // "2ca.lan" when a service child made the connection.
    const std::string kind = std::to_string(static_cast<int>(verdict)) + (req.byServiceChild ? "c" : "");
    if (!refusalsLogged_.insert(kind + host).second) return;
  }
  if (verdict == LuCIVerdict::ForeignHost) {
    KLOG(
        "[API] ⚠ 拒绝 LuCI 请求: Host %q 不是路由器自己的名称（防 DNS 重绑定）。若它是本路由器的名称，"
        "请加入 config.json 的 luci_host_names 列表",
        host);
  } else if (req.byServiceChild) {
    KLOG(
        "[API] ⚠ 拒绝 LuCI 请求: 来源 %q（Host %q）的连接由本服务自己的进程（代理引擎、节点测试或网络共享）发起，"
        "代表的是请求它转发的设备而不是路由器本身，不受信任",
        req.remoteAddr, host);
  } else {
    KLOG(
        "[API] ⚠ 拒绝 LuCI 请求: 来源 %q（Host %q）不在路由器的 LAN、访客网络或 VPN 子网内，WAN 侧设备不受信任；"
        "请改用手机访问登录",
        req.remoteAddr, host);
  }
}

bool ApiGate::mobileAuthMiddleware(WebRequest& req, WebResponse& res) {
  const std::string& path = req.path;
  if (path == "/api/mobile/login" || path == "/api/mobile/status" || path == "/mobile-login") return true;
  // Browsers send preflights without credentials. In apiListener, sameHostCheck then answers them,
  // so they do not reach a handler.
  if (req.method == "OPTIONS") return true;
  const LuCIVerdict luci = luciVerdict(req, trust_);
  if (luci == LuCIVerdict::Trusted) {
    req.admission = Admission::LuCI;
    return true;
  }
  // Tried even after a ForeignHost or OuterClient verdict, so a valid token lets such a request in
  // and nothing is logged.
  if (std::string token = extractToken(req); !token.empty() && tokens_.validate(token)) {
    req.admission = Admission::Token;
    return true;
  }
  logLuCIRefusal(luci, req);

  bool enabled = store_.GetMobileAccess().enabled;
  std::string host = hostWithoutPort(req.header("Host"));
  bool api = path.starts_with("/api/");
  if (enabled) {
    if (api) {
      jsonError(res, 401, "请先登录");
    } else {
      // The port of the Host header is replaced by port_: "router:80" with port_ 9000 redirects to
      // router:9000.
      res.setRedirect(strf("http://%s:%d/mobile-login", host, port_), 302);
    }
    return false;
  }
  if (api) {
    jsonError(res, 401, "未授权访问");
    return false;
  }
  // Reached only for paths outside /api/ while mobile access is off. Files with these endings pass
  // with admission unset; other paths are redirected with disabled=1.
  for (const char* suffix : {".css", ".js", ".png", ".ico"}) {
    if (path.ends_with(suffix)) return true;
  }
  res.setRedirect(strf("http://%s:%d/mobile-login?disabled=1", host, port_), 302);
  return false;
}

}  // namespace korb
