// The service's state for the pages: status, the geodata download and the
// newest log lines (and clearing them).
#include "api/json_response.h"
#include "api/query_counts.h"
#include "api/routes.h"
#include "core/app/app.h"
#include "core/system/logger.h"
#include "provisioning/provisioning_service.h"

namespace korb {

namespace {

void handleStatus(const RouteDeps& d, const WebRequest&, WebResponse& res) {
  jsonResponse(res, 200, d.app.GetStatus());
}

void handleGeoStatus(const RouteDeps&, const WebRequest&, WebResponse& res) {
  jsonResponse(res, 200, GetGeoDownloadStatus());
}

void handleLogs(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  Logger* logger = d.app.logger();
  if (req.method == "DELETE") {
    if (logger) logger->Clear();
    // Logged after the clearing, so the emptied log starts with who did it.
    KLOG("[API] 日志已清空");
    jsonResponse(res, 200, nlohmann::json{{"message", "日志已清空"}});
    return;
  }
  nlohmann::ordered_json logs = nlohmann::ordered_json::array();
  if (logger) {
    for (const LogEntry& e : logger->GetRecent(logLinesWanted(req.param("n")))) logs.push_back(e);
  }
  jsonResponse(res, 200, nlohmann::ordered_json{{"logs", std::move(logs)}});
}

}  // namespace

void addStatusRoutes(RouteTable& t, const RouteDeps& d) {
  t.add("/api/status", anyMethod(), withDeps(d, handleStatus));
  t.add("/api/geo-status", anyMethod(), withDeps(d, handleGeoStatus));
  t.add("/api/logs", anyMethod(), withDeps(d, handleLogs));
}

}  // namespace korb
