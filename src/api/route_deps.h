// What the route modules of the API listener work with: the App and the
// state the server keeps for them. Each module registers its routes as free
// functions over these references (api/routes.h); the server owns every
// object named here and outlives its routes.
#pragma once

#include <functional>

#include "api/route_table.h"
#include "base/clock.h"
#include "base/env.h"

namespace korb {

class App;
class RouterView;
class MobileTokenStore;
class LoginThrottle;
class EngineUpgradeSlot;
class OfferedPackages;
class PluginUpgrader;
class SelfHostedService;
class NetworkSharing;
struct PageFiles;

struct RouteDeps {
  App& app;
  EnvPtr env;
  int port;  // the API port
  // Fired when the server stops: waits inside requests (pings, dials,
  // downloads) end with it.
  const StopSignal& stop;
  const RouterView& router;
  MobileTokenStore& tokens;
  LoginThrottle& logins;
  EngineUpgradeSlot& engineUpgrades;
  OfferedPackages& offeredPackages;
  PluginUpgrader& pluginUpgrader;
  const PageFiles& pages;
  SelfHostedService& selfHosted;
  // Network sharing; none when the service does not offer it.
  NetworkSharing* sharing;
};

using DepsHandler = void (*)(const RouteDeps&, const WebRequest&, WebResponse&);

// A route handler that calls f with the deps.
inline RouteHandler withDeps(const RouteDeps& deps, DepsHandler f) {
  return [&deps, f](const WebRequest& req, WebResponse& res) { f(deps, req, res); };
}

}  // namespace korb
