// Routes whose subsystem is not built yet keep their place and method rules
// in the table and answer 503 with a short text.
#include "api/json_response.h"
#include "api/routes.h"

namespace korb {

namespace {

void handleNotAvailable(const RouteDeps&, const WebRequest&, WebResponse& res) {
  jsonError(res, 503, "该功能尚未开放");
}

}  // namespace

void addPendingRoutes(RouteTable& t, const RouteDeps& d) {
  const RouteHandler later = withDeps(d, handleNotAvailable);
  t.add("/api/sub-sources", crudMethods(MethodRule::Other::Bare405), later);
  for (const char* path : {"/api/sub-sources/refresh", "/api/sub-sources/test-node", "/api/sub-sources/test-all",
                           "/api/sub-sources/add-node", "/api/sub-sources/add-all", "/api/sub-sources/paste"}) {
    t.add(path, bare405("POST"), later);
  }
}

}  // namespace korb
