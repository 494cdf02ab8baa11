// What the rest of the service may use of the subscription subsystem: the
// service the App runs (the expansion of sources at apply time and the two
// loops) and the web API calls (the sources' additions, refreshes and node
// tests, which share the service's record of busy sources), the sources'
// edits and copies, the center's free-subscription catalogue and its
// import, the center's relayed answers, and the ping and node probe of the
// node routes. Other subsystems include this header only; downloads,
// parsing, the signed exchange and the loops' insides stay in the folder.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"
#include "core/app/collaborators.h"
#include "core/engine/kernel.h"
#include "core/store/records.h"

namespace korb {

struct Config;
class App;
class Store;
class CenterClient;

// ---- refusals ----

// The HTTP status with which a route answers a refusal of the subscription
// service, carried on the error itself so the handlers stay thin.
struct AnswerStatus {
  int status = 400;
};

// The status the error carries, else fallback.
inline int answerStatusOf(const Error& e, int fallback) {
  const AnswerStatus* s = e.find<AnswerStatus>();
  return s ? s->status : fallback;
}

// ---- downloads ----

inline constexpr auto kSubscriptionFetchTimeout = std::chrono::seconds(30);
// A whole download: two attempts of 30 s at most.
inline constexpr auto kSubscriptionDownloadLimit = 2 * kSubscriptionFetchTimeout + std::chrono::seconds(5);

// Where the installation's credentials for the signed free-subscription
// exchange come from.
struct FreeSubscriptionKeySource {
  std::string keyId;    // the identifier to send
  std::string keyFile;  // the real path (under the root); "" when not set up

  static FreeSubscriptionKeySource fromConfig(const Config& cfg, const Env& env);
};

// What differs between the deployment and a test's stand-in center.
struct FreeExchangeOptions {
  // The free-subscription hosts; empty: the built-in ones.
  std::vector<std::string> hosts;
  // The time the requests carry and sessions expire by; null: the system's.
  const Clock* clock = nullptr;
};

struct SubscriptionFetchOptions {
  // Trusted certificate authorities (PEM, a real path) in place of the
  // system's; "" keeps the system's.
  std::string caFile;
  FreeSubscriptionKeySource freeKey;
  FreeExchangeOptions exchange;
  // Each attempt's whole time: connection, request and the complete body.
  std::chrono::milliseconds attemptTimeout = kSubscriptionFetchTimeout;

  // The CA file of the downloads settings and the free-subscription key
  // settings of config.json, placed under env's root.
  static SubscriptionFetchOptions fromConfig(const Config& cfg, const Env& env);
};

// ---- the sources ----

struct SourceAdded {
  int32_t id = 0;
  int64_t total = 0;
  int64_t usable = 0;  // nodes that answered the ping
};

struct RefreshOutcome {
  int64_t total = 0;
  int64_t reachable = 0;    // nodes that answered the ping
  std::string reloadError;  // a failed re-apply; the refresh itself succeeded
};

inline constexpr const char* kTestWhileReloading = "正在重载配置，请稍后再测试";

struct SourceNodeTested {
  SubNode node;             // its figures after the test
  std::string reloadError;  // a failed re-apply; the test itself succeeded
};

struct SourceNodesTested {
  int64_t total = 0;
  int64_t ok = 0;  // nodes whose engine test passed
  std::string reloadError;
};

// The subscription service with the operations on sources that download,
// ping or start engines. Work on one source excludes other work on the
// same source (a second one is refused with 409 at once); refusals carry
// the status they are answered with (answerStatusOf). app is the
// application the service runs in.
class Subscriptions : public SubscriptionService {
 public:
  // Each operation ends its waits (download, pings, engine test) when
  // cancel fires, where one is given, as at shut-down; cancel must fire at
  // shut-down too.
  // Refusals: 400 with the interval's text, "订阅名称不能超过100个字符" and
  // "参数错误" for a name holding a NUL (checked before the download), the
  // download's text or "未解析到任何节点"; 500 "保存失败: …"; 503 at
  // shut-down. name (as given, untrimmed, at most 100 code points) defaults
  // to the URL's host with its port, cut to 100 code points.
  virtual Result<SourceAdded> addSourceByURL(App& app, const std::string& url, const std::string& name,
                                             int32_t intervalMinutes, const StopSignal* cancel = nullptr) = 0;
  // A source that is never refreshed ("(粘贴)", daily), named "粘贴订阅" unless
  // a name (at most 100 code points) is given. Refusals: 400
  // "订阅名称不能超过100个字符", "参数错误" (a NUL in the name), "未解析到任何节点",
  // 500, 503.
  virtual Result<SourceAdded> addSourceFromText(App& app, const std::string& content, const std::string& name,
                                                const StopSignal* cancel = nullptr) = 0;
  // Downloads, reads and pings the source's list and stores it. Refusals:
  // 404 "订阅不存在", 409, 400 "粘贴内容不支持定时刷新", 400 "获取失败: …" and
  // "未解析到任何节点" (both kept in last_error), 500 "保存订阅刷新结果: %w",
  // 503 when shut-down cut it short (nothing stored).
  virtual Result<RefreshOutcome> refreshSource(App& app, int32_t id, const StopSignal* cancel = nullptr) = 0;
  // Tests the node through the running engine. Refusals: 409 while an apply
  // runs or other work holds the source, 404 "订阅不存在", 400 "节点索引无效",
  // 500 "保存测试结果失败", 503 at shut-down.
  virtual Result<SourceNodeTested> testSourceNode(App& app, int32_t sourceId, int64_t index,
                                                  const StopSignal* cancel = nullptr) = 0;
  // Every node in list order, one after another. Refusals as above, without
  // the index; at shut-down the results so far are kept and 503 answered.
  virtual Result<SourceNodesTested> testAllSourceNodes(App& app, int32_t sourceId,
                                                       const StopSignal* cancel = nullptr) = 0;
};

// center may be null: no device report is sent.
std::shared_ptr<Subscriptions> newSubscriptions(std::shared_ptr<CenterClient> center);

struct SourceEdit {
  std::optional<std::string> name;  // trimmed when it comes back
  std::optional<int32_t> intervalMinutes;
};
// Refusals: 400 "订阅名称不能为空", "订阅名称不能超过100个字符", "参数错误" (a NUL), the
// interval's text; 404 "订阅不存在"; 500 "保存订阅设置失败".
Result<SourceEdit> editSubSource(Store& store, int32_t id, SourceEdit edit);

// Refusals: 409 "订阅正在被设备组使用: " with the groups' names, 404
// "订阅不存在", 500 "保存失败: …". The check and the removal happen under
// one hold of the store's lock.
Status deleteSubSource(Store& store, int32_t id);

// Copies the node into the owner's nodes and marks it copied; gives the new
// node's ID. Refusals: 404 "订阅不存在", 400 "节点索引无效", 500 "保存失败: …".
Result<int32_t> copySourceNode(Store& store, int32_t sourceId, int64_t index);
// Copies every node that passed its engine test, or untested answers ping,
// and is not marked copied; gives how many. Refusals: 404, 500.
Result<int64_t> copyUsableSourceNodes(Store& store, int32_t sourceId);

// ---- the center's free subscriptions ----

// The catalogue as cached in data.json.
std::vector<FreeSubscription> freeCatalog(const Store& store);

// Fetches the catalogue over the signed exchange of kind "catalog" from the
// center's base address and caches it. Errors: "订阅目录服务尚未连接" without
// a center, the exchange's one error, a payload that does not decode, one
// past the catalogue's bounds (free_catalog_reader.h; refused while it is
// read, nothing cached), the save's.
Result<std::vector<FreeSubscription>> refreshFreeCatalog(const CenterClient* center, Store& store,
                                                         const SubscriptionFetchOptions& opts, const CallContext& ctx);

struct FreeImportAnswer {
  int32_t id = 0;
  bool existing = false;
  int64_t total = 0;  // nodes of the new source, or those the existing one holds
};
// Imports the cached catalogue entry with that ID; the source takes the
// entry's name cut to 100 code points, without NUL bytes. Refusals carry
// their status: 404 "订阅地址不存在，请刷新目录", 400 naming an address that
// holds a control character, 400 "下载订阅失败，请检查网络后重试",
// 400 "未解析到支持的节点", 500 "保存订阅失败".
Result<FreeImportAnswer> importFreeSubscription(Store& store, uint64_t subscriptionId,
                                                const SubscriptionFetchOptions& opts, const CallContext& ctx,
                                                const Clock& clock);

// The imports under way, by catalogue entry. A second import of an entry
// is refused at once instead of waiting on a long-work thread for the
// first one's download: a thread that waits holds the owner's applies out.
// Imports of other entries run beside it, a few at a time, so however many
// are sent the long work keeps threads for everything else.
class FreeImportSlots {
 public:
  static constexpr size_t kAtOnce = 2;

  // Held while the import runs; the entry is free again when it goes.
  class Claim {
   public:
    Claim(FreeImportSlots& slots, uint64_t id) : slots_(&slots), id_(id) {}
    Claim(Claim&& o) noexcept : slots_(std::exchange(o.slots_, nullptr)), id_(o.id_) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    Claim& operator=(Claim&&) = delete;
    ~Claim() {
      if (slots_) slots_->release(id_);
    }

   private:
    FreeImportSlots* slots_;
    uint64_t id_;
  };

  // The claim, or the refusal's text: the entry is being imported, or as
  // many imports as may run at once run already.
  std::expected<Claim, const char*> claim(uint64_t id) {
    std::lock_guard lk(mu_);
    if (std::find(running_.begin(), running_.end(), id) != running_.end()) {
      return std::unexpected(kFreeImportRunning);
    }
    if (running_.size() >= kAtOnce) return std::unexpected(kFreeImportsBusy);
    running_.push_back(id);
    return std::expected<Claim, const char*>(std::in_place, *this, id);
  }

  static constexpr const char* kFreeImportRunning = "该免费订阅正在导入中，请稍后再试";
  static constexpr const char* kFreeImportsBusy = "正在导入其他免费订阅，请稍后再试";

 private:
  void release(uint64_t id) {
    std::lock_guard lk(mu_);
    std::erase(running_, id);
  }

  std::mutex mu_;
  std::vector<uint64_t> running_;
};

// Removes the pending import records; one flush at a time (flushMu is taken
// without waiting: a flush that finds it taken skips its turn). Nothing is
// sent anywhere.
void flushFreeImports(Store* store, std::mutex& flushMu);

// ---- the center's answers the pages read through the service ----

// The update document for this build ("data" of the center's envelope when
// it carries one, else the body as received). center may be null: the
// default center is asked. Errors: the request's own, or "HTTP状态码: %d" for
// an answer outside 2xx.
Result<std::string> fetchUpdateOffer(CenterClient* center, std::string_view arch, std::string_view version,
                                     std::string_view format);

// The promotions for a locale ("zh" when empty): "data" of a successful
// envelope. Errors: the request's, the envelope's message, or
// "解析中心响应失败: …".
Result<std::string> fetchPromotions(CenterClient* center, std::string_view locale);

// Whether text appears as a string anywhere in the JSON document (any
// member or element, at any depth), as a URL does in the update document;
// a document that is not JSON holds none.
bool jsonHoldsString(std::string_view document, std::string_view text);

// ---- pings and node figures ----

// (true, ms from the end of the lookup to the matching reply, at least 1)
// when a reply came within the time-out, else (false, 0): one ICMP (IPv4) or
// ICMPv6 (IPv6) echo. host is a bare name or IP literal. The lookup and the
// echo each get the whole time-out. Nothing logs; failures show only in the
// results.
std::pair<bool, int64_t> pingSubNodeHost(const std::string& host, std::chrono::milliseconds timeout,
                                         const StopSignal* cancel = nullptr);

// The ping of a node's server host (brackets removed) in ms: 0 when the link
// gives no host, there is no pinger, or the ping failed.
int64_t measureNodePing(const ProxyNode& node, std::chrono::milliseconds timeout, const NodePingTester& pinger);

struct NodeLatencies {
  std::string result = "untested";  // "ok", "fail", or "untested" without a tester
  std::string exitIP;
  int64_t pingMs = 0;
  int64_t connectMs = 0;  // the engine's latency, counted only with "ok"
};

// A node's test figures: pings the node on a task of its own while the
// tester (may be null) tests it through the active engine with the list of
// all nodes (for its chain hops); returns once both ended. cancel (may be
// null) cuts the engine test short at shut-down.
NodeLatencies measureNodeLatencies(NodeConnectionTester* tester, const ProxyNode& node,
                                   const std::vector<ProxyNode>& nodes, std::chrono::milliseconds pingTimeout,
                                   const NodePingTester& pinger, const StopSignal* cancel = nullptr);

}  // namespace korb
