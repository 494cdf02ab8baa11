// A source's nodes tested through the running engine (one, or all of them
// one after another) and copied into the owner's own nodes (one, or every
// usable one not copied yet). Results go back into the source's current
// list by link, inside one change of the store, so nothing another request
// changed meanwhile (a copy mark, say) is lost. Refusals carry their status
// (answer_status.h).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "core/store/records.h"
#include "subscriptions/subscription_run.h"

namespace korb {

class Store;

inline constexpr const char* kTestWhileReloading = "正在重载配置，请稍后再测试";

struct SourceNodeTested {
  SubNode node;             // its figures after the test
  std::string reloadError;  // a failed re-apply; the test itself succeeded
};
// Refusals: 409 while an apply runs or other work holds the source, 404
// "订阅不存在", 400 "节点索引无效", 500 "保存测试结果失败", 503 at shut-down.
Result<SourceNodeTested> testSourceNode(const SubscriptionRun& run, int32_t sourceId, int64_t index);

struct SourceNodesTested {
  int64_t total = 0;
  int64_t ok = 0;  // nodes whose engine test passed
  std::string reloadError;
};
// Every node in list order, one after another. Refusals as above, without
// the index; at shut-down the results so far are kept and 503 answered.
Result<SourceNodesTested> testAllSourceNodes(const SubscriptionRun& run, int32_t sourceId);

// Copies the node into the owner's nodes and marks it copied; gives the new
// node's ID. Refusals: 404 "订阅不存在", 400 "节点索引无效", 500 "保存失败: …".
Result<int32_t> copySourceNode(Store& store, int32_t sourceId, int64_t index);
// Copies every node that passed its engine test, or untested answers ping,
// and is not marked copied; gives how many. Refusals: 404, 500.
Result<int64_t> copyUsableSourceNodes(Store& store, int32_t sourceId);

}  // namespace korb
