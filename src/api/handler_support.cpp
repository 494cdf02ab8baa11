#include "api/handler_support.h"

#include "api/json_response.h"
#include "core/app/app.h"
#include "core/store/store.h"
#include "core/system/logger.h"

namespace korb {

void answerFailedUpdate(WebResponse& res, const Error& err, int refusedStatus) {
  if (!err.find<NotSaved>()) return jsonError(res, refusedStatus, err.message());
  KLOG("[API] ⚠ 保存数据失败: %v", err);
  jsonError(res, 500, "保存失败: " + err.message());
}

void answerFailedApply(WebResponse& res, const Error& err, std::string_view prefix) {
  if (err.find<ApplyTurnedAway>()) return jsonError(res, 409, err.message());
  jsonError(res, 500, std::string(prefix) + err.message());
}

void answerApplied(WebResponse& res, nlohmann::json answer, std::string notice) {
  // The engine runs, but not quite as stored (nodes it refused, exits
  // replaced): the page says so beside the success.
  if (!notice.empty()) answer["notice"] = std::move(notice);
  jsonResponse(res, 200, answer);
}

}  // namespace korb
