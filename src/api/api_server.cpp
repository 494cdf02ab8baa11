#include "api/api_server.h"

#include "api/json_response.h"
#include "api/routes.h"
#include "api/web_assets.h"
#include "core/app/app.h"
#include "core/store/store.h"
#include "core/system/logger.h"
#include "network_sharing/network_sharing_service.h"
#include "provisioning/provisioning_service.h"

namespace korb {

namespace {

// Handler threads at most: enough for the parallel requests of a few open
// pages. They end after a quiet spell.
constexpr size_t kHandlerThreads = 16;
constexpr auto kHandlerIdleExit = std::chrono::seconds(30);
// Long work at once: a router has one or two cores and a node test starts
// an engine of tens of MB, so more would only slow each other down. A
// page's "test all" or a few refreshes queue behind them; past the queue
// the page hears "busy" at once.
constexpr size_t kLongWorkThreads = 4;
constexpr size_t kLongWorkQueued = 16;
// The owner's stop: one at a time (each waits for the engine to be stopped,
// and the next would only wait for the same lock), a few waiting behind it;
// a flood beyond is told "busy", not given other work's threads.
constexpr size_t kUrgentThreads = 1;
constexpr size_t kUrgentQueued = 4;

RouterViewOptions routerOptions(App& app, const APIServerOptions& o) {
  RouterViewOptions r;
  r.interfaces = o.interfaces;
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

// A browser opens up to six connections to a host, and a LAN may have a
// few pages open: 16 per trusted address, 128 in all (about 16 KiB each
// while open, 2 MiB at most). Strangers on the WAN side reach the API only
// with a phone session or to log in: a phone's six connections fit in 8 per
// address, and 32 for all of them together leave 96 that only the owner's
// side can use. A login body is a few dozen bytes sent with its head, so 5
// s is ample even over a poor mobile link; a half-sent one cannot sit on a
// slot for a minute. The owner's address may fill its 16 with changes
// waiting for their turn (4 run, 16 wait): 8 more of its connections (16
// for all trusted addresses together) carry one request each, so its stop
// still gets through and a burst past the share hears "busy" instead of
// an empty reply.
HttpLimits apiListenerLimits() {
  HttpLimits l;
  l.ioThreads = 2;
  l.maxConnections = 128;
  l.perAddress = 16;
  l.sparePerAddress = 8;
  l.spareConnections = 16;
  l.untrustedConnections = 32;
  l.untrustedPerAddress = 8;
  l.maxBody = kMaxRequestBody;
  l.bodyBudget = 8 << 20;
  l.openBodyDeadline = std::chrono::seconds(5);
  return l;
}

// The phone page and its two scripts: a phone loads them over three or
// four connections. Half the listener is kept for the owner's side.
HttpLimits phoneListenerLimits() {
  HttpLimits l;
  l.ioThreads = 1;
  l.maxConnections = 32;
  l.perAddress = 8;
  l.untrustedConnections = 16;
  l.untrustedPerAddress = 4;
  l.maxBody = kMaxRequestBody;
  l.bodyBudget = 2 << 20;
  l.openBodyDeadline = std::chrono::seconds(5);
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
      upgrader_(newPluginUpgrader(env_, DownloadSettings::fromConfig(*app_.cfg().get(), *env_))),
      selfHosted_(newSelfHostedService(selfHostedOptions(app_, env_, options_))),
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
      gate_(app_.store(), LuCITrust{[this](std::string_view name) { return router_.isRouterName(name); }}, tokens_,
            port_),
      peers_(env_,
             PeerTrustSources{options_.interfaces, options_.defaultRoutes, options_.zones, options_.connectionMaker}),
      pool_(kHandlerThreads, kHandlerIdleExit),
      longPool_(kLongWorkThreads, kHandlerIdleExit, kLongWorkQueued),
      urgentPool_(kUrgentThreads, kHandlerIdleExit, kUrgentQueued),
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
                                 },
                                 &peers_, [this](const WebRequest& req) { return routes_.workFor(req); }},
           pool_, &longPool_, &urgentPool_),
      mobile_(phoneListenerLimits(),
              HttpServer::Callbacks{// The phone listener's routes read no body: the same-host
                                    // check and the table answer on the head, and a body is
                                    // never read at all.
                                    [this](WebRequest& req, WebResponse& res) {
                                      if (ApiGate::phoneListener(req, res)) mobileRoutes_.serve(req, res);
                                      return false;
                                    },
                                    [this](const WebRequest& req, WebResponse& res) { mobileRoutes_.serve(req, res); },
                                    nullptr, &peers_},
              pool_) {
  registerRoutes();
  registerWebAssets(mobileRoutes_);
  mobileRoutes_.add("/", anyMethod(),
                    [this](const WebRequest& req, WebResponse& res) { serveMobileListenerPage(req, res, pages_); });
}

APIServer::~APIServer() { Stop(); }

std::unique_ptr<APIServer> NewAPIServer(App& app, int port, std::shared_ptr<NetworkSharing> sharing) {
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
  // Who is inside is known before anyone is judged; a stop that came first
  // cuts the reading short.
  peers_.start();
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
  // Handlers end (their waits are cut short) before the connections they
  // answer are closed. The listeners hold their ports until then, so no
  // other process takes one while answers finish; a request that comes
  // meanwhile hears that the service is stopping. A request that waits
  // for a zone reading is suspended, which the listener's stop must not
  // meet: it goes on now, as a stranger's.
  peers_.stop();
  pool_.stop();
  longPool_.stop();
  urgentPool_.stop();
  {
    // Start binds under this lock: a listener it is starting is up before
    // it is stopped, and once stopping_ is set no Start binds again.
    std::lock_guard lk(runMu_);
  }
  api_.stop();
  mobile_.stop();
}

}  // namespace korb
