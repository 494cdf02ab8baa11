#include "api/mobile_access.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "api/api_server.h"
#include "api/json_response.h"
#include "api/login_page.h"
#include "api/request_body.h"
#include "base/strings.h"
#include "core/app/app.h"
#include "core/store/store.h"
#include "core/system/logger.h"

namespace korb {

namespace {

constexpr const char* kPasswordHint = "••••••";

// The first save error's text marks the record to restore.
constexpr const char* kNotSaved = "mobile access restore";

struct Credentials {
  std::string username;
  std::string password;
};

Result<Credentials> decodeCredentials(const httplib::Request& req) {
  auto body = decodeRequestObject(req.body);
  if (!body) return fail(body.error());
  Credentials c;
  if (auto s = readTextField(*body, "username", c.username); !s) return fail(s.error());
  if (auto s = readTextField(*body, "password", c.password); !s) return fail(s.error());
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

void answerSaveFailure(httplib::Response& res, const Error& err) {
  KLOG("[API] ⚠ 保存手机访问设置失败: %v", err);
  jsonError(res, 500, strf("保存手机访问设置失败: %s", err.message()));
}

}  // namespace

std::string hashPassword(std::string_view password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(password.data(), password.size(), digest, &len, EVP_sha256(), nullptr) != 1) return "";
  return hexText(digest, len);
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Hashing first gives equal lengths, so even the length stays hidden.
  std::string ha = hashPassword(a), hb = hashPassword(b);
  return ha.size() == hb.size() && !ha.empty() && CRYPTO_memcmp(ha.data(), hb.data(), ha.size()) == 0;
}

Result<MobileAccess> changeMobileAccess(Store& store, const std::function<Status(MobileAccess&)>& change) {
  MobileAccess before, after;
  Status saved = store.ChangeAndSave([&](StoreData& d) -> Status {
    before = d.mobileAccess;
    MobileAccess next = d.mobileAccess;
    if (auto st = change(next); !st) return st;
    after = next;
    d.mobileAccess = std::move(next);
    return {};
  });
  if (saved) return after;
  if (!(store.GetMobileAccess() == after)) return fail(saved.error());  // refused by change, or replaced since
  // The write failed with the change in memory: take it back. The store
  // offers no undo, so this is a second mutation that refuses to save.
  (void)store.ChangeAndSave([&](StoreData& d) -> Status {
    if (d.mobileAccess == after) d.mobileAccess = before;
    return fail(kNotSaved);
  });
  return fail(Error("保存失败").setCause(saved.error()));
}

// ---- handlers ----------------------------------------------------------------

void APIServer::handleMobileStatus(const httplib::Request&, httplib::Response& res) {
  MobileAccess access = app_.store().GetMobileAccess();
  std::string lanIP = getLANIP();
  jsonResponse(res, 200,
               nlohmann::json{{"enabled", access.enabled},
                              {"username", access.username},
                              {"access_url", strf("http://%s:%d", lanIP, port_)},
                              {"lan_ip", lanIP},
                              {"port", port_},
                              {"password_hint", kPasswordHint}});
}

void APIServer::handleMobileEnable(const httplib::Request& req, httplib::Response& res) {
  auto creds = decodeCredentials(req);
  if (!creds) return jsonError(res, 400, "参数错误");
  std::string username = creds->username.empty() ? std::string("admin") : creds->username;
  std::string hash;
  if (!creds->password.empty()) {
    hash = hashPassword(creds->password);
  } else {
    hash = app_.cfg().read([](const Config& c) { return c.mobileDefaultPasswordHash; });
    if (!isSHA256Hex(hash)) return jsonError(res, 400, "未设置默认密码，请输入密码");
  }
  WallTime now = env_->clock().now();
  bool credentialsChanged = false;
  auto stored = changeMobileAccess(app_.store(), [&](MobileAccess& m) -> Status {
    credentialsChanged = m.username != username || m.passwordHash != hash;
    m = MobileAccess{true, username, hash, Time::fromWall(now)};
    return {};
  });
  if (!stored) return answerSaveFailure(res, stored.error());
  // New credentials end the sessions of the old ones, as a password change does.
  if (credentialsChanged) tokens_.revokeAll();
  jsonResponse(res, 200,
               nlohmann::json{{"message", "手机访问已开启"}, {"access_url", accessURL()}, {"username", username}});
}

void APIServer::handleMobileDisable(const httplib::Request&, httplib::Response& res) {
  auto stored = changeMobileAccess(app_.store(), [](MobileAccess& m) -> Status {
    m.enabled = false;
    return {};
  });
  if (!stored) return answerSaveFailure(res, stored.error());
  tokens_.revokeAll();
  jsonResponse(res, 200, nlohmann::json{{"message", "手机访问已关闭"}});
}

void APIServer::handleMobileLogin(const httplib::Request& req, httplib::Response& res) {
  auto creds = decodeCredentials(req);
  if (!creds) return jsonError(res, 400, "参数错误");
  MobileAccess access = app_.store().GetMobileAccess();
  if (!access.enabled) return jsonError(res, 403, "手机访问未开启");
  const std::string& client = req.remote_addr;
  if (loginThrottle_.blocked(client)) return jsonError(res, 401, "用户名或密码错误");
  // Both comparisons always run, so the time taken says nothing about which
  // one failed.
  bool nameOK = constantTimeEquals(creds->username, access.username);
  bool passwordOK = constantTimeEquals(hashPassword(creds->password), access.passwordHash);
  if (!nameOK || !passwordOK) {
    loginThrottle_.recordFailure(client);
    return jsonError(res, 401, "用户名或密码错误");
  }
  loginThrottle_.recordSuccess(client);
  auto token = generateToken();
  if (!token) {
    KLOG("[API] ⚠ 生成登录令牌失败: %v", token.error());
    return jsonError(res, 500, "生成登录令牌失败");
  }
  tokens_.add(*token);
  res.set_header("Set-Cookie", sessionCookie(*token, static_cast<int>(kMobileTokenLifetime.count())));
  jsonResponse(res, 200, nlohmann::json{{"message", "登录成功"}, {"token", *token}});
}

void APIServer::handleMobileLogout(const httplib::Request& req, httplib::Response& res) {
  std::string token = req.get_header_value("Authorization");
  if (token.starts_with("Bearer ")) token.erase(0, 7);
  if (token.empty()) token = cookieValue(req, kMobileTokenCookie);
  if (!token.empty()) tokens_.revoke(token);
  res.set_header("Set-Cookie", sessionCookie("", 0));
  jsonResponse(res, 200, nlohmann::json{{"message", "已登出"}});
}

void APIServer::handleMobileChangePassword(const httplib::Request& req, httplib::Response& res) {
  auto body = decodeRequestObject(req.body);
  std::string oldPassword, newPassword;
  if (!body || !readTextField(*body, "old_password", oldPassword) ||
      !readTextField(*body, "new_password", newPassword)) {
    return jsonError(res, 400, "参数错误");
  }
  bool wrongOld = false;
  auto stored = changeMobileAccess(app_.store(), [&](MobileAccess& m) -> Status {
    if (!constantTimeEquals(hashPassword(oldPassword), m.passwordHash)) {
      wrongOld = true;
      return fail("原密码错误");
    }
    m.passwordHash = hashPassword(newPassword);
    return {};
  });
  if (wrongOld) return jsonError(res, 401, "原密码错误");
  if (!stored) return answerSaveFailure(res, stored.error());
  tokens_.revokeAll();
  jsonResponse(res, 200, nlohmann::json{{"message", "密码已修改，请重新登录"}});
}

void APIServer::handleMobileLoginPage(const httplib::Request& req, httplib::Response& res) {
  res.status = 200;
  res.set_content(renderLoginPage(req.get_param_value("disabled") == "1"), "text/html; charset=utf-8");
}

}  // namespace korb
