// The HTTP front of the service: the API listener on api_port (every "/api/"
// route, the pages and the two scripts) and the phone listener on
// api_port + 1 (the phone page and the scripts). Every request of the API
// listener passes the access gate, then the same-host check, then the route
// table; the phone listener has the same-host check and its table only.
//
// Handlers are methods of APIServer registered in registerRoutes() with the
// route's method rule; they decode, call the subsystem and answer through
// jsonResponse.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "api/access_gate.h"
#include "api/answer_cache.h"
#include "api/engine_upgrade.h"
#include "api/lan_address.h"
#include "api/login_throttle.h"
#include "api/mobile_tokens.h"
#include "api/plugin_package.h"
#include "api/plugin_upgrader.h"
#include "api/root_page.h"
#include "api/route_table.h"
#include "base/clock.h"
#include "base/env.h"
#include "core/engine/kernel.h"
#include "core/store/records.h"
#include "subscriptions/center_client.h"
#include "tproxy/lan_network.h"

namespace httplib {
class Server;
}

namespace korb {

class App;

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
  // Its interfaces that hold a default route (the routing tables' when
  // empty).
  WANLister wanInterfaces;
  // The LAN domain the router's name may carry ("lan" when empty).
  std::string lanDomain;
};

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

  // The access gate: true when the request may go on; otherwise the 401 or
  // 302 answer is in res.
  bool mobileAuthMiddleware(const httplib::Request& req, httplib::Response& res);

  // The one way a node is added (the node list and self-hosted links). With
  // defaultIfFirst, a node added to a store without nodes becomes the
  // default node and the exit of every device group that has none. Does not
  // save.
  int32_t addProxyNode(ProxyNode node, bool defaultIfFirst);
  // Whether a self-hosted link names the node; when one does, its account on
  // the server, the link and the node are removed (and saved), and the
  // status tells how that went.
  std::pair<bool, Status> removeSelfHostedLinkByNodeID(int32_t nodeId);

 private:
  using Handler = void (APIServer::*)(const httplib::Request&, httplib::Response&);
  void add(std::string path, MethodRule rule, Handler handler);
  void registerRoutes();
  void startMobileServer(int port);

  // Serves one request of each listener through its chain.
  bool serveAPIRequest(const httplib::Request& req, httplib::Response& res, bool bodyRead);
  bool serveMobileRequest(const httplib::Request& req, httplib::Response& res);

  LuCITrust luciTrust() const;
  bool isRouterName(std::string_view name) const;
  // Says once per Host and reason why a LuCI-style request was refused and
  // what would let it in.
  void logLuCIRefusal(LuCIVerdict verdict, const httplib::Request& req);
  std::vector<SystemInterface> interfaces() const;
  std::string getLANIP() const;
  std::string accessURL() const;

  // ---- handlers (this issue) ----
  void handleStatus(const httplib::Request& req, httplib::Response& res);
  void handleGeoStatus(const httplib::Request& req, httplib::Response& res);
  void handleRoot(const httplib::Request& req, httplib::Response& res);
  void handleMobileStatus(const httplib::Request& req, httplib::Response& res);
  void handleMobileEnable(const httplib::Request& req, httplib::Response& res);
  void handleMobileDisable(const httplib::Request& req, httplib::Response& res);
  void handleMobileLogin(const httplib::Request& req, httplib::Response& res);
  void handleMobileLogout(const httplib::Request& req, httplib::Response& res);
  void handleMobileChangePassword(const httplib::Request& req, httplib::Response& res);
  void handleMobileLoginPage(const httplib::Request& req, httplib::Response& res);
  // ---- the running system: logs, engine control, traffic, LAN proxy ----
  void handleLogs(const httplib::Request& req, httplib::Response& res);
  void handleReload(const httplib::Request& req, httplib::Response& res);
  void handleStop(const httplib::Request& req, httplib::Response& res);
  void handleEngineStatus(const httplib::Request& req, httplib::Response& res);
  void handleEngineSwitch(const httplib::Request& req, httplib::Response& res);
  void handleEngineUpgrade(const httplib::Request& req, httplib::Response& res);
  void handleTraffic(const httplib::Request& req, httplib::Response& res);
  void handleTrafficHistory(const httplib::Request& req, httplib::Response& res);
  void handleConnectedDevices(const httplib::Request& req, httplib::Response& res);
  void handleLANDevices(const httplib::Request& req, httplib::Response& res);
  void handleHttpProxyStatus(const httplib::Request& req, httplib::Response& res);
  void handleHttpProxyStart(const httplib::Request& req, httplib::Response& res);
  void handleHttpProxyStop(const httplib::Request& req, httplib::Response& res);
  // Routes whose subsystem is not built yet: 503 with a short text.
  void handleNotAvailable(const httplib::Request& req, httplib::Response& res);

  // ---- nodes, device groups, policies, node groups ----
  void handleNodes(const httplib::Request& req, httplib::Response& res);
  void handleNodeTest(const httplib::Request& req, httplib::Response& res);
  void handleNodeSetDefault(const httplib::Request& req, httplib::Response& res);
  void handleNodeChainProxy(const httplib::Request& req, httplib::Response& res);
  void handleNodeGroups(const httplib::Request& req, httplib::Response& res);
  void handleNodeGroupTest(const httplib::Request& req, httplib::Response& res);
  void handlePolicies(const httplib::Request& req, httplib::Response& res);
  void handlePolicySwitch(const httplib::Request& req, httplib::Response& res);
  void handleGroups(const httplib::Request& req, httplib::Response& res);
  void handleGroupOrder(const httplib::Request& req, httplib::Response& res);
  // The answer to a group order whose body is over the limit, after the
  // gate and the same-host check.
  void answerOversizeGroupOrder(const httplib::Request& req, httplib::Response& res);
  void handleCustomPolicies(const httplib::Request& req, httplib::Response& res);
  void handleCustomPolicyActivate(const httplib::Request& req, httplib::Response& res);

  // The ICMP pinger of node tests; it ends early when the server stops.
  NodePingTester pinger() const;

  // ---- connection capture ----
  void handleCapture(const httplib::Request& req, httplib::Response& res);
  void handleCaptureMihomo(const httplib::Request& req, httplib::Response& res);
  void handleCaptureConntrack(const httplib::Request& req, httplib::Response& res);
  // The IPv4 networks of the LAN interfaces, asked afresh.
  std::vector<IPv4Net> lanNets() const;

  // ---- center relays and the plugin's self-upgrade ----
  void handleCheckUpdate(const httplib::Request& req, httplib::Response& res);
  void handlePromotions(const httplib::Request& req, httplib::Response& res);
  Result<CenterReply> centerGet(const std::string& path) const;
  void handleUpgradePlugin(const httplib::Request& req, httplib::Response& res);

  App& app_;
  int port_;
  APIServerOptions options_;
  EnvPtr env_;
  PageFiles pages_;
  // The router's own host names, normalised: hostname, hostname.LANDOMAIN,
  // hostname.local and the names config.json adds.
  std::vector<std::string> routerNames_;
  std::mutex luciLogMu_;
  std::set<std::string> luciRefusalsLogged_;
  RouteTable routes_;
  RouteTable mobileRoutes_;
  MobileTokenStore tokens_;
  LoginThrottle loginThrottle_;
  AnswerCache nodesAnswer_;  // GET /api/nodes
  OfferedPackages offered_;
  std::unique_ptr<PluginUpgrader> upgrader_;
  EngineUpgradeSlot upgrades_;

  std::unique_ptr<httplib::Server> api_;
  std::unique_ptr<httplib::Server> mobile_;
  std::thread mobileThread_;
  std::atomic<bool> stopping_{false};
  // Fired by Stop: waits inside requests (pings, dials) end with it.
  StopSignal stop_;
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> mobileStarted_{false};
  std::atomic<bool> mobileFinished_{false};
};

std::unique_ptr<APIServer> NewAPIServer(App& app, int port);

}  // namespace korb
