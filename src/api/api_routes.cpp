// The route table of the API listener, in registration order. Each row names
// the methods its handler takes and how other methods are answered; routes
// whose subsystem is not built yet answer 503 through handleNotAvailable.
#include "api/api_server.h"
#include "api/web_assets.h"

namespace korb {

namespace {

using Other = MethodRule::Other;

// The table filters no method for these rows, so a handler that treats GET and POST differently
// has to look at the method itself.
MethodRule any() { return MethodRule::any(); }
// OPTIONS need not be listed: sameHostCheck answers it before a request gets as far as this table.
MethodRule crud(Other other, std::string text = "") {
  return MethodRule::only({"GET", "POST", "PUT", "DELETE"}, other, std::move(text));
}
// The text is the message of a JSON405 answer, so each row with that rule passes one; Bare405 rows
// leave it empty. An empty allow is the default, and a row that wants one has to pass it.
MethodRule only(const char* method, Other other, std::string text = "", std::string allow = "") {
  return MethodRule::only({method}, other, std::move(text), std::move(allow));
}
MethodRule bare(const char* method) { return only(method, Other::Bare405); }

}  // namespace

// Binds each path to a method rule and a member function of APIServer. A new endpoint needs its
// row here, and by default it also needs credentials, because ApiGate opens paths by its own list
// and not by this table.
void APIServer::registerRoutes() {
  registerWebAssets(routes_);
  // Shared by the rows whose subsystem is not built yet. Those rows already carry their final
  // method rules, so putting a real handler in place of this one is the only change a row needs.
  const Handler later = &APIServer::handleNotAvailable;

  add("/api/status", any(), &APIServer::handleStatus);
  add("/api/geo-status", any(), &APIServer::handleGeoStatus);
  add("/api/logs", any(), &APIServer::handleLogs);
  add("/api/check-update", only("GET", Other::JSON405, "method not allowed"), &APIServer::handleCheckUpdate);
  add("/api/upgrade-plugin", only("POST", Other::JSON405, "method not allowed"), &APIServer::handleUpgradePlugin);
  // With Empty200 a method outside the four, such as PATCH, gets an empty 200 and not a 405, so a
  // client cannot tell from the status that nothing was done. The groups and custom-policies rows
  // behave the same way.
  add("/api/nodes", crud(Other::Empty200), &APIServer::handleNodes);
  add("/api/nodes/test", any(), &APIServer::handleNodeTest);
  add("/api/nodes/set-default", any(), &APIServer::handleNodeSetDefault);
  // The message is text a client receives, and its wording differs between rows: Chinese here,
  // "method not allowed" in some rows and "Method not allowed" in the mobile ones. Making them
  // uniform would change those answers.
  add("/api/nodes/chain-proxy", only("PUT", Other::JSON405, "方法不允许"), &APIServer::handleNodeChainProxy);
  add("/api/node-groups", crud(Other::Bare405), &APIServer::handleNodeGroups);
  add("/api/node-groups/test", bare("POST"), &APIServer::handleNodeGroupTest);
  add("/api/policies", any(), &APIServer::handlePolicies);
  add("/api/policy/switch", any(), &APIServer::handlePolicySwitch);
  add("/api/groups", crud(Other::Empty200), &APIServer::handleGroups);
  // The one row that passes an allow value, here naming PUT, the method it accepts.
  add("/api/groups/order", only("PUT", Other::JSON405, "method not allowed", "PUT"), &APIServer::handleGroupOrder);
  add("/api/lan-devices", any(), &APIServer::handleLANDevices);
  add("/api/traffic", any(), &APIServer::handleTraffic);
  add("/api/traffic/history", any(), &APIServer::handleTrafficHistory);
  add("/api/connected-devices", any(), &APIServer::handleConnectedDevices);
  add("/api/promotions", only("GET", Other::JSON405, "method not allowed"), &APIServer::handlePromotions);
  add("/api/free-subscriptions", bare("GET"), later);
  add("/api/free-subscriptions/import", bare("POST"), later);
  add("/api/capture", any(), &APIServer::handleCapture);
  add("/api/reload", any(), &APIServer::handleReload);
  add("/api/stop", any(), &APIServer::handleStop);
  add("/api/engine/status", any(), &APIServer::handleEngineStatus);
  add("/api/engine/switch", bare("POST"), &APIServer::handleEngineSwitch);
  add("/api/engine/upgrade", bare("POST"), &APIServer::handleEngineUpgrade);
  // A second path to the same handler as /api/engine/upgrade, so a change to handleEngineUpgrade
  // shows on both.
  add("/api/upgrade-xray", bare("POST"), &APIServer::handleEngineUpgrade);
  // Not among the open paths of ApiGate: without LuCI trust or a token, a GET here is redirected
  // to the login page.
  add("/", any(), &APIServer::handleRoot);
  // ApiGate compares this path, /api/mobile/login and /mobile-login literally to let them in
  // without credentials. Renaming one here without changing it there would shut out a phone that
  // has no token yet. The other mobile rows need a credential.
  add("/api/mobile/status", any(), &APIServer::handleMobileStatus);
  add("/api/mobile/enable", only("POST", Other::JSON405, "Method not allowed"), &APIServer::handleMobileEnable);
  add("/api/mobile/disable", only("POST", Other::JSON405, "Method not allowed"), &APIServer::handleMobileDisable);
  // Runs without credentials as a rule, so the body it reads is then held to kOpenRequestMaxBody,
  // 4096 bytes.
  add("/api/mobile/login", only("POST", Other::JSON405, "Method not allowed"), &APIServer::handleMobileLogin);
  add("/api/mobile/logout", any(), &APIServer::handleMobileLogout);
  add("/api/mobile/change-password", only("POST", Other::JSON405, "Method not allowed"),
      &APIServer::handleMobileChangePassword);
  add("/mobile-login", any(), &APIServer::handleMobileLoginPage);
  add("/api/http-proxy/status", any(), &APIServer::handleHttpProxyStatus);
  add("/api/http-proxy/start", bare("POST"), &APIServer::handleHttpProxyStart);
  add("/api/http-proxy/stop", bare("POST"), &APIServer::handleHttpProxyStop);
  add("/api/sub-sources", crud(Other::Bare405), later);
  add("/api/sub-sources/refresh", bare("POST"), later);
  add("/api/sub-sources/test-node", bare("POST"), later);
  add("/api/sub-sources/test-all", bare("POST"), later);
  add("/api/sub-sources/add-node", bare("POST"), later);
  add("/api/sub-sources/add-all", bare("POST"), later);
  add("/api/sub-sources/paste", bare("POST"), later);
  add("/api/self-hosted/servers", crud(Other::Bare405), later);
  add("/api/self-hosted/certificate/check", bare("POST"), later);
  add("/api/self-hosted/test", bare("POST"), later);
  add("/api/self-hosted/deploy", bare("POST"), later);
  add("/api/self-hosted/log", bare("GET"), later);
  add("/api/self-hosted/generate", bare("POST"), later);
  // Spelled out because crud would also admit GET, which this path leaves to the Bare405 answer.
  add("/api/self-hosted/links", MethodRule::only({"POST", "PUT", "DELETE"}, Other::Bare405), later);
  add("/api/network-sharing", MethodRule::only({"GET", "PUT"}, Other::Bare405), later);
  add("/api/network-sharing/node", bare("PUT"), later);
  // Activation has its own POST path below, apart from the four methods that this row hands to
  // handleCustomPolicies.
  add("/api/custom-policies", crud(Other::Empty200), &APIServer::handleCustomPolicies);
  add("/api/custom-policies/activate", bare("POST"), &APIServer::handleCustomPolicyActivate);
}

}  // namespace korb
