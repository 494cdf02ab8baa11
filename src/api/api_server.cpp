#include "api/api_server.h"

#include "api/json_response.h"
#include "api/routes.h"
#include "api/web_assets.h"
#include "core/app/app.h"
#include "core/store/store.h"
#include "core/system/logger.h"
#include "provisioning/provisioning_service.h"

namespace korb {

namespace {

// Handler threads at most: enough for a page's parallel requests while a
// few slow ones (node tests, an apply) run. They end after a quiet spell.
constexpr size_t kHandlerThreads = 16;
constexpr auto kHandlerIdleExit = std::chrono::seconds(30);

RouterViewOptions routerOptions(App& app, const APIServerOptions& o) {
  RouterViewOptions r;
  r.interfaces = o.interfaces;
  r.wanInterfaces = o.wanInterfaces;
  r.lanDomain = o.lanDomain;
  r.hostName = app.sysInfo().name;
  r.extraNames = app.cfg().get()->luciHostNames;
  return r;
}

SelfHostedServiceOptions selfHostedOptions(App& app, const EnvPtr& env, const APIServerOptions& o) {
  SelfHostedServiceOptions s;
  s.store = &app.store();
  s.env = env;
  s.sharing = o.sharing.get();
  const SelfHostedConfig pin = app.cfg().get()->selfHosted;
  // Both or neither: an address without its digest could never pass.
  if (!pin.installScriptUrl.empty() && !pin.installScriptSha256.empty()) {
    s.installer = {pin.installScriptUrl, pin.installScriptSha256};
  }
  return s;
}

}  // namespace

HttpLimits apiListenerLimits() {
  HttpLimits l;
  l.ioThreads = 2;
  l.maxConnections = 128;
  l.perAddress = 16;
  l.maxBody = kMaxRequestBody;
  l.bodyBudget = 8 << 20;
  return l;
}

HttpLimits phoneListenerLimits() {
  HttpLimits l;
  l.ioThreads = 1;
  l.maxConnections = 32;
  l.perAddress = 8;
  l.maxBody = kMaxRequestBody;
  l.bodyBudget = 2 << 20;
  return l;
}

APIServer::APIServer(App& app, int port, APIServerOptions options)
    : app_(app),
      port_(port == 0 ? 9080 : port),
      options_(std::move(options)),
      env_(options_.env ? options_.env : Env::process()),
      pages_(pageFiles(*env_, options_.workDir)),
      router_(env_, routerOptions(app, options_)),
      tokens_(env_->clock()),
      logins_(env_->clock()),
      upgrader_(std::make_unique<PluginUpgrader>(env_, DownloadSettings::fromConfig(*app_.cfg().get(), *env_))),
      selfHosted_(std::make_unique<SelfHostedServers>(selfHostedOptions(app_, env_, options_))),
      deps_{app_,
            env_,
            port_,
            stop_,
            router_,
            tokens_,
            logins_,
            upgrades_,
            offered_,
            *upgrader_,
            pages_,
            *selfHosted_,
            options_.sharing.get()},
      gate_(app_.store(), router_, tokens_, port_),
      pool_(kHandlerThreads, kHandlerIdleExit),
      api_(apiListenerLimits(),
           HttpServer::Callbacks{[this](WebRequest& req, WebResponse& res) { return gate_.apiListener(req, res); },
                                 [this](const WebRequest& req, WebResponse& res) { routes_.serve(req, res); },
                                 [this](const WebRequest& req, WebResponse& res) {
                                   // The group order reads its body through a limit of its own
                                   // and answers an order over it like any other it cannot read.
                                   if (req.path == "/api/groups/order")
                                     return answerOversizeGroupOrder(routes_, req, res);
                                   if (req.path.starts_with("/api/self-hosted/"))
                                     return answerOversizeSelfHosted(routes_, req, res);
                                   jsonError(res, 413, kBodyTooLargeText);
                                 }},
           pool_),
      mobile_(phoneListenerLimits(),
              HttpServer::Callbacks{// The phone listener's routes read no body: the same-host
                                    // check and the table answer on the head, and a body is
                                    // never read at all.
                                    [this](WebRequest& req, WebResponse& res) {
                                      if (ApiGate::phoneListener(req, res)) mobileRoutes_.serve(req, res);
                                      return false;
                                    },
                                    [this](const WebRequest& req, WebResponse& res) { mobileRoutes_.serve(req, res); },
                                    nullptr},
              pool_) {
  registerRoutes();
  registerWebAssets(mobileRoutes_);
  mobileRoutes_.add("/", anyMethod(),
                    [this](const WebRequest& req, WebResponse& res) { serveMobileListenerPage(req, res, pages_); });
}

APIServer::~APIServer() { Stop(); }

std::unique_ptr<APIServer> NewAPIServer(App& app, int port, std::shared_ptr<NetworkSharingManager> sharing) {
  APIServerOptions options;
  options.sharing = std::move(sharing);
  options.env = Env::process();
  options.lanDomain = readLANDomain(*options.env);
  return std::make_unique<APIServer>(app, port, std::move(options));
}

// The table in the order of the route list; the scripts come first.
void APIServer::registerRoutes() {
  registerWebAssets(routes_);
  addStatusRoutes(routes_, deps_);
  addPluginRoutes(routes_, deps_);
  addNodeRoutes(routes_, deps_);
  addNodeGroupRoutes(routes_, deps_);
  addPolicyRoutes(routes_, deps_);
  addGroupRoutes(routes_, deps_);
  addTrafficRoutes(routes_, deps_);
  addSelfHostedRoutes(routes_, deps_);
  addSubscriptionRoutes(routes_, deps_);
  addNetworkSharingRoutes(routes_, deps_);
  addCaptureRoutes(routes_, deps_);
  addEngineRoutes(routes_, deps_);
  addPageRoutes(routes_, deps_);
  addMobileRoutes(routes_, deps_);
  addHttpProxyRoutes(routes_, deps_);
}

bool APIServer::serving() const { return api_.running(); }
bool APIServer::mobileServing() const { return mobile_.running(); }

void APIServer::Start() {
  std::unique_lock lk(runMu_);
  // A stop that came first (a signal during start-up) leaves nothing to
  // serve.
  if (stopping_) return;
  SharingService* sharing = app_.sharing();
  if (sharing) sharing->Start();
  const std::string& host = options_.bindHost;
  // Both lines come before either listener binds.
  KLOG("[API] API 服务启动: http://%s", strf("%s:%d", host, port_));
  KLOG("[API] 手机访问服务启动: http://%s", strf("%s:%d", host, port_ + 1));
  if (auto started = mobile_.start(host, port_ + 1); !started) {
    KLOG("[API] 手机服务启动失败: %v", started.error());
  }
  if (auto started = api_.start(host, port_); !started) {
    KLOG("[API] 启动失败: %v", started.error());
  } else {
    runCv_.wait(lk, [&] { return stopping_; });
  }
  lk.unlock();
  if (sharing) sharing->Close();
}

void APIServer::Stop() {
  {
    std::lock_guard lk(runMu_);
    stopping_ = true;
  }
  runCv_.notify_all();
  stop_.stop();
  upgrader_->stop();
  // A pending re-apply after an upgrade is not wanted once the service
  // stops.
  upgrades_.shutdown();
  // Deploys end between their steps; their records say so.
  selfHosted_->shutdown();
  {
    // Start binds under this lock: a listener it is starting is up before
    // it is stopped.
    std::lock_guard lk(runMu_);
    api_.quiesce();
    mobile_.quiesce();
  }
  // Handlers end (their waits are cut short) before the connections they
  // answer are closed.
  pool_.stop();
  api_.stop();
  mobile_.stop();
}

}  // namespace korb
