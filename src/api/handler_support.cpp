#include "api/handler_support.h"

#include "api/json_response.h"
#include "core/store/store.h"
#include "core/system/logger.h"

namespace korb {

void answerFailedUpdate(WebResponse& res, const Error& err, int refusedStatus) {
  if (!err.find<NotSaved>()) return jsonError(res, refusedStatus, err.message());
  KLOG("[API] ⚠ 保存数据失败: %v", err);
  jsonError(res, 500, "保存失败: " + err.message());
}

}  // namespace korb
