// "/api/logs": the newest lines of the service's log for the pages, and
// clearing it.
#include <httplib.h>

#include "api/api_server.h"
#include "api/json_response.h"
#include "api/query_counts.h"
#include "core/app/app.h"
#include "core/system/logger.h"

namespace korb {

void APIServer::handleLogs(const httplib::Request& req, httplib::Response& res) {
  Logger* logger = app_.logger();
  if (req.method == "DELETE") {
    if (logger) logger->Clear();
    // Logged after the clearing, so the emptied log starts with who did it.
    KLOG("[API] 日志已清空");
    jsonResponse(res, 200, nlohmann::json{{"message", "日志已清空"}});
    return;
  }
  nlohmann::ordered_json logs = nlohmann::ordered_json::array();
  if (logger) {
    for (const LogEntry& e : logger->GetRecent(logLinesWanted(req.get_param_value("n")))) logs.push_back(e);
  }
  jsonResponse(res, 200, nlohmann::ordered_json{{"logs", std::move(logs)}});
}

}  // namespace korb
