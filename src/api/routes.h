// The route modules of the API listener, one per subsystem, each adding its
// rows to the table with the methods they take and how other methods are
// answered. Handlers decode the request, call the subsystem and encode the
// answer.
#pragma once

#include "api/route_deps.h"
#include "api/route_table.h"

namespace korb {

// "/api/status", "/api/geo-status", "/api/logs".
void addStatusRoutes(RouteTable& table, const RouteDeps& deps);
// "/api/check-update", "/api/upgrade-plugin", "/api/promotions".
void addPluginRoutes(RouteTable& table, const RouteDeps& deps);
// "/api/nodes" and its test, default and chain-proxy routes.
void addNodeRoutes(RouteTable& table, const RouteDeps& deps);
// "/api/node-groups" and its dial test.
void addNodeGroupRoutes(RouteTable& table, const RouteDeps& deps);
// "/api/policies", "/api/policy/switch" and the custom policies.
void addPolicyRoutes(RouteTable& table, const RouteDeps& deps);
// "/api/groups" and "/api/groups/order".
void addGroupRoutes(RouteTable& table, const RouteDeps& deps);
// Traffic, its history, connected and LAN devices.
void addTrafficRoutes(RouteTable& table, const RouteDeps& deps);
// The self-hosted servers, their test, deploy and log, and the certificate
// check.
void addSelfHostedRoutes(RouteTable& table, const RouteDeps& deps);
// "/api/sub-sources" and its routes, the free-subscription catalogue and
// its import.
void addSubscriptionRoutes(RouteTable& table, const RouteDeps& deps);
// "/api/network-sharing" and "/api/network-sharing/node".
void addNetworkSharingRoutes(RouteTable& table, const RouteDeps& deps);
// "/api/capture".
void addCaptureRoutes(RouteTable& table, const RouteDeps& deps);
// Reload, stop, engine status, switch and upgrade.
void addEngineRoutes(RouteTable& table, const RouteDeps& deps);
// "/": the desktop or phone page, and 404 for every path no route has.
void addPageRoutes(RouteTable& table, const RouteDeps& deps);
// The mobile-access routes and "/mobile-login".
void addMobileRoutes(RouteTable& table, const RouteDeps& deps);
// The LAN HTTP proxy.
void addHttpProxyRoutes(RouteTable& table, const RouteDeps& deps);

// The group order's answer to a body over the server's limit: the route's
// method rule, else 400 as for any body it cannot read.
void answerOversizeGroupOrder(const RouteTable& table, const WebRequest& req, WebResponse& res);
// The self-hosted routes' answer to a body over the server's limit: the
// same 400 as for a body over their own.
void answerOversizeSelfHosted(const RouteTable& table, const WebRequest& req, WebResponse& res);

}  // namespace korb
