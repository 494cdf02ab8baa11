// The HTTP front of the service: the API listener on api_port (every "/api/"
// route, the pages and the two scripts) and the phone listener on
// api_port + 1 (the phone page and the scripts). Every request of the API
// listener passes the access gate, then the same-host check, then the route
// table; the phone listener has the same-host check and its table only.
//
// The server keeps the listeners, the gate and the route tables; each
// subsystem's routes come from its route module (api/routes.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/api_gate.h"
#include "api/engine_upgrade.h"
#include "api/firewall_zones.h"
#include "api/handler_pool.h"
#include "api/http_server.h"
#include "api/lan_address.h"
#include "api/login_throttle.h"
#include "api/mobile_tokens.h"
#include "api/peer_trust.h"
#include "api/root_page.h"
#include "api/route_deps.h"
#include "api/route_table.h"
#include "api/router_view.h"
#include "base/clock.h"
#include "base/env.h"
#include "provisioning/provisioning_service.h"
#include "self_hosted/self_hosted_service.h"

namespace korb {

class App;
class NetworkSharing;

inline constexpr size_t kMaxRequestBody = 1 << 20;

struct APIServerOptions {
  // The machine: fixed paths and the clock (the process's when null).
  EnvPtr env;
  // Where both listeners bind.
  std::string bindHost = "0.0.0.0";
  // The directory the relative page paths start from ("." when empty).
  std::string workDir;
  // The router's interfaces (the system's when empty).
  InterfaceLister interfaces;
  // The devices of its default routes in every table (the kernel's when
  // empty) and its firewall's zones (ubus's when empty): with the
  // interfaces, what decides who is a trusted peer.
  std::function<Result<std::vector<std::string>>()> defaultRoutes;
  std::function<Result<FirewallZones>(const StopSignal& cancel)> zones;
  // What the kernel says of who made a connection, by its accepted socket
  // (its socket diagnostics when empty): one that the service's own child
  // processes made is never a trusted peer.
  std::function<ConnectionMaker(int fd)> connectionMaker;
  // The LAN domain the router's name may carry ("lan" when empty).
  std::string lanDomain;
  // Network sharing, whose routes and SSH route the self-hosted servers
  // use; none: sharing is not offered.
  std::shared_ptr<NetworkSharing> sharing;
};

// The limits of the two listeners, chosen for a router: the API listener
// takes a few browsers with their parallel connections, the phone listener
// one or two phones. A client address is held to a share of the whole, and
// strangers together to a part of it, so however many addresses they hold
// the owner's own devices find room.
HttpLimits apiListenerLimits();
HttpLimits phoneListenerLimits();

class APIServer {
 public:
  // A port of 0 means 9080. Starts the App's network-sharing manager, when it
  // has one, with the listeners. Nothing is bound until Start.
  APIServer(App& app, int port, APIServerOptions options = {});
  ~APIServer();
  APIServer(const APIServer&) = delete;
  APIServer& operator=(const APIServer&) = delete;

  int port() const { return port_; }
  // Serves until the API listener fails or Stop is called (blocking). The
  // phone listener runs beside it; its failure leaves the API serving.
  void Start();
  // Ends both listeners; Start returns. Callable from any thread.
  void Stop();

  // Whether the API listener is accepting connections.
  bool serving() const;
  bool mobileServing() const;

  const RouteTable& routes() const { return routes_; }
  const RouteTable& mobileRoutes() const { return mobileRoutes_; }
  MobileTokenStore& tokens() { return tokens_; }

 private:
  void registerRoutes();

  App& app_;
  int port_;
  APIServerOptions options_;
  EnvPtr env_;
  PageFiles pages_;
  RouterView router_;
  MobileTokenStore tokens_;
  LoginThrottle logins_;
  OfferedPackages offered_;
  std::unique_ptr<PluginUpgrader> upgrader_;
  EngineUpgradeSlot upgrades_;
  std::unique_ptr<SelfHostedService> selfHosted_;
  // Fired by Stop: waits inside requests (pings, dials) end with it.
  StopSignal stop_;
  RouteDeps deps_;
  ApiGate gate_;
  RouteTable routes_;
  RouteTable mobileRoutes_;

  PeerTrust peers_;
  HandlerPool pool_;
  // Long work (tests, refreshes, downloads, applies), apart from pool_.
  HandlerPool longPool_;
  // The owner's stop, apart from both.
  HandlerPool urgentPool_;
  HttpServer api_;
  HttpServer mobile_;

  std::mutex runMu_;
  std::condition_variable runCv_;
  bool stopping_ = false;  // guarded by runMu_
  bool starting_ = false;  // guarded by runMu_: Start is between its checks and its wait
};

std::unique_ptr<APIServer> NewAPIServer(App& app, int port, std::shared_ptr<NetworkSharing> sharing);

}  // namespace korb
