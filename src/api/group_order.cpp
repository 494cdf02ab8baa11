// The device groups' priority: the page sends the IDs of all groups in their
// new order; the order is checked, replaced and saved in one store step.
#include "api/api_server.h"
#include "api/handler_support.h"
#include "api/json_response.h"
#include "api/request_body.h"
#include "core/app/app.h"
#include "core/store/store.h"
#include "core/system/logger.h"

namespace korb {

void APIServer::handleGroupOrder(const httplib::Request& req, httplib::Response& res) {
  auto body = decodeOnlyRequestObject(req.body);
  if (!body) return jsonError(res, 400, "参数错误");
  auto ids = readOptionalIntList(*body, "group_ids");
  if (!ids || !*ids) return jsonError(res, 400, "参数错误");

  Store& store = app_.store();
  auto changed = store.ReorderGroups(**ids);
  if (!changed) {
    if (changed.error().find<GroupOrderChanged>()) return jsonError(res, 409, kGroupOrderChangedText);
    KLOG("[API] ⚠ 设备组优先级保存失败: %v", changed.error());
    return jsonError(res, 500, "优先级保存失败，请重试");
  }
  std::string answer = store.Read([](const StoreData& d) { return encodeAnswerList(d.groups, R"({"groups":)"); });
  answer += *changed ? R"(,"need_reload":true})" : R"(,"need_reload":false})";
  jsonTextResponse(res, 200, std::move(answer));
}

void APIServer::answerOversizeGroupOrder(const httplib::Request& req, httplib::Response& res) {
  const Route* route = routes_.find(req.path);
  if (route && !route->rule.takes(req.method)) return route->rule.refuse(res);
  jsonError(res, 400, "参数错误");
}

}  // namespace korb
