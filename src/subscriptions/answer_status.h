// The HTTP status with which a route answers a refusal of the subscription
// service, carried on the error itself so the handlers stay thin.
#pragma once

#include <string>

#include "base/error.h"

namespace korb {

struct AnswerStatus {
  int status = 400;
};

inline Error refusal(int status, std::string text) { return Error(std::move(text)).withDetail(AnswerStatus{status}); }

// The status the error carries, else fallback.
inline int answerStatusOf(const Error& e, int fallback) {
  const AnswerStatus* s = e.find<AnswerStatus>();
  return s ? s->status : fallback;
}

}  // namespace korb
