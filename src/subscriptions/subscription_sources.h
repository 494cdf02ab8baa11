// The subscription sources as the pages edit them: add one by URL or from
// pasted text (downloaded or read, then pinged), rename or re-time one, and
// delete one that no device group uses. Refusals carry the status they are
// answered with (answer_status.h); a failed save of data.json takes the
// change back and answers 500.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "subscriptions/subscription_run.h"
#include "subscriptions/subscription_service.h"

namespace korb {

// Subscriptions::addSourceByURL and addSourceFromText within a run.
Result<SourceAdded> addSubSourceByURL(const SubscriptionRun& run, const std::string& url, const std::string& name,
                                      int32_t intervalMinutes);
Result<SourceAdded> addSubSourceFromText(const SubscriptionRun& run, const std::string& content,
                                         const std::string& name);

// A name the service gives a source from outside text (the URL's host, the
// catalogue's entry name), held to what a name the owner types may be:
// without NUL bytes, cut to 100 characters.
std::string boundedSourceName(std::string_view outside);

}  // namespace korb
