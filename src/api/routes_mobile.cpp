// Mobile access: switching it on and off from the LuCI pages, the phone's
// login and logout, the password change and the login page. Changing the
// credentials takes the current password unless the LuCI pages ask: a phone
// session alone must not be able to lock the owner out, and every wrong
// password counts against the login throttle.
#include "api/access_gate.h"
#include "api/json_response.h"
#include "api/login_page.h"
#include "api/login_throttle.h"
#include "api/mobile_access.h"
#include "api/mobile_tokens.h"
#include "api/request_body.h"
#include "api/router_view.h"
#include "api/routes.h"
#include "base/strings.h"
#include "core/app/app.h"
#include "core/store/store.h"
#include "core/system/logger.h"

namespace korb {

namespace {

constexpr const char* kPasswordHint = "••••••";
constexpr const char* kWrongPassword = "用户名或密码错误";
constexpr const char* kWrongOldPassword = "原密码错误";
// A throttled attempt is not checked at all: saying the password was wrong
// would send the owner hunting for a typo.
constexpr const char* kTooManyAttempts = "尝试次数过多，请稍后再试";

struct Credentials {
  std::string username;
  std::string password;
  std::string oldPassword;  // enable only: the current password, for a phone session
};

Result<Credentials> decodeCredentials(const WebRequest& req) {
  auto body = decodeRequestObject(req.body);
  if (!body) return fail(body.error());
  Credentials c;
  if (auto s = readTextField(*body, "username", c.username); !s) return fail(s.error());
  if (auto s = readTextField(*body, "password", c.password); !s) return fail(s.error());
  if (auto s = readTextField(*body, "old_password", c.oldPassword); !s) return fail(s.error());
  return c;
}

bool isSHA256Hex(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string sessionCookie(const std::string& token, int maxAge) {
  // SameSite=Strict: a link on another site must not act with the owner's
  // session (reload, stop and node tests answer any method).
  return strf("%s=%s; Path=/; Max-Age=%d; HttpOnly; SameSite=Strict", kMobileTokenCookie, token, maxAge);
}

void answerSaveFailure(WebResponse& res, const Error& err) {
  KLOG("[API] ⚠ 保存手机访问设置失败: %v", err);
  jsonError(res, 500, strf("保存手机访问设置失败: %s", err.message()));
}

// The current password, checked inside a store change: false (and a failure
// on the client's count) when it is wrong.
bool currentPasswordMatches(LoginThrottle& logins, const WebRequest& req, const std::string& given,
                            const MobileAccess& current) {
  if (constantTimeEquals(hashPassword(given), current.passwordHash)) return true;
  logins.recordFailure(req.remoteAddr, req.peer);
  return false;
}

void handleMobileStatus(const RouteDeps& d, const WebRequest&, WebResponse& res) {
  MobileAccess access = d.app.store().GetMobileAccess();
  std::string lanIP = d.router.lanIP();
  jsonResponse(res, 200,
               nlohmann::json{{"enabled", access.enabled},
                              {"username", access.username},
                              {"access_url", strf("http://%s:%d", lanIP, d.port)},
                              {"lan_ip", lanIP},
                              {"port", d.port},
                              {"password_hint", kPasswordHint}});
}

void handleMobileEnable(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  auto creds = decodeCredentials(req);
  if (!creds) return jsonError(res, 400, "参数错误");
  std::string username = creds->username.empty() ? std::string("admin") : creds->username;
  std::string hash;
  if (!creds->password.empty()) {
    hash = hashPassword(creds->password);
  } else {
    hash = d.app.cfg().get()->mobileDefaultPasswordHash;
    if (!isSHA256Hex(hash)) return jsonError(res, 400, "未设置默认密码，请输入密码");
  }
  const bool needsOldPassword = req.admission != Admission::LuCI;
  if (needsOldPassword && d.logins.blocked(req.remoteAddr, req.peer)) return jsonError(res, 429, kTooManyAttempts);
  WallTime now = d.env->clock().now();
  bool credentialsChanged = false;
  bool wrongOld = false;
  auto stored = changeMobileAccess(d.app.store(), [&](MobileAccess& m) -> Status {
    credentialsChanged = m.username != username || m.passwordHash != hash;
    if (credentialsChanged && needsOldPassword && !currentPasswordMatches(d.logins, req, creds->oldPassword, m)) {
      wrongOld = true;
      return fail(kWrongOldPassword);
    }
    m = MobileAccess{true, username, hash, Time::fromWall(now)};
    return {};
  });
  if (wrongOld) return jsonError(res, 401, kWrongOldPassword);
  if (!stored) return answerSaveFailure(res, stored.error());
  // New credentials end the sessions of the old ones, as a password change does.
  if (credentialsChanged) d.tokens.revokeAll();
  jsonResponse(res, 200,
               nlohmann::json{{"message", "手机访问已开启"},
                              {"access_url", strf("http://%s:%d", d.router.lanIP(), d.port)},
                              {"username", username}});
}

void handleMobileDisable(const RouteDeps& d, const WebRequest&, WebResponse& res) {
  auto stored = changeMobileAccess(d.app.store(), [](MobileAccess& m) -> Status {
    m.enabled = false;
    return {};
  });
  if (!stored) return answerSaveFailure(res, stored.error());
  d.tokens.revokeAll();
  jsonResponse(res, 200, nlohmann::json{{"message", "手机访问已关闭"}});
}

void handleMobileLogin(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  auto creds = decodeCredentials(req);
  if (!creds) return jsonError(res, 400, "参数错误");
  MobileAccess access = d.app.store().GetMobileAccess();
  if (!access.enabled) return jsonError(res, 403, "手机访问未开启");
  const std::string& client = req.remoteAddr;
  if (d.logins.blocked(client, req.peer)) return jsonError(res, 429, kTooManyAttempts);
  // Both comparisons always run, so the time taken says nothing about which
  // one failed.
  bool nameOK = constantTimeEquals(creds->username, access.username);
  bool passwordOK = constantTimeEquals(hashPassword(creds->password), access.passwordHash);
  if (!nameOK || !passwordOK) {
    d.logins.recordFailure(client, req.peer);
    return jsonError(res, 401, kWrongPassword);
  }
  d.logins.recordSuccess(client);
  auto token = generateToken();
  if (!token) {
    KLOG("[API] ⚠ 生成登录令牌失败: %v", token.error());
    return jsonError(res, 500, "生成登录令牌失败");
  }
  d.tokens.add(*token);
  res.setHeader("Set-Cookie", sessionCookie(*token, static_cast<int>(kMobileTokenLifetime.count())));
  jsonResponse(res, 200, nlohmann::json{{"message", "登录成功"}, {"token", *token}});
}

void handleMobileLogout(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  std::string token = req.header("Authorization");
  if (token.starts_with("Bearer ")) token.erase(0, 7);
  if (token.empty()) token = cookieValue(req, kMobileTokenCookie);
  if (!token.empty()) d.tokens.revoke(token);
  res.setHeader("Set-Cookie", sessionCookie("", 0));
  jsonResponse(res, 200, nlohmann::json{{"message", "已登出"}});
}

void handleMobileChangePassword(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  auto body = decodeRequestObject(req.body);
  std::string oldPassword, newPassword;
  if (!body || !readTextField(*body, "old_password", oldPassword) ||
      !readTextField(*body, "new_password", newPassword)) {
    return jsonError(res, 400, "参数错误");
  }
  if (d.logins.blocked(req.remoteAddr, req.peer)) return jsonError(res, 429, kTooManyAttempts);
  bool wrongOld = false;
  auto stored = changeMobileAccess(d.app.store(), [&](MobileAccess& m) -> Status {
    if (!currentPasswordMatches(d.logins, req, oldPassword, m)) {
      wrongOld = true;
      return fail(kWrongOldPassword);
    }
    m.passwordHash = hashPassword(newPassword);
    return {};
  });
  if (wrongOld) return jsonError(res, 401, kWrongOldPassword);
  if (!stored) return answerSaveFailure(res, stored.error());
  d.tokens.revokeAll();
  jsonResponse(res, 200, nlohmann::json{{"message", "密码已修改，请重新登录"}});
}

void handleMobileLoginPage(const RouteDeps&, const WebRequest& req, WebResponse& res) {
  res.status = 200;
  res.setContent(renderLoginPage(req.param("disabled") == "1"), "text/html; charset=utf-8");
}

}  // namespace

void addMobileRoutes(RouteTable& t, const RouteDeps& d) {
  const MethodRule postOnly = oneMethod("POST", MethodRule::Other::JSON405, "Method not allowed");
  t.add("/api/mobile/status", anyMethod(), withDeps(d, handleMobileStatus));
  t.add("/api/mobile/enable", postOnly, withDeps(d, handleMobileEnable));
  t.add("/api/mobile/disable", postOnly, withDeps(d, handleMobileDisable));
  t.add("/api/mobile/login", postOnly, withDeps(d, handleMobileLogin));
  t.add("/api/mobile/logout", anyMethod(), withDeps(d, handleMobileLogout));
  t.add("/api/mobile/change-password", postOnly, withDeps(d, handleMobileChangePassword));
  t.add("/mobile-login", anyMethod(), withDeps(d, handleMobileLoginPage));
}

}  // namespace korb
