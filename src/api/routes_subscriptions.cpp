// The subscription routes: the center's free-subscription catalogue and its
// import. Handlers decode, call the subscription service and encode.
#include <memory>
#include <mutex>

#include "api/handler_support.h"
#include "api/json_response.h"
#include "api/request_body.h"
#include "api/routes.h"
#include "core/app/app.h"
#include "core/store/store.h"
#include "core/system/logger.h"
#include "subscriptions/subscription_service.h"

namespace korb {

namespace {

// A whole download of a subscription: two attempts of 30 s at most.
constexpr auto kImportLimit = 2 * kSubscriptionFetchTimeout + std::chrono::seconds(5);
// The catalogue: the center client's own 15 s for each of two requests.
constexpr auto kCatalogLimit = std::chrono::seconds(35);
// The import reads its body no further than this.
constexpr size_t kImportBodyLimit = 1024;

SubscriptionFetchOptions fetchOptions(const RouteDeps& d) {
  return SubscriptionFetchOptions::fromConfig(d.app.cfg(), *d.env);
}

void handleFreeSubscriptions(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  Store& store = d.app.store();
  std::vector<FreeSubscription> list = freeCatalog(store);
  if (req.param("refresh") == "1" || list.empty()) {
    auto fresh =
        refreshFreeCatalog(d.app.center(), store, fetchOptions(d), CallContext::withTimeout(kCatalogLimit, &d.stop));
    if (!fresh) {
      KLOG("[订阅] 免费订阅目录更新失败: %v", fresh.error());
      return jsonResponse(
          res, 200,
          nlohmann::ordered_json{
              {"subscriptions", recordList(list)}, {"cached", true}, {"error", "目录更新失败，显示本地缓存"}});
    }
    list = std::move(*fresh);
  }
  jsonResponse(res, 200, nlohmann::ordered_json{{"subscriptions", recordList(list)}});
}

// The ID within the body's first 1024 bytes; 0 when there is none to read.
uint64_t importedID(const std::string& body) {
  auto obj = decodeRequestObject(std::string_view(body).substr(0, kImportBodyLimit));
  if (!obj || !obj->is_object()) return 0;
  const nlohmann::json* id = jsonf::member(*obj, "subscription_id");
  if (!id || !id->is_number_unsigned()) return 0;
  return id->get<uint64_t>();
}

void handleFreeSubscriptionImport(const RouteDeps& d, std::mutex& importMu, const WebRequest& req, WebResponse& res) {
  // One import at a time: a second waits for the first's download.
  std::lock_guard lk(importMu);
  const uint64_t id = importedID(req.body);
  if (id == 0) return jsonError(res, 400, "订阅 ID 无效");
  Store& store = d.app.store();
  auto imported = importFreeSubscription(store, id, fetchOptions(d), CallContext::withTimeout(kImportLimit, &d.stop),
                                         d.app.clock());
  if (!imported) return jsonError(res, answerStatusOf(imported.error(), 400), imported.error().message());
  // The import's own save emptied the pending records; this only finds
  // what an older data file may still hold.
  flushFreeImports(&store, d.app.freeReportMu());
  jsonResponse(
      res, 200,
      nlohmann::ordered_json{{"id", imported->id}, {"existing", imported->existing}, {"total", imported->total}});
}

}  // namespace

void addSubscriptionRoutes(RouteTable& t, const RouteDeps& d) {
  t.add("/api/free-subscriptions", bare405("GET"), withDeps(d, handleFreeSubscriptions));
  auto importMu = std::make_shared<std::mutex>();
  t.add("/api/free-subscriptions/import", bare405("POST"), [&d, importMu](const WebRequest& req, WebResponse& res) {
    handleFreeSubscriptionImport(d, *importMu, req, res);
  });
}

}  // namespace korb
