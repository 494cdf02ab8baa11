// "/api/capture": the live connections of the LAN with the route each takes.
#include "api/api_server.h"
#include "api/capture.h"
#include "api/conntrack_table.h"
#include "api/json_response.h"
#include "api/mihomo_connections.h"
#include "core/app/app.h"
#include "core/store/store.h"
#include "tproxy/lan_network.h"

namespace korb {

void APIServer::handleCapture(const httplib::Request& req, httplib::Response& res) {
  if (app_.cfg().ActiveEngine() == "clash") {
    handleCaptureMihomo(req, res);
  } else {
    handleCaptureConntrack(req, res);
  }
}

void APIServer::handleCaptureMihomo(const httplib::Request& req, httplib::Response& res) {
  CaptureFilters filters = parseCaptureFilters(req);
  auto access = app_.cfg().read([](const Config& c) { return ControllerAccess::of(c.clash); });
  CaptureRows rows(filters);
  // When the controller cannot be read, the conntrack handler starts over with filters and rows of
  // its own, so nothing gathered here mixes into its answer.
  if (!readMihomoConnections(access, lanNets(), rows)) {
    handleCaptureConntrack(req, res);
    return;
  }
  // An empty list stays an empty array here, while the conntrack answer sends null for it.
  jsonResponse(res, 200, rows.answer(false));
}

void APIServer::handleCaptureConntrack(const httplib::Request& req, httplib::Response& res) {
  CaptureFilters filters = parseCaptureFilters(req);
  // Declared after the filters because it keeps a reference to them.
  CaptureRows rows(filters);
  // The enabled device groups are read anew for each request, so a changed group shows in the next
  // answer.
  auto proxied = ProxiedSources::of(app_.store().GetEnabledGroups());
  if (auto read = readConntrackTable(env_->system(kConntrackPath), proxied, rows, filters.proto); !read) {
    jsonError(res, 500, "无法读取 conntrack: " + read.error().message());
    return;
  }
  jsonResponse(res, 200, rows.answer(true));
}

std::vector<IPv4Net> APIServer::lanNets() const { return getLANIPv4Nets(interfaces()); }

}  // namespace korb
