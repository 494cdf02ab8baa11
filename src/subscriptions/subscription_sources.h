// The subscription sources as the pages edit them: add one by URL or from
// pasted text (downloaded or read, then pinged), rename or re-time one, and
// delete one that no device group uses. Refusals carry the status they are
// answered with (answer_status.h); a failed save of data.json takes the
// change back and answers 500.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "subscriptions/subscription_run.h"

namespace korb {

class Store;

struct SourceAdded {
  int32_t id = 0;
  int64_t total = 0;
  int64_t usable = 0;  // nodes that answered the ping
};

// Refusals: 400 with the interval's text, "订阅名称不能超过100个字符"
// (checked before the download), the download's text or "未解析到任何节点";
// 500 "保存失败: …"; 503 at shut-down. name (as given, untrimmed, at most
// 100 code points) defaults to the URL's host with its port.
Result<SourceAdded> addSubSourceByURL(const SubscriptionRun& run, const std::string& url, const std::string& name,
                                      int32_t intervalMinutes);
// A source that is never refreshed ("(粘贴)", daily), named "粘贴订阅" unless
// a name (at most 100 code points) is given. Refusals: 400
// "订阅名称不能超过100个字符", "未解析到任何节点", 500, 503.
Result<SourceAdded> addSubSourceFromText(const SubscriptionRun& run, const std::string& content,
                                         const std::string& name);

struct SourceEdit {
  std::optional<std::string> name;  // trimmed when it comes back
  std::optional<int32_t> intervalMinutes;
};
// Refusals: 400 "订阅名称不能为空", "订阅名称不能超过100个字符", the
// interval's text; 404 "订阅不存在"; 500 "保存订阅设置失败".
Result<SourceEdit> editSubSource(Store& store, int32_t id, SourceEdit edit);

// Refusals: 409 "订阅正在被设备组使用: " with the groups' names, 404
// "订阅不存在", 500 "保存失败: …". The check and the removal happen under
// one hold of the store's lock.
Status deleteSubSource(Store& store, int32_t id);

}  // namespace korb
