#include "api/api_server.h"

#include <httplib.h>

#include <cerrno>
#include <functional>
#include <system_error>

#include "api/json_response.h"
#include "api/web_assets.h"
#include "base/files.h"
#include "base/strings.h"
#include "core/app/app.h"
#include "core/store/store.h"
#include "core/system/logger.h"
#include "provisioning/download_progress.h"

namespace korb {

namespace {

using HandlerResponse = httplib::Server::HandlerResponse;

Error listenError(const std::string& host, int port, int err) {
  return Error(strf("listen tcp %s:%d: bind: %s", host, port, errnoText(err)));
}

bool carriesBody(const httplib::Request& req) {
  return req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
}

// The server reads a body for POST, PUT, PATCH and DELETE only, yet the
// pages may send GET with a JSON body to the routes that take any method. Such
// a request goes through the server as a POST, marked, so that its body is
// read, and is GET again before any route sees it. The request object is the
// server's own, so changing it is safe.
constexpr const char* kGetWithBody = "X-Tandu-Get-With-Body";

void readBodyOfGet(const httplib::Request& req) {
  auto& r = const_cast<httplib::Request&>(req);
  r.headers.erase(kGetWithBody);  // only ever set here
  if (r.method != "GET") return;
  r.method = "POST";
  r.set_header(kGetWithBody, "1");
}

void restoreMethod(const httplib::Request& req) {
  auto& r = const_cast<httplib::Request&>(req);
  if (!r.has_header(kGetWithBody)) return;
  r.headers.erase(kGetWithBody);
  r.method = "GET";
}

// A kept-alive connection holds its worker until it closes or has been idle
// for 5 s, and a browser keeps up to six such connections per host: with the
// server's default of eight workers, two open pages could leave a third
// waiting for seconds. Idle workers cost only their stacks.
constexpr size_t kServerWorkers = 32;

// A body over the limit is refused by the server before any route runs;
// oversize may still answer such a request itself (true when it did).
using OversizeAnswer = std::function<bool(const httplib::Request&, httplib::Response&)>;

// A request without a body is served before the server's own routing, which
// would refuse a bodiless POST; one with a body is served after the server
// has read it (up to kMaxRequestBody), so no unread bytes are left on a
// kept-alive connection.
template <class Serve>
void installChain(httplib::Server& server, Serve inner, OversizeAnswer oversize = nullptr) {
  server.set_payload_max_length(kMaxRequestBody);
  server.new_task_queue = [] { return new httplib::ThreadPool(kServerWorkers); };
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([oversize](const httplib::Request& req, httplib::Response& res) {
        restoreMethod(req);
        if (res.status != 413 || !oversize || !oversize(req, res)) return HandlerResponse::Unhandled;
        return HandlerResponse::Handled;
      }));
  // The server's default also sets SO_REUSEPORT, with which a second service
  // on the same port would silently share it instead of seeing it taken.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  auto serve = [inner](const httplib::Request& req, httplib::Response& res) {
    inner(req, res);
    // The server cuts any answer to a Range header; only the scripts offer
    // ranges, so every other answer goes out whole. The request object is
    // the server's own, so dropping its ranges is safe.
    if (!req.ranges.empty() && res.get_header_value("Accept-Ranges") != "bytes") {
      const_cast<httplib::Request&>(req).ranges.clear();
    }
  };
  server.set_pre_routing_handler([serve](const httplib::Request& req, httplib::Response& res) {
    if (carriesBody(req)) {
      readBodyOfGet(req);
      return HandlerResponse::Unhandled;
    }
    serve(req, res);
    return HandlerResponse::Handled;
  });
  auto afterBody = [serve](const httplib::Request& req, httplib::Response& res) {
    restoreMethod(req);
    serve(req, res);
  };
  server.Get(".*", afterBody);
  server.Post(".*", afterBody);
  server.Put(".*", afterBody);
  server.Patch(".*", afterBody);
  server.Delete(".*", afterBody);
  server.Options(".*", afterBody);
}

// Runs at the end of a scope; marks a listener task as finished.
struct DoneFlag {
  std::atomic<bool>& flag;
  ~DoneFlag() { flag = true; }
};

}  // namespace

APIServer::APIServer(App& app, int port, APIServerOptions options)
    : app_(app),
      port_(port == 0 ? 9080 : port),
      options_(std::move(options)),
      env_(options_.env ? options_.env : Env::process()),
      pages_(pageFiles(*env_, options_.workDir)),
      tokens_(env_->clock()),
      loginThrottle_(env_->clock()),
      upgrader_(std::make_unique<PluginUpgrader>(env_, DownloadSettings::fromConfig(app_.cfg(), *env_))),
      api_(std::make_unique<httplib::Server>()),
      mobile_(std::make_unique<httplib::Server>()) {
  const std::string name = normalisedHostName(app_.sysInfo().name);
  if (!name.empty()) {
    routerNames_.push_back(name);
    routerNames_.push_back(name + "." + (options_.lanDomain.empty() ? std::string("lan") : options_.lanDomain));
    routerNames_.push_back(name + ".local");
  }
  for (const auto& extra : app_.cfg().read([](const Config& c) { return c.luciHostNames; })) {
    if (std::string n = normalisedHostName(trimASCIISpace(extra)); !n.empty()) routerNames_.push_back(std::move(n));
  }
  registerRoutes();
  installChain(
      *api_,
      [this](const httplib::Request& req, httplib::Response& res) {
        if (!mobileAuthMiddleware(req, res)) return;
        if (sameHostCheck(req, res) == SameHost::Answered) return;
        routes_.serve(req, res);
      },
      [this](const httplib::Request& req, httplib::Response& res) {
        // The group order reads its body through a limit of its own and
        // answers an order over it like any other it cannot read.
        if (req.path != "/api/groups/order") return false;
        res.status = 200;
        if (!mobileAuthMiddleware(req, res)) return true;
        if (sameHostCheck(req, res) == SameHost::Answered) return true;
        answerOversizeGroupOrder(req, res);
        return true;
      });
  registerWebAssets(mobileRoutes_);
  mobileRoutes_.add("/", MethodRule::any(), [this](const httplib::Request& req, httplib::Response& res) {
    serveMobileListenerPage(req, res, pages_);
  });
  installChain(*mobile_, [this](const httplib::Request& req, httplib::Response& res) {
    if (sameHostCheck(req, res) == SameHost::Answered) return;
    mobileRoutes_.serve(req, res);
  });
}

APIServer::~APIServer() {
  Stop();
  if (mobileThread_.joinable()) mobileThread_.join();
}

std::unique_ptr<APIServer> NewAPIServer(App& app, int port) {
  APIServerOptions options;
  options.env = Env::process();
  options.lanDomain = readLANDomain(*options.env);
  return std::make_unique<APIServer>(app, port, std::move(options));
}

void APIServer::add(std::string path, MethodRule rule, Handler handler) {
  routes_.add(std::move(path), std::move(rule),
              [this, handler](const httplib::Request& req, httplib::Response& res) { (this->*handler)(req, res); });
}

std::vector<SystemInterface> APIServer::interfaces() const {
  return options_.interfaces ? options_.interfaces() : listNetInterfaces();
}

std::string APIServer::getLANIP() const { return korb::getLANIP(interfaces()); }

std::string APIServer::accessURL() const { return strf("http://%s:%d", getLANIP(), port_); }

LuCITrust APIServer::luciTrust() const {
  return LuCITrust{[this](std::string_view name) { return isRouterName(name); },
                   [this](std::string_view ip) {
                     auto wan = options_.wanInterfaces ? options_.wanInterfaces() : readDefaultRouteInterfaces(*env_);
                     return isInnerClient(ip, interfaces(), wan);
                   }};
}

bool APIServer::isRouterName(std::string_view name) const {
  for (const auto& n : routerNames_) {
    if (n == name) return true;
  }
  // Names the hosts file gives the router's own addresses: read only for
  // a Host the fixed names do not cover, so it may change while running.
  auto hosts = readFile(env_->system("/etc/hosts"));
  if (!hosts) return false;
  for (const auto& n : hostsFileNames(*hosts, interfaces())) {
    if (n == name) return true;
  }
  return false;
}

void APIServer::logLuCIRefusal(LuCIVerdict verdict, const httplib::Request& req) {
  if (verdict != LuCIVerdict::ForeignHost && verdict != LuCIVerdict::OuterClient) return;
  const std::string host = hostWithoutPort(req.get_header_value("Host"));
  {
    // A bounded memory of what was said: a client can send any Host.
    constexpr size_t kRemembered = 64;
    std::lock_guard lk(luciLogMu_);
    if (luciRefusalsLogged_.size() >= kRemembered) return;
    if (!luciRefusalsLogged_.insert(std::to_string(static_cast<int>(verdict)) + host).second) return;
  }
  if (verdict == LuCIVerdict::ForeignHost) {
    KLOG(
        "[API] ⚠ 拒绝 LuCI 请求: Host %q 不是路由器自己的名称（防 DNS 重绑定）。若它是本路由器的名称，"
        "请加入 config.json 的 luci_host_names 列表",
        host);
  } else {
    KLOG(
        "[API] ⚠ 拒绝 LuCI 请求: 来源 %q（Host %q）不在路由器的 LAN、访客网络或 VPN 子网内，WAN 侧设备不受信任；"
        "请改用手机访问登录",
        req.remote_addr, host);
  }
}

bool APIServer::mobileAuthMiddleware(const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;
  if (path == "/api/mobile/login" || path == "/api/mobile/status" || path == "/mobile-login") return true;
  if (req.method == "OPTIONS") return true;
  const LuCIVerdict luci = luciVerdict(req, luciTrust());
  if (luci == LuCIVerdict::Trusted) return true;
  if (std::string token = extractToken(req); !token.empty() && tokens_.validate(token)) return true;
  logLuCIRefusal(luci, req);

  bool enabled = app_.store().GetMobileAccess().enabled;
  std::string host = hostWithoutPort(req.get_header_value("Host"));
  bool api = path.starts_with("/api/");
  if (enabled) {
    if (api) {
      jsonError(res, 401, "请先登录");
    } else {
      res.set_redirect(strf("http://%s:%d/mobile-login", host, port_), 302);
    }
    return false;
  }
  if (api) {
    jsonError(res, 401, "未授权访问");
    return false;
  }
  for (const char* suffix : {".css", ".js", ".png", ".ico"}) {
    if (path.ends_with(suffix)) return true;
  }
  res.set_redirect(strf("http://%s:%d/mobile-login?disabled=1", host, port_), 302);
  return false;
}

void APIServer::handleStatus(const httplib::Request&, httplib::Response& res) {
  jsonResponse(res, 200, app_.GetStatus());
}

void APIServer::handleGeoStatus(const httplib::Request&, httplib::Response& res) {
  jsonResponse(res, 200, GetGeoDownloadStatus());
}

void APIServer::handleRoot(const httplib::Request& req, httplib::Response& res) { serveRootPage(req, res, pages_); }

void APIServer::handleNotAvailable(const httplib::Request&, httplib::Response& res) {
  jsonError(res, 503, "该功能尚未开放");
}

bool APIServer::serving() const { return api_->is_running(); }
bool APIServer::mobileServing() const { return mobile_->is_running(); }

void APIServer::Start() {
  started_ = true;
  DoneFlag done{finished_};
  // A stop that came first (a signal during start-up) leaves nothing to
  // serve.
  if (stopping_) return;
  SharingService* sharing = app_.sharing();
  if (sharing) sharing->Start();
  const std::string& host = options_.bindHost;
  KLOG("[API] API 服务启动: http://%s", strf("%s:%d", host, port_));
  mobileStarted_ = true;
  try {
    mobileThread_ = std::thread([this] {
      DoneFlag mdone{mobileFinished_};
      startMobileServer(port_ + 1);
    });
  } catch (const std::system_error& e) {
    mobileStarted_ = false;  // nothing for a stop to wait for
    KLOG("[API] 手机服务启动失败: %s", e.what());
  }
  errno = 0;
  bool ok = api_->bind_to_port(host, port_);
  int err = errno;
  if (ok && !stopping_) ok = api_->listen_after_bind();
  if (!stopping_) KLOG("[API] 启动失败: %v", ok ? Error("http: Server closed") : listenError(host, port_, err));
  if (sharing) sharing->Close();
}

// The phone listener's table and chain are built with the server.
void APIServer::startMobileServer(int port) {
  const std::string& host = options_.bindHost;
  KLOG("[API] 手机访问服务启动: http://%s", strf("%s:%d", host, port));
  errno = 0;
  bool ok = mobile_->bind_to_port(host, port);
  int err = errno;
  if (ok && !stopping_) ok = mobile_->listen_after_bind();
  if (!stopping_) KLOG("[API] 手机服务启动失败: %v", ok ? Error("http: Server closed") : listenError(host, port, err));
}

void APIServer::Stop() {
  stopping_ = true;
  stop_.stop();
  upgrader_->stop();
  // A pending re-apply after an upgrade is not wanted once the service
  // stops.
  upgrades_.shutdown();
  // A stop can land between bind and listen, when the server does not yet
  // count as running and ignores it: wait for each to run, stop it once,
  // then wait until Start has returned. A stopped listener keeps counting as
  // running while its workers finish their connections, and the library
  // asserts that a running server still has its socket: a second stop in
  // that window aborts the service on a slow CPU.
  bool apiStopped = false;
  bool mobileStopped = false;
  for (int i = 0; i < 300; ++i) {
    if (!apiStopped && api_->is_running()) {
      api_->stop();
      apiStopped = true;
    }
    if (!mobileStopped && mobile_->is_running()) {
      mobile_->stop();
      mobileStopped = true;
    }
    bool apiDone = !started_ || finished_;
    bool mobileDone = !mobileStarted_ || mobileFinished_;
    if (apiDone && mobileDone) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace korb
