// The subscription routes: the sources (list, add by URL or pasted text,
// rename and re-time, delete, refresh), their node tests and copies, and the
// center's free-subscription catalogue and its import. Handlers decode,
// call the subscription service and encode.
#include <memory>

#include "api/handler_support.h"
#include "api/json_response.h"
#include "api/request_body.h"
#include "api/routes.h"
#include "base/strings.h"
#include "core/app/app.h"
#include "core/store/store.h"
#include "core/system/logger.h"
#include "subscriptions/subscription_service.h"

namespace korb {

namespace {

// The catalogue: the center client's own 15 s for each of two requests.
constexpr auto kCatalogLimit = std::chrono::seconds(35);
// The import reads its body no further than this.
constexpr size_t kImportBodyLimit = 1024;

// Built from the configuration as it stands at the time of the call, so a changed setting counts
// from the next request on.
SubscriptionFetchOptions fetchOptions(const RouteDeps& d) {
  return SubscriptionFetchOptions::fromConfig(*d.app.cfg().get(), *d.env);
}

// The stored catalogue is the normal answer. The center is asked when the page sends refresh=1 or
// when nothing is stored yet, so a first visit fetches the list without being told to.
void handleFreeSubscriptions(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  Store& store = d.app.store();
  std::vector<FreeSubscription> list = freeCatalog(store);
  if (req.param("refresh") == "1" || list.empty()) {
    // Joins the app's stop signal with this request, so the fetch can end early for either. It is
    // declared before the call because the context holds a pointer to its signal.
    RequestStop stop(d.app.stopSignal(), req);
    auto fresh = refreshFreeCatalog(d.app.center(), store, fetchOptions(d),
                                    CallContext::withTimeout(kCatalogLimit, &stop.signal()));
    if (!fresh) {
      KLOG("[订阅] 免费订阅目录更新失败: %v", fresh.error());
      // A failed fetch still answers 200 with the list read at the start, and the cached and error
      // fields tell the page. That list can be empty when nothing was stored.
      return jsonResponse(
          res, 200,
          nlohmann::ordered_json{
              {"cached", true}, {"error", "目录更新失败，显示本地缓存"}, {"subscriptions", recordList(list)}});
    }
    // Replaced only after a successful fetch, because the failure answer above still needs the
    // stored list.
    list = std::move(*fresh);
  }
  jsonResponse(res, 200, nlohmann::ordered_json{{"subscriptions", recordList(list)}});
}

// The ID within the body's first 1024 bytes; 0 when there is none to read.
uint64_t importedID(const std::string& body) {
  // A longer body is cut, not refused outright: an object whose closing brace lies past the limit
  // reaches the decoder incomplete. A body shorter than the limit is passed whole.
  auto obj = decodeRequestObject(std::string_view(body).substr(0, kImportBodyLimit));
  if (!obj || !obj->is_object()) return 0;
  const nlohmann::json* id = jsonf::member(*obj, "subscription_id");
  // Only a plain whole number of 0 or more passes: 7 is taken, while -7, 7.5 and the text "7" all
  // give 0, which the caller refuses.
  if (!id || !id->is_number_unsigned()) return 0;
  return id->get<uint64_t>();
}

// The ID is checked first, then a slot is claimed for it, and only then does the download start.
// The claim is a local value held until the handler returns, so it also covers the save and the
// flush.
void handleFreeSubscriptionImport(const RouteDeps& d, FreeImportSlots& slots, const WebRequest& req, WebResponse& res) {
  const uint64_t id = importedID(req.body);
  if (id == 0) return jsonError(res, 400, "订阅 ID 无效");
  // Never waits: this runs on a long-work thread.
  auto claim = slots.claim(id);
  // A refused claim is answered at once with 409, before anything is downloaded.
  if (!claim) return jsonError(res, 409, claim.error());
  Store& store = d.app.store();
  RequestStop stop(d.app.stopSignal(), req);
  // The download has its own time limit and also ends when the app stops or the request does,
  // through the signal of the stop object above.
  auto imported = importFreeSubscription(
      store, id, fetchOptions(d), CallContext::withTimeout(kSubscriptionDownloadLimit, &stop.signal()), d.app.clock());
  if (!imported) return jsonError(res, answerStatusOf(imported.error(), 400), imported.error().message());
  // The import's own save emptied the pending records; this only finds
  // what an older data file may still hold.
  flushFreeImports(&store, d.app.freeReportMu());
  jsonResponse(res, 200,
               nlohmann::json{{"id", imported->id}, {"existing", imported->existing}, {"total", imported->total}});
}

// The status is worked out from the error, with 400 handed in beside it, and the client gets the
// error's own message. Most source handlers below end their failures here.
void refuse(WebResponse& res, const Error& e) { jsonError(res, answerStatusOf(e, 400), e.message()); }

// The service with its record of busy sources; null when the App runs
// another one.
Subscriptions* subscriptionsOf(const RouteDeps& d) { return dynamic_cast<Subscriptions*>(d.app.subscriptionService()); }

// The answer for a null from subscriptionsOf. Handlers must test for that null before they use the
// service.
void answerUnavailable(WebResponse& res) { jsonError(res, 503, "订阅服务不可用"); }

// Shared by adding from a URL and from pasted text. With 12 nodes of which 9 are usable, total is
// 12, ok_count is 9 and the message names both numbers.
nlohmann::json addedAnswer(const SourceAdded& a) {
  return {{"id", a.id},
          {"total", a.total},
          {"ok_count", a.usable},
          {"message", strf("解析到 %d 个节点，%d 个 Ping 可达", a.total, a.usable)}};
}

// The text is built inside Read, straight from the stored sources, so the list is not first copied
// out of the store.
void listSources(Store& store, WebResponse& res) {
  std::string body = store.Read([](const StoreData& d) {
    // Both returns leave the outer object open. For no sources the text is {"sources":[] and the
    // brace added after the read closes it.
    if (d.subSources.empty()) return std::string(R"({"sources":[])");
    return encodeAnswerList(d.subSources, R"({"sources":)");
  });
  // Closes the object begun in the read above; without it neither branch gives valid JSON.
  body += '}';
  jsonTextResponse(res, 200, std::move(body));
}

void addSource(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  auto body = decodeRequestObject(req.body);
  std::string url, name;
  int32_t minutes = 0;
  // The parts are tested from left to right, so the body is used only after it is known to be
  // there. A missing or unclean URL gets the same answer as a field that cannot be read, while an
  // empty name and 0 minutes are passed on to the service.
  if (!body || !readTextField(*body, "url", url) || !readTextField(*body, "name", name) ||
      !readIntField(*body, "refresh_interval_minutes", minutes) || url.empty() ||
      !isCleanOutsideText(url, OutsideText::Value)) {
    return jsonError(res, 400, "请输入订阅URL");
  }
  Subscriptions* subs = subscriptionsOf(d);
  // Tested after the body, so a bad request gets its 400 even when the service is not there.
  if (!subs) return answerUnavailable(res);
  RequestStop stop(d.app.stopSignal(), req);
  auto added = subs->addSourceByURL(d.app, url, name, minutes, &stop.signal());
  if (!added) return refuse(res, added.error());
  jsonResponse(res, 200, addedAnswer(*added));
}

// Changes the name, the refresh interval or both. A field that was not sent stays out of the edit.
void editSource(Store& store, const WebRequest& req, WebResponse& res) {
  auto body = decodeRequestObject(req.body);
  int32_t id = 0;
  if (!body || !readIntField(*body, "id", id)) return jsonError(res, 400, "参数错误");
  // Each of these two has two layers: the outer one fails when the field cannot be read, the inner
  // one is empty when the field was not sent.
  auto name = readOptionalText(*body, "name");
  auto minutes = readOptionalInt(*body, "refresh_interval_minutes");
  // The outer layers are tested before the inner ones are read. A body with only "id": 4 is
  // refused because it changes nothing, and "id": 4 with a name passes and leaves the interval
  // out.
  if (!name || !minutes || id <= 0 || (!*name && !*minutes)) return jsonError(res, 400, "参数错误");
  auto edited = editSubSource(store, id, {*name, *minutes});
  if (!edited) return refuse(res, edited.error());
  nlohmann::json out = {{"message", "订阅设置已更新"}};
  // The values come from the result of the edit, not from the request, so the page shows what the
  // edit reported. A field the edit did not report is left out.
  if (edited->name) out["name"] = *edited->name;
  if (edited->intervalMinutes) out["refresh_interval_minutes"] = *edited->intervalMinutes;
  jsonResponse(res, 200, out);
}

// Only GET, POST and PUT are tested by name. Whatever else gets in is treated as a delete, so the
// route's method rule must keep other methods out.
void handleSubSources(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  Store& store = d.app.store();
  if (req.method == "GET") return listSources(store, res);
  if (req.method == "POST") return addSource(d, req, res);
  if (req.method == "PUT") return editSource(store, req, res);
  // DELETE: an ID that does not read as a number names no source.
  if (auto deleted = deleteSubSource(store, queryID(req).value_or(0)); !deleted) return refuse(res, deleted.error());
  jsonResponse(res, 200, nlohmann::json{{"message", "订阅已删除"}});
}

// The ID's range is not checked here. A value such as 0 goes to the service, and its error is what
// the client gets.
void handleSubSourceRefresh(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  auto body = decodeRequestObject(req.body);
  int32_t id = 0;
  if (!body || !readIntField(*body, "id", id)) return jsonError(res, 400, "参数错误");
  Subscriptions* subs = subscriptionsOf(d);
  if (!subs) return answerUnavailable(res);
  RequestStop stop(d.app.stopSignal(), req);
  auto refreshed = subs->refreshSource(d.app, id, &stop.signal());
  if (!refreshed) return refuse(res, refreshed.error());
  nlohmann::json out = {
      {"total", refreshed->total},
      {"ok_count", refreshed->reachable},
      {"message", strf("刷新完成: %d 个节点，%d 个 Ping 可达", refreshed->total, refreshed->reachable)}};
  // The refresh can succeed while the reload after it fails. The answer then stays 200 with the
  // counts, and this extra field carries the reload's error.
  if (!refreshed->reloadError.empty()) out["reload_error"] = refreshed->reloadError;
  jsonResponse(res, 200, out);
}

void handleSubSourcePaste(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  auto body = decodeRequestObject(req.body);
  std::string content, name;
  // Only the content is required. An empty name is passed on to the service as it is.
  if (!body || !readTextField(*body, "content", content) || !readTextField(*body, "name", name) || content.empty()) {
    return jsonError(res, 400, "请粘贴订阅内容");
  }
  Subscriptions* subs = subscriptionsOf(d);
  if (!subs) return answerUnavailable(res);
  RequestStop stop(d.app.stopSignal(), req);
  auto added = subs->addSourceFromText(d.app, content, name, &stop.signal());
  if (!added) return refuse(res, added.error());
  jsonResponse(res, 200, addedAnswer(*added));
}

// {"source_id", "node_index"} as the node routes send them (the copy route
// also sends the node's "link", which must be a text and is not used).
struct NodeRef {
  int32_t sourceId = 0;
  int32_t index = 0;
};
// Returns nothing when the body or one of its fields cannot be read. The numbers are not checked
// for range, so a negative index reaches the code that looks the node up.
std::optional<NodeRef> nodeRef(const WebRequest& req, bool withLink) {
  auto body = decodeRequestObject(req.body);
  NodeRef r;
  std::string link;
  // The link is looked at only for the copy route. It goes into a local text that is dropped, so
  // all it can do is make the request fail.
  if (!body || !readIntField(*body, "source_id", r.sourceId) || !readIntField(*body, "node_index", r.index) ||
      (withLink && !readTextField(*body, "link", link))) {
    return std::nullopt;
  }
  return r;
}

void handleSubSourceTestNode(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  // Tested before the body is read, so a test sent during a reload gets 409 whatever it holds.
  // This is only an early look: it takes no turn, and a reload may still begin afterwards.
  if (d.app.reloading()) return jsonError(res, 409, kTestWhileReloading);
  auto ref = nodeRef(req, false);
  if (!ref) return jsonError(res, 400, "参数错误");
  Subscriptions* subs = subscriptionsOf(d);
  if (!subs) return answerUnavailable(res);
  RequestStop stop(d.app.stopSignal(), req);
  auto tested = subs->testSourceNode(d.app, ref->sourceId, ref->index, &stop.signal());
  if (!tested) return refuse(res, tested.error());
  const SubNode& n = tested->node;
  // Two values go out under two names each: the tested IP as ip and exit_ip, and the connect
  // latency as latency and connect_latency. With a connect latency of 120 and a ping of 30,
  // latency is 120, not 30.
  nlohmann::json out = {{"result", n.testResult},
                        {"ip", n.testIp},
                        {"exit_ip", n.testIp},
                        {"ping_latency", n.pingLatency},
                        {"connect_latency", n.connectLatency},
                        {"latency", n.connectLatency}};
  if (!tested->reloadError.empty()) out["reload_error"] = tested->reloadError;
  jsonResponse(res, 200, out);
}

void handleSubSourceTestAll(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  if (d.app.reloading()) return jsonError(res, 409, kTestWhileReloading);
  auto body = decodeRequestObject(req.body);
  int32_t id = 0;
  // This route refuses an ID of 0 or below by itself, whereas refresh and add-all leave that to
  // the code they call.
  if (!body || !readIntField(*body, "source_id", id) || id <= 0) return jsonError(res, 400, "参数错误");
  Subscriptions* subs = subscriptionsOf(d);
  if (!subs) return answerUnavailable(res);
  RequestStop stop(d.app.stopSignal(), req);
  auto tested = subs->testAllSourceNodes(d.app, id, &stop.signal());
  if (!tested) return refuse(res, tested.error());
  nlohmann::json out = {{"total", tested->total},
                        {"ok_count", tested->ok},
                        {"message", strf("真连接检测完成: %d 个节点，%d 个可用", tested->total, tested->ok)}};
  // As with a refresh, the test results stand even when the reload that follows them fails.
  if (!tested->reloadError.empty()) out["reload_error"] = tested->reloadError;
  jsonResponse(res, 200, out);
}

// Works on the store alone, so it needs neither the subscription service nor a stop signal and
// cannot answer 503.
void handleSubSourceAddNode(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  auto ref = nodeRef(req, true);
  if (!ref) return jsonError(res, 400, "参数错误");
  auto id = copySourceNode(d.app.store(), ref->sourceId, ref->index);
  if (!id) return refuse(res, id.error());
  jsonResponse(res, 200, nlohmann::json{{"id", *id}, {"message", "节点已添加"}});
}

// The number copied may be 0. That is still a success and is answered with 200.
void handleSubSourceAddAll(const RouteDeps& d, const WebRequest& req, WebResponse& res) {
  auto body = decodeRequestObject(req.body);
  int32_t id = 0;
  if (!body || !readIntField(*body, "source_id", id)) return jsonError(res, 400, "参数错误");
  auto added = copyUsableSourceNodes(d.app.store(), id);
  if (!added) return refuse(res, added.error());
  jsonResponse(res, 200, nlohmann::json{{"added", *added}, {"message", strf("已添加 %d 个有效节点", *added)}});
}

}  // namespace

// Adding by URL, refreshing, pasting (which pings) and the node tests
// download, ping and start engines; the catalogue and the import ask the
// center; copies and edits only touch the store. Long work ends when its
// client goes.
void addSubscriptionRoutes(RouteTable& t, const RouteDeps& d) {
  // Of the methods here only POST goes out to the network, so only it gets the long-work rule.
  t.add("/api/sub-sources", crudMethods(MethodRule::Other::Bare405), withDeps(d, handleSubSources),
        longWorkFor({"POST"}));
  // These routes differ only in path, handler and work rule, so a new POST route of this kind
  // needs just one more row. The two copies are quick work because they only touch the store.
  const struct {
    const char* path;
    DepsHandler handler;
    WorkRule work;
  } posts[] = {
      {"/api/sub-sources/refresh", handleSubSourceRefresh, longWork()},
      {"/api/sub-sources/test-node", handleSubSourceTestNode, longWork()},
      {"/api/sub-sources/test-all", handleSubSourceTestAll, longWork()},
      {"/api/sub-sources/add-node", handleSubSourceAddNode, quickWork()},
      {"/api/sub-sources/add-all", handleSubSourceAddAll, quickWork()},
      {"/api/sub-sources/paste", handleSubSourcePaste, longWork()},
  };
  for (const auto& p : posts) t.add(p.path, bare405("POST"), withDeps(d, p.handler), p.work);
  t.add("/api/free-subscriptions", bare405("GET"), withDeps(d, handleFreeSubscriptions), longWork());
  // One set of slots serves all import requests, which is what lets one request see another's
  // claim. It must be made here, once, and not inside the handler.
  auto slots = std::make_shared<FreeImportSlots>();
  // The lambda holds its own share of the slots, so they live as long as the route. It keeps d by
  // reference, so d must outlive the route table.
  t.add(
      "/api/free-subscriptions/import", bare405("POST"),
      [&d, slots](const WebRequest& req, WebResponse& res) { handleFreeSubscriptionImport(d, *slots, req, res); },
      longWork());
}

}  // namespace korb
