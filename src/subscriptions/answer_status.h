// The HTTP status with which a route answers a refusal of the subscription
// service, carried on the error itself so the handlers stay thin.
#pragma once

#include <string>

#include "base/error.h"
#include "base/strf.h"
#include "subscriptions/subscription_service.h"

namespace korb {

inline Error refusal(int status, std::string text) { return Error(std::move(text)).withDetail(AnswerStatus{status}); }

// A change whose save of data.json failed: 500 with the save's reason.
inline Error saveRefusal(const Error& e) { return refusal(500, errorf("保存失败: %w", e).message()); }

}  // namespace korb
