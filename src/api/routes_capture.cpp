// "/api/capture": the live connections of the LAN with the route each takes.
#include "api/capture_filters.h"
#include "api/json_response.h"
#include "api/router_view.h"
#include "api/routes.h"
#include "core/app/app.h"
#include "core/store/store.h"
#include "mihomo/mihomo_service.h"
#include "tproxy/tproxy_service.h"

namespace korb {

namespace {

// Rows are answered only once the table has been read; a failed read gives 500 instead. The
// protocol filter goes to the reader as well as into rows with the other filters.
void handleCaptureConntrack(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  CaptureFilters filters = parseCaptureFilters(req);
  CaptureRows rows(filters);
  auto proxied = ProxiedSources::of(d.app.store().GetEnabledGroups());
  if (auto read = readConntrackTable(d.env->system(kConntrackPath), proxied, rows, filters.proto); !read) {
    jsonError(res, 500, "无法读取 conntrack: " + read.error().message());
    return;
  }
  jsonResponse(res, 200, rows.answer(true));
}

void handleCaptureMihomo(const RouteDeps& d, const Config& settings, const WebRequest& req, WebResponse& res) {
  CaptureFilters filters = parseCaptureFilters(req);
  auto access = ControllerAccess::of(settings.clash);
  CaptureRows rows(filters);
  // When the controller cannot be read, the conntrack handler takes over the request. It parses
  // the filters again and starts rows of its own, so nothing a broken-off read left in these rows
  // reaches the answer.
  if (!readMihomoConnections(access, d.router.lanNets(), rows)) {
    handleCaptureConntrack(d, req, res);
    return;
  }
  jsonResponse(res, 200, rows.answer(false));
}

void handleCapture(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  // The engine asked is the one the settings name at the same moment.
  const std::shared_ptr<const Config> settings = d.app.cfg().get();
  if (settings->ActiveEngine() == "clash") {
    // The local settings pointer is held until this call returns, so the reference stays valid
    // even if the App takes up a new configuration meanwhile.
    handleCaptureMihomo(d, *settings, req, res);
  } else {
    handleCaptureConntrack(d, req, res);
  }
}

}  // namespace

void addCaptureRoutes(RouteTable& t, const RouteDeps& d) {
  t.add("/api/capture", anyMethod(), withDeps(d, handleCapture));
}

}  // namespace korb
